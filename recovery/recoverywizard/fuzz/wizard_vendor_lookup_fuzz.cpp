// Any text as a device's hardware id: the vendor look-up names a vendor of
// the table or leaves the text as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/utf.h"
#include "recoverywizard/driver_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string id = plat::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(data), size));
  std::u16string out = u"unchanged";
  wizard::GetPciVendorName(id, out);
  if (out != u"unchanged") {
    size_t n = 0;
    const wizard::pci_vendor_s* v = wizard::pci_vendors(&n);
    bool known = false;
    for (size_t i = 0; i < n; ++i) known |= out == plat::utf8_to_utf16(v[i].name);
    if (!known) std::abort();
  }
  return 0;
}
