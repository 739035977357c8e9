// The supported-system list text of a driver element: every item reads as
// three numbers, and three numbers written read back as they were.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devinject/dev_xml.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = plat::utf8_to_utf16(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& item : devinject::split_xml_list(text)) {
    if (item.find(u';') != std::u16string::npos) std::abort();
    const devinject::DR_OS_VERSION v = devinject::parse_support_os(item);
    const int a = static_cast<int>(v.major), b = static_cast<int>(v.minor), c = static_cast<int>(v.product_type);
    if (a < 0 || b < 0) continue;  // a negative number does not read back
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d-%d-%d", a, b, c);
    const devinject::DR_OS_VERSION w = devinject::parse_support_os(plat::utf8_to_utf16(buf));
    if (w.major != v.major || w.minor != v.minor || w.product_type != v.product_type) std::abort();
  }
  return 0;
}
