#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/text_lines.h"

namespace {

// Every line once, in order, with or without a last '\n'; blank lines kept,
// a '\r' left to the caller.
TEST(TextLines, EachLineComesOnceWithoutItsNewline) {
  struct case_s {
    std::string_view text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"\n\nthree\n", {"", "", "three"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {std::string_view("x\0y\nz", 5), {std::string("x\0y", 3), "z"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::vector<std::string> got;
    size_t at = 0;
    std::string_view line;
    while (plat::next_line(c.text, &at, &line)) got.emplace_back(line);
    EXPECT_EQ(got, c.lines);
    EXPECT_FALSE(plat::next_line(c.text, &at, &line));  // the end stays the end
  }
}

// Blanks go from both ends only; the set is the caller's.
TEST(TextLines, TrimmedDropsTheBlanksAtEitherEnd) {
  struct case_s {
    std::string_view text, blanks, out;
  } cases[] = {
      {"  a b\t\r", " \t\r", "a b"},
      {"\r\t \t", " \t\r", ""},
      {"", " \t\r", ""},
      {"x", " \t\r", "x"},
      {"\na\n", " \t\r", "\na\n"},
      {"\v\na\f ", plat::white_space, "a"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(plat::trimmed(c.text, c.blanks), c.out);
  }
  EXPECT_EQ(plat::trimmed(" \tdefault\r"), "default");
}

}  // namespace
