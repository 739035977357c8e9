/*
 * Checks a set of free helper functions for text, numbers, error messages, byte order, IPv4
 * addresses and disk queries, mostly by running tables of inputs and expected results. Text
 * results come back in three ways: as a heap block the caller owns, in a buffer the caller passes,
 * or in a buffer belonging to the calling thread. The last error, the sequence counter and the
 * proxy address are state that outlives a single call, so the order of statements matters in the
 * tests that use them.
 */
#include "utl/utl_n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/win_error.h"
#include "utl/multi_lang.h"
#include "utl/stream.h"

namespace {

// --- strings ----------------------------------------------------------------

TEST(utl_n_test, copies_allocate_in_size_classes) {
  // The block is the expected allocation in bytes. With size classes, length plus terminator is
  // rounded up to 16, 32, 64, 256 or 1024: 16 characters need 17 bytes and get 32, 64 need 65 and
  // get 256. Above 1024, or without classes, the size is exact, so 2000 characters get 2001.
  struct copy_case {
    size_t length;
    bool size_classes;
    size_t block;
  };
  const copy_case cases[] = {
      {15, true, 16},   {16, true, 32},     {31, true, 32},      {63, true, 64},
      {64, true, 256},  {255, true, 256},   {256, true, 1024},   {1023, true, 1024},
      {2000, true, 2001}, {15, false, 16},  {64, false, 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.size_classes ? " classes" : " exact"));
    const std::string text(c.length, 'q');
    // The copy belongs to the caller and is released with delete[].
    std::unique_ptr<char[]> copy(utl_n::str_copy(text.c_str(), c.size_classes));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy.get(), text);
    // The whole block is ours and zero past the text (the sanitizer checks the bound).
    for (size_t i = c.length; i < c.block; ++i) ASSERT_EQ(copy[i], '\0');
  }
  EXPECT_EQ(utl_n::str_copy(nullptr), nullptr);
  EXPECT_EQ(utl_n::str_strncopy(nullptr, 3), nullptr);

  // The count excludes the terminator, which is added after the three characters.
  std::unique_ptr<char[]> part(utl_n::str_strncopy("abcdef", 3));
  EXPECT_STREQ(part.get(), "abc");
  // n beyond the text: reads only up to its terminator.
  std::unique_ptr<char[]> longer(utl_n::str_strncopy("ab", 10));
  EXPECT_STREQ(longer.get(), "ab");

  std::unique_ptr<char16_t[]> wide(utl_n::wide_str_copy(u"w\u00E9"));
  EXPECT_EQ(std::u16string(wide.get()), u"w\u00E9");
  EXPECT_EQ(utl_n::wide_str_copy(nullptr), nullptr);
}

TEST(utl_n_test, strstri) {
  const char* text = "Hello World";
  // The result points into the searched text itself, not into a copy.
  EXPECT_EQ(utl_n::strstri(text, "WORLD"), text + 6);
  EXPECT_EQ(utl_n::strstri(text, "o w"), text + 4);
  EXPECT_EQ(utl_n::strstri(text, ""), text);
  // One letter longer than what is left of the text, so the search must stop at the terminator.
  EXPECT_EQ(utl_n::strstri(text, "worlds"), nullptr);
  EXPECT_EQ(utl_n::strstri(text, nullptr), nullptr);
  EXPECT_EQ(utl_n::strstri(nullptr, "a"), nullptr);
}

TEST(utl_n_test, case_insensitive_comparisons) {
  // The first result is exactly -1, 0 or 1. The prefix flag is not symmetric: it asks whether a is
  // the beginning of b, so "AB" against "abc" holds and "abc" against "AB" does not.
  struct cmp_case {
    const char* a;
    const char* b;
    int stricmp;
    bool prefix_equal;
  };
  const cmp_case cases[] = {
      {"abc", "ABC", 0, true},
      {"AB", "abc", -1, true},
      {"abc", "AB", 1, false},
      {"abd", "ABC", 1, false},
      {"", "x", -1, true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0, true},  // "Été" vs "éTÉ"
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xA0\xD0\x98", 0, true},  // Cyrillic
      {"A", "_", 1, false},  // ordered by the lowered letter: 'a' after '_'
      {"Dir/", "dir/Sub", -1, true},
      {"ab", "AB\xC3\xA9", -1, true},  // an ASCII prefix of a longer UTF-8 text
      {"\xC3\x89", "\xC3\xA9tat", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(utl_n::utf8_stricmp(c.a, c.b), c.stricmp);
    EXPECT_EQ(utl_n::utf8_prefix_strnicmp(c.a, c.b) == 0, c.prefix_equal);
  }
  // Null on either side gives 0, the same as equal, so a caller for whom null matters has to test
  // for it first.
  EXPECT_EQ(utl_n::utf8_stricmp(nullptr, "a"), 0);
  EXPECT_EQ(utl_n::utf8_stricmp("a", nullptr), 0);
  EXPECT_EQ(utl_n::utf8_prefix_strnicmp(nullptr, "a"), 0);

  EXPECT_EQ(utl_n::uni_stricmp(u"\u00C9T\u00C9", u"\u00E9t\u00E9"), 0);
  EXPECT_EQ(utl_n::uni_stricmp(u"a", u"B"), -1);
  // A character outside the basic plane takes two UTF-16 units, and the pair must compare equal to
  // itself.
  EXPECT_EQ(utl_n::uni_stricmp(u"\xD83D\xDE00", u"\xD83D\xDE00"), 0);
  EXPECT_EQ(utl_n::uni_stricmp(nullptr, u"a"), 0);
}

// Two ASCII texts are compared without their UTF-16 forms: every pair of a
// mixed table (case, '_' and '@' around the letters, prefixes, a NUL that
// ends the text, non-ASCII, invalid UTF-8) orders as the UTF-16 comparison does.
TEST(utl_n_test, ascii_comparisons_agree_with_the_utf16_ones) {
  // Passed as a plain pointer, this text ends after "ab"; the letters behind the NUL must not
  // influence the order.
  static const char nul_inside[] = "ab\0zz";
  const std::vector<const char*> texts = {
      "", "a", "A", "ab", "AB", "aB_", "ab@", "abc", "ABD", "_", "@", "[", "`", "{", "Z", "z", "~", "\x7F",
      "dir/sub", "Dir/", "DIR/SUB/x", nul_inside, "ab\xC3\xA9", "AB\xC3\x89", "\xC3\xA9", "\xC3\x89tat",
      "ab\xFF", "\xC3", "a\xE2\x82", "\xED\xA0\x80"};
  // Just the direction of the two results has to agree, not their size.
  auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  // Copies the converted text into a string, so that the result does not depend on the local
  // converter. A null conversion counts as an empty text.
  auto wide = [](const char* t) {
    basis_multi_lang_c conv;
    const char16_t* w = conv.utf8_to_wide(t);
    return w ? std::u16string(w) : std::u16string();
  };
  // Both orders of each pair occur, as does each text against itself, so a comparison that is
  // wrong in one direction shows up.
  for (const char* a : texts)
    for (const char* b : texts) {
      // PrintToString escapes the bytes that are not valid UTF-8, which keeps the trace readable.
      SCOPED_TRACE(::testing::PrintToString(std::string(a)) + " / " + ::testing::PrintToString(std::string(b)));
      const std::u16string wa = wide(a), wb = wide(b);
      EXPECT_EQ(sign(utl_n::utf8_stricmp(a, b)), sign(utl_n::uni_stricmp(wa.c_str(), wb.c_str())));
      // A prefix: a against as much of b as a is long.
      const std::u16string head = wb.substr(0, wa.size());
      // The cut above counts UTF-16 units, not bytes: "\xC3\xA9" is two bytes but one unit, so
      // just the first letter of "\xC3\x89tat" is compared with it.
      EXPECT_EQ(sign(utl_n::utf8_prefix_strnicmp(a, b)), sign(utl_n::uni_stricmp(wa.c_str(), head.c_str())));
    }
}

TEST(utl_n_test, utf8_wildcards) {
  // The last argument asks for case to matter. The pattern has to cover the whole text, which is
  // why "a" does not match "ab" below.
  EXPECT_TRUE(utl_n::utf8_regcmp("caf*", "caf\xC3\xA9s", true));
  EXPECT_TRUE(utl_n::utf8_regcmp("CAF\xC3\x89", "caf\xC3\xA9", false));
  EXPECT_FALSE(utl_n::utf8_regcmp("CAF\xC3\x89", "caf\xC3\xA9", true));
  EXPECT_FALSE(utl_n::utf8_regcmp("a", "ab", true));
  EXPECT_FALSE(utl_n::utf8_regcmp(nullptr, "a", true));
}

TEST(utl_n_test, take_cotaskmem_string) {
  auto allocate = [](const std::u16string& s) {
    // The block comes from malloc because the function under test takes it over and frees it.
    auto* p = static_cast<char16_t*>(malloc((s.size() + 1) * sizeof(char16_t)));
    memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return p;
  };
  // Room for seven bytes and the terminator: the first text needs five, as its last letter takes
  // two in UTF-8, while the second needs thirteen.
  char out[8];
  char16_t* text = allocate(u"vol\u00E9");
  EXPECT_STREQ(utl_n::take_cotaskmem_string(out, &text), "vol\xC3\xA9");
  // The caller's pointer is cleared along with the release, so the block cannot be freed a second
  // time through it.
  EXPECT_EQ(text, nullptr);

  // Too long for the buffer: empty, and still freed.
  text = allocate(u"much too long");
  EXPECT_STREQ(utl_n::take_cotaskmem_string(out, &text), "");
  EXPECT_EQ(text, nullptr);

  text = nullptr;
  EXPECT_STREQ(utl_n::take_cotaskmem_string(out, &text), "");
  // Without a pointer to take from, the call still returns the caller's buffer.
  EXPECT_EQ(utl_n::take_cotaskmem_string(out, sizeof out, nullptr), out);
}

TEST(utl_n_test, strip_str) {
  // Runs of spaces and tabs shrink to one space and vanish at both ends. Control characters, line
  // breaks, bytes outside ASCII and the backtick are dropped without leaving a space, so "b\r\nc"
  // becomes "bc". A dropped character does not separate the spaces around it: "a \x01 b" gives one
  // space, not two.
  struct strip_case {
    const char* text;
    const char* result;
  };
  const strip_case cases[] = {
      {"  hello \t  world  ", "hello world"},
      {"a\x01" "b\r\nc", "abc"},
      {"a \x01 b", "a b"},
      {"caf\xC3\xA9 ok", "caf ok"},
      {".,;:!?@#$%&*_-+=/\\'\"|(){}[]<>^~`", ".,;:!?@#$%&*_-+=/\\'\"|(){}[]<>^~"},
      {"   ", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(utl_n::strip_str(c.text), c.result);
  }
  // Each result stands on its own: a later call leaves an earlier one alone.
  const auto first = utl_n::strip_str("  one  ");
  const auto second = utl_n::strip_str("two");
  EXPECT_EQ(std::string(first), "one");
  EXPECT_EQ(std::string(second), "two");
}

// --- numbers as text ---------------------------------------------------------

TEST(utl_n_test, numbers_as_text) {
  EXPECT_STREQ(utl_n::itoa(-42), "-42");
  struct number_case {
    uint64_t value;
    const char* text;
  };
  const number_case cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {4294967295u, "4,294,967,295"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"},
  };
  char out[utl_n::number_text_size];
  for (const auto& c : cases) {
    EXPECT_STREQ(utl_n::number_as_st(c.value, out), c.text);
    // The form without a buffer takes an unsigned, so it is tried just with values that fit into
    // 32 bits.
    if (c.value <= 4294967295u) {
      EXPECT_STREQ(utl_n::number_as_st(unsigned(c.value)), c.text);
    }
  }
  EXPECT_EQ(utl_n::number_as_st(uint64_t(5), nullptr), nullptr);
}

// The texts without a caller's buffer belong to the calling thread: threads
// formatting at once never read one another's digits.
TEST(utl_n_test, shared_buffers_are_per_thread) {
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes its own element and the vector never changes size,
  // so no lock is needed. The counters are read after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      // Each thread expects different texts, for example 3000, "3,000" and "3KB" for t = 2, so
      // digits written by another thread would count as a mismatch.
      const int value = 1000 * (t + 1);
      const std::string grouped = std::to_string(t + 1) + ",000";
      const std::string sized = std::to_string(t + 1) + "KB";
      for (int i = 0; i < 20000; ++i) {
        wrong[t] += std::string(utl_n::itoa(value)) != std::to_string(value);
        wrong[t] += std::string(utl_n::number_as_st(unsigned(value))) != grouped;
        wrong[t] += std::string(utl_n::bytes_as_text(uint64_t(t + 1) * 1024)) != sized;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(utl_n_test, bytes_as_text) {
  // At most two decimals are shown and trailing zeros are dropped, so 1.50 becomes "1.5". The unit
  // is chosen before rounding, which is why 1048575 gives "1,024KB" and not "1MB". GB is the
  // largest unit: 1500 GB stays in GB, and the highest 64-bit value comes to 2^34 of them.
  struct bytes_case {
    uint64_t bytes;
    const char* text;
  };
  const uint64_t K = 1024, M = K * K, G = M * K;
  const bytes_case cases[] = {
      {0, "0Bytes"},
      {512, "512Bytes"},
      {1023, "1,023Bytes"},
      {1024, "1KB"},
      {1536, "1.5KB"},
      {1024 + 256, "1.25KB"},
      {1048575, "1,024KB"},  // the fraction rounds to 1.00
      {M, "1MB"},
      {10 * M + 5 * K, "10MB"},  // fraction below 0.01
      {M + M / 10, "1.1MB"},
      {G, "1GB"},
      {3 * G + G / 4, "3.25GB"},
      {1500 * G, "1,500GB"},
      {18446744073709551615ull, "17,179,869,184GB"},
  };
  char out[utl_n::number_text_size];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_STREQ(utl_n::bytes_as_text(c.bytes, out), c.text);
  }
  EXPECT_STREQ(utl_n::bytes_as_text(1536), "1.5KB");

  // The unit comes back as an index, 1 for KB and 2 for MB. It starts at -1 so that a call that
  // did not set it would be noticed.
  int unit = -1;
  utl_n::bytes_as_str(1536, out, &unit);
  EXPECT_STREQ(out, "1.5");
  EXPECT_EQ(unit, 1);
  // Rounding up to 1,024 does not move the index on to the next unit.
  utl_n::bytes_as_str(1048575, out, &unit);
  EXPECT_STREQ(out, "1,024");
  EXPECT_EQ(unit, 1);
  utl_n::bytes_as_str(10 * M + 5 * K, out, &unit);
  EXPECT_STREQ(out, "10");
  EXPECT_EQ(unit, 2);
  utl_n::bytes_as_str(5, nullptr, &unit);  // nothing happens
  utl_n::bytes_as_str(5, out, nullptr);
}

TEST(utl_n_test, time_as_str) {
  char out[utl_n::time_text_size];
  ASSERT_TRUE(utl_n::time_as_str(0, out));
  // The fixed shape is checked rather than the wording: 24 characters followed by a line break. A
  // buffer therefore needs at least 26 bytes with the terminator.
  EXPECT_EQ(strlen(out), 25u);
  EXPECT_EQ(out[24], '\n');
  EXPECT_FALSE(utl_n::time_as_str(0, nullptr));
}

// --- errors -----------------------------------------------------------------------

TEST(utl_n_test, error_texts) {
  // The lookups below use Windows error numbers. This 5 must still be the last error when code 0
  // asks for it, so the lookup of code 2 in between must not change it.
  utl_n::set_last_error(5);
  EXPECT_EQ(utl_n::get_last_error(), 5);

  char out[256];
  EXPECT_STREQ(utl_n::get_last_error_string(out, 2), "The system cannot find the file specified.");
  EXPECT_STREQ(utl_n::get_last_error_string(out, 0), "Access is denied.");  // last error

  // No text: the buffer is returned unchanged.
  strcpy(out, "before");
  EXPECT_STREQ(utl_n::get_last_error_string(out, 987654), "before");

  // A short buffer is filled up to its size.
  char small[10];
  // Ten bytes hold nine characters and the terminator, so the text is cut but still ends properly.
  EXPECT_STREQ(utl_n::get_last_error_string(small, 2), "The syste");
  EXPECT_EQ(utl_n::get_last_error_string(nullptr, 0, 2), nullptr);
}

// --- byte order and IPv4 text --------------------------------------------------------

TEST(utl_n_test, byte_order) {
  // Each byte has a different value, so a misplaced one is seen. In network order the highest
  // byte, 1, comes first in memory, whatever the order of the host.
  const uint64_t v = 0x0102030405060708ull;
  const uint64_t n = utl_n::htonll(v);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&n);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], i + 1);
  EXPECT_EQ(utl_n::ntohll(n), v);

  // The low half is the first argument. Its top bit is set here, so extending its sign would spoil
  // the upper half.
  EXPECT_EQ(utl_n::i32x32to64(0x89ABCDEFu, 0x01234567), 0x0123456789ABCDEFll);
  // The high half is signed: -1 fills the upper 32 bits with ones and leaves the lower ones at
  // zero.
  EXPECT_EQ(utl_n::i32x32to64(0, -1), int64_t(0xFFFFFFFF00000000ull));
  uint32_t low = 0, high = 0;
  utl_n::i64to32x32(0x0123456789ABCDEFull, &low, &high);
  EXPECT_EQ(low, 0x89ABCDEFu);
  EXPECT_EQ(high, 0x01234567u);
}

TEST(utl_n_test, ipv4_texts) {
  struct ip_case {
    const char* text;
    bool valid;
    uint32_t address;  // string_to_ip
  };
  const ip_case cases[] = {
      {"192.168.1.1", true, 0xC0A80101},
      {"0.1.2.3", false, 66051},
      {"10.0.0.1 ", true, 0x0A000001},
      {"10.0.0.1\tanything", true, 0x0A000001},
      {"10.0.0.1x", false, 0},
      {"10.0.0.256", false, 0},
      {"256.0.0.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.", false, 0},
      {"1..2.3", false, 0},
      {"", false, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"4294967297.0.0.1", false, 0},  // would wrap to 1 in 32 bits
      {"-1.0.0.1", false, 0},
      {"1.-0.0.1", true, 0x01000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utl_n::is_valid_ip_string(c.text), c.valid);
    EXPECT_EQ(utl_n::string_to_ip(c.text), c.address);
  }
  EXPECT_FALSE(utl_n::is_valid_ip_string(nullptr));
  EXPECT_EQ(utl_n::string_to_ip(nullptr), 0u);

  char out[utl_n::ip_text_size];
  EXPECT_STREQ(utl_n::ip_to_string(0xC0A80101, out), "192.168.1.1");
  EXPECT_STREQ(utl_n::ip_to_string(0xFFFFFFFF, out), "255.255.255.255");
  EXPECT_EQ(utl_n::ip_to_string(1, nullptr), nullptr);
}

// --- other ---------------------------------------------------------------------------

TEST(utl_n_test, sequential_numbers_are_unique_across_threads) {
  // Runs in its own process per test, so the first number is 1.
  EXPECT_EQ(utl_n::sequential_number(), 1u);
  constexpr int threads = 4, per_thread = 1000;
  // Sized before the threads start; each thread appends to its own inner vector, so the numbers
  // are collected without a lock.
  std::vector<std::vector<uint32_t>> got(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&got, t] {
      for (int i = 0; i < per_thread; ++i) got[size_t(t)].push_back(utl_n::sequential_number());
    });
  for (auto& w : workers) w.join();
  std::set<uint32_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // Equal counts rule out duplicates. Together with the lowest number 2 and the highest 4001 they
  // also rule out gaps, as 4000 numbers fill that range exactly.
  EXPECT_EQ(all.size(), size_t(threads * per_thread));
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), uint32_t(threads * per_thread + 1));
}

TEST(utl_n_test, disk_space) {
  uint64_t free_bytes = 1, total = 1;
  ASSERT_TRUE(utl_n::get_disk_free_space("/", &free_bytes, &total));
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_bytes, total);
  // Both outputs are optional; the call can serve merely to learn whether the path can be queried.
  EXPECT_TRUE(utl_n::get_disk_free_space("/", nullptr, nullptr));

  // Set to a value other than 0 again, so that the zeros below prove that a failing call clears
  // both outputs.
  free_bytes = total = 1;
  EXPECT_FALSE(utl_n::get_disk_free_space("/no/such/dir/here", &free_bytes, &total));
  EXPECT_EQ(free_bytes, 0u);
  EXPECT_EQ(total, 0u);
  // Read right after the failure, before another call can replace the error.
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(utl_n::get_disk_free_space(nullptr, &free_bytes, &total));

  uint32_t cluster = 0, sector = 0;
  ASSERT_TRUE(utl_n::get_cluster_size("/", &cluster, &sector));
  EXPECT_GT(cluster, 0u);
  EXPECT_GT(sector, 0u);
  EXPECT_TRUE(utl_n::get_cluster_size("/", &cluster, nullptr));
  EXPECT_FALSE(utl_n::get_cluster_size("/no/such/dir/here", &cluster, &sector));
  // Both variables still held sizes from the successful call above, so these zeros were written by
  // the failing one.
  EXPECT_EQ(cluster, 0u);
  EXPECT_EQ(sector, 0u);
  EXPECT_FALSE(utl_n::get_cluster_size(nullptr, &cluster, &sector));
}

TEST(utl_n_test, proxy_address) {
  utl_stream_c out;
  // Earlier content shows whether the address replaces what the stream holds or is appended to it.
  out << "old";
  utl_n::get_proxy_address(out);
  EXPECT_EQ(out, "");
  utl_n::set_proxy_address("http://10.0.0.1:8080");
  utl_n::get_proxy_address(out);
  EXPECT_EQ(out, "http://10.0.0.1:8080");
  // Null removes the address. As the setting outlives the test, this also keeps it from reaching
  // later tests in the same process.
  utl_n::set_proxy_address(nullptr);
  utl_n::get_proxy_address(out);
  EXPECT_EQ(out, "");
}

}  // namespace
