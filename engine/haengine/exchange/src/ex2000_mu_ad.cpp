// The Exchange 2000/2003 manager's directory walks: the server, its
// information store and storage groups found by name, and a Boolean flag set
// on every store of a server in either layout.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exstore/exstore.h"
#include "exchange/ex2000_mu.h"
#include "network_services/net_info.h"
#include "network_services/service_mng.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace ads = plat::ads;

namespace {

// Finds Exchange objects in Active Directory and changes their attributes. Lookups begin at the
// configuration naming context, find the server by cn, bind to its information store and sort the
// returned rows into levels by comparing parent DNs. Changes follow one pattern: bind to the
// object, put values into the handle, then commit them with set_info_with_attempt. Moving a
// store's files first goes through the store management object, which can dismount it, before the
// directory is written. Failures return false, in many cases after a catalogued message has been
// added to the caller's err stream.
void ex2000_ad_message(utl_stream_c& err, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  err << m.text();
}

// The cast to unsigned makes a failing, negative HRESULT print as its usual eight hex digits. The
// longest result, "0x" with eight digits and the NUL, takes 11 of the 16 bytes.
std::string ex2000_code_text(int32_t hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(hr));
  return code;
}

// Gives "" when the helper has no text for the code, so a message built from it still gets its
// parameter, only an empty one.
std::string ex2000_ad_error(int32_t hr) {
  utl_stream_c text;
  return ad_util_c::get_ADSI_error_message(hr, text) ? text.c_str() : "";
}

// The name without its first RDN: the DN of its parent ("" for none).
std::string ex2000_parent_dn(const std::string& dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    // An escaped comma belongs to the value. In "CN=a\,b,DC=x" the character after the backslash
    // is stepped over, so the cut falls at the second comma and the result is "DC=x".
    if (dn[i] == '\\') {
      ++i;
      continue;
    }
    if (dn[i] == ',') return dn.substr(i + 1);
  }
  return std::string();
}

// The first RDN's value with its escapes undone (RFC 4514); false when the
// DN does not begin with one.
bool ex2000_first_rdn_value(const std::string& dn, std::string* out) {
  // Without an attribute type before the '=' there is no RDN to read, and out is left as the
  // caller had it.
  const size_t eq = dn.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  out->clear();
  for (size_t i = eq + 1; i < dn.size(); ++i) {
    const char c = dn[i];
    // A bare ',' or '+' ends the value, so "CN=EX1,CN=Servers" gives "EX1" and an RDN of several
    // parts gives only its first part's value.
    if (c == ',' || c == '+') return true;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // A lone backslash at the end is malformed. By now out may hold part of the value, so callers
    // must test the result before using it.
    if (i + 1 >= dn.size()) return false;
    const char n = dn[i + 1];
    // Two hex digits stand for one byte: "\2C" becomes a comma, and a UTF-8 character escaped as
    // several pairs is rebuilt byte by byte. The casts to unsigned char are needed because
    // isxdigit is undefined for negative values.
    if (i + 2 < dn.size() && std::isxdigit(static_cast<unsigned char>(n)) &&
        std::isxdigit(static_cast<unsigned char>(dn[i + 2]))) {
      out->push_back(static_cast<char>(std::strtol(dn.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      // Any other escaped character stands for itself, so "\," adds a plain comma that does not
      // end the value.
      out->push_back(n);
      ++i;
    }
  }
  return true;
}

// Compares spelling without regard to case and nothing more: two DNs that differ in spacing or in
// the way a character is escaped count as different. It therefore suits DNs that come from the
// directory in one form.
bool ex2000_same_dn(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Null stands for both a missing column and one without values. Otherwise the pointer leads into
// the row itself, so it must not outlive the row or be kept across a move of it.
const std::string* ex2000_first(const ads::row_s& row, const char* name) {
  const ads::values_t* v = row.column(name);
  return v && !v->empty() ? &v->front() : nullptr;
}

// The version number after the serial number's first word; 6 without one.
double ex2000_serial_version(const std::string& serial) {
  // "Version 6.5 (Build 7638.2)" gives 6.5, since strtod starts after the first space and stops at
  // the next one. Text without a space, or with no number behind it, gives 6 and so counts as one
  // of the older servers in the layout test.
  const size_t space = serial.find(' ');
  if (space == std::string::npos) return 6;
  const char* start = serial.c_str() + space + 1;
  char* end = nullptr;
  const double v = std::strtod(start, &end);
  return end == start ? 6 : v;
}

// The name goes through the query-value helper first, because parentheses and asterisks have a
// meaning of their own in an LDAP filter. "EX1" gives
// "(&(objectClass=msExchExchangeServer)(cn=EX1))". The server name must not be null.
std::string ex2000_server_filter(const char* server) {
  utl_stream_c escaped;
  escaped << server;
  ad_util_c::replace_special_symb_in_ldapquery_vals(escaped);
  return std::string("(&(objectClass=msExchExchangeServer)(cn=") + escaped.c_str() + "))";
}

// S1 to S3: the server's row, and the rows directly below its information
// store (the storage groups). False when the walk cannot start.
bool ex2000_storage_groups(ad_util_c& ad, const char* server, utl_stream_c& err, std::vector<ads::row_s>* groups) {
  ZKTR_ENTRY("ex2000_mng::_storage_groups");
  ads::object_t config;
  if (ad.attach_to_configurationNamingContext(&config, err, nullptr) < 0) return false;
  std::vector<ads::row_s> rows;
  // A failed search returns without a message of its own here, while a search that worked but
  // found nothing is reported as SF00015.
  if (config->search(ex2000_server_filter(server), {"distinguishedName", "serialNumber"}, &rows) < 0) return false;
  if (rows.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find MS Exchange Server : %s\n", server);
    ex2000_ad_message(err, "SF00015", {server});
    return false;
  }
  ads::object_t server_object;
  // Only the first matching server is followed; further rows are ignored.
  if (ad.attach_to_object(rows.front().dn.c_str(), &server_object, err, nullptr, true) < 0) return false;
  std::vector<ads::row_s> stores;
  if (server_object->search("(objectClass=msExchInformationStore)", {"distinguishedName"}, &stores) < 0) return false;
  if (stores.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find MS Exchange Information Store.\n");
    ex2000_ad_message(err, "SF00016", {});
    return false;
  }
  // This DN serves twice: to bind to the information store, and as the expected parent when the
  // rows are filtered below.
  const std::string store_dn = stores.front().dn;
  ads::object_t store_object;
  std::vector<ads::row_s> below;
  const int32_t hr = ad.attach_to_object(store_dn.c_str(), &store_object, err, nullptr, true);
  if (hr >= 0) {
    const int32_t s = store_object->search("(objectClass=*)", {"cn", "distinguishedName", "msExchESEParamBaseName"}, &below);
    if (s < 0) {
      const std::string text = ex2000_ad_error(s);
      ZKTR_PRINT(TR_ERROR, "Unable to Query Interface IADs. %s\n", text.c_str());
      ex2000_ad_message(err, "SF00017", {text.c_str()});
      return false;
    }
  } else {
    return false;
  }
  // The output is touched only now, after every step has worked, so on a false return the caller's
  // vector still holds what it held before.
  groups->clear();
  // The parent test keeps one level. "CN=SG1,CN=InformationStore,..." has the information store as
  // its parent and is kept; "CN=DB1,CN=SG1,CN=InformationStore,..." has the group as its parent
  // and is dropped. Kept rows are moved out, so below must not be read afterwards.
  for (ads::row_s& r : below)
    if (ex2000_same_dn(ex2000_parent_dn(r.dn), store_dn)) groups->push_back(std::move(r));
  return true;
}

// A base name such as "R00" marks a recovery group, "E00" an ordinary one. The test is for a
// capital R, and a group whose base name is missing or empty counts as ordinary.
bool ex2000_recovery_group(const ads::row_s& group) {
  const std::string* base = ex2000_first(group, "msExchESEParamBaseName");
  return base && !base->empty() && (*base)[0] == 'R';
}

// The put and commit of one store; false with the message when refused.
bool ex2000_put_flag(const ads::object_t& store, const std::string& attribute, bool value, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_put_flag");
  // The directory takes Booleans as the words TRUE and FALSE in capitals, hence the text values.
  int32_t hr = store->put(attribute, {value ? "TRUE" : "FALSE"});
  if (hr < 0) {
    const std::string text = ex2000_ad_error(hr);
    ZKTR_PRINT(TR_ERROR, "Unable to put value. %s\n", text.c_str());
    ex2000_ad_message(err, "SF00043", {text.c_str()});
    return false;
  }
  // In ADSI a put changes only the handle's local property cache. Without this commit the
  // directory would keep the old value although put reported success.
  hr = ad_util_c::set_info_with_attempt(store);
  if (hr < 0) {
    const std::string text = ex2000_ad_error(hr);
    ZKTR_PRINT(TR_ERROR, "Unable to save changes. %s\n", text.c_str());
    ex2000_ad_message(err, "SF00044", {text.c_str()});
    return false;
  }
  return true;
}

// Whether the selector takes a store of this class (unreadable: a mailbox store).
bool ex2000_selected(const std::string* cls, int selector) {
  // Selector 0 takes both kinds, 1 takes what is not a mailbox store, 2 takes mailbox stores only,
  // and any other value takes nothing. A missing class counts as a mailbox store, so it passes for
  // 0 and 2.
  const bool mailbox = !cls || strcasecmp(cls->c_str(), "msExchPrivateMDB") == 0;
  return mailbox ? (selector == 0 || selector == 2) : (selector == 0 || selector == 1);
}

const std::string* ex2000_structural_class(const ads::row_s& row) {
  const ads::values_t* v = row.column("objectClass");
  if (!v || v->empty()) return nullptr;
  // objectClass holds the whole chain of classes, so the scan looks for either store class
  // wherever it stands in the list.
  for (const std::string& c : *v)
    if (strcasecmp(c.c_str(), "msExchPrivateMDB") == 0 || strcasecmp(c.c_str(), "msExchPublicMDB") == 0) return &c;
  // With neither store class present the last value is returned. ex2000_selected then sees a class
  // that is not the mailbox one and takes the row for selectors 0 and 1. The pointer leads into
  // the row.
  return &v->back();
}

}  // namespace

// The buffer must have room for 256 bytes, because names of up to 255 characters are accepted and
// a NUL follows. On failure it is left untouched. The address may be null, which is how
// _set_bool_flag_to_all_dbs asks for a host name when it was given no server.
bool exch_get_host_name(char* buffer, const char* address, ms_cluster_c* cluster) {
  ZKTR_ENTRY("exch_get_host_name");
  if (!buffer) return false;
  utl_stream_c name;
  if (!net_info_c::get_host_name(address, name, cluster) || name.length() == 0 || name.length() > 255) {
    ZKTR_PRINT(TR_ERROR, "failed to get host name for ip[%s]\n", address ? address : "NULL");
    return false;
  }
  // The extra byte copies the terminating NUL along with the name.
  std::memcpy(buffer, name.c_str(), name.length() + 1);
  return true;
}

// Presence is judged by the MSExchangeSA service alone. The failure flag and error text stay
// local, so the caller gets just the Boolean.
bool ex2000_mng::is_exchange_present() {
  service_mng_c services;
  bool failed = false;
  utl_stream_c err;
  return services.is_service_active("MSExchangeSA", &failed, err);
}

// Walks the directory anew on each call; nothing is cached. When no group bears the name it
// returns false without a message, and start_work_with_group adds one.
bool ex2000_mng::_get_sgdn_by_name(const char* name, std::u16string* dn, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_get_sgdn_by_name");
  if (!_server) {
    ZKTR_PRINT(TR_ERROR, "Exchange server instance not initialized.\n");
    ex2000_ad_message(err, "SF00014", {});
    return false;
  }
  if (!name || !dn) return false;
  char server[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte remains as a terminator even
  // if the name fills all the rest.
  if (!get_server_name(server, sizeof server - 1, err)) return false;
  ad_util_c ad;
  if (_directory_server.length() > 0) ad.init(_directory_server.c_str());
  std::vector<ads::row_s> groups;
  if (!ex2000_storage_groups(ad, server, err, &groups)) return false;
  for (const ads::row_s& g : groups) {
    // Recovery groups are left out before names are compared, so a recovery group is not returned
    // even when its cn matches.
    if (ex2000_recovery_group(g)) continue;
    const std::string* cn = ex2000_first(g, "cn");
    if (!cn) return false;
    if (strcasecmp(cn->c_str(), name) != 0) continue;
    *dn = plat::utf8_to_utf16(g.dn);
    return true;
  }
  return false;
}

// A null name is handled like one that was not found. If the walk below has already written its
// reason to err, SF00018 is added after it, so err can hold both the cause and the outcome.
bool ex2000_mng::start_work_with_group(const char* name, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::start_work_with_group");
  if (!_server) {
    ZKTR_PRINT(TR_ERROR, "Exchange server instance not initialized.\n");
    ex2000_ad_message(err, "SF00014", {});
    return false;
  }
  std::u16string dn;
  if (!name || !_get_sgdn_by_name(name, &dn, err)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find exchange server Storage Group %s\n", name ? name : "");
    ex2000_ad_message(err, "SF00018", {name ? name : ""});
    return false;
  }
  // Reported under the name the caller knows.
  return _start_work_with_group(plat::utf16_to_utf8(dn).c_str(), name, err);
}

// Names are appended to the list without clearing it first. A null or empty dc leaves the choice
// of directory server to ad_util_c.
bool ex2000_mng::get_info_stores_list(const char* dc, const char* server, ptr_string_list_c& list, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::get_info_stores_list");
  if (!server) return false;
  ad_util_c ad;
  if (dc && *dc) ad.init(dc);
  std::vector<ads::row_s> groups;
  if (!ex2000_storage_groups(ad, server, err, &groups)) return false;
  for (const ads::row_s& g : groups) {
    if (ex2000_recovery_group(g)) continue;
    const std::string* cn = ex2000_first(g, "cn");
    // A group without a cn ends the listing; the names appended so far stay and the call still
    // succeeds.
    if (!cn) break;
    list.append(cn->c_str(), nullptr);
  }
  return true;
}

// The selector 0 passed here means mailbox and public stores alike.
bool ex2000_mng::set_mdbpatch_flag_to_all_dbs(const char* server, utl_stream_c& err, string_list_c* servers,
                                              bool value) {
  return _set_bool_flag_to_all_dbs(value, u"msExchPatchMDB", server, err, 0, servers);
}

// The attribute says the opposite of the parameter: mount true writes FALSE to msExchEDBOffline,
// mount false writes TRUE. The flag is only stored in the directory; no store is mounted or
// dismounted by this call.
bool ex2000_mng::set_mount_flag_to_all_dbs(bool mount, const char* server, utl_stream_c& err, int selector,
                                           string_list_c* servers) {
  return _set_bool_flag_to_all_dbs(!mount, u"msExchEDBOffline", server, err, selector, servers);
}

// Each store is committed on its own. A failure part of the way returns false but leaves the
// stores already written with the new value; since the value does not depend on the old one, the
// call can be repeated.
bool ex2000_mng::_set_bool_flag_to_all_dbs(bool value, const char16_t* attribute, const char* server,
                                           utl_stream_c& err, int selector, string_list_c* servers) {
  ZKTR_ENTRY("ex2000_mng::_set_bool_flag_to_all_dbs");
  if (!attribute) return false;
  const std::string name = plat::utf16_to_utf8(attribute);
  ad_util_c ad;
  ads::object_t config;
  if (ad.attach_to_configurationNamingContext(&config, err, servers) < 0) return false;
  // Declared outside the null test because server may point into it for the rest of the method.
  char host[256] = {};
  if (!server) {
    if (!exch_get_host_name(host, nullptr)) {
      const std::string text = plat::win_error_text(plat::last_error());
      ZKTR_PRINT(TR_ERROR, "Unable to detect host name. %s\n", text.c_str());
      ex2000_ad_message(err, "SF00041", {text.c_str()});
      return false;
    }
    server = host;
  }
  std::vector<ads::row_s> rows;
  if (config->search(ex2000_server_filter(server), {"distinguishedName", "serialNumber"}, &rows) < 0) return false;
  if (rows.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find MS Exchange Server : %s\n", server);
    ex2000_ad_message(err, "SF00015", {server});
    return false;
  }
  const std::string* serial = ex2000_first(rows.front(), "serialNumber");
  // The serial number decides the layout. "Version 14.1 (Build 218.15)" gives 14.1 and goes to the
  // layout without storage groups; "Version 8.0 (...)" or a missing serial, read as 6, continues
  // below with groups under the server's information store.
  if (ex2000_serial_version(serial ? *serial : std::string()) > 9)
    return _set_bool_flag_to_all_dbs_1(value, attribute, server, err, selector, servers);
  ads::object_t server_object;
  if (ad.attach_to_object(rows.front().dn.c_str(), &server_object, err, servers, true) < 0) return false;
  std::vector<ads::row_s> stores;
  if (server_object->search("(objectClass=msExchInformationStore)", {"distinguishedName"}, &stores) < 0) return false;
  if (stores.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find MS Exchange Information Store.\n");
    ex2000_ad_message(err, "SF00016", {});
    return false;
  }
  const std::string store_dn = stores.front().dn;
  ads::object_t store_object;
  if (ad.attach_to_object(store_dn.c_str(), &store_object, err, servers, true) < 0) return false;
  std::vector<ads::row_s> below;
  // One search fetches groups and stores together, and the nested loops pair them up in memory by
  // parent DN instead of asking the directory once for each group.
  const int32_t hr = store_object->search("(objectClass=*)", {"distinguishedName", "objectClass"}, &below);
  if (hr < 0) {
    const std::string text = ex2000_ad_error(hr);
    ZKTR_PRINT(TR_ERROR, "Unable to Query Interface IADsContainer. %s\n", text.c_str());
    ex2000_ad_message(err, "SF00042", {text.c_str()});
    return false;
  }
  // Two levels: the groups below the information store, the stores below each.
  for (const ads::row_s& group : below) {
    if (!ex2000_same_dn(ex2000_parent_dn(group.dn), store_dn)) continue;
    for (const ads::row_s& store : below) {
      // The store's parent must be this very group, so a store is written once, under its own
      // group, and objects at other depths drop out.
      if (!ex2000_same_dn(ex2000_parent_dn(store.dn), group.dn)) continue;
      if (!ex2000_selected(ex2000_structural_class(store), selector)) continue;
      ads::object_t object;
      if (ad.attach_to_object(store.dn.c_str(), &object, err, servers, true) < 0) {
        const std::string text = ex2000_ad_error(ads::HR_DS_NO_SUCH_OBJECT);
        ex2000_ad_message(err, "SF00017", {text.c_str()});
        return false;
      }
      // The first refused write ends the whole run, and the remaining stores keep their old value.
      if (!ex2000_put_flag(object, name, value, err)) return false;
    }
  }
  return true;
}

// Here the databases of different servers share one container, so a store belongs to the server
// only by its msExchOwningServer link. Unlike the calling method, this one refuses a null server,
// because the name has already been resolved by then.
bool ex2000_mng::_set_bool_flag_to_all_dbs_1(bool value, const char16_t* attribute, const char* server,
                                             utl_stream_c& err, int selector, string_list_c* servers) {
  ZKTR_ENTRY("ex2000_mng::_set_bool_flag_to_all_dbs_1");
  if (!attribute || !server) return false;
  const std::string name = plat::utf16_to_utf8(attribute);
  ad_util_c ad;
  ads::object_t config;
  if (ad.attach_to_configurationNamingContext(&config, err, servers) < 0) return false;
  std::vector<ads::row_s> rows;
  if (config->search("(objectClass=msExchMDBContainer)", {"distinguishedName"}, &rows) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to  find Information Store.\n");
    return false;
  }
  // No database container means there is nothing to set, which counts as success.
  if (rows.empty()) return true;
  const std::string container_dn = rows.front().dn;
  ads::object_t container;
  std::vector<ads::row_s> below;
  if (ad.attach_to_object(container_dn.c_str(), &container, err, servers, true) < 0 ||
      container->search("(objectClass=*)", {"distinguishedName", "objectClass", "msExchOwningServer"}, &below) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to Store context .\n");
    return false;
  }
  for (const ads::row_s& store : below) {
    // Only direct children of the container are taken as stores; an object deeper down is passed
    // over.
    if (!ex2000_same_dn(ex2000_parent_dn(store.dn), container_dn)) continue;
    // The owning server's own name, not a text search that "CN=MYEXCH1," also matches.
    const std::string* owner = ex2000_first(store, "msExchOwningServer");
    std::string owner_name;
    // An owner of "CN=EX1,CN=Servers,..." is cut down to "EX1" and compared without regard to
    // case. A store with no owner, or with one that cannot be read, is skipped and is no error.
    if (!owner || !ex2000_first_rdn_value(*owner, &owner_name) || strcasecmp(owner_name.c_str(), server) != 0) continue;
    if (!ex2000_selected(ex2000_structural_class(store), selector)) continue;
    ads::object_t object;
    if (ad.attach_to_object(store.dn.c_str(), &object, err, servers, true) < 0) return true;
    if (!ex2000_put_flag(object, name, value, err)) return false;
  }
  return true;
}

namespace {

// W1 to W4: bind, put each (attribute, values) in order, commit. An empty
// value list clears the attribute.
bool ex2000_write(const char* dn, const std::vector<std::pair<std::string, ads::values_t>>& changes,
                  utl_stream_c& err, const char* dc, string_list_c* servers) {
  ZKTR_ENTRY("ex2000_mng::_write_object");
  // dn is the only pointer that must be given; a null or empty dc leaves ad_util_c without a
  // chosen directory server.
  if (!dn) return false;
  ad_util_c ad;
  if (dc && *dc) ad.init(dc);
  ads::object_t object;
  if (ad.attach_to_object(dn, &object, err, servers, true) < 0 || !object) return false;
  for (const auto& [name, values] : changes) {
    // An empty list cannot go through put as a value, so it is turned into an explicit clear.
    // clear_set_msExchowningPFTree relies on this to remove its link.
    const int32_t hr = values.empty() ? object->put_ex(ads::ADS_PROPERTY_CLEAR, name, {}) : object->put(name, values);
    if (hr < 0) {
      const std::string text = ex2000_ad_error(hr);
      ZKTR_PRINT(TR_ERROR, "Unable to put value in %s. %s\n", dn, text.c_str());
      ex2000_ad_message(err, "SF00045", {dn, text.c_str()});
      return false;
    }
  }
  // One commit sends all the changes gathered above. A put that was refused has already returned,
  // so in that case none of the changes reach the directory.
  const int32_t hr = ad_util_c::set_info_with_attempt(object);
  if (hr < 0) {
    const std::string text = ex2000_ad_error(hr);
    ZKTR_PRINT(TR_ERROR, "Unable to save changes for %s. %s\n", dn, text.c_str());
    ex2000_ad_message(err, "SF00046", {dn, text.c_str()});
    return false;
  }
  return true;
}

}  // namespace

// Writes the same inverted flag as set_mount_flag_to_all_dbs, for one store whose DN is already
// known, so no server lookup or layout test is needed.
bool ex2000_mng::set_mount_flag_to_db_dn(const char* dn, bool mount, utl_stream_c& err, const char* dc,
                                         string_list_c* servers) {
  return ex2000_write(dn, {{"msExchEDBOffline", {mount ? "FALSE" : "TRUE"}}}, err, dc, servers);
}

// This call can only set the flag to TRUE; set_mdbpatch_flag_to_all_dbs is the one that can also
// write FALSE.
bool ex2000_mng::set_mdbpatch_flag_to_db_dn(const char* dn, utl_stream_c& err, const char* dc,
                                            string_list_c* servers) {
  return ex2000_write(dn, {{"msExchPatchMDB", {"TRUE"}}}, err, dc, servers);
}

// Both directories go into one commit, so the group is not left with a new log path beside an old
// system path. The null test has to come first, because strings are built from both pointers.
bool ex2000_mng::change_sg_paths_dn(const char* dn, const char* log_dir, const char* system_dir, utl_stream_c& err,
                                    string_list_c* servers, const char* dc) {
  if (!log_dir || !system_dir) return false;
  return ex2000_write(dn, {{"msExchESEParamLogFilePath", {log_dir}}, {"msExchESEParamSystemPath", {system_dir}}}, err,
                      dc, servers);
}

// The store kind decides which management object is opened and which messages are used; the
// attributes written are the same for mailbox and public stores.
bool ex2000_mng::change_prv_mdb_paths_dn(const char* dn, const char* edb, const char* slv, utl_stream_c& err,
                                         string_list_c* servers, const char* dc) {
  return _change_store_paths(false, dn, edb, slv, err, servers, dc);
}

bool ex2000_mng::change_pub_mdb_paths_dn(const char* dn, const char* edb, const char* slv, utl_stream_c& err,
                                         string_list_c* servers, const char* dc) {
  return _change_store_paths(true, dn, edb, slv, err, servers, dc);
}

// Works in two stages: the management object opens the store and dismounts it if its status calls
// for that, then the directory gets the new file paths. Nothing here moves files or mounts the
// store again, so both are left to the caller.
bool ex2000_mng::_change_store_paths(bool public_store, const char* dn, const char* edb, const char* slv,
                                     utl_stream_c& err, string_list_c* servers, const char* dc) {
  ZKTR_ENTRY("ex2000_mng::_change_store_paths");
  if (!dn || !edb || !slv) return false;
  const char* object_name = public_store ? "PublicStoreDB" : "MailboxStoreDB";
  std::unique_ptr<exstore::store_c> store;
  int32_t hr = exstore::store_c::create(public_store, &store);
  if (hr < 0 || !store) {
    ZKTR_PRINT(TR_ERROR, "Unable to create  %s object. Error 0x%x\n", object_name, static_cast<unsigned>(hr));
    ex2000_ad_message(err, public_store ? "SF00026" : "SF00047", {ex2000_code_text(hr).c_str()});
    return false;
  }
  exstore::data_source_c* source = nullptr;
  // The source is a plain pointer obtained from the store object and is not released here; use it
  // only while store is alive.
  hr = store->get_DataSource(&source);
  if (hr < 0 || !source) {
    ZKTR_PRINT(TR_ERROR, "Unable to get IDataSource. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_ad_message(err, "SF00027", {ex2000_code_text(hr).c_str()});
    return false;
  }
  utl_stream_c path;
  // The management object wants a full LDAP path with the server in it, while ex2000_write further
  // down takes the bare DN and the server separately.
  _make_full_ldap_path_with_server(dn, dc ? dc : "", path);
  hr = source->Open(plat::utf8_to_utf16(path.c_str()), nullptr, _open_mode, exstore::create_for_delete,
                    exstore::open_source, u"", u"");
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to  %s\"%s\". Error 0x%x\n", object_name, path.c_str(),
               static_cast<unsigned>(hr));
    ex2000_ad_message(err, public_store ? "SF00028" : "SF00030", {path.c_str(), ex2000_code_text(hr).c_str()});
    return false;
  }
  int32_t status = 0;
  // A dismount is asked for only when the status reads 0 or 2. With another status, or one that
  // cannot be read, the method goes straight to the path change. A failed dismount stops before
  // anything is written.
  if (store->get_Status(&status) >= 0 && (status == 0 || status == 2)) {
    hr = store->Dismount(-1);
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to dismount %s %s. Error 0x%x \n", object_name, dn, static_cast<unsigned>(hr));
      ex2000_ad_message(err, public_store ? "SF00032" : "SF00035", {dn, ex2000_code_text(hr).c_str()});
      return false;
    }
  }
  // A store without a streaming file (2007 and later, or none planned) keeps
  // what it has: an empty value is no path the directory takes.
  std::vector<std::pair<std::string, ads::values_t>> paths = {{"msExchEDBFile", {edb}}};
  if (*slv) paths.push_back({"msExchSLVFile", {slv}});
  return ex2000_write(dn, paths, err, dc, servers);
}

// Reads the present prefix first and writes only when it differs, so repeating the call with the
// same prefix changes nothing.
bool ex2000_mng::adjust_log_prefix(const char* dn, const char* prefix, utl_stream_c& err, const char* dc,
                                   string_list_c* servers) {
  ZKTR_ENTRY("ex2000_mng::adjust_log_prefix");
  if (!dn || !prefix) return false;
  ZKTR_PRINT(TR_LOG, "adjust log prefix called for %s with val %s\n", dn, prefix);
  ad_util_c ad;
  if (dc && *dc) ad.init(dc);
  ads::object_t object;
  if (ad.attach_to_object(dn, &object, err, servers, true) < 0 || !object) return false;
  ads::values_t current;
  // An object without a readable base name is refused, so this method replaces a prefix but does
  // not give one to an object that has none.
  if (object->get("msExchESEParamBaseName", &current) < 0 || current.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to open baseName under %s\n", dn);
    return false;
  }
  // The comparison is exact: with "e00" stored and "E00" asked for, a write follows.
  if (current.front() == prefix) {
    ZKTR_PRINT(TR_LOG, "already msExchESEParamBaseName is correct\n");
    return true;
  }
  ZKTR_PRINT(TR_LOG, "got baseName: %s\n", current.front().c_str());
  // ex2000_write binds a second time with its own handle; the handle above serves only for
  // reading.
  if (!ex2000_write(dn, {{"msExchESEParamBaseName", {prefix}}}, err, dc, servers)) return false;
  ZKTR_PRINT(TR_LOG, "New baseName: %s\n", prefix);
  return true;
}

// Follows the put-and-commit pattern of ex2000_write but reports under its own message numbers and
// with the bare code instead of the error text. There is no parameter for choosing the directory
// server.
bool ex2000_mng::_switch_home_pdb(const char* mailbox_dn, const char* public_dn, utl_stream_c& err,
                                  string_list_c* servers) {
  ZKTR_ENTRY("ex2000_mng::_switch_home_pdb");
  if (!mailbox_dn || !public_dn) return false;
  ad_util_c ad;
  ads::object_t object;
  if (ad.attach_to_object(mailbox_dn, &object, err, servers, true) < 0 || !object) return false;
  int32_t hr = object->put("msExchHomePublicMDB", {public_dn});
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to put Home Public MDB to %s. Error 0x%x\n", mailbox_dn, static_cast<unsigned>(hr));
    ex2000_ad_message(err, "SF00073", {mailbox_dn, ex2000_code_text(hr).c_str()});
    return false;
  }
  hr = ad_util_c::set_info_with_attempt(object);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to save changed Home Public MDB to %s. Error 0x%x\n", mailbox_dn,
               static_cast<unsigned>(hr));
    ex2000_ad_message(err, "SF00074", {mailbox_dn, ex2000_code_text(hr).c_str()});
    return false;
  }
  return true;
}

bool ex2000_mng::clear_set_msExchowningPFTree(const char* dn, bool clear, utl_stream_c& err, const char* dc) {
  ZKTR_ENTRY("ex2000_mng::clear_set_msExchowningPFTree");
  if (!dn) return false;
  ZKTR_PRINT(TR_LOG, "%s exchowningPFTree attibute for %s \n", clear ? "clear" : "set", dn);
  utl_stream_c tree;
  // The tree is looked up only when setting, so clearing works even where no public-folder tree
  // can be found.
  if (!clear) {
    if (!get_proper_msExchOwningPFTree(tree, err)) return false;
    ZKTR_PRINT(TR_LOG, "attemp to set msExchOwningPFTree: %s\n", tree.c_str());
  }
  ads::values_t value;
  // When clearing, the list stays empty and ex2000_write turns that into the removal of the
  // attribute.
  if (!clear) value.push_back(tree.c_str());
  return ex2000_write(dn, {{"msExchOwningPFTree", value}}, err, dc, nullptr);
}

// Takes the first msExchPFTree object under the configuration context. If there are several, the
// order of the search result decides. Finding none returns false just as a failed search does.
bool ex2000_mng::get_proper_msExchOwningPFTree(utl_stream_c& out, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::get_proper_msExchOwningPFTree");
  ZKTR_PRINT(TR_LOG, "Try to get pftree attribute from msExchPFTree\n");
  ad_util_c ad;
  ads::object_t config;
  if (ad.attach_to_configurationNamingContext(&config, err, nullptr) < 0) return false;
  std::vector<ads::row_s> rows;
  if (config->search("(objectClass=msExchPFTree)", {"distinguishedName"}, &rows) < 0 || rows.empty()) return false;
  // The old content of out is dropped only once a tree has been found, so a failed call leaves it
  // as it was.
  out.truncate(0);
  out << rows.front().dn.c_str();
  ZKTR_PRINT(TR_LOG, "public db owning pftree is %s\n", out.c_str());
  return true;
}
