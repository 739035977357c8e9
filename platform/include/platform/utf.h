// UTF-8 <-> UTF-16 for the stand-ins, which sit below the core library's
// text conversion. Ill-formed UTF-8 (each maximal ill-formed part) and
// unpaired surrogates become U+FFFD.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// One code point (at most U+10FFFF, no check) as UTF-8: written at out
// (room for four bytes), returning the end; or appended to a string.
char* put_utf8(uint32_t c, char* out);
void put_utf8(std::string& out, uint32_t c);

std::string utf16_to_utf8(std::u16string_view s);
std::u16string utf8_to_utf16(std::string_view s);

// The code units of UTF-16LE bytes (an odd last byte is left out), and the
// bytes of code units appended to out, as files and registry values hold them.
std::u16string utf16le_units(const void* bytes, size_t n);
void append_utf16le(std::string& out, std::u16string_view units);

}  // namespace plat
