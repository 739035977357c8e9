// The domain configuration reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::domain_config_s config;
  plat::parse_domain_config(std::string_view(reinterpret_cast<const char*>(data), size), &config);
  return 0;
}
