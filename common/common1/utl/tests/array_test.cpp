#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utl/array.h"

namespace {

struct counted_s {
  static int alive;
  counted_s() { ++alive; }
  ~counted_s() { --alive; }
};
int counted_s::alive = 0;

// The elements of an array of ints as a vector, to compare in one go.
std::vector<int> items(const array_ct<int>& a) {
  std::vector<int> v;
  for (size_t i = 0; i < a.count(); ++i) v.push_back(*a.at(i));
  return v;
}

class ArrayCt : public ::testing::Test {
 protected:
  int v[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  array_ct<int> a;
  void fill(int n) {
    for (int i = 0; i < n; ++i) a.add(&v[i]);
  }
};

TEST_F(ArrayCt, CapacityGrowsByFiveThenByATenth) {
  std::vector<size_t> seen;
  int x = 0;
  for (int i = 0; i < 80; ++i) {
    a.add(&x);
    if (seen.empty() || seen.back() != a.capacity()) seen.push_back(a.capacity());
  }
  const std::vector<size_t> want = {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 66, 72, 79, 86};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(a.count(), 80u);
  // Slots beyond the last element stay null.
  EXPECT_EQ(a.at(80), nullptr);
}

TEST_F(ArrayCt, FiftyFirstElementGrowsFiftyToFiftyFive) {
  array_ct<int> b(50);
  int x = 0;
  for (int i = 0; i < 50; ++i) b.add(&x);
  EXPECT_EQ(b.capacity(), 50u);
  b.add(&x);
  EXPECT_EQ(b.capacity(), 55u);
}

TEST_F(ArrayCt, SmallInitialCapacityIsReplacedByFive) {
  array_ct<int> b(3);
  EXPECT_EQ(b.capacity(), 3u);
  EXPECT_TRUE(b.is_empty());
  b.add(&v[1]);
  EXPECT_EQ(b.capacity(), 5u);
  EXPECT_EQ(*b.at(0), 1);
}

TEST_F(ArrayCt, InsertPlacesOrAppends) {
  struct {
    size_t index;
    std::vector<int> want;
  } cases[] = {{0, {9, 0, 1}}, {1, {0, 9, 1}}, {2, {0, 1, 9}}, {7, {0, 1, 9}}};
  for (auto& c : cases) {
    array_ct<int> b;
    b.add(&v[0]);
    b.add(&v[1]);
    EXPECT_EQ(b.insert(&v[9], c.index), &v[9]);
    EXPECT_EQ(items(b), c.want) << "index " << c.index;
  }
  EXPECT_EQ(a.insert(&v[9], array_ct<int>::npos), nullptr);
  EXPECT_TRUE(a.is_empty());
}

TEST_F(ArrayCt, RemoveAtAndInvalidIndexes) {
  fill(3);
  EXPECT_EQ(a.remove_at(5), nullptr);
  EXPECT_EQ(a.remove_at(array_ct<int>::npos), nullptr);
  EXPECT_EQ(a.remove_at(2), &v[2]);
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(a.remove_at(0), &v[0]);
  EXPECT_EQ(items(a), std::vector<int>{1});
  EXPECT_EQ(a.at(1), nullptr);
  EXPECT_FALSE(a.swap(0, 1));
  EXPECT_EQ(a.replace_at(3, &v[4]), nullptr);
  EXPECT_FALSE(a.delete_at(1));
}

TEST_F(ArrayCt, AtOnEmptyArrayIsNull) {
  EXPECT_EQ(a.at(0), nullptr);
  EXPECT_EQ(a.count(), 0u);
}

TEST_F(ArrayCt, FindIndexCountOfRemove) {
  fill(3);
  a.add(&v[1]);
  EXPECT_EQ(a.find(&v[2]), &v[2]);
  EXPECT_EQ(a.find(&v[7]), nullptr);
  EXPECT_EQ(a.index_of(&v[1]), 1u);
  EXPECT_EQ(a.index_of(&v[7]), array_ct<int>::npos);
  EXPECT_EQ(a.count_of(&v[1]), 2u);
  EXPECT_EQ(a.remove(&v[1]), &v[1]);
  EXPECT_EQ(items(a), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(a.remove(&v[7]), nullptr);
}

TEST_F(ArrayCt, RemoveRange) {
  struct {
    size_t first, last;
    bool ok;
    std::vector<int> left;
  } cases[] = {
      {1, 2, true, {0, 3, 4}}, {3, 4, true, {0, 1, 2}}, {0, 4, true, {}},
      {2, 2, true, {0, 1, 3, 4}}, {3, 2, false, {0, 1, 2, 3, 4}}, {4, 5, false, {0, 1, 2, 3, 4}},
  };
  for (auto& c : cases) {
    array_ct<int> b;
    for (int i = 0; i < 5; ++i) b.add(&v[i]);
    EXPECT_EQ(b.remove_range(c.first, c.last), c.ok ? &v[c.first] : nullptr);
    EXPECT_EQ(items(b), c.left) << c.first << ".." << c.last;
    // Freed slots are null: the slot after the last element reads as absent.
    for (size_t i = b.count(); i < 5; ++i) EXPECT_EQ(b.at(i), nullptr);
  }
}

TEST_F(ArrayCt, InsertArray) {
  array_ct<int> other;
  other.add(&v[7]);
  other.add(&v[8]);
  fill(2);
  EXPECT_EQ(a.insert_array(other, 1), &v[7]);
  EXPECT_EQ(items(a), (std::vector<int>{0, 7, 8, 1}));
  EXPECT_EQ(a.insert_array(other, 99), &v[7]);
  EXPECT_EQ(items(a), (std::vector<int>{0, 7, 8, 1, 7, 8}));
  EXPECT_EQ(a.insert_array(a, 0), nullptr);
  array_ct<int> empty;
  EXPECT_EQ(a.insert_array(empty, 0), nullptr);
  EXPECT_EQ(a.insert_array(other, array_ct<int>::npos), nullptr);
  EXPECT_EQ(empty.insert_array(other, 0), &v[7]);
  EXPECT_EQ(items(empty), (std::vector<int>{7, 8}));
}

TEST_F(ArrayCt, SwapAndReplace) {
  fill(3);
  EXPECT_TRUE(a.swap(0, 2));
  EXPECT_EQ(items(a), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(a.replace_at(1, &v[9]), &v[1]);
  EXPECT_EQ(items(a), (std::vector<int>{2, 9, 0}));
}

TEST_F(ArrayCt, DeleteAllAndDeleteAtFreeTheObjects) {
  array_ct<counted_s> b;
  for (int i = 0; i < 7; ++i) b.add(new counted_s);
  EXPECT_EQ(counted_s::alive, 7);
  EXPECT_TRUE(b.delete_at(3));
  EXPECT_EQ(counted_s::alive, 6);
  EXPECT_EQ(b.count(), 6u);
  b.delete_all();
  EXPECT_EQ(counted_s::alive, 0);
  EXPECT_TRUE(b.is_empty());
  EXPECT_EQ(b.capacity(), 0u);
}

TEST_F(ArrayCt, ResizeKeepsOrEmptiesAndNeverShrinks) {
  fill(3);
  a.resize(20, true);
  EXPECT_EQ(a.capacity(), 20u);
  EXPECT_EQ(items(a), (std::vector<int>{0, 1, 2}));
  a.resize(2, true);
  EXPECT_EQ(a.capacity(), 20u);
  a.resize(30, false);
  EXPECT_EQ(a.capacity(), 30u);
  EXPECT_TRUE(a.is_empty());
  fill(2);
  a.resize(4, false);
  EXPECT_EQ(a.capacity(), 30u);
  EXPECT_TRUE(a.is_empty());
  a.free_memory();
  EXPECT_EQ(a.capacity(), 0u);
}

}  // namespace

namespace {

std::vector<std::string> strings(const string_array_c& a) {
  std::vector<std::string> v;
  for (size_t i = 0; i < a.count(); ++i) v.emplace_back(a.at(i));
  return v;
}

TEST(StringArray, AddFindRemove) {
  string_array_c a;
  EXPECT_EQ(a.add(nullptr), nullptr);
  EXPECT_TRUE(a.is_empty());
  const char* x = a.add("a");
  char text[] = "b";
  const char* y = a.add(text);
  EXPECT_NE(y, text);  // a copy is kept
  a.add("a");
  char* owned = new char[2]{'c', 0};
  EXPECT_EQ(a.adopt(owned), owned);
  EXPECT_EQ(strings(a), (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(a.find("a"), x);
  EXPECT_EQ(a.find("A"), nullptr);
  EXPECT_EQ(a.find(nullptr), nullptr);
  EXPECT_EQ(a.index_of("c"), 3u);
  EXPECT_EQ(a.index_of("z"), string_array_c::npos);
  EXPECT_EQ(a.count_of("a"), 2u);
  char* r = a.remove("b");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "b");
  delete[] r;
  EXPECT_EQ(a.remove("b"), nullptr);
  char* s = a.remove_at(2);
  EXPECT_EQ(s, owned);
  delete[] s;
  EXPECT_EQ(a.remove_at(5), nullptr);
  EXPECT_TRUE(a.delete_string("a"));
  EXPECT_FALSE(a.delete_string("q"));
  EXPECT_FALSE(a.delete_at(1));
  EXPECT_TRUE(a.delete_at(0));
  EXPECT_TRUE(a.is_empty());
  EXPECT_EQ(a.at(0), nullptr);
}

TEST(StringArray, CopyAndEquality) {
  string_array_c a;
  for (const char* s : {"x", "y", "z"}) a.add(s);
  string_array_c b(a);
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.at(0), b.at(0));
  string_array_c c;
  for (const char* s : {"y", "x", "z"}) c.add(s);
  EXPECT_FALSE(a == c);  // same strings, other order
  c.clear();
  EXPECT_TRUE(c.is_empty());
  EXPECT_FALSE(a == c);
  string_array_c d, e;
  EXPECT_TRUE(d == e);
  d.add("X");
  e.add("x");
  EXPECT_FALSE(d == e);
}

}  // namespace
