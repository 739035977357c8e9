// UTF-8 <-> UTF-16 for the stand-ins, which sit below the core library's
// text conversion. Ill-formed UTF-8 (each maximal ill-formed part) and
// unpaired surrogates become U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace plat {

std::string utf16_to_utf8(std::u16string_view s);
std::u16string utf8_to_utf16(std::string_view s);

}  // namespace plat
