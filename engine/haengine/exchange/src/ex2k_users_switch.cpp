// The mailbox users' switch: back-links read in ranges, one user object
// rewritten at a time, every attempted user switched back on a failure.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exchange/ex2k_info.h"
#include "exchange/ex2k_users.h"
#include "mtk/mix.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/xml_document.h"

namespace {

namespace ads = plat::ads;

constexpr ads::hresult_t exusers_operations_error = static_cast<ads::hresult_t>(0x80072020u);
constexpr ads::hresult_t exusers_admin_limit = static_cast<ads::hresult_t>(0x80072024u);
// The longest value written, in UTF-16 units.
constexpr size_t exusers_max_value_units = 4095;

// Not null on purpose: switch_users walks the user list by its data pointers and stops at the
// first null. It is only a marker and must not be dereferenced.
const void* const exusers_user_marker = reinterpret_cast<const void*>(static_cast<intptr_t>(-1));

bool exusers_type_char(char c, bool first) {
  const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
}

int exusers_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One RDN value from at (RFC 4514): unescaped into value, at left on the
// "," or "+" that ends it, or at the end. False for a bad escape or NUL.
bool exusers_rdn_value(const std::string& dn, size_t& at, std::string* value) {
  value->clear();
  // For "Smith\2C Bob  " the escape gives hex 2 and 12, that is 44, a comma. The two spaces at the
  // end are appended but do not raise kept, which stays at 10, and the final resize leaves "Smith,
  // Bob".
  size_t kept = 0;  // the length up to the last character that was escaped or not a space
  bool leading = true;
  for (; at < dn.size(); ++at) {
    const char c = dn[at];
    if (c == ',' || c == '+') break;
    if (c == 0) return false;
    if (c == '\\') {
      if (at + 1 >= dn.size()) return false;
      const int h1 = exusers_hex(dn[at + 1]);
      // A hex digit after the backslash must be followed by a second one, so "\2" alone is a bad
      // escape. Any other character stands for itself.
      if (h1 >= 0) {
        const int h2 = at + 2 < dn.size() ? exusers_hex(dn[at + 2]) : -1;
        if (h2 < 0 || (h1 == 0 && h2 == 0)) return false;
        value->push_back(static_cast<char>(h1 * 16 + h2));
        // Steps over the two digits; the loop's own increment steps over the backslash.
        at += 2;
      } else {
        value->push_back(dn[++at]);
      }
      // Raising kept here protects an escaped space at the end from being cut off by the resize.
      kept = value->size();
      leading = false;
      continue;
    }
    if (c == ' ' && leading) continue;
    leading = false;
    value->push_back(c);
    if (c != ' ') kept = value->size();
  }
  value->resize(kept);
  return true;
}

// Every RDN of the DN parses; leaf receives the first as "type=value".
bool exusers_parse_dn(const std::string& dn, std::string* leaf) {
  if (dn.empty() || dn.size() > 4096) return false;
  size_t at = 0;
  bool first_rdn = true;
  for (;;) {
    while (at < dn.size() && dn[at] == ' ') ++at;
    const size_t type_start = at;
    while (at < dn.size() && exusers_type_char(dn[at], at == type_start)) ++at;
    const std::string type = dn.substr(type_start, at - type_start);
    while (at < dn.size() && dn[at] == ' ') ++at;
    // A trailing separator ends here: after "CN=a," the next round finds an empty type and the DN
    // is refused.
    if (type.empty() || at >= dn.size() || dn[at] != '=') return false;
    ++at;
    std::string value;
    if (!exusers_rdn_value(dn, at, &value) || value.empty()) return false;
    // The leaf is stored before the rest is parsed, so it can be set even when the result is
    // false. Of "CN=a+OU=b" it holds only "CN=a".
    if (first_rdn && leaf) *leaf = type + "=" + value;
    first_rdn = false;
    if (at >= dn.size()) return true;
    ++at;  // "," or "+"
  }
}

void exusers_trim(std::string& s) {
  const size_t from = s.find_first_not_of(' ');
  if (from == std::string::npos) {
    s.clear();
    return;
  }
  s = s.substr(from, s.find_last_not_of(' ') - from + 1);
}

void exusers_message(utl_stream_c& err, const char* id, const char* attribute, const char* user,
                     ads::hresult_t hr) {
  message_c m(id);
  m << attribute << user << static_cast<int>(hr);
  err << m.text();
}

const char* exusers_text(const utl_stream_c& s) { return s.c_str() ? s.c_str() : ""; }

}  // namespace

bool switch_ex2k_users::path_parser_c::set(const char* dn) {
  // Reset first, because a DN that fails in a later component may already have filled _leaf;
  // retrieve_leaf goes by _set and will not hand that out.
  _set = false;
  _leaf.clear();
  if (!dn || !exusers_parse_dn(dn, &_leaf)) return false;
  _set = true;
  return true;
}

bool switch_ex2k_users::path_parser_c::retrieve_leaf(std::string* out) const {
  if (!_set) return false;
  *out = _leaf;
  return true;
}

// Appends one user DN to users, or returns false when it is malformed, a system object or filtered
// out. With a parser the name comes from the parsed leaf, without one from the text up to the
// first separator. The name serves only for these checks; what goes into the list is the whole DN.
bool switch_ex2k_users::_parse_user_info(const char16_t* user_dn, path_parser_c* parser, ptr_string_list_c& users,
                                         const char* user_filter) {
  if (!user_dn) return false;
  ZKTR_ENTRY("switch_ex2k_users::_parse_user_info");
  const std::string dn = plat::utf16_to_utf8(user_dn);
  std::string name;
  if (parser) {
    std::string leaf;
    if (!parser->set(dn.c_str()))
      ZKTR_PRINT(TR_ERROR, "Unable to Set Pathname. Error 0x%x (%s) . Path %s\n", ads::E_ADS_BAD_PATHNAME,
                 "bad path", dn.c_str());
    else if (!parser->retrieve_leaf(&leaf))
      ZKTR_PRINT(TR_ERROR, "Unable to Retrieve leaf. Error 0x%x (%s) . Path %s\n", ads::E_ADS_BAD_PATHNAME,
                 "bad path", dn.c_str());
    else
      name = leaf.substr(leaf.find('=') + 1);
  } else {
    // Without a parser the first component is cut at its first unescaped ",".
    size_t comma = 0;
    // A backslash skips the character after it, so in "CN=Smith\, Bob,OU=x" the second comma ends
    // the component. A backslash at the very end takes the index past the size, hence the >= test
    // below.
    for (; comma < dn.size() && dn[comma] != ','; ++comma)
      if (dn[comma] == '\\') ++comma;
    if (comma >= dn.size()) {
      ZKTR_PRINT(TR_WARNING, "Bad user path %s\n", dn.c_str());
      return false;
    }
    // With no "=" at all eq is npos, which is not below comma, and the empty name is refused
    // further down.
    const size_t eq = dn.find('=');
    if (eq < comma) {
      size_t at = eq + 1;
      if (!exusers_rdn_value(dn.substr(0, comma), at, &name)) name.clear();
    }
    exusers_trim(name);
  }
  // The DN is bound later: one that does not parse is no user.
  if (name.empty() || !exusers_parse_dn(dn, nullptr)) {
    ZKTR_PRINT(TR_WARNING, "Bad user path %s\n", dn.c_str());
    return false;
  }
  // Compared as prefixes without case, so a name such as "SystemMailbox{...}" is left out, and so
  // is a user whose name begins with "SMTP".
  for (const char* system : {"SystemMailbox", "SMTP", "Microsoft System Attendant"})
    if (strncasecmp(name.c_str(), system, std::strlen(system)) == 0) return false;
  // The filter sees the unescaped name, not the DN; a null or empty filter lets everyone through.
  if (user_filter && *user_filter && !mix_n::regcmp(user_filter, name.c_str(), false)) return false;
  users.append(dn.c_str(), exusers_user_marker);
  return true;
}

// Appends the users linked to a store, asking for homeMDBBL one range at a time. A bad or filtered
// entry is skipped and does not fail the call. If a later range fails, the users read before it
// stay in the list, so a caller must go by the result.
bool switch_ex2k_users::users_from_db(utl_stream_c& err, const std::shared_ptr<plat::ads::object_c>& store,
                                      const char* store_name, ptr_string_list_c& users, int verbose,
                                      const char* user_filter) {
  ZKTR_ENTRY("switch_ex2k_users::users_from_db");
  const char* shown = store_name ? store_name : "";
  if (!store) {
    message_c m("SF00083");
    m << shown << static_cast<int>(ads::E_INVALIDARG);
    err << m.text();
    return false;
  }
  path_parser_c parser;
  size_t read = 0;
  for (int first = 0;; first += users_range_size) {
    // A directory that never says "no more" must not grow the list without end.
    if (read >= max_store_users) {
      ZKTR_PRINT(TR_ERROR, "DB %s holds more than %zu users\n", shown, max_store_users);
      message_c m("SF00083");
      m << shown << static_cast<int>(exusers_admin_limit);
      err << m.text();
      return false;
    }
    char range[64];
    std::snprintf(range, sizeof range, "homeMDBBL;Range=%d-%d", first, first + users_range_size - 1);
    if (verbose) std::printf("Users range %d-%d.\n", first, first + users_range_size - 1);
    std::vector<std::pair<std::string, ads::values_t>> got;
    const ads::hresult_t hr = store->get_object_attributes({range}, &got);
    // Has to come before the test for negative results, as error codes among these mean the end of
    // the links here. With a range size of 1000 and exactly 2000 links, the second range is full,
    // so a third is requested and the answer "no more" ends the read successfully.
    if (hr == ads::S_ADS_NOMORE_ROWS || hr == ads::E_ADS_PROPERTY_NOT_FOUND || hr == exusers_operations_error) {
      ZKTR_PRINT(TR_DEBUG, "GetObjectAttributes return %x, Value %s\n", hr, range);
      return true;
    }
    if (hr < 0) {
      message_c m("SF00083");
      m << shown << static_cast<int>(hr);
      err << m.text();
      return false;
    }
    if (got.empty()) {
      ZKTR_PRINT(TR_DEBUG, "Unable to read properties of DB %s (Probably homeMDBBL is not set)\n", shown);
      return true;
    }
    const ads::values_t& values = got.front().second;
    for (const std::string& v : values) {
      // A NUL would cut the name short, bytes that are no UTF-8 would come
      // back as other characters: either way another DN than the one read.
      const std::u16string wide = plat::utf8_to_utf16(v);
      if (v.find('\0') != std::string::npos || plat::utf16_to_utf8(wide) != v)
        ZKTR_PRINT(TR_WARNING, "Bad user path %s\n", v.c_str());
      else
        _parse_user_info(wide.c_str(), &parser, users, user_filter);
    }
    // Counts the values read, not the users kept, so the limit also works when the filter drops
    // everyone.
    read += values.size();
    // A range that is not full is the last one, which saves a further request.
    if (values.size() < static_cast<size_t>(users_range_size)) return true;
  }
}

// Writes the record's changes to one user object, used for both the switch and its undo. Each
// attribute is read first and written only if it is present and differs without regard to case. A
// false result may leave earlier attributes of the same user already changed.
bool switch_ex2k_users::_switch_user(sw_user_s* record, string_list_c* dcs, utl_stream_c& err,
                                     exch_mailbox_c* mailbox) {
  ZKTR_ENTRY("switch_ex2k_users::_switch_user");
  if (!record) return false;
  const char* user_name = exusers_text(record->user);
  ad_util_c ad;
  ad.init();
  ads::object_t user;
  if (ad.attach_to_object(user_name, &user, err, dcs, true) < 0 || !user) return false;
  for (char* value = record->changes.first(); value; value = record->changes.next()) {
    const std::string attribute = record->changes.get_current_name();
    std::vector<std::pair<std::string, ads::values_t>> got;
    ads::hresult_t hr = user->get_object_attributes({attribute}, &got);
    if (hr == ads::E_ADS_PROPERTY_NOT_FOUND) continue;
    if (hr < 0) {
      exusers_message(err, "SF00082", attribute.c_str(), user_name, hr);
      return false;
    }
    // An attribute the user lacks stays absent; one that holds the value
    // already needs no write (an undo of a user never changed).
    if (got.empty() || got.front().second.empty() || strcasecmp(got.front().second.front().c_str(), value) == 0)
      continue;
    // The length is counted after conversion, so a character outside the basic plane counts as two
    // units. A value that is too long skips the write and takes the same error path as a failed
    // one.
    hr = plat::utf8_to_utf16(value).size() > exusers_max_value_units ? ads::E_INVALIDARG
                                                                       : user->put_ex(ads::ADS_PROPERTY_UPDATE,
                                                                                      attribute, {value});
    // Committed attribute by attribute: if homeMTA fails after homeMDB was saved, homeMDB stays
    // changed in the directory until the undo.
    if (hr >= 0) hr = ad_util_c::set_info_with_attempt(user);
    if (hr < 0) {
      exusers_message(err, "SF00081", attribute.c_str(), user_name, hr);
      return false;
    }
  }
  // Only for the report. By now the user is switched, so a failed read is traced, the fields stay
  // empty and the result is still true.
  if (mailbox) {
    std::vector<std::pair<std::string, ads::values_t>> got;
    const ads::hresult_t hr = user->get_object_attributes({"displayName", "mail", "sAMAccountName"}, &got);
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to receive mailbox properties. Error 0x%x, Mailbox %s", hr, user_name);
    } else {
      // Matched by name, so neither the order of the answer nor an absent attribute matters.
      for (const auto& [name, values] : got) {
        if (values.empty()) continue;
        if (strcasecmp(name.c_str(), "displayName") == 0) mailbox->display_name = values.front();
        else if (strcasecmp(name.c_str(), "mail") == 0) mailbox->mail = values.front();
        else if (strcasecmp(name.c_str(), "sAMAccountName") == 0) mailbox->sam_account_name = values.front();
      }
    }
  }
  return true;
}

namespace {

// The leaf value of a store's DN, for the progress lines.
std::string exusers_store_name(const std::string& dn) {
  std::string leaf;
  // A DN that does not parse is shown whole, so the caller gets a text for it in any case.
  if (!exusers_parse_dn(dn, &leaf)) return dn;
  return leaf.substr(leaf.find('=') + 1);
}

// The store and the server must be of the same side: target store with target server for the
// switch, source store with source server for the undo.
std::unique_ptr<switch_ex2k_users::sw_user_s> exusers_record(const char* user, const std::string& store,
                                                             const ex2k_ad_info_c& server) {
  auto r = std::make_unique<switch_ex2k_users::sw_user_s>();
  r->user << user;
  r->add_change("homeMDB", store.c_str());
  r->add_change("homeMTA", server.responsible_mta.c_str());
  r->add_change("msExchHomeServerName", server.legacy_exchange_dn.c_str());
  return r;
}

}  // namespace

// Switches the users of each paired store to the target server, then moves the service principal
// names. It is all or nothing for users: one failure stops the loops and sends every attempted
// user back. The names come last and do not affect the result, so true does not prove that they
// were moved.
bool switch_ex2k_users::switch_users(utl_stream_c& err, ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                     string_list_c* dcs, int verbose, const char* user_filter, bool* move_names,
                                     const char* storage_group, xml_document_c* mailbox_doc) {
  ZKTR_ENTRY("switch_ex2k_users::switch_users");
  undo_list_c undo;
  ex2k_mdb_map_t pairs;
  std::string report;
  if (!source.compare_storage_groups(target, pairs, report, false, storage_group)) {
    err << message_c("SF00084").text();
    return false;
  }
  // Without store pairs the call succeeds at once; the principal names and mailbox_doc are left
  // alone.
  if (pairs.empty()) return true;
  ad_util_c ad;
  utl_stream_c gc;
  if (ad_util_c::get_GC_dc_name(gc) && gc.c_str() && *gc.c_str()) ad.init(gc.c_str());
  else ad.init();
  exch_mailbox_list_c moved;
  unsigned count = 0;
  bool aborted = false;
  for (const auto& [source_store, target_store] : pairs) {
    const std::string store_name = exusers_store_name(source_store);
    if (verbose) std::printf("Read users from DB %s.\n", store_name.c_str());
    ads::object_t store;
    ptr_string_list_c users;
    if (ad.attach_to_object(source_store.c_str(), &store, err, dcs, true) < 0 || !store ||
        !users_from_db(err, store, store_name.c_str(), users, verbose, user_filter)) {
      // The undo list spans all stores, so failing to read the second store also switches back the
      // users of the first.
      aborted = true;
      break;
    }
    store.reset();
    for (const void* d = users.first(); d && !aborted; d = users.next()) {
      const char* user = users.get_current_name();
      auto forward = exusers_record(user, target_store, target);
      // The undo record goes in before the attempt: a user changed in part
      // is switched back too.
      undo.insert(user, exusers_record(user, source_store, source).release());
      std::unique_ptr<exch_mailbox_c> mailbox;
      // The mailbox keeps the leaf names of both stores; _switch_user adds the user's own fields
      // after the writes.
      if (mailbox_doc) {
        mailbox = std::make_unique<exch_mailbox_c>();
        mailbox->source_db = store_name;
        mailbox->trg_db = exusers_store_name(target_store);
      }
      if (!_switch_user(forward.get(), dcs, err, mailbox.get())) {
        aborted = true;
        break;
      }
      // Reached only after a successful switch, so a user who failed is not in the list.
      if (mailbox) moved.add(std::move(mailbox));
      ++count;
      if (verbose) std::printf("Exchange values successfully changed for user %s, number %u.\n", user, count);
    }
    if (aborted) break;
  }
  if (aborted) {
    unsigned walked = 0;
    for (sw_user_s* r = undo.first(); r; r = undo.next(), ++walked) {
      // Own error text for the undo, so err keeps the failure that caused it. One user who cannot
      // be switched back does not stop the rest.
      utl_stream_c scratch;
      const bool back = _switch_user(r, dcs, scratch, nullptr);
      if (back && verbose)
        std::printf("Exchange values changed back for user %s, number %u.\n", exusers_text(r->user), walked);
      if (!back) ZKTR_PRINT(TR_ERROR, "Unable to change back the Exchange values of user %s\n", exusers_text(r->user));
      if (scratch.c_str() && *scratch.c_str()) ZKTR_PRINT(TR_ERROR, "%s\n", scratch.c_str());
    }
    if (verbose) std::printf("Switch users aborted.\n");
    return false;
  }
  ZKTR_PRINT(TR_NOTE, "In total successfully switched %u users.\n", count);
  if (verbose) std::printf("\nTotal switched %u users.\n\n", count);
  // move_names works both ways: a null pointer or true asks for the move, and a successful move
  // sets it to false, so a caller that passes the same flag for the next storage group moves the
  // names once. After a failure it stays true and the next call tries again.
  if (!move_names || *move_names) {
    if (switch_exch_spn(source, target, dcs, verbose, true)) {
      if (move_names) *move_names = false;
      ZKTR_PRINT(TR_NOTE, "Successfully updated exchange service parameters.\n");
    } else if (storage_group) {
      ZKTR_PRINT(TR_ERROR, "Unable to move exchange service SPNs(%s).\n", storage_group);
    } else if (source.get_exchange_version_class() != 0) {
      err << message_c("SF00085").text();
    } else {
      ZKTR_PRINT(TR_ERROR, "Unable to move exchange service SPNs. Please do it manually.\n");
    }
  }
  // An aborted switch has returned before this, so the document lists mailboxes only when all
  // users were switched.
  if (mailbox_doc) moved.save(*mailbox_doc);
  return true;
}
