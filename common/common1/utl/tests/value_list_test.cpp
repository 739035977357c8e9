#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utl/value_list.h"

namespace {

template <class L>
std::vector<int> values(L& l) {
  std::vector<int> v;
  int x = 0;
  for (bool more = l.first(x); more; more = l.next(x, false)) v.push_back(x);
  return v;
}

template <class L>
void fill(L& l, std::initializer_list<int> v) {
  for (int x : v) l.append(x);
}

// The current value, or -1 when there is no current item.
template <class L>
int cur(L& l) {
  int x = -1;
  return l.current(x) ? x : -1;
}

struct host_s {
  unsigned addr;
  unsigned short port;
  bool operator==(const host_s& o) const { return addr == o.addr && port == o.port; }
};

TEST(ValueList, FindMovesOrClearsThePosition) {
  value_list_ct<int> l;
  fill(l, {5, 7, 9});
  EXPECT_TRUE(l.find(7));
  EXPECT_EQ(cur(l), 7);
  EXPECT_FALSE(l.find(8));
  EXPECT_EQ(cur(l), -1);
  int x = 0;
  EXPECT_FALSE(l.next(x, false));
  EXPECT_FALSE(l.prev(x, false));
}

TEST(ValueList, NextAndPrevWithPositioning) {
  struct {
    int arg;
    bool forward;
    bool ok;
    int now;  // current afterwards, -1 none
  } cases[] = {
      {7, true, true, 9},   {7, false, true, 5},  {5, false, false, -1},
      {9, true, false, -1}, {8, true, false, -1}, {5, true, true, 7},
  };
  for (auto& c : cases) {
    value_list_ct<int> l;
    fill(l, {5, 7, 9});
    int x = c.arg;
    EXPECT_EQ(c.forward ? l.next(x, true) : l.prev(x, true), c.ok) << c.arg;
    EXPECT_EQ(cur(l), c.now) << c.arg;
    if (c.ok) {
      EXPECT_EQ(x, c.now);
    }
  }
}

TEST(ValueList, StepFromCurrentNotFromFirstMatch) {
  value_list_ct<int> l;
  fill(l, {4, 1, 4, 6});
  int x = 0;
  ASSERT_TRUE(l.last(x));
  ASSERT_TRUE(l.prev(x, false));  // second 4 is current
  x = 4;
  EXPECT_TRUE(l.next(x, true));
  EXPECT_EQ(x, 6);
}

TEST(ValueList, RemoveCurrent) {
  value_list_ct<int> l;
  fill(l, {1, 2, 3});
  bool has_next = true;
  int v = -7;
  EXPECT_TRUE(l.remove_current(&has_next, &v));  // tail
  EXPECT_FALSE(has_next);
  EXPECT_EQ(v, -7);
  EXPECT_EQ(cur(l), -1);
  EXPECT_FALSE(l.remove_current(&has_next, &v));
  l.first(v);
  EXPECT_TRUE(l.remove_current(&has_next, &v));
  EXPECT_TRUE(has_next);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(values(l), std::vector<int>{2});
  EXPECT_EQ(l.num(), 1u);
  EXPECT_TRUE(l.remove(2));
  EXPECT_FALSE(l.remove(2));
  EXPECT_EQ(l.num(), 0u);
}

TEST(ValueList, UniquenessAndIndex) {
  value_list_ct<int> l;
  int v = 0;
  EXPECT_TRUE(l.check_uniqueness(v));
  fill(l, {4, 6, 4});
  l.last(v);
  EXPECT_FALSE(l.check_uniqueness(v));
  EXPECT_EQ(v, 4);
  int x = 0;
  EXPECT_TRUE(l.next(x, false));  // the first item was current
  EXPECT_EQ(x, 6);
  EXPECT_EQ(l.get_index(3), value_list_ct<int>::npos);
  EXPECT_EQ(cur(l), 6);
  EXPECT_EQ(l.get_index(4), 0u);
  EXPECT_EQ(l.get_index(6), 1u);
  EXPECT_EQ(cur(l), 6);
}

TEST(ValueList, InsertAndMove) {
  struct {
    const char* what;
    void (*act)(value_list_ct<int>&);
    std::vector<int> want;
    int now;
  } cases[] = {
      {"insert head", [](value_list_ct<int>& l) { l.insert(0); }, {0, 1, 2, 3, 4}, 0},
      {"before current", [](value_list_ct<int>& l) { l.find(1); l.insert_before_current(9); },
       {9, 1, 2, 3, 4}, 9},
      {"after tail", [](value_list_ct<int>& l) { l.find(4); l.insert_after_current(9); },
       {1, 2, 3, 4, 9}, 9},
      {"no current", [](value_list_ct<int>& l) { l.find(7); l.insert_after_current(9); },
       {1, 2, 3, 4}, -1},
      {"to head", [](value_list_ct<int>& l) { l.find(3); l.move_current_to_end(true); },
       {3, 1, 2, 4}, 3},
      {"to tail", [](value_list_ct<int>& l) { l.find(1); l.move_current_to_end(false); },
       {2, 3, 4, 1}, 1},
      {"move after", [](value_list_ct<int>& l) { l.find(1); l.move_after_current(4); },
       {1, 4, 2, 3}, 4},
      {"move before", [](value_list_ct<int>& l) { l.find(1); l.move_before_current(3); },
       {3, 1, 2, 4}, 3},
      {"already after", [](value_list_ct<int>& l) { l.find(1); l.move_after_current(2); },
       {1, 2, 3, 4}, 1},
      {"absent", [](value_list_ct<int>& l) { l.find(1); l.move_after_current(8); },
       {1, 2, 3, 4}, -1},
      {"set current", [](value_list_ct<int>& l) { l.find(2); l.set_current(20); },
       {1, 20, 3, 4}, 20},
  };
  for (auto& c : cases) {
    value_list_ct<int> l;
    fill(l, {1, 2, 3, 4});
    c.act(l);
    EXPECT_EQ(cur(l), c.now) << c.what;
    EXPECT_EQ(values(l), c.want) << c.what;
    EXPECT_EQ(l.num(), c.want.size()) << c.what;
    int x;
    ASSERT_TRUE(l.last(x));
    std::vector<int> back;
    for (bool more = true; more; more = l.prev(x, false)) back.insert(back.begin(), x);
    EXPECT_EQ(back, c.want) << c.what << " (backwards)";
  }
  value_list_ct<int> e;
  EXPECT_FALSE(e.set_current(1));
}

TEST(ValueList, RecordsCompareEveryMember) {
  value_list_ct<host_s> l;
  l.append({0x0A000001, 80});
  l.append({0x0A000001, 443});
  EXPECT_EQ(l.get_index({0x0A000001, 443}), 1u);
  EXPECT_FALSE(l.find({0x0A000002, 80}));
}

TEST(ValueList, AssignmentCopiesValuesAndGainsALock) {
  value_list_ct<int> locked(true);
  fill(locked, {1, 2, 2, 3});
  value_list_ct<int> l;
  EXPECT_EQ(l.cs(), nullptr);
  l.append(9);
  l = locked;
  EXPECT_NE(l.cs(), nullptr);
  EXPECT_NE(l.cs(), locked.cs());
  EXPECT_EQ(values(l), (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(cur(locked), -1);
  l.lock();
  l.unlock();
  value_list_ct<int> none;
  none.lock();  // no lock: nothing happens
  none.unlock();

  value_string_list_ct<int> s, t;
  s.append("one", 1);
  t = s;
  EXPECT_TRUE(t.find(1));
  EXPECT_EQ(t.current_name(), nullptr);
}

TEST(ValueStringList, FindName) {
  value_string_list_ct<unsigned> l;
  l.append(7u);  // no name
  l.append("abc", 1u);
  l.insert("HKLM", 2u);
  EXPECT_TRUE(l.find_name("ABC", false));
  EXPECT_EQ(l.current_name(), std::string("abc"));
  unsigned v = 0;
  EXPECT_TRUE(l.current(v));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(l.find_name("ABC", true));
  EXPECT_EQ(l.current_name(), nullptr);
  EXPECT_FALSE(l.find_name(nullptr, true));
  EXPECT_TRUE(l.find(2u));
  EXPECT_EQ(l.current_name(), std::string("HKLM"));
  EXPECT_TRUE(l.find(7u));
  EXPECT_EQ(l.current_name(), nullptr);
  // Items made through the value-only forms carry no name.
  l.insert_after_current(8u);
  EXPECT_EQ(l.current_name(), nullptr);
  EXPECT_EQ(l.num(), 4u);
}

struct obj_s {
  static int alive;
  int id;
  explicit obj_s(int i) : id(i) { ++alive; }
  ~obj_s() { --alive; }
};
int obj_s::alive = 0;

TEST(ValuePtrList, LookupsByKeyAndPointer) {
  value_ptr_list_ct<uint64_t, obj_s> l;
  obj_s a(1), b(2), c(3);
  l.append(10, &a);
  l.append(20, &b);
  l.append(30, &c);
  l.append(40);  // pointer null
  EXPECT_EQ(l.ptr_of(20), &b);
  EXPECT_EQ(l.ptr_of(50), nullptr);
  uint64_t k = 0;
  EXPECT_TRUE(l.key_of(&c, k));
  EXPECT_EQ(k, 30u);
  obj_s d(4);
  EXPECT_FALSE(l.key_of(&d, k));
  EXPECT_EQ(l.get_ptr_index(&b), 1u);
  EXPECT_EQ(l.get_ptr_index(&d), (value_ptr_list_ct<uint64_t, obj_s>::npos));
  EXPECT_EQ(l.current_ptr(), &b);
  EXPECT_EQ(l.find_ptr(&d), nullptr);
  EXPECT_EQ(l.current_ptr(), nullptr);
  EXPECT_EQ(l.first_ptr(), &a);
  EXPECT_EQ(l.next_ptr(), &b);
  EXPECT_EQ(l.last_ptr(), nullptr);  // 40 holds none
  EXPECT_EQ(l.prev_ptr(), &c);
  EXPECT_EQ(l.set_current_pair(33, &d), &c);
  EXPECT_EQ(l.ptr_of(33), &d);
  EXPECT_EQ(l.set_current_ptr(&c), &d);
  EXPECT_EQ(l.check_ptrs_uniqueness(), nullptr);
  l.append(50, &a);
  EXPECT_EQ(l.check_ptrs_uniqueness(), &a);
  uint64_t now = 0;
  EXPECT_TRUE(l.current(now));
  EXPECT_EQ(now, 50u);  // the later holder is current
}

TEST(ValuePtrList, RemoveAndMove) {
  value_ptr_list_ct<int, obj_s> l;
  obj_s a(1), b(2), c(3);
  EXPECT_EQ(l.remove_ptr(nullptr), nullptr);  // no current item
  EXPECT_EQ(l.set_current_ptr(&a), nullptr);
  EXPECT_EQ(l.set_current_pair(1, &a), nullptr);
  l.append(1, &a);
  l.append(2, &b);
  l.append(3, &c);
  EXPECT_EQ(l.remove_ptr(&a), &b);
  EXPECT_EQ(l.remove_ptr(&a), nullptr);
  EXPECT_EQ(l.num(), 2u);
  l.insert(1, &a);
  l.find_ptr(&a);
  l.move_ptr_after_current(&c);
  EXPECT_EQ(l.first_ptr(), &a);
  EXPECT_EQ(l.next_ptr(), &c);
  EXPECT_EQ(l.next_ptr(), &b);
  l.move_ptr_before_current(&a);
  EXPECT_EQ(l.current_ptr(), &a);
  EXPECT_EQ(l.next_ptr(), &b);
  l.insert_before_current(9, &c);
  EXPECT_EQ(l.current_ptr(), &c);
  int k = 0;
  EXPECT_TRUE(l.current(k));
  EXPECT_EQ(k, 9);
}

TEST(ValuePtrList, DeletingForms) {
  {
    value_ptr_list_ct<int, obj_s> l;
    l.append(1, new obj_s(1));
    l.append(2);
    l.append(3, new obj_s(3));
    EXPECT_EQ(obj_s::alive, 2);
    EXPECT_TRUE(l.remove_and_delete(3));
    EXPECT_FALSE(l.remove_and_delete(3));
    EXPECT_TRUE(l.remove_and_delete(2));  // null pointer skipped
    EXPECT_EQ(obj_s::alive, 1);
    l.append(4, new obj_s(4));
    l.append(5);
    l.delete_all();
    EXPECT_EQ(obj_s::alive, 0);
    EXPECT_EQ(l.num(), 0u);
    obj_s kept(7);
    l.append(1, &kept);
    l.clear();  // clearing never deletes the objects
    EXPECT_EQ(obj_s::alive, 1);
  }
  EXPECT_EQ(obj_s::alive, 0);
}

}  // namespace
