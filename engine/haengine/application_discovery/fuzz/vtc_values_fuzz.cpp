// vCenter's registry values as a host holds them: "LicensePath" and the
// data source's "Server", "ServerName", "Driver" and "4", any texts (the
// input's lines, in that order). The settings read without a crash; a
// licence value splits into parts of it; a local SQL Server is written back
// as "localhost" with the instance alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_discovery/vtc_mng.h"
#include "fuzz_host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"

namespace {

void vtc_values_fuzz_put(const char16_t* key, const char16_t* name, const std::string& value) {
  const std::u16string v = plat::utf8_to_utf16(value);
  if (v.find(u'\0') != std::u16string::npos) return;
  ha_test::reg_put(key, name, plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("vtc_values_fuzz");
  (void)root;
  if (size > 4096) return 0;
  std::vector<std::string> lines(5);
  size_t at = 0;
  for (size_t i = 0; i < size && at < lines.size(); ++i) {
    if (data[i] == '\n') ++at;
    else lines[at] += char(data[i]);
  }
  std::string port, host;
  vtc_mng_c::_split_license_path(lines[0], port, host);
  if (lines[0].find(port) == std::string::npos || lines[0].find(host) == std::string::npos) std::abort();
  if (host.find('@') != std::string::npos || port.find('@') != std::string::npos) std::abort();

  const char16_t* key = u"SOFTWARE\\VMware, Inc.\\VMware VirtualCenter";
  const char16_t* db = u"SOFTWARE\\VMware, Inc.\\VMware VirtualCenter\\DB";
  const char16_t* odbc = u"SOFTWARE\\ODBC\\ODBC.INI\\VCDB";
  vtc_values_fuzz_put(key, u"LicensePath", lines[0]);
  vtc_values_fuzz_put(db, u"1", "VCDB");
  vtc_values_fuzz_put(db, u"2", "user");
  vtc_values_fuzz_put(db, u"3", "secret");
  vtc_values_fuzz_put(odbc, u"Server", lines[1]);
  vtc_values_fuzz_put(odbc, u"ServerName", lines[2]);
  vtc_values_fuzz_put(odbc, u"Driver", lines[3]);
  vtc_values_fuzz_put(db, u"4", lines[4]);
  vtc_ls_settings ls;
  vtc_mng_c::get_license_info(ls, vtc_mng_c::key_64);
  vtc_db_settings settings;
  if (vtc_mng_c::get_db_info_from_registry(settings, vtc_mng_c::key_64) && settings.kind == 1 && !settings.remote &&
      settings.server != "localhost")
    std::abort();
  return 0;
}
