// SQL Server client aliases in the registry.
#include "sharepoint_iis/sql_client_alias.h"

#include <algorithm>
#include <cstring>

#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"

namespace {

constexpr size_t sql_alias_name_limit = 255;
// The longest value read back: the protocol, two names and a port.
constexpr uint32_t sql_alias_value_units = 2 * sql_alias_name_limit + 32;
// Values looked at, at most.
constexpr uint32_t sql_alias_values_limit = 1u << 16;

bool sql_alias_part_ok(std::string_view part, bool instance) {
  if (part.empty()) return false;
  for (unsigned char c : part) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '_')
      continue;
    if (!instance && c == '.') continue;
    if (instance && (c == '$' || c == '#')) continue;
    return false;
  }
  return true;
}

}  // namespace

bool is_sql_alias_server_name(std::string_view name) {
  if (name.empty() || name.size() > sql_alias_name_limit) return false;
  const size_t slash = name.find('\\');
  if (slash == std::string_view::npos) return sql_alias_part_ok(name, false);
  return sql_alias_part_ok(name.substr(0, slash), false) && sql_alias_part_ok(name.substr(slash + 1), true);
}

bool update_sql_client_alias(bool create, const char* alias, const char* target, int32_t port) {
  ZKTR_ENTRY("update_sql_client_alias");
  if (!alias || !target || !is_sql_alias_server_name(alias) || !is_sql_alias_server_name(target) || port < 0 ||
      port > 65535) {
    ZKTR_PRINT(TR_ERROR, "Refused SQL client alias [%s] -> [%s], port %d\n", alias ? alias : "",
               target ? target : "", port);
    return false;
  }
  const std::u16string name = plat::utf8_to_utf16(alias);
  plat::hkey_t key = nullptr;
  if (!create) {
    const uint32_t rc = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sql_client_alias_key, plat::KEY_ALL_ACCESS, &key);
    if (rc == plat::ERROR_FILE_NOT_FOUND) return true;
    if (rc != 0) return false;
    const uint32_t del = plat::reg_delete_value(key, name.c_str());
    plat::reg_close_key(key);
    return del == 0 || del == plat::ERROR_FILE_NOT_FOUND;
  }
  bool created = false;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, sql_client_alias_key, plat::KEY_ALL_ACCESS, &key, &created) != 0)
    return false;
  std::string text = std::string("DBMSSOCN,") + target;
  if (port > 0) text += "," + std::to_string(port);
  const std::u16string value = plat::utf8_to_utf16(text);
  const uint32_t rc =
      plat::reg_set_value(key, name.c_str(), plat::REG_SZ, value.c_str(), uint32_t((value.size() + 1) * 2));
  plat::reg_close_key(key);
  if (rc != 0) ZKTR_PRINT(TR_ERROR, "Unable to write the SQL client alias [%s]: %u\n", alias, rc);
  return rc == 0;
}

bool parse_sql_client_alias(std::string_view name, std::string_view value, sql_client_alias_s* out) {
  constexpr std::string_view tcp = "DBMSSOCN,";
  if (!is_sql_alias_server_name(name) || value.size() <= tcp.size() || value.substr(0, tcp.size()) != tcp) return false;
  value.remove_prefix(tcp.size());
  const size_t comma = value.find(',');
  const std::string_view target = value.substr(0, comma);
  if (!is_sql_alias_server_name(target)) return false;
  int32_t port = 0;
  if (comma != std::string_view::npos) {
    const std::string_view digits = value.substr(comma + 1);
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return false;
  }
  if (out) *out = {std::string(name), std::string(target), port};
  return true;
}

bool read_sql_client_aliases(std::vector<sql_client_alias_s>& out) {
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sql_client_alias_key, plat::KEY_READ, &key) != 0) return false;
  for (uint32_t i = 0; i < sql_alias_values_limit; ++i) {
    char16_t name[sql_alias_name_limit + 2] = {};
    uint32_t name_len = sql_alias_name_limit + 2, type = 0;
    const uint32_t rc = plat::reg_enum_value(key, i, name, &name_len, &type);
    if (rc == plat::ERROR_NO_MORE_ITEMS) break;
    if (rc != 0 || type != plat::REG_SZ) continue;
    char16_t value[sql_alias_value_units] = {};
    uint32_t size = sizeof value, vtype = 0;
    if (plat::reg_query_value(key, name, &vtype, value, &size) != 0 || vtype != plat::REG_SZ) continue;
    // The value may come without its terminator: read only what was written.
    size_t n = 0;
    while (n < size / 2 && n < sql_alias_value_units && value[n]) ++n;
    sql_client_alias_s alias;
    const std::string n8 = plat::utf16_to_utf8(std::u16string_view(name, std::min<size_t>(name_len, sql_alias_name_limit + 1)));
    const std::string v8 = plat::utf16_to_utf8(std::u16string_view(value, n));
    if (parse_sql_client_alias(n8, v8, &alias)) out.push_back(std::move(alias));
  }
  plat::reg_close_key(key);
  return true;
}
