#include <gtest/gtest.h>

#include <vector>

#include "utl/sparse_bitmap.h"

namespace {

std::vector<uint64_t> bitmap_walk(sparse_bitmap_c& m) {
  std::vector<uint64_t> v;
  for (uint64_t b = m.first(); b != sparse_bitmap_c::no_bit; b = m.next()) v.push_back(b);
  return v;
}

TEST(SparseBitmap, NewMapIsEmpty) {
  sparse_bitmap_c m;
  EXPECT_TRUE(m.is_empty());
  EXPECT_EQ(m.count(), 0u);
  EXPECT_FALSE(m.test(12345));
  EXPECT_EQ(m.first(), sparse_bitmap_c::no_bit);
  EXPECT_EQ(m.page(0), nullptr);
}

TEST(SparseBitmap, RangesCountAcrossPageBoundaries) {
  struct {
    uint64_t a, b, count;
    uint64_t pages;
  } cases[] = {
      {65530, 65541, 12, 2},          // two pages
      {65536, 65536, 1, 2},           // a == b
      {0, 65535, 65536, 1},           // one whole page
      {10, 200000, 199991, 4},        // whole page in the middle
      {31, 32, 2, 1},                 // word boundary
      {100, 99, 0, 0},                // reversed: nothing
      {131071, 131072, 2, 3},         // 2 * 65536 boundary
  };
  for (auto& c : cases) {
    sparse_bitmap_c m;
    EXPECT_TRUE(m.set_range(c.a, c.b));
    EXPECT_EQ(m.count(), c.count) << c.a << ".." << c.b;
    EXPECT_EQ(m.table_size(), c.pages) << c.a << ".." << c.b;
    if (c.count) {
      EXPECT_FALSE(m.test(c.a - (c.a ? 1 : 0)) && c.a);
      EXPECT_TRUE(m.test(c.a));
      EXPECT_TRUE(m.test(c.b));
      EXPECT_FALSE(m.test(c.b + 1));
      EXPECT_EQ(m.first(), c.a);
    }
  }
}

// A bit number from a file or a peer must not size the page table: at the
// bound and beyond, nothing is allocated and nothing is written.
TEST(SparseBitmap, BitsFromTheBoundOnAreRefusedWithoutATable) {
  const uint64_t bound = sparse_bitmap_c::max_bits;
  const struct {
    const char* what;
    uint64_t a, b;
  } refused[] = {
      {"the first bit past the table", bound, bound},
      {"a range ending past it", bound - 10, bound + 10},
      {"the last bit there is", ~0ull - 1, ~0ull - 1},
      {"a range to it", 0, ~0ull - 1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    sparse_bitmap_c m;
    EXPECT_FALSE(c.a == c.b ? m.set(c.a) : m.set_range(c.a, c.b));
    EXPECT_EQ(m.table_size(), 0u);
    EXPECT_TRUE(m.is_empty());
  }
  sparse_bitmap_c m;
  ASSERT_TRUE(m.set(bound - 1));
  EXPECT_EQ(m.table_size(), sparse_bitmap_c::max_pages);
  EXPECT_EQ(m.first(), bound - 1);
  EXPECT_EQ(m.count(), 1u);
}

TEST(SparseBitmap, ClearFromTruncatesAndFreesPages) {
  sparse_bitmap_c m;
  ASSERT_TRUE(m.set_range(65530, 65541));
  m.clear_from(65536);
  EXPECT_EQ(m.count(), 6u);
  EXPECT_FALSE(m.has_page(1));
  EXPECT_TRUE(m.has_page(0));
  EXPECT_TRUE(m.test(65535));
  EXPECT_FALSE(m.test(65536));
  // Clearing inside a word keeps the lower bits of that word.
  m.clear_from(65533);
  EXPECT_EQ(bitmap_walk(m), (std::vector<uint64_t>{65530, 65531, 65532}));
  // A page that became zero is freed, and with it the table.
  m.clear_from(65530);
  EXPECT_TRUE(m.is_empty());
  EXPECT_EQ(m.table_size(), 0u);
}

TEST(SparseBitmap, ClearFromInAnAbsentPageWritesNothing) {
  sparse_bitmap_c m;
  ASSERT_TRUE(m.set(5));
  ASSERT_TRUE(m.set(3 * 65536 + 7));
  m.clear_from(2 * 65536 + 100);  // page 2 was never allocated
  EXPECT_EQ(bitmap_walk(m), (std::vector<uint64_t>{5}));
  EXPECT_FALSE(m.has_page(3));
  // No page left up to the cut: the table goes too.
  sparse_bitmap_c n;
  ASSERT_TRUE(n.set(3 * 65536));
  n.clear_from(65536);
  EXPECT_EQ(n.table_size(), 0u);
}

TEST(SparseBitmap, WalkSkipsAbsentPagesAndEnds) {
  sparse_bitmap_c m;
  const std::vector<uint64_t> bits = {0, 31, 32, 65535, 5 * 65536 + 1, 9 * 65536 + 65535};
  for (uint64_t b : bits) ASSERT_TRUE(m.set(b));
  EXPECT_EQ(bitmap_walk(m), bits);
  EXPECT_EQ(m.next(), sparse_bitmap_c::no_bit);
  EXPECT_EQ(m.count(), bits.size());
  // The cursor can be placed anywhere and the walk goes on from there.
  m.set_cursor(40);
  EXPECT_EQ(m.cursor(), 40u);
  EXPECT_EQ(m.next(), 65535u);
  // Pages that exist but are all zero count as empty.
  sparse_bitmap_c z;
  ASSERT_NE((z.ensure_pages(3), z.page(2)), nullptr);
  EXPECT_TRUE(z.is_empty());
  EXPECT_EQ(z.page(3), nullptr);
}

TEST(SparseBitmap, ClearFreesEverything) {
  sparse_bitmap_c m;
  ASSERT_TRUE(m.set_range(1, 300000));
  m.clear();
  EXPECT_TRUE(m.is_empty());
  EXPECT_EQ(m.table_size(), 0u);
  EXPECT_EQ(m.cursor(), 0u);
}

}  // namespace
