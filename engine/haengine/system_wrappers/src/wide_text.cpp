#include "system_wrappers/wide_text.h"

#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/filetime.h"
#include "platform/utf.h"

std::u16string upper_ascii(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return text;
}

bool same_text_ignoring_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

std::vector<std::u16string> split_wstring(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(separator, pos);
    if (end == std::u16string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
    if (pos >= text.size()) break;
  }
  return out;
}

std::vector<std::u16string> tokenize_wstring(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> out = split_wstring(text, separator);
  std::erase_if(out, [](const std::u16string& piece) { return piece.empty(); });
  return out;
}

namespace {

bool is_space(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Two characters after white space, read as wcstol(pair, 16) would: the
// leading hexadecimal digits count, anything else gives 0. False at the end.
bool read_hex_pair(const std::u16string& text, size_t* pos, uint8_t* value) {
  while (*pos < text.size() && is_space(text[*pos])) ++*pos;
  if (*pos >= text.size()) return false;
  char16_t pair[2] = {text[*pos], 0};
  ++*pos;
  if (*pos < text.size()) pair[1] = text[(*pos)++];
  unsigned v = 0;
  for (char16_t c : pair) {
    int d = hex_value(c);
    if (d < 0) break;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *value = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

uint8_t* parse_hex_4_bytes(const std::u16string& text, uint8_t out[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i)
    if (!read_hex_pair(text, &pos, &out[i])) break;
  return out;
}

uint32_t parse_hex_u32(const std::u16string& text) {
  uint8_t b[4] = {};
  parse_hex_4_bytes(text, b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

namespace {

std::u16string from_tm(const std::tm& t) {
  char text[256];
  size_t n = std::strftime(text, sizeof text, "%A, %B %d, %Y %H:%M:%S", &t);
  return plat::utf8_to_utf16(std::string_view(text, n));
}

std::tm to_tm(const SYSTEMTIME& s) {
  std::tm t{};
  t.tm_year = int(s.wYear) - 1900;
  t.tm_mon = s.wMonth >= 1 && s.wMonth <= 12 ? s.wMonth - 1 : 0;
  t.tm_mday = s.wDay;
  t.tm_wday = s.wDayOfWeek % 7;
  t.tm_hour = s.wHour;
  t.tm_min = s.wMinute;
  t.tm_sec = s.wSecond;
  return t;
}

std::u16string from_time(time_t seconds, bool local) {
  std::tm t{};
  if (!(local ? localtime_r(&seconds, &t) : gmtime_r(&seconds, &t))) return {};
  return from_tm(t);
}

}  // namespace

std::u16string system_time_to_wstring(const SYSTEMTIME& t) { return from_tm(to_tm(t)); }

std::u16string file_time_to_wstring(uint64_t file_time) {
  if (file_time < plat::filetime_of_1970) return {};
  return from_time(static_cast<time_t>((file_time - plat::filetime_of_1970) / plat::filetime_units_per_s), false);
}

std::u16string utc_time_to_wstring() { return from_time(plat::wall_now(), false); }
std::u16string local_time_to_wstring() { return from_time(plat::wall_now(), true); }

std::u16string cim_datetime_to_wstring(const std::u16string& text) {
  // The fields of "%4s%2s%2s%2s%2s%2s": each skips white space and takes up
  // to its width of other characters; the scan stops at the end of the text.
  static constexpr size_t widths[] = {4, 2, 2, 2, 2, 2};
  std::u16string field[6];
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos >= text.size()) break;
    while (pos < text.size() && field[i].size() < widths[i] && !is_space(text[pos])) field[i] += text[pos++];
  }
  return field[1] + u"/" + field[2] + u"/" + field[0] + u" " + field[3] + u":" + field[4] + u":" + field[5] +
         u" GMT";
}

