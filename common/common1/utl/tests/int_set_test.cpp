/*
 * Tests two sets of positive integers: int_scale_c, which keeps one bit for a value in words of
 * 32, and int_vector_c, which also gives its values by index in rising order. Zero is never a
 * member, so iteration and indexing can use it to say that there is no value. The second type can
 * be built from the first, compared with it and extended by it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mtk/mix.h"
#include "utl/int_set.h"

namespace {

std::vector<int> forward(const int_scale_c& s) {
  std::vector<int> v;
  int_scale_iterator_c it(s);
  for (int x = it.first(); x; x = it.next()) v.push_back(x);
  return v;
}

std::vector<int> backward(const int_scale_c& s) {
  std::vector<int> v;
  int_scale_iterator_c it(s);
  // Inserting at the front turns the falling order around, so both directions can be compared with
  // the same rising list.
  for (int x = it.last(); x; x = it.prev()) v.insert(v.begin(), x);
  return v;
}

TEST(IntScale, AddRefusesAndGrows) {
  int_scale_c s;
  struct {
    int v;
    bool ok;
    // Values 1 to 32 need one word, 33 to 64 two and 65 three, that is (v + 31) / 32. Refused
    // values do not grow the set, and 1 after 33 does not shrink it.
    int words;
  } cases[] = {{0, false, 0}, {-3, false, 0}, {33, true, 2}, {33, false, 2},
               {1, true, 2},  {32, true, 2},  {64, true, 2}, {65, true, 3}};
  for (auto& c : cases) {
    EXPECT_EQ(s.add(c.v), c.ok) << c.v;
    EXPECT_EQ(s.words(), c.words) << c.v;
  }
  EXPECT_TRUE(s.find(33));
  EXPECT_FALSE(s.find(34));
  EXPECT_FALSE(s.find(0));
  EXPECT_FALSE(s.find(1000));
  EXPECT_EQ(s.length(), 5);
  EXPECT_EQ(s.min_value(), 1);
  EXPECT_EQ(s.max_value(), 65);
  EXPECT_EQ(forward(s), (std::vector<int>{1, 32, 33, 64, 65}));
  EXPECT_EQ(backward(s), (std::vector<int>{1, 32, 33, 64, 65}));
  EXPECT_TRUE(s.remove(32));
  EXPECT_FALSE(s.remove(32));
  EXPECT_FALSE(s.remove(-1));
  EXPECT_EQ(s.length(), 4);
  s.clean();
  EXPECT_EQ(s.length(), 0);
  // Cleaning clears the bits but keeps the words.
  EXPECT_EQ(s.words(), 3);
  EXPECT_EQ(s.max_value(), 0);
  EXPECT_EQ(s.min_value(), 0);
}

TEST(IntScale, Comparisons) {
  int_scale_c one_word, two_words, other;
  one_word.add(1);
  two_words.add(40);
  // Leaves a second word of zeros behind, so the two sets later have equal members but different
  // sizes.
  two_words.remove(40);
  two_words.add(1);
  EXPECT_FALSE(one_word == two_words);  // same members, other word count
  EXPECT_TRUE(one_word != two_words);
  EXPECT_TRUE(one_word == 1);
  EXPECT_FALSE(one_word == 2);
  other.add(1);
  EXPECT_TRUE(one_word == other);
  other.add(2);
  // Comparing with a number asks whether it is the sole member.
  EXPECT_FALSE(other == 1);

  EXPECT_TRUE(one_word.is_included_into(two_words));
  EXPECT_FALSE(two_words.is_included_into(one_word));  // extra zero word
  EXPECT_TRUE(one_word.is_included_into(other));
  EXPECT_FALSE(other.is_included_into(one_word));
  int_scale_c empty;
  EXPECT_TRUE(empty.is_included_into(one_word));

  int_scale_c a, b;
  a.add(5);
  a.add(70);
  b.add(70);
  EXPECT_TRUE(a.intersect(b));
  EXPECT_TRUE(b.intersect(a));
  b.remove(70);
  b.add(6);
  EXPECT_FALSE(a.intersect(b));
  b.add_from_scale(a);
  EXPECT_EQ(forward(b), (std::vector<int>{5, 6, 70}));
  EXPECT_EQ(b.words(), 3);
}

TEST(IntScale, IteratorEnds) {
  int_scale_c s;
  // The iterator is made while the set is empty and still sees the values added later, so it reads
  // the set itself and not a copy.
  int_scale_iterator_c it(s);
  EXPECT_EQ(it.first(), 0);
  EXPECT_EQ(it.last(), 0);
  EXPECT_EQ(it.next(), 0);
  s.add(31);
  s.add(32);
  EXPECT_EQ(it.first(), 31);
  // Stepping off either end gives 0 and loses the position; first() or last() has to set it again.
  EXPECT_EQ(it.prev(), 0);
  EXPECT_EQ(it.next(), 0);  // not positioned any more
  EXPECT_EQ(it.last(), 32);
  EXPECT_EQ(it.next(), 0);
}

TEST(IntVector, KeepsMembersSorted) {
  int_vector_c v;
  // An empty vector answers ABSURD here, unlike int_scale_c, which answers 0.
  EXPECT_EQ(v.max_value(), mix_n::ABSURD);
  EXPECT_EQ(v.min_value(), mix_n::ABSURD);
  EXPECT_FALSE(v.find(1));
  for (int x : {5, 1, 3}) EXPECT_TRUE(v.add(x));
  EXPECT_FALSE(v.add(3));
  EXPECT_FALSE(v.add(0));
  EXPECT_EQ(v.length(), 3);
  EXPECT_EQ(v.at(0), 1);
  EXPECT_EQ(v.at(1), 3);
  EXPECT_EQ(v.at(2), 5);
  EXPECT_EQ(v.at(3), 0);
  EXPECT_EQ(v.min_value(), 1);
  EXPECT_EQ(v.max_value(), 5);
  for (int x : {9, 2, 8, 7, 6, 4}) EXPECT_TRUE(v.add(x));  // grows past 5 slots
  std::vector<int> got;
  for (int i = 0; i < v.length(); ++i) got.push_back(v.at(i));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(v.find(4));
  EXPECT_FALSE(v.find(10));
}

TEST(IntVector, RemoveClearsMembershipOnly) {
  int_vector_c v;
  for (int x : {2, 4, 6}) v.add(x);
  EXPECT_TRUE(v.remove(4));
  EXPECT_FALSE(v.find(4));
  // The removed value keeps its slot, so length() and at() still show it. find() is what tells
  // membership.
  EXPECT_EQ(v.length(), 3);
  EXPECT_EQ(v.at(1), 4);
  // Adding it again restores membership without a second copy among the values.
  EXPECT_FALSE(v.add(4));
  EXPECT_TRUE(v.find(4));
  EXPECT_EQ(v.length(), 3);
  EXPECT_EQ(v.at(2), 6);
  v.clean();
  EXPECT_EQ(v.length(), 0);
  EXPECT_EQ(v.at(0), 0);
  EXPECT_FALSE(v.find(2));
  EXPECT_TRUE(v.add(2));
  EXPECT_EQ(v.at(0), 2);
}

TEST(IntVector, CopyAndUnion) {
  int_scale_c s;
  for (int x : {40, 3, 100}) s.add(x);
  // copy returns a new object that the caller has to delete, here through the unique_ptr.
  std::unique_ptr<int_vector_c> v(int_vector_c::copy(s));
  EXPECT_EQ(v->length(), 3);
  EXPECT_EQ(v->at(0), 3);
  EXPECT_EQ(v->at(2), 100);
  EXPECT_TRUE(*v == s);
  int_scale_c t;
  t.add(50);
  t.add(3);
  v->add_from_scale(t);
  EXPECT_EQ(v->length(), 4);
  // The 3 was already there, so the union is 3, 40, 50, 100.
  EXPECT_EQ(v->at(2), 50);
}

}  // namespace
