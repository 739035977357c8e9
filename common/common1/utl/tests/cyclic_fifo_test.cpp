#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utl/cyclic_fifo.h"

namespace {

bool add(cyclic_fifo_c& f, const std::string& s) {
  return f.add_entry(s.data(), static_cast<uint32_t>(s.size()));
}

std::vector<std::string> entries(cyclic_fifo_c& f) {
  std::vector<std::string> v;
  uint32_t len = 0;
  for (const void* p = f.first_entry(&len); p; p = f.next_entry(&len))
    v.emplace_back(static_cast<const char*>(p), len);
  return v;
}

TEST(CyclicFifo, RefusesBadEntriesAndKeepsOneFreeSlot) {
  cyclic_fifo_c f(64, 64, 4, 8);
  EXPECT_FALSE(f.add_entry("x", 0));
  EXPECT_FALSE(add(f, "123456789"));  // longer than max_entry
  EXPECT_TRUE(add(f, "a"));
  EXPECT_TRUE(add(f, "b"));
  EXPECT_TRUE(add(f, "c"));
  EXPECT_FALSE(add(f, "d"));
  EXPECT_EQ(entries(f), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(f.remove_first());
  EXPECT_TRUE(add(f, "d"));
  EXPECT_EQ(entries(f), (std::vector<std::string>{"b", "c", "d"}));
  // Rings too small to hold any entry refuse instead of dividing by zero.
  for (uint32_t ring : {0u, 1u}) {
    cyclic_fifo_c g(16, 16, ring, 8);
    EXPECT_FALSE(add(g, "a"));
    EXPECT_EQ(g.first_entry(nullptr), nullptr);
  }
}

TEST(CyclicFifo, WrappingEntryIsOneContiguousBlock) {
  cyclic_fifo_c f(10, 10, 8, 6);
  ASSERT_TRUE(add(f, "0123"));
  ASSERT_TRUE(add(f, "4567"));
  ASSERT_TRUE(f.remove_first());
  ASSERT_TRUE(add(f, "abcde"));  // offsets 8..12: crosses the end of the ring
  EXPECT_EQ(entries(f), (std::vector<std::string>{"4567", "abcde"}));
  ASSERT_TRUE(f.remove_first());
  EXPECT_EQ(entries(f), (std::vector<std::string>{"abcde"}));
  // The next entry follows the wrapped part at the ring's start.
  ASSERT_TRUE(add(f, "XY"));
  EXPECT_EQ(entries(f), (std::vector<std::string>{"abcde", "XY"}));
  EXPECT_EQ(f.used(), 7u);
  EXPECT_FALSE(add(f, "LMNO"));  // would exceed the fixed size
}

TEST(CyclicFifo, GrowsInStepsUpToTheLimitKeepingOrder) {
  cyclic_fifo_c f(8, 20, 16, 6);
  ASSERT_TRUE(add(f, "aaaaa"));
  ASSERT_TRUE(add(f, "bb"));
  ASSERT_TRUE(f.remove_first());
  ASSERT_TRUE(add(f, "ccccc"));   // offsets 7..11: wraps in the 8-byte ring
  ASSERT_TRUE(add(f, "dddddd"));  // 13 bytes: grows by the initial size to 16
  EXPECT_EQ(f.size(), 16u);
  EXPECT_EQ(entries(f), (std::vector<std::string>{"bb", "ccccc", "dddddd"}));
  ASSERT_TRUE(add(f, "eee"));  // exactly full
  EXPECT_EQ(f.size(), 16u);
  ASSERT_TRUE(add(f, "ff"));  // 18: a step of 8 is cut to the limit 20
  EXPECT_EQ(f.size(), 20u);
  ASSERT_TRUE(add(f, "g"));
  EXPECT_FALSE(add(f, "hh"));  // 21 > limit
  EXPECT_EQ(entries(f),
            (std::vector<std::string>{"bb", "ccccc", "dddddd", "eee", "ff", "g"}));
  while (f.remove_first()) {
  }
  EXPECT_EQ(f.count(), 0u);
  EXPECT_EQ(f.used(), 0u);
  EXPECT_EQ(f.first_entry(nullptr), nullptr);
}

TEST(CyclicFifo, WalkEndsAndStaysEnded) {
  cyclic_fifo_c f(32, 32, 4, 8);
  ASSERT_TRUE(add(f, "one"));
  ASSERT_TRUE(add(f, "two"));
  uint32_t len = 0;
  EXPECT_NE(f.first_entry(&len), nullptr);
  EXPECT_NE(f.next_entry(&len), nullptr);
  EXPECT_EQ(f.next_entry(&len), nullptr);
  EXPECT_EQ(f.next_entry(&len), nullptr);
  // Removing the first entry ends a walk instead of handing out stale data.
  EXPECT_NE(f.first_entry(&len), nullptr);
  ASSERT_TRUE(f.remove_first());
  EXPECT_EQ(f.next_entry(&len), nullptr);
  EXPECT_EQ(entries(f), (std::vector<std::string>{"two"}));
}

}  // namespace
