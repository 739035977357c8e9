#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "utl/paged_array.h"
#include "utl/sorted_list.h"

namespace {

struct ranked_s {
  int rank;
  int tag;
  int compare(const ranked_s& o) const { return rank < o.rank ? -1 : rank > o.rank; }
};

// "rank.tag" of every element in list order.
std::string order(sorted_list_ct<ranked_s>& l) {
  std::string s;
  for (ranked_s* e = l.first(); e; e = l.next()) {
    if (!s.empty()) s += ' ';
    s += std::to_string(e->rank) + "." + std::to_string(e->tag);
  }
  return s;
}

class SortedList : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<ranked_s>> pool;
  sorted_list_ct<ranked_s> l;
  ranked_s* make(int rank, int tag = 0) {
    pool.push_back(std::make_unique<ranked_s>(ranked_s{rank, tag}));
    return pool.back().get();
  }
  void SetUp() override {
    for (int r : {3, 1, 5, 3}) l.append(make(r, static_cast<int>(pool.size())));
  }
};

TEST_F(SortedList, OrderedInsertionKeepsArrivalOrderOfEqualRanks) {
  EXPECT_EQ(order(l), "1.1 3.0 3.3 5.2");
  struct {
    int rank;
    const char* want;
  } cases[] = {
      {3, "1.1 3.0 3.3 3.9 5.2"}, {1, "1.9 1.1 3.0 3.3 5.2"},
      {5, "1.1 3.0 3.3 5.2 5.9"}, {4, "1.1 3.0 3.3 4.9 5.2"},
      {0, "0.9 1.1 3.0 3.3 5.2"}, {2, "1.1 2.9 3.0 3.3 5.2"},
  };
  for (auto& c : cases) {
    sorted_list_ct<ranked_s> s;
    for (ranked_s* e = l.first(); e; e = l.next()) s.append(e);
    ranked_s* n = make(c.rank, 9);
    s.insert(n);
    EXPECT_EQ(s.current(), n);
    EXPECT_EQ(order(s), c.want) << c.rank;
  }
  l.append(nullptr);
  EXPECT_EQ(l.num(), 4u);
}

TEST_F(SortedList, InsertAfterCurrentUsesThePlaceWhenItFits) {
  struct {
    int current;  // rank of the current element, -1 none
    int rank;
    const char* want;
  } cases[] = {
      {3, 4, "1.1 3.0 3.3 4.9 5.2"},  // fits after the last 3
      {1, 2, "1.1 2.9 3.0 3.3 5.2"},  // fits after 1
      {1, 4, "1.1 3.0 3.3 4.9 5.2"},  // beyond the next: ordered
      {5, 0, "0.9 1.1 3.0 3.3 5.2"},  // before current: ordered
      {5, 7, "1.1 3.0 3.3 5.2 7.9"},  // after the tail
      {-1, 1, "1.1 1.9 3.0 3.3 5.2"},  // no current: equal to first
      {-1, 0, "0.9 1.1 3.0 3.3 5.2"},
      {-1, 4, "1.1 3.0 3.3 4.9 5.2"},
  };
  for (auto& c : cases) {
    sorted_list_ct<ranked_s> s;
    for (ranked_s* e = l.first(); e; e = l.next()) s.append(e);
    if (c.current < 0) {
      s.last();
      s.next();
    } else {
      for (ranked_s* e = s.last(); e && e->rank != c.current; e = s.prev()) {
      }
    }
    ranked_s* n = make(c.rank, 9);
    s.insert_after_current(n);
    EXPECT_EQ(s.current(), n);
    EXPECT_EQ(order(s), c.want) << c.current << " / " << c.rank;
  }
  sorted_list_ct<ranked_s> empty;
  empty.insert_after_current(make(2, 9));
  EXPECT_EQ(order(empty), "2.9");
}

TEST_F(SortedList, RefusedMovesAndInsertAtCurrent) {
  ranked_s* x = make(0, 9);
  l.first();
  l.insert_before_current(x);
  EXPECT_EQ(l.num(), 4u);
  l.find_data(pool[2].get());  // 5.2
  l.move_current(true);
  l.move_before_current(pool[1].get());
  l.sort([](const void*, const void*) { return 0; });
  EXPECT_EQ(order(l), "1.1 3.0 3.3 5.2");
  // Unchecked placement is the caller's business.
  l.first();
  l.insert_at_current(x);
  EXPECT_EQ(order(l), "1.1 0.9 3.0 3.3 5.2");
  l.last();
  l.next();
  l.insert_at_current(make(7, 8));
  EXPECT_EQ(order(l), "7.8 1.1 0.9 3.0 3.3 5.2");
}

TEST(PtrListCt, RemoveAllDeletesFromTheLast) {
  static std::vector<int> deleted;
  struct noisy_s {
    int id;
    ~noisy_s() { deleted.push_back(id); }
  };
  deleted.clear();
  ptr_list_ct<noisy_s> l(true);
  for (int i = 1; i <= 3; ++i) l.append(new noisy_s{i});
  EXPECT_NE(l.cs(), nullptr);
  l.remove_all();
  EXPECT_EQ(deleted, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(l.num(), 0u);
}

int by_value_descending(const void* x, const void* y) {
  const int* i = static_cast<const int*>((*static_cast<ptr_list_element_c* const*>(x))->data());
  const int* j = static_cast<const int*>((*static_cast<ptr_list_element_c* const*>(y))->data());
  return *j - *i;
}
int same_value(const void* d, const void* u) {
  return *static_cast<const int*>(d) != *static_cast<const int*>(u);
}

TEST(PtrListCt, TypedForwarding) {
  int a = 1, b = 2, c = 3;
  ptr_list_ct<int> l;
  l.append(&b);
  l.insert(&a);
  l.append(&c);
  EXPECT_EQ(l.get_index(&c), 2u);
  EXPECT_EQ(*l.first(), 1);
  EXPECT_EQ(l.next(), &b);
  EXPECT_EQ(l.remove_current(), &c);  // b goes, c follows
  EXPECT_EQ(l.num(), 2u);
  l.sort(by_value_descending);
  EXPECT_EQ(l.first(), &c);
  EXPECT_EQ(l.next(), &a);
  EXPECT_EQ(l.find_data(same_value, &a), &a);
}

TEST(SimpleStack64, PagesAreMadeOnFirstWrite) {
  simple_stack64_c s;
  EXPECT_EQ(s.get_at(0), 0u);  // nothing written: read past the end
  ASSERT_TRUE(s.set_at(0, 7));
  EXPECT_EQ(s.get_at(0), 7u);
  EXPECT_EQ(s.get_at(100), 0u);
  EXPECT_EQ(s.get_at(4096), 0u);        // beyond the pages
  EXPECT_EQ(s.get_at(SIZE_MAX), 0u);
  ASSERT_TRUE(s.set_at(8200, 1));
  EXPECT_EQ(s.num(), 3u);
  EXPECT_EQ(s.real_pages(), 2u);        // the middle page is a placeholder
  EXPECT_EQ(s.get_at(5000), 0u);
  EXPECT_EQ(s.get_at(8200), 1u);
  ASSERT_TRUE(s.set_at(4095, 9));
  ASSERT_TRUE(s.set_at(4096, 10));
  EXPECT_EQ(s.real_pages(), 3u);
  EXPECT_EQ(s.get_at(4095), 9u);
  EXPECT_EQ(s.get_at(4096), 10u);
  EXPECT_EQ(s.get_at(0), 7u);
}

}  // namespace
