/*
 * Checks lists that pair data pointers with integer identifiers, first with shared cases on both
 * identifier widths, then with two cases for one list type each. In the shared cases the pointers
 * are small integers cast to addresses, good for comparison but not for reading. A list keeps one
 * current element, which lookups, walks and inserts move or rely on, so most expectations hold
 * only in the order written. ABSURD marks an element without an identifier and also serves as the
 * "none" result of the checks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "utl/long_list.h"

namespace {

// Zero would give a null pointer, which the lists use for "no element", so data numbers start at
// 1.
const void* data(uintptr_t n) { return reinterpret_cast<const void*>(n); }

// Typed tests run every case on both identifier widths.
template <class L>
class IdList : public ::testing::Test {
 protected:
  typedef typename L::id_t id_t;
  // Held as id_t so that it can stand beside other identifiers in braces and vectors of the list's
  // own width.
  const id_t absurd = mix_n::ABSURD;
  L l;
  // Appends the identifiers with data 1, 2, 3 ...
  void build(std::initializer_list<id_t> ids) {
    uintptr_t n = 1;
    for (id_t id : ids) l.append(id, data(n++));
  }
  // The walk ends when next() returns null, so no element is current afterwards. A case that needs
  // one must call find() or first() again.
  std::vector<id_t> ids() {
    std::vector<id_t> v;
    for (const void* p = l.first(); p; p = l.next()) v.push_back(l.Id());
    return v;
  }
};

typedef ::testing::Types<ptr_long_list_c, ptr_int64_list_c> id_lists;
TYPED_TEST_SUITE(IdList, id_lists);

TYPED_TEST(IdList, IdAndPositioning) {
  auto& l = this->l;
  // Without an argument Id() reads the current element, and an empty list has none.
  EXPECT_EQ(l.Id(), this->absurd);
  this->build({7, 8});
  l.append(data(3));  // no identifier
  EXPECT_EQ(l.Id(), this->absurd);
  EXPECT_EQ(l.Id(data(1)), 7);
  l.set_id(70, data(1));
  EXPECT_EQ(l.find(70), data(1));
  EXPECT_EQ(l.find(8), data(2));
  // A failed find() leaves the current element alone, so it is still the one found for 8.
  EXPECT_EQ(l.find(9), nullptr);
  EXPECT_EQ(l.current(), data(2));
  // The casts pass the exact identifier type. A successful get_index() moves the current element,
  // here to data(1), while the failed one for 99 returns all ones and moves nothing.
  EXPECT_EQ(l.get_index(static_cast<typename TestFixture::id_t>(70)), 0u);
  EXPECT_EQ(l.get_index(static_cast<typename TestFixture::id_t>(99)), ~0ull);
  EXPECT_EQ(l.current(), data(1));
}

TYPED_TEST(IdList, UniquenessAndPresence) {
  const auto A = this->absurd;
  struct {
    std::vector<typename TestFixture::id_t> ids;
    // What check_ids_uniqueness() returns: 6 for {6, 7, 6, 7}, and ABSURD when nothing repeats.
    // {5, A, A} gives ABSURD as well, so missing identifiers do not show up as a repeat.
    typename TestFixture::id_t repeated;
    bool all_present;  // check with ABSURD
    // The result with 5 as the minimum. {5, A, 5} fails although 5 is not below 5, because a
    // missing identifier fails the check too; an empty list passes.
    bool none_below_5;
  } cases[] = {
      {{5, A, 5}, 5, false, false},
      {{5, A, A}, A, false, false},
      {{6, 7, 6, 7}, 6, true, true},
      {{1, 2, 3}, A, true, false},
      {{}, A, true, true},
  };
  for (auto& c : cases) {
    TypeParam l;
    uintptr_t n = 1;
    for (auto id : c.ids) l.append(id, data(n++));
    EXPECT_EQ(l.check_ids_uniqueness(), c.repeated);
    EXPECT_EQ(l.check_all_ids_presence(mix_n::ABSURD), c.all_present);
    EXPECT_EQ(l.check_all_ids_presence(5), c.none_below_5);
  }
}

TYPED_TEST(IdList, SortByIdsPutsMissingLast) {
  const auto A = this->absurd;
  // The -4 shows that the order is signed; ABSURD goes last whatever its numeric value.
  this->build({3, A, 1, -4, A, 2});
  this->l.sort_by_ids();
  EXPECT_EQ(this->ids(), (std::vector<typename TestFixture::id_t>{-4, 1, 2, 3, A, A}));
  // The walk in ids() has already run past the end, which leaves no current element.
  EXPECT_EQ(this->l.current(), nullptr);
}

TYPED_TEST(IdList, MoveAndInsertById) {
  auto& l = this->l;
  this->build({1, 2, 3, 4});
  l.find(1);
  l.move_after_current(4);
  EXPECT_EQ(this->ids(), (std::vector<typename TestFixture::id_t>{1, 4, 2, 3}));
  // ids() left no current element, so one is chosen again before the next moves.
  l.find(2);
  l.move_before_current(4);  // already just before: nothing
  l.move_before_current(9);  // absent: nothing
  EXPECT_EQ(l.current(), data(2));
  // Turns 1, 4, 2, 3 into 1, 4, 3, 2 and makes the moved element current.
  l.move_before_current(3);
  EXPECT_EQ(l.current(), data(3));
  EXPECT_EQ(this->ids(), (std::vector<typename TestFixture::id_t>{1, 4, 3, 2}));
  l.find(4);
  // An insert makes the new element current, so 11 lands after 10 and not after 4.
  l.insert_long_before_current(10, data(10));
  l.insert_long_after_current(11, data(11));
  // Goes to the front, so first() then finds it and data(13) becomes the second element.
  l.insert(0, data(12));
  l.first();
  l.insert_after_current(data(13));
  EXPECT_EQ(l.Id(), this->absurd);
  EXPECT_EQ(this->ids(),
            (std::vector<typename TestFixture::id_t>{0, this->absurd, 1, 10, 11, 4, 3, 2}));
  l.last();
  l.next();
  l.insert_long_after_current(20, data(20));  // no current: nothing
  EXPECT_EQ(l.num(), 8u);
}

TYPED_TEST(IdList, CopyAndIterator) {
  auto& l = this->l;
  TypeParam locked(true);
  locked.set_list_name("ids");
  locked.append(5, data(1));
  locked.append(data(2));
  // copy() returns a new list that the caller must delete. The lock, the name and missing
  // identifiers carry over.
  std::unique_ptr<TypeParam> c(locked.copy());
  EXPECT_NE(c->cs(), nullptr);
  EXPECT_STREQ(c->list_name(), "ids");
  EXPECT_EQ(c->Id(data(1)), 5);
  EXPECT_EQ(c->Id(data(2)), this->absurd);
  this->build({4, 6});
  l.first();
  typename std::conditional<sizeof(typename TestFixture::id_t) == 4, ptr_long_list_iterator_c,
                            ptr_int64_list_iterator_c>::type it(&l);
  // The iterator starts with no position of its own, although the list already has a current
  // element.
  EXPECT_EQ(it.current_id(), this->absurd);
  EXPECT_EQ(it.find(6), data(2));
  EXPECT_EQ(it.current_id(), 6);
  EXPECT_EQ(it.find(7), nullptr);
  // The iterator's searches have not moved the list's current element.
  EXPECT_EQ(l.current(), data(1));
}

TYPED_TEST(IdList, PrintIds) {
  this->build({12, this->absurd});
  testing::internal::CaptureStderr();
  EXPECT_EQ(this->l.print_ids(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\t  1:     12\n\t  2:  No ID found\n");
}

TEST(PtrInt64List, WideIdentifiers) {
  ptr_int64_list_c l;
  // Cut to 32 bits, big and big + 1 would become 0 and 1, so wrong widths show up here.
  const int64_t big = 1ll << 40;
  l.append(big, data(1));
  l.append(big + 1, data(2));
  EXPECT_EQ(l.find(big + 1), data(2));
  EXPECT_EQ(l.check_ids_uniqueness(), mix_n::ABSURD);
  // The minimum is sign-extended: -1 compares as -1, not as 0xFFFFFFFF.
  l.append(-2, data(3));
  EXPECT_FALSE(l.check_all_ids_presence(-1));
  EXPECT_TRUE(l.check_all_ids_presence(-2));
}

TEST(PtrLongListCt, TypedForwarders) {
  struct item_s {
    int v;
  };
  item_s a{1}, b{2};
  ptr_long_list_ct<item_s> l;
  l.append(20, &b);
  // insert() puts a in front of b; after a is renumbered from 10 to 30, sorting puts b, with 20,
  // first.
  l.insert(10, &a);
  EXPECT_EQ(l.find(20), &b);
  EXPECT_EQ(l.Id(&a), 10);
  l.set_id(30, &a);
  l.sort_by_ids();
  EXPECT_EQ(l.first(), &b);
  EXPECT_EQ(l.get_index(static_cast<int32_t>(30)), 1u);
  EXPECT_EQ(l.check_ids_uniqueness(), mix_n::ABSURD);
  EXPECT_TRUE(l.check_all_ids_presence(mix_n::ABSURD));
}

}  // namespace
