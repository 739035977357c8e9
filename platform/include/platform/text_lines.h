// Text taken a line at a time, for the files and tables the stand-ins read.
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

}  // namespace plat
