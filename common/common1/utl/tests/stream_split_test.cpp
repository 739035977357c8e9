/*
 * Runs one table of texts and separator sets through split_to_list and split_to_array and expects
 * the same non-empty pieces, in order, from both. Each helper also checks that the split leaves
 * the source stream's text unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utl/array.h"
#include "utl/stream.h"
#include "utl/stream_split.h"
#include "utl/string_list.h"

namespace {

std::vector<std::string> pieces_of_list(const char* text, const char* seps) {
  utl_stream_c s;
  s << text;
  string_list_c l;
  l.add_string("before");  // pieces are appended behind what is there
  split_to_list(s, l, seps);
  EXPECT_STREQ(s.c_str(), text);
  std::vector<std::string> v;
  for (const char* p = l.first_string(); p; p = l.next_string()) v.emplace_back(p);
  // Drops "before", so that just the pieces are returned; v cannot be empty here if appending kept
  // that element.
  v.erase(v.begin());
  for (l.first(); l.current(); l.next()) EXPECT_EQ(l.current(), string_list_c::marker);
  return v;
}

std::vector<std::string> pieces_of_array(const char* text, const char* seps) {
  utl_stream_c s;
  s << text;
  string_array_c a;
  split_to_array(s, a, seps);
  EXPECT_STREQ(s.c_str(), text);
  std::vector<std::string> v;
  for (size_t i = 0; i < a.count(); ++i) v.emplace_back(a.at(i));
  return v;
}

TEST(StreamSplit, PiecesInOrderWithoutEmptyOnes) {
  // A null or empty separator set yields no pieces at all, whereas a text without any of the
  // separators is one piece.
  struct {
    const char* text;
    const char* seps;
    std::vector<std::string> want;
  } cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {"a b;c", " ;", {"a", "b", "c"}},
      {"abc", ",", {"abc"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"a,b", nullptr, {}},
      {"a,b", "", {}},
      {"path/to//file", "/", {"path", "to", "file"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(pieces_of_list(c.text, c.seps), c.want) << c.text;
    EXPECT_EQ(pieces_of_array(c.text, c.seps), c.want) << c.text;
  }
}

}  // namespace
