#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mtk/ptr_list.h"
#include "mtk/sync.h"
#include "platform/thread_id.h"

namespace {

// Data pointers are the letters of this text; a list prints as the letters it
// holds in order, '0' for a stored null.
const char kLetters[] = "abcdefghij";
const void* P(char c) { return &kLetters[c - 'a']; }
char L(const void* p) { return p ? *static_cast<const char*>(p) : '0'; }

// The list's content read through its links both ways; the two must agree and
// match the count, or the links are broken.
std::string contents(const ptr_list_c& l) {
  ptr_list_iterator_c it(&l);
  std::string fwd, back;
  it.first();
  for (uint64_t i = 0; i < l.num(); ++i, it.next()) {
    fwd += L(it.current());
  }
  EXPECT_EQ(it.current(), nullptr) << "more elements linked than counted";
  it.last();
  for (uint64_t i = 0; i < l.num(); ++i, it.prev()) back.insert(back.begin(), L(it.current()));
  EXPECT_EQ(it.current(), nullptr) << "backward links longer than the count";
  EXPECT_EQ(fwd, back) << "forward and backward links disagree";
  return fwd;
}

void fill(ptr_list_c& l, const std::string& s) {
  for (char c : s) l.append(c == '0' ? nullptr : P(c));
}

}  // namespace

TEST(PtrList, NavigationStopsAtTheEnds) {
  ptr_list_c l;
  EXPECT_EQ(l.first(), nullptr);
  EXPECT_EQ(l.last(), nullptr);
  EXPECT_EQ(l.next(), nullptr);
  fill(l, "abc");
  EXPECT_EQ(l.first(), P('a'));
  EXPECT_EQ(l.next(), P('b'));
  EXPECT_EQ(l.next(), P('c'));
  EXPECT_EQ(l.next(), nullptr);
  EXPECT_EQ(l.next(), nullptr);  // stays off the end
  EXPECT_EQ(l.prev(), nullptr);
  EXPECT_EQ(l.current(), nullptr);
  EXPECT_EQ(l.last(), P('c'));
  EXPECT_EQ(l.prev(), P('b'));
  EXPECT_EQ(l.prev(P('a')), nullptr);  // positions on a, then steps off the head
  EXPECT_EQ(l.next(P('b')), P('c'));
  // A pointer no element holds: null and no current element.
  EXPECT_EQ(l.next(P('j')), nullptr);
  EXPECT_EQ(l.current(), nullptr);
  EXPECT_EQ(l.next(), nullptr);
}

TEST(PtrList, InsertionNextToCurrentMovesHeadAndTail) {
  ptr_list_c l;
  l.append(P('b'));
  l.insert(P('a'));  // at the head, becomes current
  EXPECT_EQ(l.current(), P('a'));
  l.insert_before_current(P('c'));  // new head
  l.last();
  l.insert_after_current(P('d'));  // new tail
  EXPECT_EQ(l.current(), P('d'));
  l.prev();
  l.insert_before_current(P('e'));
  EXPECT_EQ(l.current(), P('e'));
  l.insert_after_current(P('f'));
  EXPECT_EQ(contents(l), "caefbd");
  EXPECT_EQ(l.first(), P('c'));
  EXPECT_EQ(l.last(), P('d'));

  // No current element: nothing is added.
  l.next();
  ASSERT_EQ(l.current(), nullptr);
  l.insert_before_current(P('g'));
  l.insert_after_current(P('g'));
  EXPECT_EQ(l.num(), 6u);
  l.clear();
  EXPECT_EQ(l.num(), 0u);
  l.insert_before_current(P('g'));
  EXPECT_EQ(contents(l), "");
}

TEST(PtrList, Removal) {
  struct Case {
    const char* name;
    bool move_back;
    char at;  // element to remove
    char returned;
    const char* after;
  };
  const Case cases[] = {
      {"middle forward", false, 'b', 'c', "acd"},
      {"middle back", true, 'c', 'b', "abd"},
      {"tail forward", false, 'd', '-', "abc"},
      {"head back", true, 'a', '-', "bcd"},
      {"head forward", false, 'a', 'b', "bcd"},
      {"tail back", true, 'd', 'c', "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptr_list_c l;
    fill(l, "abcd");
    const void* r = c.move_back ? l.remove_current_move_back(P(c.at)) : l.remove_current(P(c.at));
    EXPECT_EQ(c.returned == '-' ? nullptr : P(c.returned), r);
    EXPECT_EQ(c.returned == '-' ? nullptr : P(c.returned), l.current());
    EXPECT_EQ(contents(l), c.after);
  }
  // Nothing current, or a pointer no element holds: nothing removed.
  ptr_list_c l;
  fill(l, "ab");
  l.next();
  EXPECT_EQ(l.remove_current(), nullptr);
  EXPECT_EQ(l.remove_current(P('j')), nullptr);
  EXPECT_EQ(l.remove_current_move_back(P('j')), nullptr);
  EXPECT_EQ(contents(l), "ab");
  // With null, the current element is removed.
  l.first();
  EXPECT_EQ(l.remove_current(nullptr), P('b'));
  EXPECT_EQ(contents(l), "b");
}

TEST(PtrList, FindDataByPointer) {
  ptr_list_c l;
  fill(l, "a0b0c");
  EXPECT_EQ(l.find_data(P('b')), P('b'));
  EXPECT_EQ(l.current(), P('b'));
  EXPECT_EQ(l.find_data(P('b')), P('b'));  // already current
  EXPECT_EQ(l.next(), nullptr);            // the stored null after b
  // A stored null: positioned on the first one, but null is returned either way.
  l.last();
  EXPECT_EQ(l.find_data(nullptr), nullptr);
  EXPECT_EQ(l.next(), P('b'));
  EXPECT_EQ(l.find_data(P('j')), nullptr);
  EXPECT_EQ(l.next(), nullptr);  // no current element was left
  EXPECT_EQ(l.get_index(nullptr), 1u);
}

namespace {
// Records the letters it is shown and matches the target letter.
struct Probe {
  std::string seen;
  char target;
};
int probe_cmp(const void* data, const void* user) {
  auto* p = const_cast<Probe*>(static_cast<const Probe*>(user));
  p->seen += L(data);
  return L(data) == p->target ? 0 : 1;
}
}  // namespace

TEST(PtrList, FindDataWithFunctionSearchOrder) {
  struct Case {
    const char* list;
    ptr_list_c::search_direction_t dir;
    char target;
    const char* seen;
    bool found;
  };
  const Case cases[] = {
      {"abcd", ptr_list_c::from_head, 'x', "abcd", false},
      {"abcd", ptr_list_c::from_head, 'c', "abc", true},
      {"abcd", ptr_list_c::from_tail, 'x', "dcba", false},
      {"abcd", ptr_list_c::from_tail, 'b', "dcb", true},
      {"abcd", ptr_list_c::from_both_ends, 'x', "adbc", false},
      {"abcd", ptr_list_c::from_both_ends, 'c', "adbc", true},
      {"abcd", ptr_list_c::from_both_ends, 'd', "ad", true},
      {"abcde", ptr_list_c::from_both_ends, 'x', "aebdc", false},
      {"abc", ptr_list_c::from_both_ends, 'b', "acb", true},
      {"a", ptr_list_c::from_both_ends, 'a', "a", true},
      {"ab", ptr_list_c::from_both_ends, 'x', "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " dir " + std::to_string(c.dir) + " for " + c.target);
    ptr_list_c l;
    fill(l, c.list);
    l.first();
    Probe p{"", c.target};
    const void* r = l.find_data(probe_cmp, &p, c.dir);
    EXPECT_EQ(p.seen, c.seen);
    EXPECT_EQ(r, c.found ? P(c.target) : nullptr);
    EXPECT_EQ(l.current(), r);  // a failed search leaves no current element
  }
}

TEST(PtrList, FindDataWithFunctionRefusesWithoutTouchingThePosition) {
  ptr_list_c empty;
  Probe p{"", 'a'};
  EXPECT_EQ(empty.find_data(probe_cmp, &p, ptr_list_c::from_head), nullptr);
  EXPECT_EQ(p.seen, "");
  ptr_list_c l;
  fill(l, "ab");
  l.last();
  EXPECT_EQ(l.find_data(nullptr, &p, ptr_list_c::from_head), nullptr);
  EXPECT_EQ(l.current(), P('b'));
}

TEST(PtrList, GetIndex) {
  ptr_list_c l;
  fill(l, "abca");
  l.find_data(P('b'));
  EXPECT_EQ(l.get_index(P('j')), ~uint64_t{0});
  EXPECT_EQ(l.get_index(P('j')), 18446744073709551615ull);
  EXPECT_EQ(l.current(), P('b'));  // position kept
  EXPECT_EQ(l.get_index(P('a')), 0u);
  EXPECT_EQ(l.next(), P('b'));  // the first a became current
  EXPECT_EQ(l.get_index(P('c')), 2u);
  EXPECT_EQ(l.current(), P('c'));
}

TEST(PtrList, SetDataAndMoveCurrent) {
  ptr_list_c l;
  fill(l, "abcd");
  l.set_data(P('j'), P('c'));  // 'j'
  EXPECT_EQ(contents(l), "abjd");
  l.next();
  l.next();
  l.set_data(P('e'));  // no current element: nothing
  EXPECT_EQ(contents(l), "abjd");

  l.move_current(true, P('j'));
  EXPECT_EQ(contents(l), "jabd");
  EXPECT_EQ(l.current(), P('j'));
  l.move_current(false, P('a'));
  EXPECT_EQ(contents(l), "jbda");
  EXPECT_EQ(l.current(), P('a'));
  l.move_current(false);  // already the tail
  l.move_current(true, P('j'));  // already the head
  EXPECT_EQ(contents(l), "jbda");
  l.move_current(true, P('e'));  // absent
  EXPECT_EQ(contents(l), "jbda");
  EXPECT_EQ(l.current(), nullptr);
}

TEST(PtrList, MoveBeforeAndAfterCurrent) {
  struct Case {
    bool after;
    char current;  // '-' for none
    char p;        // '0' for null
    const char* result;
    char now;  // current afterwards, '-' for none
  };
  const Case cases[] = {
      {false, 'd', 'a', "bcade", 'a'},
      {false, 'b', 'e', "aebcd", 'e'},
      {false, 'a', 'e', "eabcd", 'e'},  // before the head: new head
      {true, 'b', 'e', "abecd", 'e'},
      {true, 'e', 'a', "bcdea", 'a'},  // after the tail: new tail
      {true, 'c', 'a', "bcade", 'a'},
      // Nothing happens:
      {false, 'c', 'b', "abcde", 'c'},  // already just before
      {true, 'c', 'd', "abcde", 'c'},   // already just after
      {false, 'c', 'c', "abcde", 'c'},  // the current element itself
      {false, 'c', '0', "abcde", 'c'},
      {true, '-', 'a', "abcde", '-'},
      // Absent: nothing moves and no element is current.
      {false, 'c', 'j', "abcde", '-'},
      {true, 'c', 'j', "abcde", '-'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.after ? "after " : "before ") + c.current + " move " + c.p);
    ptr_list_c l;
    fill(l, "abcde");
    if (c.current == '-') {
      l.last();
      l.next();
    } else {
      l.find_data(P(c.current));
    }
    const void* p = c.p == '0' ? nullptr : P(c.p);
    if (c.after)
      l.move_after_current(p);
    else
      l.move_before_current(p);
    EXPECT_EQ(contents(l), c.result);
    EXPECT_EQ(l.current(), c.now == '-' ? nullptr : P(c.now));
  }
}

TEST(PtrList, ReplacePositions) {
  struct Case {
    const char* name;
    const char* items;
    char anchor;  // '-' for none
    ptr_list_c::mtk_list_add_element_t where;
    bool ok;
    const char* result;
  };
  const auto before = ptr_list_c::add_before, after = ptr_list_c::add_after;
  const Case cases[] = {
      {"before anchor", "ea", 'c', before, true, "beacd"},
      {"after anchor", "ea", 'c', after, true, "bcead"},
      {"to the head", "db", '-', before, true, "dbace"},
      {"to the tail in order", "db", '-', after, true, "acedb"},
      {"other codes place before", "e", 'b', ptr_list_c::mtk_list_add_element_t(2), true, "aebcd"},
      // The anchor moves with the group: the nearest staying element anchors,
      // towards the tail for "before", towards the head for "after".
      {"anchor among items, before", "bc", 'b', before, true, "abcde"},
      {"anchor among items, before, skips moved", "bd", 'b', before, true, "abdce"},
      {"anchor among items, after", "bd", 'd', after, true, "acbde"},
      {"anchor among items, after, skips moved", "cd", 'd', after, true, "abcde"},
      {"anchor among items, none towards the tail", "de", 'e', before, true, "deabc"},
      {"anchor among items, none towards the head", "ab", 'a', after, true, "cdeab"},
      // Refused without change:
      {"code 0", "a", 'c', ptr_list_c::add_refused, false, "abcde"},
      {"absent anchor", "a", 'j', before, false, "abcde"},
      {"absent item", "aj", 'c', before, false, "abcde"},
      {"empty items", "", 'c', before, false, "abcde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptr_list_c l, items;
    fill(l, "abcde");
    fill(items, c.items);
    EXPECT_EQ(l.replace_positions(&items, c.anchor == '-' ? nullptr : P(c.anchor), c.where), c.ok);
    EXPECT_EQ(contents(l), c.result);
    EXPECT_EQ(contents(items), c.items);
  }
  ptr_list_c l;
  fill(l, "ab");
  EXPECT_FALSE(l.replace_positions(nullptr, nullptr, ptr_list_c::add_after));
}

TEST(PtrList, ReplacePositionsMovesStoredNulls) {
  ptr_list_c l, items;
  fill(l, "a0bc");
  items.append(nullptr);
  items.append(P('a'));
  // A null item must be positioned on, not taken as "the current element".
  EXPECT_TRUE(l.replace_positions(&items, nullptr, ptr_list_c::add_after));
  EXPECT_EQ(contents(l), "bc0a");
}

TEST(PtrList, CopyIsIndependent) {
  ptr_list_c l(true);
  l.set_list_name("jobs");
  fill(l, "ab0c");
  l.first();
  ptr_list_c* c = l.copy();
  EXPECT_EQ(l.current(), nullptr);  // walked off the end
  ASSERT_NE(c->cs(), nullptr);
  EXPECT_NE(c->cs(), l.cs());
  ASSERT_NE(c->list_name(), nullptr);
  EXPECT_STREQ(c->list_name(), "jobs");
  EXPECT_NE(c->list_name(), l.list_name());
  EXPECT_EQ(contents(*c), "ab0c");  // a stored null does not cut the copy short
  c->remove_current(P('a'));
  c->set_list_name(nullptr);
  EXPECT_EQ(c->list_name(), nullptr);
  EXPECT_EQ(contents(l), "ab0c");
  EXPECT_STREQ(l.list_name(), "jobs");
  delete c;

  ptr_list_c plain;
  ptr_list_c* pc = plain.copy();
  EXPECT_EQ(pc->cs(), nullptr);
  EXPECT_EQ(pc->list_name(), nullptr);
  EXPECT_EQ(pc->num(), 0u);
  delete pc;
}

TEST(PtrList, CopyConstructionAndAssignmentShare) {
  ptr_list_c l(true);
  l.set_list_name("shared");
  fill(l, "ab");
  // The sharing copies are never destroyed: l alone owns what they point at.
  alignas(ptr_list_c) unsigned char b1[sizeof(ptr_list_c)], b2[sizeof(ptr_list_c)];
  auto* c = new (b1) ptr_list_c(l);
  EXPECT_EQ(c->cs(), l.cs());
  EXPECT_EQ(c->list_name(), l.list_name());
  EXPECT_EQ(contents(*c), "ab");
  // Assignment gives up what the target held alone (the leak checker watches).
  auto* d = new (b2) ptr_list_c(true);
  d->set_list_name("old");
  fill(*d, "cde");
  *d = l;
  EXPECT_EQ(d->cs(), l.cs());
  EXPECT_EQ(contents(*d), "ab");
  *d = *d;
  EXPECT_EQ(contents(*d), "ab");
}

namespace {
class counting_list_c : public ptr_list_c {
 public:
  using ptr_list_c::ptr_list_c;
  int enters = 0, leaves = 0;

 protected:
  void _sort_protection_enter() override {
    ++enters;
    ptr_list_c::_sort_protection_enter();
  }
  void _sort_protection_leave() override {
    ++leaves;
    ptr_list_c::_sort_protection_leave();
  }
};

int by_letter(const void* a, const void* b) {
  auto ea = *static_cast<ptr_list_element_c* const*>(a);
  auto eb = *static_cast<ptr_list_element_c* const*>(b);
  return L(ea->data()) - L(eb->data());
}
}  // namespace

TEST(PtrList, Sort) {
  counting_list_c one;
  fill(one, "a");
  one.first();
  one.sort(by_letter);
  EXPECT_EQ(one.enters, 0);
  EXPECT_EQ(one.current(), P('a'));

  counting_list_c l;
  fill(l, "dbeacbj");
  l.first();
  l.sort(by_letter);
  EXPECT_EQ(l.enters, 1);
  EXPECT_EQ(l.leaves, 1);
  EXPECT_EQ(contents(l), "abbcdej");
  EXPECT_EQ(l.current(), nullptr);
  EXPECT_EQ(l.first(), P('a'));
  EXPECT_EQ(l.last(), P('j'));
  // The shared array, once freed, is made again.
  ptr_list_c::memory_clean_up();
  EXPECT_EQ(ptr_list_c::_sort_base, nullptr);
  EXPECT_EQ(ptr_list_c::_base_length, 0u);
  fill(l, "ba");
  l.sort(by_letter);
  EXPECT_EQ(contents(l), "aabbbcdej");
  EXPECT_GE(ptr_list_c::_base_length, 9u);
}

TEST(PtrList, SortsFromSeveralThreadsAtOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t, &bad] {
      for (int round = 0; round < 200; ++round) {
        ptr_list_c l;
        std::string s;
        for (int k = 0; k < 5 + t * 7 + round % 13; ++k) s += kLetters[(k * 7 + t + round) % 10];
        fill(l, s);
        l.sort(by_letter);
        std::string got;
        ptr_list_iterator_c it(&l);
        for (it.first(); it.current(); it.next()) got += L(it.current());
        std::string want = s;
        std::sort(want.begin(), want.end());
        if (got != want) ++bad;
        if (round % 50 == 0) ptr_list_c::memory_clean_up();
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(PtrList, LockWithoutOwnLockComplains) {
  ptr_list_c l;
  EXPECT_EQ(l.cs(), nullptr);
  testing::internal::CaptureStderr();
  l.lock();
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "Locking service used, but not initialized in \"ptr_list_c\"");
  testing::internal::CaptureStderr();
  l.unlock();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Locking service used, but not initialized in \"ptr_list_c\"");
}

TEST(PtrList, OwnLockExcludesOtherThreads) {
  ptr_list_c l(true);
  ASSERT_NE(l.cs(), nullptr);
  l.lock();
  l.lock();  // re-entrant
  std::atomic<bool> got{false};
  std::thread t([&] {
    mtk_lock_c g(l.cs());
    got = true;
  });
  l.unlock();
  plat::sleep_ms(30);
  EXPECT_FALSE(got.load());
  l.unlock();
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(PtrListIterator, WalksWithoutMovingTheList) {
  ptr_list_c l;
  fill(l, "abc");
  l.find_data(P('b'));
  ptr_list_iterator_c it(&l);
  EXPECT_EQ(it.current(), nullptr);
  EXPECT_EQ(it.next(), nullptr);  // a null position stays null
  EXPECT_EQ(it.first(), P('a'));
  EXPECT_EQ(it.next(), P('b'));
  ptr_list_iterator_c copy(it);
  EXPECT_EQ(it.next(), P('c'));
  EXPECT_EQ(it.next(), nullptr);
  EXPECT_EQ(it.prev(), nullptr);
  EXPECT_EQ(copy.current(), P('b'));
  EXPECT_EQ(copy.prev(), P('a'));
  EXPECT_EQ(it.last(), P('c'));
  EXPECT_EQ(it.find_data(P('a')), P('a'));
  EXPECT_EQ(it.next(), P('b'));
  EXPECT_EQ(it.find_data(P('j')), nullptr);
  EXPECT_EQ(it.current(), nullptr);
  EXPECT_EQ(l.current(), P('b'));

  ptr_list_c empty;
  ptr_list_iterator_c e(&empty);
  EXPECT_EQ(e.first(), nullptr);
  EXPECT_EQ(e.last(), nullptr);
}

namespace {
int g_destroyed = 0;

class tagged_element_c : public ptr_list_element_c {
 public:
  tagged_element_c(const void* p, int tag) : tag(tag) { _set_data(p); }
  int tag;

 protected:
  ~tagged_element_c() override { ++g_destroyed; }
};

// A derived list linking its own elements through the protected forms.
class tagged_list_c : public ptr_list_c {
 public:
  void add(const void* p, int tag) { _append(new tagged_element_c(p, tag)); }
  void add_front(const void* p, int tag) { _insert(new tagged_element_c(p, tag)); }
  bool add_before(const void* p, int tag) {
    if (!_current) return false;
    _insert_before_current(new tagged_element_c(p, tag));
    return true;
  }
  int current_tag() { return _current ? static_cast<tagged_element_c*>(_current)->tag : -1; }
  // Takes the current element out and puts it back at the tail.
  void recycle_current() {
    ptr_list_element_c* e = _pull_out_current();
    if (e) _append(e);
  }
  void append_null_element() { _append(nullptr); }
  void insert_null_element() { _insert(nullptr); }
};
}  // namespace

TEST(PtrList, DerivedElementsAreLinkedAndDestroyedWhole) {
  g_destroyed = 0;
  {
    tagged_list_c l;
    l.add(P('b'), 2);
    l.add_front(P('a'), 1);
    EXPECT_EQ(l.current_tag(), 1);
    l.last();
    EXPECT_TRUE(l.add_before(P('c'), 3));
    l.append_null_element();
    l.insert_null_element();
    EXPECT_EQ(contents(l), "acb");
    l.find_data(P('a'));
    l.recycle_current();
    EXPECT_EQ(contents(l), "cba");
    EXPECT_EQ(l.current_tag(), 1);
    l.remove_current(P('c'));
    EXPECT_EQ(g_destroyed, 1);
  }
  EXPECT_EQ(g_destroyed, 3);
}
