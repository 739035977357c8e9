/*
 * Feeds records to the on-disk sort and reads them back, checking that they come in ascending
 * order, complete and with their fields intact. The calls go in a fixed order: append_record for
 * each record, sort_all_records once, then get_first_record and get_next_record until one answers
 * false. The name comparison that defines the order is tested on its own at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include "remove_tree.h"
#include "sync/file_list_sort.h"
#include "sync/snapshot_file.h"
#include "utl/file_mode.h"

namespace {

class file_list_sort_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_list_sort_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
  }
  void TearDown() override { ASSERT_TRUE(ha_test::remove_tree(_dir)); }
  // Sorts n pages of random names; every page comes back once, ascending.
  void sort_and_check(uint64_t n) {
    // Seeded with the count, so a failing size fails again with the same names.
    std::mt19937 rng{uint32_t(n)};
    file_list_sort_c sort(_dir + "/s.snap");
    file_prop_data_s p;
    for (uint64_t i = 0; i < n; ++i) {
      // The record is reused and << appends, so without the cut each name would carry all the
      // earlier ones in front.
      p.name.truncate(0);
      const char* letters = "abcXYZ-_09";
      std::string name;
      for (int k = 0; k < 6; ++k) name += letters[rng() % 10];
      // The number makes every name unique, while the size field carries the same number as the
      // record's identity for the check on the way back.
      name += "#" + std::to_string(i);
      p.name << name.c_str();
      p.size = i;
      ASSERT_TRUE(sort.append_record(p));
    }
    ASSERT_TRUE(sort.sort_all_records());
    // The sort's temporary file must be gone once sorting is done.
    EXPECT_FALSE(::access((_dir + "/s.snap.tmp_msort").c_str(), F_OK) == 0);
    std::string prev;
    uint64_t count = 0;
    std::vector<bool> seen(n);
    for (bool ok = sort.get_first_record(&p); ok; ok = sort.get_next_record(&p)) {
      const std::string name = p.name.c_str();
      if (count) {
        ASSERT_LE(snap_n::compare_names_total(prev, name), 0) << prev << " " << name;
      }
      ASSERT_LT(p.size, n);
      ASSERT_FALSE(seen[p.size]);
      seen[p.size] = true;
      prev = name;
      ++count;
    }
    EXPECT_EQ(count, n);
  }
  std::string _dir;
};

TEST_F(file_list_sort_test, one_run_and_merges_are_fully_ascending) {
  // Besides a single record, the counts lie at 50000, one past it and one past twice it, to meet
  // both a lone run and merges.
  for (uint64_t n : {1ull, 50000ull, 50001ull, 100001ull}) {
    SCOPED_TRACE(n);
    sort_and_check(n);
  }
}

TEST_F(file_list_sort_test, long_names_links_and_owners_survive) {
  file_list_sort_c sort(_dir + "/s.snap");
  std::vector<std::string> names;
  // Appended in descending order: 300 times c, 301 times b, 302 times a. The sorted order is
  // therefore the reverse, and the reading loop counts i down from 3; ending at 0 shows none is
  // missing.
  for (int i = 0; i < 3; ++i) names.push_back(std::string(300 + i, char('c' - i)) + "-end");
  for (const auto& n : names) {
    file_prop_data_s p;
    p.name << n.c_str();
    p.link_target << ("C:/target/" + n).c_str();
    p.mode.set_zkmode(p.mode.mode() | file_mode_c::s_link);
    p.reparse_kind = 1;
    p.file_link = true;
    p.uid = 42;
    p.gid = 43;
    p.mtime = 1234;
    ASSERT_TRUE(sort.append_record(p));
  }
  ASSERT_TRUE(sort.sort_all_records());
  file_prop_data_s p;
  size_t i = names.size();
  for (bool ok = sort.get_first_record(&p); ok; ok = sort.get_next_record(&p)) {
    ASSERT_GT(i, 0u);
    --i;
    EXPECT_EQ(std::string(p.name.c_str()), names[i]);
    EXPECT_EQ(std::string(p.link_target.c_str()), "C:/target/" + names[i]);
    EXPECT_TRUE(p.mode.is_link());
    EXPECT_TRUE(p.file_link);
    EXPECT_EQ(p.reparse_kind, 1u);
    EXPECT_EQ(p.uid, 42);
    EXPECT_EQ(p.gid, 43);
    EXPECT_EQ(p.mtime, 1234);
  }
  EXPECT_EQ(i, 0u);
}

TEST(snap_names_test, one_fold_for_all_orders) {
  struct row_s {
    const char* a;
    const char* b;
    // Expected sign of the comparison. The rows fix that case is folded, beyond ASCII too (the
    // UTF-8 pairs C3 89 and C3 A9 are equal), that a name sorts before its own streams, and that a
    // prefix comes first.
    int sign;
  } rows[] = {
      {"a", "B", -1}, {"ABC", "abc", 0}, {"a", "a:s:$DATA", -1}, {"_", "a", -1}, {"Z", "[", 1} /* lowered: z after [ */,
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0}, {"zz", "\xC3\xA9", -1}, {"\xC3\xA9", "\xC3\xA9x", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " " + r.b);
    const int c = snap_n::compare_names(r.a, r.b);
    // Reduces any result to -1, 0 or 1, as only the sign is promised: -7 gives 0 - 1 = -1.
    EXPECT_EQ((c > 0) - (c < 0), r.sign);
  }
}

}  // namespace
