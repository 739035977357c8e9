// "netjoin.cfg" is written by tests and by hand: any text reads as settings or
// is refused whole, and what is read holds only valid names and bounded codes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netjoin/netjoin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  plat::netjoin::config_s c;
  if (!plat::netjoin::parse_config(text, &c)) return 0;
  for (const auto& n : c.in_use)
    if (!plat::netjoin::valid_computer_name(n)) std::abort();
  for (const auto& f : c.failures)
    if (f.first.empty() || f.second > 0x7FFFFFFFu) std::abort();
  return 0;
}
