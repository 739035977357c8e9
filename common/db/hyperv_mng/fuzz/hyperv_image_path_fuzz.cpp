// A registered machine's image paths come from its replicated definition:
// one moved between roots stays below the new root, at a component
// boundary, with no "..", "." or empty part.
// Input: image path, old root and new root, separated by NUL bytes (UTF-8).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv_vm_reg_util.h"
#include "system_wrappers/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 3)
      parts.emplace_back();
    else
      parts.back().push_back(char(data[i]));
  }
  parts.resize(3);
  std::u16string out;
  const int m = hyperv_vm_reg_util::map_image_path(utf8_to_wstring(parts[0]), utf8_to_wstring(parts[1]),
                                                   utf8_to_wstring(parts[2]), out);
  if (m != 1) return 0;
  if (out.size() >= hyperv_vm_reg_util::max_path_units) std::abort();
  // Below the new root as written (upper case, "\" separators, no trailing one).
  std::u16string onto = utf8_to_wstring(parts[2]);
  for (char16_t& c : onto) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c == u'/') c = u'\\';
  }
  while (onto.size() > 1 && onto.back() == u'\\') onto.pop_back();
  if (out.compare(0, onto.size(), onto) != 0 || out.size() <= onto.size() + 1 || out[onto.size()] != u'\\') std::abort();
  size_t start = onto.size() + 1;
  for (;;) {
    const size_t end = out.find(u'\\', start);
    const std::u16string part = out.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    if (part.empty() || part == u"." || part == u"..") std::abort();
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return 0;
}
