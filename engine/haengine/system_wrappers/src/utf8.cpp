#include "system_wrappers/utf8.h"

#include "platform/utf.h"

std::u16string utf8_to_wstring(const std::string& text) { return plat::utf8_to_utf16(text); }
std::string wstring_to_utf8(const std::u16string& text) { return plat::utf16_to_utf8(text); }
