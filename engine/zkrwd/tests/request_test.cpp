// The daemon's reading of the engine's requests: each kind byte for byte, and
// the refusal of anything else.
#include "zkrwd/request.h"

#include <gtest/gtest.h>

namespace {

// Copies the value's bytes as they lie in memory, so the result is little-endian only on a
// little-endian host.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string units(const std::u16string& t) {
  std::string out;
  const uint16_t n = static_cast<uint16_t>(t.size() * 2);
  out.append(reinterpret_cast<const char*>(&n), 2);
  for (char16_t c : t) out += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return out;
}

TEST(zkrwd_request, each_kind_is_read_and_anything_else_refused) {
  // Kind 1, subject 7, then four items in the order source volume, source path, spool volume,
  // spool path. The last has four units, since the emoji takes a surrogate pair, so its count is
  // 8; "start cut" leaves only 7 bytes behind that count.
  const std::string start = le32(1) + le32(7) + units(u"\\??\\Volume{a}\\") + units(u"\\d\u00e9") +
                            units(u"\\??\\Volume{b}\\") + units(u"\\s\U0001F600");
  struct case_s {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"start", start, true},
      {"stop", le32(2) + le32(7), true},
      {"fetch", le32(3) + le32(0), true},
      {"config", le32(5) + le32(0) + le32(1), true},
      {"start cut", start.substr(0, start.size() - 1), false},
      {"start with a byte more", start + "x", false},
      {"stop cut", le32(2) + "ab", false},
      {"unknown kind", le32(4) + le32(0), false},
      {"empty", "", false},
      {"odd item", le32(1) + le32(7) + std::string("\x03\x00xyz", 5), false},
      {"empty item", le32(1) + le32(7) + std::string("\x00\x00", 2), false},
      {"oversized item", le32(1) + le32(7) + std::string("\xFE\xFF", 2) + std::string(0xFFFE, 'a'), false},
      {"lone high surrogate", le32(1) + le32(7) + units(u"\\??\\V\\") + std::string("\x02\x00\x00\xD8", 4), false},
      {"lone low surrogate", le32(1) + le32(7) + units(u"\\??\\V\\") + std::string("\x02\x00\x00\xDC", 4), false},
      {"NUL inside", le32(1) + le32(7) + std::string("\x02\x00\x00\x00", 4), false},
  };
  for (const auto& c : cases) {
    zkrwd::request_s r;
    std::string why;
    EXPECT_EQ(zkrwd::decode_request(c.bytes.data(), c.bytes.size(), &r, &why), c.ok) << c.name << ": " << why;
    // A refusal must give a reason and a success must leave none; the string is fresh for each
    // case, so no earlier text can satisfy this.
    EXPECT_EQ(why.empty(), c.ok) << c.name;
  }
  zkrwd::request_s r;
  std::string why;
  ASSERT_TRUE(zkrwd::decode_request(start.data(), start.size(), &r, &why));
  EXPECT_EQ(r.subject, 7u);
  EXPECT_EQ(r.source_volume, "\\??\\Volume{a}\\");
  EXPECT_EQ(r.source_path, "\\d\xc3\xa9");
  EXPECT_EQ(r.spool_volume, "\\??\\Volume{b}\\");
  EXPECT_EQ(r.spool_path, "\\s\xf0\x9f\x98\x80");
}

}  // namespace
