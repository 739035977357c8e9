// A simulated server's configuration files are the fake server's answers:
// any text parses without harm, and a machine written from what was read
// reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vplat_sim/vplat_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  plat::vplat::parse_server_config(text);
  const auto vm = plat::vplat::parse_vm_config("vm-1", text);
  if (!vm) std::abort();
  const auto again = plat::vplat::parse_vm_config("vm-1", plat::vplat::vm_config_text(*vm));
  if (!again || plat::vplat::vm_config_text(*again) != plat::vplat::vm_config_text(*vm)) std::abort();
  return 0;
}
