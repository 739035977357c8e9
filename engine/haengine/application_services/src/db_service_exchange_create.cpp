// Storage groups and stores of a migration made in the directory: the
// management object saved under its new DN, then its directory attributes
// from the plan, and for a public store of the MAPI tree its mail address.
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/exchange_migration.h"
#include "application_services/ha_records.h"
#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exchange/ex2000_mu.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace ads = plat::ads;

namespace {

// Each attempt starts with its pause, so five attempts at 10,000 ms can hold the caller for about
// 50 seconds.
constexpr int exmk_mail_attempts = 5;
constexpr int64_t exmk_mail_pause_ms = 10'000;
// What a name of the plan may be before it stands in a DN: the directory's
// common names are at most 64 characters.
constexpr size_t exmk_name_limit = 64;

// These entries carry text only; no_value fills the data slot that service lists use for a value.
void exmk_append(ptr_string_list_c& messages, const std::string& text) {
  messages.append(text.c_str(), db_service_mng_c::as_data(db_service_mng_c::no_value));
}

// Parameters go into the message without a null test, so callers pass the c_str() of a string and
// never a bare pointer that may be null.
void exmk_message(ptr_string_list_c& messages, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  exmk_append(messages, m.text());
}

// The cast makes a negative code print as its usual hex form: -2147024809 gives 0x80070057. With
// the prefix and the ending zero that takes 11 of the 16 bytes.
std::string exmk_code(int32_t hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(hr));
  return b;
}

// Falls back to the hex code when ADSI has no text for the error, so a message is not left without
// a reason.
std::string exmk_ad_error(int32_t hr) {
  utl_stream_c text;
  return ad_util_c::get_ADSI_error_message(hr, text) ? text.c_str() : exmk_code(hr);
}

std::string exmk_path(const std::string& dc, const std::string& dn) {
  return dc.empty() ? "LDAP://" + dn : "LDAP://" + dc + "/" + dn;
}

// size() counts bytes, so a name with multibyte characters reaches the limit with fewer than 64
// characters. Commas and similar signs pass here, since escape_rdn_value deals with them when the
// DN is built.
bool exmk_sane_name(const std::string& name) {
  if (name.empty() || name.size() > exmk_name_limit) return false;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and would
  // be rejected as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A rough check, not a parse of the DN. A zero byte is refused because the DN is later passed on
// as a C string, which would end there and name another object.
bool exmk_sane_dn(const std::string& dn) {
  return !dn.empty() && dn.size() <= ex2k_ad_info_c::max_value_bytes && dn.find('\0') == std::string::npos &&
         dn.find('=') != std::string::npos;
}

// A number of the plan that was never read stays unwritten.
bool exmk_known(uint32_t v) { return v != 0xFFFFFFFFu; }

// Binds ADSI to the new object through dc; the reason into messages.
bool exmk_bind(const std::string& dc, const std::string& dn, ads::object_t* object, ptr_string_list_c& messages) {
  ad_util_c ad;
  // An empty dc is passed as null, meaning that no particular controller was given.
  ad.init(dc.empty() ? nullptr : dc.c_str());
  utl_stream_c err;
  // Success needs both a code that is not negative and an object that is really set, so callers
  // may use the object without testing it again.
  if (ad.attach_to_object(dn.c_str(), object, err, nullptr, true) < 0 || !*object) {
    exmk_append(messages, err.length() ? err.c_str() : "Unable to bind to " + dn);
    return false;
  }
  return true;
}

// Puts one value into the object's property cache; the directory sees it only after exmk_commit.
// Returning true for an empty value lets callers chain the puts and stop at the first real
// failure. A value that is too long never reaches put, but takes the same error path with
// E_INVALIDARG.
bool exmk_put(const ads::object_t& object, const char* name, const std::string& value, const std::string& path,
              ptr_string_list_c& messages) {
  if (value.empty()) return true;  // nothing the plan knows: the object's default stays
  // A directory value of the plan is bounded before it goes out.
  const int32_t hr = value.size() > ex2k_ad_info_c::max_value_bytes ? ads::E_INVALIDARG : object->put(name, {value});
  if (hr >= 0) return true;
  ZKTR_ENTRY("exmk_put");
  ZKTR_PRINT(TR_ERROR, "Unable to put value in %s. %s\n", path.c_str(), exmk_ad_error(hr).c_str());
  exmk_message(messages, "SF00045", {path.c_str(), exmk_ad_error(hr).c_str()});
  return false;
}

// Sends everything put so far in a single save. Until this succeeds, the attributes set through
// exmk_put are not in the directory.
bool exmk_commit(const ads::object_t& object, const std::string& path, ptr_string_list_c& messages) {
  const int32_t hr = ad_util_c::set_info_with_attempt(object);
  if (hr >= 0) return true;
  ZKTR_ENTRY("exmk_commit");
  ZKTR_PRINT(TR_ERROR, "Unable to save changes for %s. %s\n", path.c_str(), exmk_ad_error(hr).c_str());
  exmk_message(messages, "SF00046", {path.c_str(), exmk_ad_error(hr).c_str()});
  return false;
}

// Steps 4 and 5 of a new store: its files, offline and patch flags, and its legacy DN read back.
bool exmk_store_attributes(ex2k_migration_mdb_info_c& db, const std::string& dc, const std::string& dn,
                           const std::string& path, ads::object_t* object, ptr_string_list_c& messages) {
  ZKTR_ENTRY("exmk_store_attributes");
  // Recorded before anything here can fail: the object already exists in the directory, so the
  // plan must know its DN even when a later step returns false.
  db.distinguished_name = dn;
  if (!exmk_bind(dc, dn, object, messages)) return false;
  // A store without one of these files has an empty path in the plan, which exmk_put skips.
  if (!exmk_put(*object, "msExchEDBFile", db.edb_file, path, messages) ||
      !exmk_put(*object, "msExchSLVFile", db.slv_file, path, messages))
    return false;
  // These two flags are not essential: a failed put is traced, and the store is still saved with
  // the rest.
  for (const char* flag : {"msExchEDBOffline", "msExchPatchMDB"})
    if ((*object)->put(flag, {"TRUE"}) < 0) ZKTR_PRINT(TR_ERROR, "Unable to put %s in %s\n", flag, path.c_str());
  if (!exmk_commit(*object, path, messages)) return false;
  ads::values_t legacy;
  // The attribute has to be fetched into the property cache before get can see it, and this comes
  // after the commit because the value is made on the directory's side. If it cannot be read, the
  // store still counts as created and db.legacy_exchange_dn keeps its earlier value.
  if ((*object)->get_info_ex({"legacyExchangeDN"}) >= 0 && (*object)->get("legacyExchangeDN", &legacy) >= 0 &&
      !legacy.empty())
    db.legacy_exchange_dn = legacy.front();
  else
    ZKTR_PRINT(TR_ERROR, "Unable to read legacyExchangeDN of %s\n", path.c_str());
  return true;
}

// The address the recipient service stamps on a public store of the MAPI
// tree, renamed after this server: "<server>-IS@<its domain>".
void exmk_fix_public_mail(const ads::object_t& object, const std::string& server, const std::string& path) {
  ZKTR_ENTRY("exmk_fix_public_mail");
  ads::values_t mail;
  // The starting value equals the one code that means "not stamped yet", the only result that
  // leads to another attempt.
  int32_t hr = ads::E_ADS_PROPERTY_NOT_FOUND;
  for (int attempt = 1; attempt <= exmk_mail_attempts; ++attempt) {
    // The pause comes before the first read too, because the address is written by another service
    // some time after the store appears.
    plat::clock().sleep_for(exmk_mail_pause_ms);
    hr = object->get_info_ex({"mail", "mailNickname"});
    // get runs only if the refresh worked, so hr holds the first failure. Success and errors other
    // than "not found" both end the loop.
    if (hr >= 0) hr = object->get("mail", &mail);
    ZKTR_PRINT(TR_DEBUG, "Get Public Store mail. Attempt number %d, %#x\n", attempt, static_cast<unsigned>(hr));
    if (hr != ads::E_ADS_PROPERTY_NOT_FOUND) break;
  }
  // Without an address there is nothing to rename. The function returns nothing, so none of its
  // failures undo the creation of the store.
  if (hr < 0 || mail.empty()) return;
  const size_t at = mail.front().find('@');
  if (at == std::string::npos) return;
  // For server EX2 the nickname is EX2-IS. The new mail is that nickname plus the old text from
  // the @ sign on, so the domain is kept.
  const std::string nickname = server + "-IS";
  // Both values are put before the one save below. If either put fails, the early return leaves
  // the directory with the old pair instead of a mixed one.
  if (object->put("mailNickname", {nickname}) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to put mailNickname value in %s\n", path.c_str());
    return;
  }
  if (object->put("mail", {nickname + mail.front().substr(at)}) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to put mail value in %s\n", path.c_str());
    return;
  }
  if (ad_util_c::set_info_with_attempt(object) < 0) ZKTR_PRINT(TR_ERROR, "Unable to save mail for %s\n", path.c_str());
}

}  // namespace

// Creates the storage group and then sets its parameters. A false result does not mean that
// nothing was made: once creation has succeeded, the object stays in the directory even if
// binding, a put or the commit fails.
bool db_service_mng_c::_migr_create_sg(ex2k_ha_migration_c& record, ex2k_migration_sg_info_c& group,
                                       const std::string& dc, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_migr_create_sg");
  // All three parts of the DN are checked before the directory is touched, so a bad plan leaves
  // nothing behind.
  if (!exmk_sane_name(group.cn_name) || !exmk_sane_name(record.info_store_name) ||
      !exmk_sane_dn(record.distinguished_name)) {
    ZKTR_PRINT(TR_ERROR, "Storage group %s: a name the directory cannot take\n", group.cn_name.c_str());
    exmk_message(messages, "SF00127", {group.cn_name.c_str(), exmk_code(ads::E_INVALIDARG).c_str()});
    return false;
  }
  // Only the two names are escaped. record.distinguished_name is already a full DN, and escaping
  // it would spoil its separators. Group SG1 in store IS gives CN=SG1,CN=IS, followed by that DN.
  const std::string dn = "CN=" + ads::escape_rdn_value(group.cn_name) + ",CN=" +
                         ads::escape_rdn_value(record.info_store_name) + "," + record.distinguished_name;
  const std::string path = exmk_path(dc, dn);
  const ex2000_mng::create_result_s made = ex2000_mng::create_sg_dn(path.c_str());
  // failed tells at which step creation stopped, and each step has its own message. The default
  // branch is the one that reports the path, along with the code.
  switch (made.failed) {
    case ex2000_mng::create_done:
      break;
    case ex2000_mng::create_instance:
      ZKTR_PRINT(TR_ERROR, "Unable to create Storage Group instance. Error 0x%x\n", static_cast<unsigned>(made.hr));
      exmk_message(messages, "SF00019", {exmk_code(made.hr).c_str()});
      return false;
    case ex2000_mng::create_data_source:
      ZKTR_PRINT(TR_ERROR, "Unable to receive Storage Group IDataSource2. Error 0x%x\n", static_cast<unsigned>(made.hr));
      exmk_message(messages, "SF00051", {exmk_code(made.hr).c_str()});
      return false;
    default:
      ZKTR_PRINT(TR_ERROR, "Unable to create Storage Group %s. Error 0x%x\n", path.c_str(), static_cast<unsigned>(made.hr));
      exmk_message(messages, "SF00127", {path.c_str(), exmk_code(made.hr).c_str()});
      return false;
  }
  // Set only after creation has succeeded. The store functions below build their own DNs from it
  // and refuse a group where it is empty.
  group.distinguished_name = dn;
  ads::object_t object;
  if (!exmk_bind(dc, dn, &object, messages)) return false;
  // An unread number becomes an empty string, which exmk_put leaves out, while a real 0 becomes
  // "0" and is written.
  const auto number = [](uint32_t v) { return exmk_known(v) ? std::to_string(v) : std::string(); };
  // The first failure ends the chain and skips the commit, so the parameters are saved together or
  // not at all.
  if (!exmk_put(object, "msExchESEParamBaseName", group.base_name, path, messages) ||
      !exmk_put(object, "msExchESEParamLogFilePath", group.log_file_path, path, messages) ||
      !exmk_put(object, "msExchESEParamSystemPath", group.system_path, path, messages) ||
      !exmk_put(object, "msExchESEParamCircularLog", number(group.circular_log), path, messages) ||
      !exmk_put(object, "msExchESEParamLogFileSize", number(group.log_file_size), path, messages) ||
      !exmk_put(object, "msExchESEParamZeroDatabaseDuringBackup", number(group.zero_database), path, messages))
    return false;
  return exmk_commit(object, path, messages);
}

// Needs a group whose distinguished_name is already set, as _migr_create_sg does on success; with
// an empty one it reports E_INVALIDARG and creates nothing.
bool db_service_mng_c::_migr_create_pub_db(ex2k_ha_migration_c& record, ex2k_migration_sg_info_c& group,
                                           ex2k_migration_mdb_info_c& db, const std::string& dc,
                                           ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_migr_create_pub_db");
  if (!exmk_sane_name(db.cn_name) || !exmk_sane_dn(group.distinguished_name)) {
    exmk_message(messages, "SF00130", {db.cn_name.c_str(), exmk_code(ads::E_INVALIDARG).c_str()});
    return false;
  }
  const std::string tree = exmk_path(dc, db.owning_pf_tree);
  const std::string dn = "CN=" + ads::escape_rdn_value(db.cn_name) + "," + group.distinguished_name;
  const std::string path = exmk_path(dc, dn);
  const ex2000_mng::create_result_s made = ex2000_mng::create_pub_mdb_dn(path.c_str(), tree.c_str());
  const unsigned code = static_cast<unsigned>(made.hr);
  switch (made.failed) {
    case ex2000_mng::create_done:
      break;
    case ex2000_mng::create_instance:
      ZKTR_PRINT(TR_ERROR, "Unable to create PublicStoreDB object. Error 0x%x\n", code);
      exmk_message(messages, "SF00026", {exmk_code(made.hr).c_str()});
      return false;
    case ex2000_mng::create_data_source:
      ZKTR_PRINT(TR_ERROR, "Unable to receive Public Store IDataSource2. Error 0x%x\n", code);
      exmk_message(messages, "SF00128", {exmk_code(made.hr).c_str()});
      return false;
    case ex2000_mng::create_folder_tree:
      ZKTR_PRINT(TR_ERROR, "Unable to set Public Store Owning PFTree. Error 0x%x\n", code);
      exmk_message(messages, "SF00129", {exmk_code(made.hr).c_str()});
      return false;
    default:
      ZKTR_PRINT(TR_ERROR, "Unable to create Public Store %s. Error 0x%x\n", path.c_str(), code);
      exmk_message(messages, "SF00130", {path.c_str(), exmk_code(made.hr).c_str()});
      return false;
  }
  ads::object_t object;
  if (!exmk_store_attributes(db, dc, dn, path, &object, messages)) return false;
  // Only a tree of type 1 gets its mail address renamed. This step may wait through all the
  // attempts, but cannot turn the result into a failure.
  if (db.pf_tree_type == 1) exmk_fix_public_mail(object, record.cn_name, path);
  return true;
}

// Finds the public store that takes the place of the one db used before. A public store whose pair
// has the DN in db.home_public_mdb supplies its own DN; without a match the old DN is kept. If the
// old home is CN=P,CN=Old and the store paired with it is now CN=P,CN=New, the result is
// CN=P,CN=New. The returned reference is out itself, so it lives only as long as the caller's
// string.
const std::string& db_service_mng_c::_migr_get_default_public_store(const ex2k_ha_migration_c& record,
                                                                    const ex2k_migration_mdb_info_c& db,
                                                                    std::string& out) {
  for (const ex2k_migration_sg_info_c* group : record.migration_groups()) {
    // Stores of a group marked for removal must not become the home of a new mailbox store.
    if (group->get_state() == EX2K_MIGR_REMOVE) continue;
    for (const ex2k_migration_mdb_info_c* pub : group->dbs()) {
      const ex2k_migration_mdb_info_c* pair = pub->get_pair();
      if (pub->private_mdb || !pair) continue;
      // Compared without regard to case, since the directory treats names that differ only in case
      // as equal.
      if (strcasecmp(pair->distinguished_name.c_str(), db.home_public_mdb.c_str()) == 0) {
        out = pub->distinguished_name;
        return out;
      }
    }
  }
  out = db.home_public_mdb;
  return out;
}

// Like the public store, but linked to an offline address list and a default public store. The
// public store's DN is taken from the plan as it stands now, so public stores have to be created
// first for their new DNs to be picked up.
bool db_service_mng_c::_migr_create_mail_db(ex2k_ha_migration_c& record, ex2k_migration_sg_info_c& group,
                                            ex2k_migration_mdb_info_c& db, const std::string& dc,
                                            ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_migr_create_mail_db");
  if (!exmk_sane_name(db.cn_name) || !exmk_sane_dn(group.distinguished_name)) {
    exmk_message(messages, "SF00134", {db.cn_name.c_str(), exmk_code(ads::E_INVALIDARG).c_str()});
    return false;
  }
  // Kept apart from db.home_public_mdb, which the lookup still compares against and which must
  // hold the old DN until the store is complete.
  std::string home;
  _migr_get_default_public_store(record, db, home);
  // An empty DN stays an empty path; exmk_path would otherwise return a bare LDAP prefix that
  // looks like a real value.
  const std::string address_list = db.use_oab.empty() ? std::string() : exmk_path(dc, db.use_oab);
  const std::string home_path = home.empty() ? std::string() : exmk_path(dc, home);
  const std::string dn = "CN=" + ads::escape_rdn_value(db.cn_name) + "," + group.distinguished_name;
  const std::string path = exmk_path(dc, dn);
  const ex2000_mng::create_result_s made =
      ex2000_mng::create_prv_mdb_dn(path.c_str(), address_list.c_str(), home_path.c_str());
  const unsigned code = static_cast<unsigned>(made.hr);
  switch (made.failed) {
    case ex2000_mng::create_done:
      break;
    case ex2000_mng::create_instance:
      ZKTR_PRINT(TR_ERROR, "Unable to create MailboxStoreDB object. Error 0x%x\n", code);
      exmk_message(messages, "SF00047", {exmk_code(made.hr).c_str()});
      return false;
    case ex2000_mng::create_data_source:
      ZKTR_PRINT(TR_ERROR, "Unable to receive Mailbox Store IDataSource2. Error 0x%x\n", code);
      exmk_message(messages, "SF00131", {exmk_code(made.hr).c_str()});
      return false;
    case ex2000_mng::create_address_list:
      ZKTR_PRINT(TR_ERROR, "Unable to set Offline Address List. Error 0x%x\n", code);
      exmk_message(messages, "SF00132", {exmk_code(made.hr).c_str()});
      return false;
    case ex2000_mng::create_public_store: {
      char text[64];
      // The text is 44 characters plus at most 8 hex digits, so it fits the 64 bytes with its
      // ending zero.
      std::snprintf(text, sizeof text, "Unable to set Default Public Store. Error 0x%x", code);
      ZKTR_PRINT(TR_ERROR, "%s Path  %s\n", text, home_path.c_str());
      exmk_message(messages, "SF00133", {exmk_code(made.hr).c_str()});
      return false;
    }
    default:
      ZKTR_PRINT(TR_ERROR, "Unable to create Mailbox Store %s. Error 0x%x\n", path.c_str(), code);
      exmk_message(messages, "SF00134", {path.c_str(), exmk_code(made.hr).c_str()});
      return false;
  }
  ads::object_t object;
  if (!exmk_store_attributes(db, dc, dn, path, &object, messages)) return false;
  // Changed last, so a failed creation leaves the old DN in the plan and a repeated call can look
  // up the pair again.
  db.home_public_mdb = home;
  return true;
}
