#include "exchange/ex2k_users.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/xml_document.h"

namespace {

const char* const exch_root_tag = "exch_mailbox_list_root";
const char* const exch_list_tag = "exch_mailbox_list";

struct exch_mailbox_field_s {
  const char* attribute;
  std::string exch_mailbox_c::*field;
};

const exch_mailbox_field_s exch_mailbox_fields[] = {
    {"displayName", &exch_mailbox_c::display_name}, {"mail", &exch_mailbox_c::mail},
    {"sAMAccountName", &exch_mailbox_c::sam_account_name}, {"source_db", &exch_mailbox_c::source_db},
    {"trg_db", &exch_mailbox_c::trg_db}};

}  // namespace

exch_mailbox_c::~exch_mailbox_c() = default;

exch_mailbox_list_c::~exch_mailbox_list_c() = default;

void exch_mailbox_list_c::add(std::unique_ptr<exch_mailbox_c> mailbox) {
  if (!mailbox) return;
  std::string name = mailbox->sam_account_name;
  _list.emplace_back(std::move(name), std::move(mailbox));
}

bool exch_mailbox_list_c::write_list(xml_document_c& doc, xml_node_c* parent) {
  auto* list = new xml_node_c(exch_list_tag);
  if (!doc.add_node(list, parent)) {
    delete list;
    return false;
  }
  for (const auto& [name, mailbox] : _list) {
    auto* node = new xml_node_c("exch_mailbox");
    for (const exch_mailbox_field_s& f : exch_mailbox_fields)
      node->add_attribute(f.attribute, ((*mailbox).*(f.field)).c_str());
    if (!doc.add_node(node, list)) {
      delete node;
      return false;
    }
  }
  return true;
}

bool exch_mailbox_list_c::read_list(xml_document_c& doc, xml_node_c* start) {
  ZKTR_ENTRY("exch_mailbox_list_c::read_list");
  xml_node_c* list = doc.get_by_tag_name(exch_list_tag, start);
  if (!list) return false;
  _list.clear();
  for (xml_node_c* c = list->first_child_node(); c; c = c->next_sibling_node()) {
    auto mailbox = std::make_unique<exch_mailbox_c>();
    for (const exch_mailbox_field_s& f : exch_mailbox_fields) {
      const char* value = c->get_attribute(f.attribute);
      (*mailbox).*(f.field) = value ? value : "";
    }
    add(std::move(mailbox));
  }
  return true;
}

bool exch_mailbox_list_c::save(xml_document_c& doc) {
  doc.set_version("1.0");
  auto* root = new xml_node_c(exch_root_tag);
  root->add_attribute("version", "16.5");
  root->add_attribute("label", "7");
  if (!doc.add_node(root, nullptr)) {
    delete root;
    return false;
  }
  return write_list(doc, root);
}

bool exch_mailbox_list_c::load(xml_document_c& doc) {
  if (!doc.tree() || !doc.root()) return false;
  xml_node_c* root = doc.get_by_tag_name(exch_root_tag, nullptr);
  if (!root) return false;
  return read_list(doc, root);
}

namespace {

// A name the directory can be asked for: one dot at least, no white space,
// control character, slash or filter character.
bool exusers_host_ok(const char* host) {
  if (!host || !std::strchr(host, '.')) return false;
  const size_t n = std::strlen(host);
  if (n > 255 || host[0] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '*' || c == '(' || c == ')') return false;
  }
  return true;
}

bool exusers_starts_with(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

// A name "class/host[:port][/service]" whose host is the short or the full
// name: a suffix alone would take "exchangeMDB/MYEXCH1" for EXCH1's.
bool exusers_belongs(const std::string& spn, const std::string& host) {
  const size_t slash = spn.find('/');
  if (slash == std::string::npos) return false;
  const size_t end = spn.find_first_of(":/", slash + 1);
  const std::string named = spn.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
  return strcasecmp(named.c_str(), host.c_str()) == 0 ||
         strcasecmp(named.c_str(), host.substr(0, host.find('.')).c_str()) == 0;
}

}  // namespace

switch_ex2k_users::~switch_ex2k_users() = default;

switch_ex2k_users::sw_user_s::sw_user_s() = default;

switch_ex2k_users::sw_user_s::~sw_user_s() {
  // The values are arrays: the typed list's remove_all would delete them as one char.
  while (changes.num()) delete[] changes.remove_current(changes.last());
}

void switch_ex2k_users::sw_user_s::add_change(const char* attribute, const char* value) {
  const size_t n = value ? std::strlen(value) : 0;
  char* copy = new char[n + 1];
  if (n) std::memcpy(copy, value, n);
  copy[n] = 0;
  changes.append(attribute, copy);
}

switch_ex2k_users::undo_list_c::~undo_list_c() { remove_all(); }

bool switch_ex2k_users::path_parser_c::set(const char*) { return false; }

bool switch_ex2k_users::path_parser_c::retrieve_leaf(std::string*) const { return false; }

bool switch_ex2k_users::switch_users(utl_stream_c& err, ex2k_ad_info_c&, const ex2k_ad_info_c&, string_list_c*, int,
                                     const char*, bool*, const char*, xml_document_c*) {
  ZKTR_ENTRY("switch_ex2k_users::switch_users");
  err << message_c("SF00084").text();
  return false;
}

bool switch_ex2k_users::_switch_user(sw_user_s*, string_list_c*, utl_stream_c&, exch_mailbox_c*) { return false; }

bool switch_ex2k_users::users_from_db(utl_stream_c& err, const std::shared_ptr<plat::ads::object_c>&,
                                      const char* store_name, ptr_string_list_c&, int, const char*) {
  ZKTR_ENTRY("switch_ex2k_users::users_from_db");
  message_c m("SF00083");
  m << (store_name ? store_name : "") << static_cast<int>(plat::ads::E_FAIL);
  err << m.text();
  return false;
}

bool switch_ex2k_users::_parse_user_info(const char16_t*, path_parser_c*, ptr_string_list_c&, const char*) {
  return false;
}

bool switch_ex2k_users::switch_exch_spn(const ex2k_ad_info_c&, const ex2k_ad_info_c&, string_list_c*, int, bool) {
  return false;
}

bool switch_ex2k_users::remove_ex2k_spn(const char*, string_list_c*, bool* removed) {
  if (removed) *removed = false;
  return false;
}

bool switch_ex2k_users::is_ex2k_spn_present(const char* first, const char* second, bool& first_present,
                                            bool& second_present, utl_stream_c& err, bool remove_second) {
  ZKTR_ENTRY("switch_ex2k_users::is_ex2k_spn_present");
  if (!exusers_host_ok(first) || !exusers_host_ok(second)) {
    err << message_c("SF00086").text();
    return false;
  }
  const std::string one = first, two = second;
  const std::string domain = one.substr(one.find('.') + 1);
  std::string account_name = one.substr(0, one.find('.'));
  for (char& c : account_name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  ad_util_c ad;
  ad.init(domain.c_str(), nullptr, nullptr);
  ad_util_c::object_t nc, account;
  if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to domain %s\n", domain.c_str());
    return false;
  }
  utl_stream_c search_err;
  bool found = false;
  if (!ad.find_computer_account(account_name.c_str(), nc, &account, search_err, &found, nullptr) || !found) {
    ZKTR_PRINT(TR_WARNING, "Unable to find Exchange computer account %s in DC %s. (Possible %s is cluster)\n",
               account_name.c_str(), domain.c_str(), account_name.c_str());
    return true;
  }
  string_list_c values;
  if (!ad.get_str_multi_value(account, "servicePrincipalName", values, err)) return false;
  std::vector<std::string> kept;
  const uint64_t n = values.num_strings();
  uint64_t i = 0;
  for (const char* v = values.first_string(); v && i < n; v = values.next_string(), ++i)
    for (const char* prefix : {"exchange", "SMTPSVC", "SMTP", "HTTP"})
      if (exusers_starts_with(v, prefix)) {
        kept.emplace_back(v);
        break;
      }
  string_list_c seconds;
  for (const std::string& spn : kept)
    if (exusers_belongs(spn, two)) seconds.add_string(spn.c_str());
  second_present = seconds.num_strings() > 0;
  if (remove_second && second_present)
    return ad.put_str_multi_value(plat::ads::ADS_PROPERTY_DELETE, account, "servicePrincipalName", seconds, err);
  first_present = false;
  for (const std::string& spn : kept)
    if (exusers_belongs(spn, one)) first_present = true;
  return true;
}
