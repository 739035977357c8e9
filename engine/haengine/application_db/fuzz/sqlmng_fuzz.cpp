// Instance designations and the "TcpPort" values of the registry: any text
// gives one port of 1 to 65535, "1433" when the value is not one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "application_db/sqlmng.h"
#include "fuzz_host_root.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sqlmng_fuzz");
  (void)root;
  // The designation up to the first NUL, then the value's UTF-16LE bytes as stored.
  const char* text = reinterpret_cast<const char*>(data);
  const size_t cut = strnlen(text, size);
  const std::string designation(text, cut);
  const size_t value_at = cut < size ? cut + 1 : size;

  utl_stream_c instance, key;
  const bool named = sql_mng_c::_get_instance_name(designation.c_str(), instance);
  if (named != (designation.find('\\') != std::string::npos)) std::abort();
  sql_mng_c::_get_port_key_path(designation.c_str(), key);
  const std::u16string key16 = plat::utf8_to_utf16(key.c_str());
  ha_test::reg_put(key16.c_str(), u"TcpPort", plat::REG_SZ, data + value_at, uint32_t(size - value_at));

  utl_stream_c port;
  if (!sql_mng_c::get_instance_port(designation.c_str(), port)) std::abort();
  const std::string p = port.c_str();
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) std::abort();
  const long n = std::strtol(p.c_str(), nullptr, 10);
  if (n < 1 || n > 65535) std::abort();
  return 0;
}
