// The adapter table ("network/adapters.cfg") is written by hand, by the
// adapter methods and cut short by a crash: any text must read as adapters,
// and what is read must write back alike.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/netcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto adapters = plat::netcfg::parse_adapters(text);
  for (const auto& a : adapters)
    if (a.device_id.empty()) std::abort();
  const std::string once = plat::netcfg::format_adapters(adapters);
  const std::string twice = plat::netcfg::format_adapters(plat::netcfg::parse_adapters(once));
  if (plat::netcfg::format_adapters(plat::netcfg::parse_adapters(twice)) != twice) std::abort();
  return 0;
}
