// Registry values of an installation as the instance manager reads them:
// the "ProtocolList" multi-string, "CurrentVersion" and the start-up
// parameters ("SQLArg" values), any bytes of any length. The readers stay
// within the values and give answers of their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_db/sqlmng.h"
#include "fuzz_host_root.h"
#include "reg_value_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sqlmng_registry_fuzz");
  (void)root;
  // Parts cut at each "\xff\xfe": the protocol list, the version, then parameters.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE) {
      parts.emplace_back();
      ++i;
    } else {
      parts.back() += char(data[i]);
    }
  }
  // Nothing of the previous input stays.
  for (const char16_t* key : {u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\F\\MSSQLServer\\Parameters",
                              u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQL.F\\MSSQLServer\\CurrentVersion",
                              u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\F\\MSSQLServer\\SuperSocketNetLib"})
    plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, key, 0);
  const auto put = [](const char16_t* key, const char16_t* name, uint32_t type, const std::string& bytes) {
    ha_test::reg_put(key, name, type, bytes.data(), uint32_t(bytes.size()));
  };
  put(u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\F\\MSSQLServer\\SuperSocketNetLib", u"ProtocolList",
      plat::REG_MULTI_SZ, parts[0]);
  const std::u16string id = u"MSSQL.F";
  ha_test::reg_put(u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL", u"F", plat::REG_SZ,
                   id.c_str(), uint32_t((id.size() + 1) * 2));
  if (parts.size() > 1)
    put(u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQL.F\\MSSQLServer\\CurrentVersion", u"CurrentVersion",
        plat::REG_SZ, parts[1]);
  for (size_t i = 2; i < parts.size() && i < 20; ++i) {
    const std::u16string name = u"SQLArg" + std::u16string(1, char16_t(u'A' + i));
    put(u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\F\\MSSQLServer\\Parameters", name.c_str(), plat::REG_SZ,
        parts[i]);
  }

  bool failed = false;
  (void)sql_mng_c::is_tcp_enabled_for_instance("H\\F", &failed);
  const uint8_t code = sql_mng_c::sql_inst_ver("H\\F");
  if (code != 80 && code != 90 && code != 100) std::abort();
  utl_stream_c data_file, log_file;
  if (!sql_mng_c::get_inst_master_db_path("H\\F", data_file, log_file)) std::abort();
  // What the outputs hold came from the parameters, two characters each shorter.
  size_t total = 0;
  for (size_t i = 2; i < parts.size(); ++i) total += parts[i].size() * 2;
  if (data_file.length() + log_file.length() > total * 2) std::abort();
  return 0;
}
