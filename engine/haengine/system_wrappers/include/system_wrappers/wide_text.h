// Text helpers on the engine's UTF-16 strings: splitting, hexadecimal byte
// text, date and time text and the WMI date text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "system_wrappers/utf8.h"

// The pieces between runs of the separator, none of them empty.
std::vector<std::u16string> tokenize_wstring(const std::u16string& text, char16_t separator);
// The pieces between single separators: "a\\b" gives a, an empty piece and
// b; a separator at the end adds no empty piece; "" gives one empty piece.
std::vector<std::u16string> split_wstring(const std::u16string& text, char16_t separator);

// ASCII letters in upper case, every other unit as it was: names compared
// the way Windows compares them without a locale.
std::u16string upper_ascii(std::u16string text);
// Equal but for the case of ASCII letters.
bool same_text_ignoring_case(std::u16string_view a, std::u16string_view b);

// Four bytes from the first eight hexadecimal digits, in text order (white
// space before a pair is skipped; a pair that is not hexadecimal gives the
// value of its leading digits, or 0). Bytes not reached stay as they were.
uint8_t* parse_hex_4_bytes(const std::u16string& text, uint8_t out[4]);
// The same four bytes read as one integer in memory order (little-endian).
uint32_t parse_hex_u32(const std::u16string& text);

// A calendar time as Windows gives it.
struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;  // 1-12
  uint16_t wDayOfWeek = 0;  // 0 Sunday
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// Long date, a blank and the time, in the C locale ("Sunday, December 27,
// 2026 20:30:33").
std::u16string system_time_to_wstring(const SYSTEMTIME& t);
// The same for a FILETIME (100 ns units since 1601), without conversion to local time.
std::u16string file_time_to_wstring(uint64_t file_time);
std::u16string utc_time_to_wstring();
std::u16string local_time_to_wstring();

// "yyyymmddHHMMSS.mmmmmm+ooo" as "mm/dd/yyyy HH:MM:SS GMT" (the offset is
// not applied). A short or malformed text fills the fields it read; the
// rest stay empty. Nothing past the text is read.
std::u16string cim_datetime_to_wstring(const std::u16string& text);
