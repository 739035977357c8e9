// Small text helpers of the full-system records: ASCII case folding (the
// keys are drive letters and GUIDs) and UTF-8 for traces and paths.
#pragma once
#include <string>

#include "platform/utf.h"

namespace p2v {

inline std::u16string lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

inline std::u16string upper(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

inline std::string narrow(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// A volume key or name as both lookups compare it: lower case, a volume GUID
// path (48 characters or more) cut to its braced GUID.
inline std::u16string volume_key(const std::u16string& s) {
  std::u16string k = lower(s);
  return k.size() >= 48 ? k.substr(10, 38) : k;
}

}  // namespace p2v
