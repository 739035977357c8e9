/*
 * Compares the UTF-8 and UTF-16 conversions with fixed tables and, for random well-formed text,
 * with iconv. The critical section is tested by letting a second thread contend for a lock its
 * owner has taken twice.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <random>
#include <thread>

#include "system_wrappers/auto_lock.h"
#include "system_wrappers/utf8.h"
#include "wait_for.h"

namespace {

// glibc's converter, the reference for well-formed text.
std::u16string iconv_to_utf16(const std::string& in) {
  // Naming the byte order keeps iconv from putting a byte order mark in front of the text.
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // One input byte yields at most two output bytes, so this is ample, and the extra 4 keep the
  // buffer from being empty for empty input.
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  EXPECT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), size_t(-1));
  iconv_close(cd);
  // iconv lowers dst_left as it writes, so the difference is the number of bytes produced.
  out.resize(out.size() - dst_left);
  std::u16string r;
  // The low byte comes first: 3D D8 becomes 0xD83D. The unsigned casts stop bytes from 0x80 up
  // from being sign-extended into the other half.
  for (size_t i = 0; i + 1 < out.size(); i += 2)
    r += char16_t(static_cast<unsigned char>(out[i]) | (static_cast<unsigned char>(out[i + 1]) << 8));
  return r;
}

TEST(utf8, EdgeCases) {
  struct row {
    std::string utf8;
    std::u16string wide;
  } both_ways[] = {
      {"", u""},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // the zero converts too
      {"\xf0\x9f\x98\x80", u"\U0001F600"},                     // outside the BMP: a surrogate pair
      {"\xef\xbf\xbd", u"\ufffd"},
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
  };
  for (const auto& r : both_ways) {
    EXPECT_EQ(utf8_to_wstring(r.utf8), r.wide);
    EXPECT_EQ(wstring_to_utf8(r.wide), r.utf8);
  }
  EXPECT_EQ(utf8_to_wstring("\xf0\x9f\x98\x80").size(), 2u);
  // One replacement stands for the longest start of a valid character, or else for a single byte.
  // E2 82 is such a start and gives one; in F4 90 the 90 cannot follow, so the four bytes give
  // four.
  struct bad {
    std::string utf8;
    std::u16string wide;
  } ill_formed[] = {
      {"a\xff" "b", u"a\ufffdb"},
      {"\xc0\xaf", u"\ufffd\ufffd"},             // overlong: neither byte starts a character
      {"\xe2\x82", u"\ufffd"},                   // cut short: one part
      {"\xe2\x82" "x", u"\ufffdx"},
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},   // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\x80", u"\ufffd"},
  };
  for (const auto& r : ill_formed) EXPECT_EQ(utf8_to_wstring(r.utf8), r.wide) << r.utf8.size();
  EXPECT_EQ(wstring_to_utf8(u"x\xd800y"), "x\xef\xbf\xbdy");  // an unpaired surrogate
  EXPECT_EQ(wstring_to_utf8(u"\xdc00"), "\xef\xbf\xbd");
}

TEST(utf8, RandomTextMatchesIconvBothWays) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(94);
  // The first range picks the encoded length, one to four bytes, so that short and long forms turn
  // up equally often.
  std::uniform_int_distribution<uint32_t> plane(0, 3), len(0, 40);
  for (int n = 0; n < 300; ++n) {
    std::u16string wide;
    const uint32_t count = len(rng);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t c;
      switch (plane(rng)) {
        case 0: c = std::uniform_int_distribution<uint32_t>(0, 0x7F)(rng); break;
        case 1: c = std::uniform_int_distribution<uint32_t>(0x80, 0x7FF)(rng); break;
        case 2: c = std::uniform_int_distribution<uint32_t>(0x800, 0xFFFF)(rng); break;
        default: c = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(rng);
      }
      // Surrogate values are no characters, and iconv would refuse them.
      if (c >= 0xD800 && c < 0xE000) c = 0xE000;
      if (c >= 0x10000) {
        // For U+1F600 the remainder is 0xF600: its upper bits 0x3D give D83D, its low ten bits
        // 0x200 give DE00.
        wide += char16_t(0xD800 + ((c - 0x10000) >> 10));
        wide += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        wide += char16_t(c);
      }
    }
    const std::string utf8 = wstring_to_utf8(wide);
    // The outside converter is asked first, because a mistake shared by both of our conversions
    // would cancel out in the round trip.
    ASSERT_EQ(iconv_to_utf16(utf8), wide);
    ASSERT_EQ(utf8_to_wstring(utf8), wide);
  }
}

TEST(critical_section, OwnerReentersAndAnotherThreadWaits) {
  win32::critical_section cs;
  std::atomic<int> held_by_owner{0};
  std::atomic<bool> other_in{false}, other_tried{false};
  cs.lock();
  cs.lock();  // the owner again
  std::thread other([&] {
    other_tried = true;
    win32::sync_lock l(&cs);
    other_in = true;
    EXPECT_EQ(held_by_owner.load(), 0);
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return other_tried.load(); }));
  // Set while the lock is still held twice. If the first unlock let the other thread in, it would
  // read 2 and fail its own check.
  held_by_owner = 2;
  cs.unlock();
  // One release of two: still held, the other thread still waits.
  std::this_thread::yield();
  EXPECT_FALSE(other_in.load());
  // Must come before the last unlock, since the other thread may enter at once and expects 0.
  held_by_owner = 0;
  cs.unlock();
  other.join();
  EXPECT_TRUE(other_in.load());
  win32::sync_lock own;  // with no object: a critical section of its own
}

}  // namespace
