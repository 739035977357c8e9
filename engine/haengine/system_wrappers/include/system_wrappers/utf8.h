// The library's two kinds of text: UTF-16 (what the Windows interfaces take)
// and UTF-8 (what the engine keeps). Ill-formed UTF-8 and unpaired surrogates
// become U+FFFD; zero characters inside convert like any other; an empty
// source gives an empty result.
#pragma once
#include <string>

std::u16string utf8_to_wstring(const std::string& text);
std::string wstring_to_utf8(const std::u16string& text);
