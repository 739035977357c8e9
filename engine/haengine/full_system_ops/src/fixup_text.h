// Text helpers of the fix-up: UTF-8 for traces, a folder's closing separator.
#pragma once
#include <string>

#include "platform/utf.h"

namespace fixup {

inline std::string u8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

inline std::u16string with_separator(std::u16string path) {
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  return path;
}

}  // namespace fixup
