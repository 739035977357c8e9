// Text taken a line at a time, and its lines without their blanks, for the
// files and tables the stand-ins read.
//
//   size_t at = 0;
//   std::string_view line;
//   while (plat::next_line(text, &at, &line)) ...
#pragma once
#include <cstddef>
#include <string_view>

namespace plat {

// The line that starts at *at, without its '\n' (a '\r' before it stays),
// with *at moved past it; false once *at has reached the end of text.
inline bool next_line(std::string_view text, size_t* at, std::string_view* line) {
  if (*at >= text.size()) return false;
  size_t end = text.find('\n', *at);
  if (end == std::string_view::npos) end = text.size();
  *line = text.substr(*at, end - *at);
  *at = end + 1;
  return true;
}

// The text without the blanks at either end.
inline std::string_view trimmed(std::string_view text, std::string_view blanks = " \t\r") {
  const size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

// The blanks of isspace in the C locale.
inline constexpr std::string_view white_space = " \t\n\v\f\r";

}  // namespace plat
