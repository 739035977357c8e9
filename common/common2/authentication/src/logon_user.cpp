#include "authentication/logon_user.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_document.h"

namespace {

constexpr size_t max_name_bytes = 4096;

std::optional<std::u16string> wide(const char* text) {
  if (!text) return std::nullopt;
  return plat::utf8_to_utf16(text);
}

const char16_t* ptr(const std::optional<std::u16string>& s) { return s ? s->c_str() : nullptr; }

// "\\" followed by this computer's NetBIOS name.
std::u16string server_name() {
  std::string computer;
  if (!plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &computer)) computer.clear();
  if (computer.size() > 200) computer.resize(200);
  return u"\\\\" + plat::utf8_to_utf16(computer);
}

std::string narrow(const std::u16string& s) {
  std::string out = plat::utf16_to_utf8(s);
  if (out.size() > max_name_bytes) out.resize(max_name_bytes);
  return out;
}

// One element per name below a new root, written with its declaration.
void write_names(const char* root_name, const char* element, const char* attribute,
                 const std::vector<std::u16string>& names, utl_stream_c& text) {
  xml_document_c document;
  document.set_version("1.0");
  auto* root = new xml_node_c(root_name);
  if (!document.add_node(root, nullptr)) {
    delete root;
    return;
  }
  for (const std::u16string& name : names) {
    auto* node = new xml_node_c(element);
    node->add_attribute(attribute, narrow(name).c_str());
    if (!document.add_node(node, root)) delete node;
  }
  document.write_node(nullptr, text, true);
}

using names_t = std::vector<std::u16string>;

// Every name of a paged enumeration (call fetches the page after resume);
// those before a failure, which is traced.
template <class F>
names_t all_pages(const char* what, F call) {
  ZKTR_ENTRY("group_member_n::all_pages");
  names_t names;
  uint32_t resume = 0;
  for (;;) {
    names_t part;
    uint32_t total = 0;
    const uint32_t rc = call(&part, &total, &resume);
    if (rc != 0 && rc != plat::ERROR_MORE_DATA) {
      ZKTR_PRINT(TR_DEBUG, "%s failed with err = %u.\n", what, rc);
      break;
    }
    names.insert(names.end(), part.begin(), part.end());
    if (rc != plat::ERROR_MORE_DATA) break;
  }
  return names;
}

}  // namespace

plat::token_t logon_user_n::logon(const char* domain, const char* user, const char* password) {
  ZKTR_ENTRY("logon_user_n::logon");
  const auto w_user = wide(user);
  const auto w_domain = wide(domain);
  const auto w_password = wide(password);
  plat::token_t token = nullptr;
  if (plat::logon_user(ptr(w_user), ptr(w_domain), ptr(w_password), plat::LOGON32_LOGON_NETWORK,
                       plat::LOGON32_PROVIDER_DEFAULT, &token))
    return token;
  ZKTR_PRINT(TR_DEBUG, "Fail to LogonUser for %s\\%s with err = %d.\n", domain ? domain : "", user ? user : "",
             static_cast<int>(plat::last_error()));
  ZKTR_PRINT(TR_DEBUG, "validate the account again using \".\" as domain name\n");
  token = nullptr;
  if (plat::logon_user(ptr(w_user), u".", ptr(w_password), plat::LOGON32_LOGON_NETWORK,
                       plat::LOGON32_PROVIDER_DEFAULT, &token))
    return token;
  ZKTR_PRINT(TR_DEBUG, "Fail to LogonUser for %s\\%s with err = %d.\n", ".", user ? user : "",
             static_cast<int>(plat::last_error()));
  return nullptr;
}

void logon_user_n::logoff(plat::token_t token) {
  if (token) plat::close_token(token);
}

bool group_member_n::get_group_users(const char16_t* group, utl_stream_c& text) {
  ZKTR_ENTRY("group_member_n::get_group_users");
  const std::u16string server = server_name();
  const std::vector<std::u16string> members =
      all_pages("NetLocalGroupGetMembers", [&](names_t* part, uint32_t* total, uint32_t* resume) {
        return plat::net_local_group_get_members(server.c_str(), group, 100, part, total, resume);
      });
  write_names("zk_users", "zk_user", "user", members, text);
  return true;
}

bool group_member_n::get_local_groups(utl_stream_c& text) {
  ZKTR_ENTRY("group_member_n::get_local_groups");
  const std::vector<std::u16string> groups =
      all_pages("NetLocalGroupEnum", [](names_t* part, uint32_t* total, uint32_t* resume) {
        return plat::net_local_group_enum(nullptr, plat::MAX_PREFERRED_LENGTH, part, total, resume);
      });
  write_names("groups", "group", "name", groups, text);
  return true;
}

bool group_member_n::add_group_users(const char16_t* group, string_list_c& members, uint64_t count) {
  ZKTR_ENTRY("group_member_n::add_group_users");
  std::vector<std::u16string> names;
  const char* name = members.first_string();
  for (uint64_t i = 0; i < count && name; ++i, name = members.next_string()) names.push_back(plat::utf8_to_utf16(name));
  if (names.size() != count) {
    ZKTR_PRINT(TR_ERROR, "The list holds fewer than %llu members.\n", static_cast<unsigned long long>(count));
    return false;
  }
  const uint32_t rc = plat::net_local_group_add_members(server_name().c_str(), group, names);
  if (rc != 0) ZKTR_PRINT(TR_ERROR, "NetLocalGroupAddMembers failed with err = %u.\n", rc);
  return rc == 0;
}

bool group_member_n::is_local_user(const char* name) {
  ZKTR_ENTRY("group_member_n::is_local_user");
  if (!name || !*name) return false;
  const std::u16string wanted = plat::utf8_to_utf16(name);
  const std::u16string server = server_name();
  auto same = [](const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char16_t x = a[i], y = b[i];
      if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
      if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
      if (x != y) return false;
    }
    return true;
  };
  uint32_t resume = 0;
  for (;;) {
    std::vector<std::u16string> part;
    uint32_t total = 0;
    const uint32_t rc = plat::net_user_enum(server.c_str(), plat::FILTER_NORMAL_ACCOUNT, plat::MAX_PREFERRED_LENGTH,
                                            &part, &total, &resume);
    if (rc != 0 && rc != plat::ERROR_MORE_DATA) return false;
    for (const std::u16string& user : part)
      if (same(user, wanted)) return true;
    if (rc != plat::ERROR_MORE_DATA) return false;
  }
}
