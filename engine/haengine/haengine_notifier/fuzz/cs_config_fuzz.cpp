// The control-service file as the application services write it (or the XML a
// management command carries): the list of addresses it names.
#include <cstdint>
#include <string>
#include <vector>

#include "haengine_notifier/notifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<notifier_c::host_ip_s> list;
  notifier_c::cs_config_info_from_xml(text.c_str(), list);
  return 0;
}
