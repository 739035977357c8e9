// The adapter-type and MAC-address texts a caller hands the adapter
// operations: any text names one of the five adapter kinds, and only six
// hexadecimal pairs with ":" between them pass as an address to send. The
// input is the type, a newline, then the address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system_wrappers/utf8.h"
#include "vmware/virtual_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::u16string type = utf8_to_wstring(text.substr(0, nl));
  const std::u16string mac = nl == std::string::npos ? std::u16string() : utf8_to_wstring(text.substr(nl + 1));
  const char* kind = network_adapter_kind(type);
  const char* const kinds[] = {"VirtualE1000", "VirtualE1000e", "VirtualVmxnet2", "VirtualVmxnet3",
                               "VirtualSriovEthernetCard"};
  bool known = false;
  for (const char* k : kinds) known |= std::strcmp(k, kind) == 0;
  if (!known) std::abort();
  if (is_mac_address(mac)) {
    if (mac.size() != 17) std::abort();
    for (size_t i = 2; i < 17; i += 3)
      if (mac[i] != u':') std::abort();
    const std::string narrow = wstring_to_utf8(mac);
    if (narrow.size() != 17 || narrow.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos) std::abort();
  }
  return 0;
}
