// The serial number of an Exchange server object is the directory's text:
// any text parses without harm, and the same text the same way.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/exchange_ha_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ex2k_serial_s a = ex2k_parse_serial_number(text.c_str());
  const ex2k_serial_s b = ex2k_parse_serial_number(text.c_str());
  if (a.build != b.build || a.build_revision != b.build_revision || a.service_pack != b.service_pack) std::abort();
  return 0;
}
