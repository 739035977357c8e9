// The SQL client aliases as the registry stand-in reads them back, from any
// values: lines of "name=value" written under the aliases' key as they come.
// Every alias read is a TCP alias to a server name with a port a socket can
// have, and writing it again reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "sharepoint_iis/sql_client_alias.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sql_client_alias_fuzz");
  (void)root;
  plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, sql_client_alias_key, 0);
  plat::hkey_t key = nullptr;
  bool created = false;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, sql_client_alias_key, plat::KEY_ALL_ACCESS, &key, &created) != 0)
    std::abort();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0, lines = 0; at < text.size() && lines < 64; ++lines) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::u16string name = plat::utf8_to_utf16(line.substr(0, eq));
    const std::u16string value = plat::utf8_to_utf16(line.substr(eq + 1));
    // Without the terminator now and then, as a writer may leave it.
    const uint32_t bytes = uint32_t(value.size() + (line.size() % 2 ? 0 : 1)) * 2;
    plat::reg_set_value(key, name.c_str(), plat::REG_SZ, value.c_str(), bytes);
  }
  plat::reg_close_key(key);
  std::vector<sql_client_alias_s> read;
  if (!read_sql_client_aliases(read)) std::abort();
  for (const sql_client_alias_s& a : read) {
    if (!is_sql_alias_server_name(a.name) || !is_sql_alias_server_name(a.target) || a.port < 0 || a.port > 65535)
      std::abort();
    if (!update_sql_client_alias(true, a.name.c_str(), a.target.c_str(), a.port)) std::abort();
  }
  std::vector<sql_client_alias_s> again;
  if (!read_sql_client_aliases(again) || again.size() != read.size()) std::abort();
  for (size_t i = 0; i < read.size(); ++i)
    if (again[i].name != read[i].name || again[i].target != read[i].target || again[i].port != read[i].port)
      std::abort();
  return 0;
}
