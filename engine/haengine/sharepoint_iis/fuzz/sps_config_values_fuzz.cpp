// What the SharePoint configuration reads from outside, as it reads it: a
// tool's captured output (no empty line, no line with a secret, nothing that
// was not a line of it), and the registry's role, "Location", configuration
// DSN and Central Administration URL (any text is read or refused without a
// crash; a port is one a TCP socket can have; tool paths end in the tools).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "sharepoint_iis/sps_support.h"

namespace {

void sps_values_fuzz_put(const std::string& key, const char* name, const std::string& value) {
  plat::hkey_t k = nullptr;
  bool created = false;
  const std::u16string sub = plat::utf8_to_utf16(key), v = plat::utf8_to_utf16(value), n = plat::utf8_to_utf16(name);
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_ALL_ACCESS, &k, &created) != 0) std::abort();
  plat::reg_set_value(k, n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1)));
  plat::reg_close_key(k);
}

bool sps_values_fuzz_ends(const std::string& s, const char* end) {
  const std::string e = end;
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sps_config_values_fuzz");
  (void)root;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t at = 0;
  while (parts.size() < 5) {
    const size_t end = text.find('\0', at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  parts.resize(5);

  ptr_list_ct<utl_stream_c> lines;
  exec_c::read_from_pipe(parts[0], &lines);
  const std::vector<std::string> secrets = {"s3cret"};
  const std::string out = sps_config_c::output_text(lines, secrets);
  if (lines.num() != 0 || out.find("s3cret") != std::string::npos || out.find("\n\n") != std::string::npos ||
      (!out.empty() && (out.front() == '\n' || out.back() == '\n')))
    std::abort();

  const std::string key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
  sps_values_fuzz_put(key, "Location", parts[1]);
  sps_values_fuzz_put(key + "\\WSS", "ServerRole", parts[2]);
  sps_values_fuzz_put(key + "\\Secure\\ConfigDB", "dsn", parts[3]);
  sps_values_fuzz_put(key + "\\WSS", "CentralAdministrationURL", parts[4]);
  sps_config_c config;
  config.initialize();
  if (!config.stsadm_path().empty() && !sps_values_fuzz_ends(config.stsadm_path(), "\\Bin\\stsadm.exe")) std::abort();
  sps_farm_config_s farm;
  config.query_farm_config(farm);
  if (farm.admin_port < 0 || farm.admin_port > 65535) std::abort();
  if (farm.sql_auth != 0 && farm.sql_auth != 1) std::abort();
  return 0;
}
