// lanmanserver's "OptionalNames" is set by whoever edits the registry: the
// first byte picks the value's type, the rest is its data (any length, odd
// ones too). Whatever it holds, the names read are non-empty and hold no NUL.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "netjoin/netjoin.h"
#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("optional_names_fuzz");
  (void)root;
  static const uint32_t types[] = {plat::REG_MULTI_SZ, plat::REG_SZ, plat::REG_BINARY, plat::REG_DWORD};
  if (size < 1 || size > 8192) return 0;
  plat::hkey_t k = nullptr;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\parameters",
                           plat::KEY_ALL_ACCESS, &k, nullptr) != 0)
    std::abort();
  const uint32_t type = types[data[0] % std::size(types)];
  if (plat::reg_set_value(k, u"OptionalNames", type, data + 1, uint32_t(size - 1)) != 0) std::abort();
  plat::reg_close_key(k);
  std::vector<std::string> names;
  uint32_t error = 0;
  if (!plat::netjoin::read_optional_names(&names, &error)) {
    if (error == 0 || (type != plat::REG_BINARY && type != plat::REG_DWORD)) std::abort();
    return 0;
  }
  for (const auto& n : names)
    if (n.empty() || n.find('\0') != std::string::npos) std::abort();
  return 0;
}
