/*
 * Tests lists of named pointers: ptr_string_list_c, its iterator, the typed ptr_string_list_ct and
 * string_list_c, which keeps plain strings as names. Many tests build a list from a
 * comma-separated text and read it back as one, so an expected order is written simply as "a,-,b".
 * The data pointers made from small integers serve only as identities and must not be
 * dereferenced. Much of the behaviour depends on the list's current element, which searches,
 * insertions and removals use and move, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "utl/string_list.h"

namespace {

// Names in list order; "-" stands for an element without a name.
std::string list_names(ptr_string_list_c& l) {
  std::string s;
  ptr_string_list_iterator_c it(&l);
  // Either data or a name keeps the walk going; an element with neither would end it early.
  for (it.first(); it.current() || it.current_name(); it.next()) {
    if (!s.empty()) s += ',';
    s += it.current_name() ? it.current_name() : "-";
  }
  return s;
}

// Builds a list from a comma-separated text; "-" adds an unnamed element.
// Data pointers are 1, 2, 3 ... in order.
void build(ptr_string_list_c& l, const std::string& text) {
  size_t i = 0, n = 1;
  // The <= lets an empty last piece count: "a," adds a second element whose name is empty, which
  // is not the same as an unnamed one.
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    std::string name = text.substr(i, j - i);
    // Numbering starts at 1 because 0 would be a null pointer, which the tests read as "no
    // element".
    const void* data = reinterpret_cast<const void*>(n++);
    if (name == "-")
      l.append(data);
    else
      l.append(name.c_str(), data);
    i = j + 1;
  }
}

// Makes the same pointers as build(), so list_data(2) identifies the second element that was
// built, wherever it has moved since.
const void* list_data(uintptr_t n) { return reinterpret_cast<const void*>(n); }

TEST(PtrStringList, SortByNamesPlacesUnnamedEntries) {
  struct {
    // Orders 0 to 2 ascend with unnamed elements last; 3 to 5 are their counterparts, descending
    // with unnamed elements first. 0 and 3 compare bytes, so "B" (66) comes before "a" (97) when
    // ascending. 1 and 4 ignore case. 2 and 5 ignore case first and let the bytes settle ties, so
    // "b,-,a,B,A" becomes "A,a,B,b,-" in order 2.
    int order;
    const char* in;
    const char* want;
  } cases[] = {
      {0, "b,-,A", "A,b,-"},
      {1, "b,-,A", "A,b,-"},
      {2, "b,-,A", "A,b,-"},
      {3, "b,-,A", "-,b,A"},
      {4, "b,-,A", "-,b,A"},
      {5, "b,-,A", "-,b,A"},
      {0, "b,a,B,-,A", "A,B,a,b,-"},
      {1, "c,-,B,a", "a,B,c,-"},
      {2, "b,-,a,B,A", "A,a,B,b,-"},
      {3, "a,B,-,b,A", "-,b,a,B,A"},
      {4, "a,-,C,b", "-,C,b,a"},
      {5, "a,B,A,-,b", "-,b,B,a,A"},
      {6, "b,-,A", "b,-,A"},  // unknown order: nothing happens
      {-1, "b,-,A", "b,-,A"},
  };
  for (auto& c : cases) {
    ptr_string_list_c l;
    build(l, c.in);
    l.sort_by_names(c.order);
    EXPECT_EQ(list_names(l), c.want) << "order " << c.order << " of " << c.in;
    // This holds for the unknown orders as well: they leave the list alone and report it as
    // sorted.
    EXPECT_TRUE(l.is_sorted_by_names(c.order)) << "order " << c.order << " of " << c.in;
    // The number of commas plus one is the number of elements built, so sorting may neither lose
    // nor duplicate one.
    EXPECT_EQ(l.num(), std::count(c.in, c.in + strlen(c.in), ',') + 1u);
  }
}

TEST(PtrStringList, IsSortedByNames) {
  struct {
    int order;
    const char* in;
    bool sorted;
  } cases[] = {
      {0, "a,a,b", true}, {0, "b,a", false}, {0, "a,-", true},  {0, "-,a", false},
      {3, "-,a", true},   {3, "a,-", false}, {1, "a,B,c", true}, {0, "a,B,c", false},
      {4, "c,B,a", true}, {2, "A,a", true},  {2, "a,A", false}, {5, "a,A", true},
      {9, "b,a", true},   {0, "z", true},
  };
  for (auto& c : cases) {
    ptr_string_list_c l;
    build(l, c.in);
    EXPECT_EQ(l.is_sorted_by_names(c.order), c.sorted) << c.order << " " << c.in;
  }
  ptr_string_list_c empty;
  EXPECT_TRUE(empty.is_sorted_by_names(0));
}

TEST(PtrStringList, FindAndIndex) {
  ptr_string_list_c l;
  build(l, "abc,-,dd,abc");
  l.first();
  EXPECT_EQ(l.find("ABC", false), list_data(1));
  EXPECT_EQ(l.get_index("ABC"), ~0ull);
  EXPECT_EQ(l.current(), list_data(1));  // kept after a miss
  EXPECT_EQ(l.find("ab", true), nullptr);
  EXPECT_EQ(l.find(nullptr, true), nullptr);
  // A successful lookup by name also moves the current element, which the next check relies on.
  EXPECT_EQ(l.get_index("dd"), 2u);
  EXPECT_EQ(l.current(), list_data(3));
  // A null name gives the index of the first unnamed element, although find() returned null for it
  // above.
  EXPECT_EQ(l.get_index(static_cast<const char*>(nullptr)), 1u);
  // The current element is tried first, so a later duplicate can be found.
  l.last();
  EXPECT_EQ(l.find("abc", true), list_data(4));
  EXPECT_EQ(l.find("DD", false), list_data(3));
  EXPECT_EQ(l.get_current_name(), std::string("dd"));
  // Null can mean an element without a name (2) or data that is not in the list (99); the result
  // does not tell them apart.
  EXPECT_EQ(l.get_current_name(list_data(2)), nullptr);
  EXPECT_EQ(l.get_current_name(list_data(99)), nullptr);
}

TEST(PtrStringList, NamesChecksAndRenaming) {
  ptr_string_list_c l(false, true);
  build(l, "a,b,a");
  ASSERT_NE(l.check_names_uniqueness(), nullptr);
  // The result is the repeated name itself, or null when no name occurs twice.
  EXPECT_STREQ(l.check_names_uniqueness(), "a");
  l.set_name("A", list_data(3));
  EXPECT_EQ(l.check_names_uniqueness(), nullptr);  // case counts
  EXPECT_TRUE(l.check_all_names_presence());
  l.append(list_data(4));
  EXPECT_FALSE(l.check_all_names_presence());
  EXPECT_EQ(l.check_names_uniqueness(), nullptr);
  // A longer name after a shorter one, then back: the lookups follow.
  l.set_name("a-much-longer-name", list_data(1));
  l.set_name("xy", list_data(1));
  EXPECT_EQ(l.find("xy", true), list_data(1));
  EXPECT_EQ(l.find("a-much-longer-name", true), nullptr);
  // The new name is the element's own stored text, so it must be copied before the old storage is
  // released or overwritten.
  l.set_name(l.get_current_name(list_data(2)), list_data(2));  // its own text
  EXPECT_EQ(list_names(l), "xy,b,A,-");
  l.set_name(nullptr, list_data(2));
  EXPECT_EQ(list_names(l), "xy,-,A,-");
}

TEST(PtrStringList, InsertAndMoveByName) {
  struct {
    const char* what;
    void (*act)(ptr_string_list_c&);
    const char* want;
    // Null covers two cases: no current element, as after last() and next(), and a current element
    // without a name, as after inserting an unnamed one. A move that takes place makes the moved
    // element current. One with nothing to do, because the name is absent, is the current element
    // itself or is already in place, leaves current on "b".
    const char* now;  // current name afterwards
  } cases[] = {
      {"insert", [](ptr_string_list_c& l) { l.insert("z", list_data(9)); }, "z,a,b,c,d", "z"},
      {"before", [](ptr_string_list_c& l) { l.find("c", true); l.insert_before_current("z", list_data(9)); },
       "a,b,z,c,d", "z"},
      {"after", [](ptr_string_list_c& l) { l.find("d", true); l.insert_after_current("z", list_data(9)); },
       "a,b,c,d,z", "z"},
      {"no current", [](ptr_string_list_c& l) { l.last(); l.next(); l.insert_after_current("z", list_data(9)); },
       "a,b,c,d", nullptr},
      {"unnamed after", [](ptr_string_list_c& l) { l.first(); l.insert_after_current(list_data(9)); },
       "a,-,b,c,d", nullptr},
      {"move before", [](ptr_string_list_c& l) { l.find("a", true); l.move_before_current("d"); },
       "d,a,b,c", "d"},
      {"move after", [](ptr_string_list_c& l) { l.find("a", true); l.move_after_current("d"); },
       "a,d,b,c", "d"},
      {"neighbour", [](ptr_string_list_c& l) { l.find("b", true); l.move_after_current("c"); },
       "a,b,c,d", "b"},
      {"itself", [](ptr_string_list_c& l) { l.find("b", true); l.move_before_current("b"); },
       "a,b,c,d", "b"},
      {"absent", [](ptr_string_list_c& l) { l.find("b", true); l.move_before_current("q"); },
       "a,b,c,d", "b"},
      {"case", [](ptr_string_list_c& l) { l.find("b", true); l.move_before_current("D"); },
       "a,b,c,d", "b"},
  };
  for (auto& c : cases) {
    ptr_string_list_c l;
    build(l, "a,b,c,d");
    c.act(l);
    // Read before list_names(), so that walking the list has no say in the result.
    const char* now = l.get_current_name();
    if (c.now) {
      EXPECT_STREQ(now, c.now) << c.what;
    } else {
      EXPECT_EQ(now, nullptr) << c.what;
    }
    EXPECT_EQ(list_names(l), c.want) << c.what;
  }
}

TEST(PtrStringList, CopyIsIndependent) {
  ptr_string_list_c l(true, true);
  l.set_list_name("paths");
  build(l, "p,-,q");
  // The caller owns the object that copy() returns, hence the unique_ptr.
  std::unique_ptr<ptr_string_list_c> c(l.copy());
  // Copying leaves the source without a current element, so it must be positioned again before
  // calls that depend on one.
  EXPECT_EQ(l.current(), nullptr);
  EXPECT_NE(c->cs(), nullptr);
  // The copy has a cs() of its own instead of sharing the source's; a list made without the flags
  // gives a copy where it is null, as the last check shows.
  EXPECT_NE(c->cs(), l.cs());
  EXPECT_STREQ(c->list_name(), "paths");
  l.set_name("changed", list_data(1));
  EXPECT_EQ(list_names(*c), "p,-,q");
  // Names are duplicated, but the data pointers are carried over unchanged.
  EXPECT_EQ(c->find("q", true), list_data(3));
  ptr_string_list_c plain;
  std::unique_ptr<ptr_string_list_c> d(plain.copy());
  EXPECT_EQ(d->cs(), nullptr);
}

TEST(PtrStringList, IteratorFindLeavesListPosition) {
  ptr_string_list_c l;
  build(l, "aa,Bb,bb");
  l.first();
  ptr_string_list_iterator_c it(&l);
  EXPECT_EQ(it.find("BB", false), list_data(2));
  EXPECT_STREQ(it.current_name(), "Bb");
  EXPECT_EQ(it.find("bb", true), list_data(3));
  EXPECT_EQ(it.find("b", true), nullptr);
  // A miss leaves the iterator without a current element, unlike get_index() on a list, which
  // keeps the old one. find_data() still finds the first element from there.
  EXPECT_EQ(it.current_name(), nullptr);
  EXPECT_EQ(it.find_data(list_data(1)), list_data(1));
  EXPECT_EQ(l.current(), list_data(1));
}

TEST(PtrStringList, PrintNamesCountsElements) {
  ptr_string_list_c l;
  build(l, "a,-");
  testing::internal::CaptureStderr();
  // The later output relies on the second element being current after this call: it has no next
  // element, and its previous one is "a".
  EXPECT_EQ(l.print_names(), 2);
  l.print_curr_name(list_data(2));
  l.print_next_name();
  l.print_prev_name();
  l.last();
  l.next();
  l.print_curr_name();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "\t  1:  a\n\t  2:  No Name Found\n"
            "\tNo Current Name Found\n\tNo Next Elemnt\n\tPrev Name: \"a\"\n"
            "\tNo Current Elemnt\n");
}

TEST(StringList, WalkAndFind) {
  string_list_c l;
  for (const char* s : {"x", "y", "Z"}) l.add_string(s);
  // Inserting puts the string at the front while adding appends, so the order is now w, x, y, Z.
  l.insert_string("w");
  EXPECT_EQ(l.num_strings(), 4u);
  EXPECT_STREQ(l.first_string(), "w");
  EXPECT_STREQ(l.next_string(), "x");
  EXPECT_STREQ(l.last_string(), "Z");
  EXPECT_STREQ(l.prev_string(), "y");
  EXPECT_EQ(l.next_string(), std::string("Z"));
  EXPECT_EQ(l.next_string(), nullptr);
  // Stepping on past the end keeps returning null and does not wrap around to the first string.
  EXPECT_EQ(l.next_string(), nullptr);
  EXPECT_STREQ(l.find_string("z", false), "Z");
  EXPECT_EQ(l.find_string("z", true), nullptr);
  EXPECT_EQ(l.current(), string_list_c::marker);  // every element holds the marker
  l.first();
  EXPECT_EQ(l.next(), string_list_c::marker);
}

TEST(StringList, RemoveString) {
  string_list_c l;
  l.add_string("x");
  l.add_string("y");
  // Current is y: x is not taken.
  EXPECT_EQ(l.remove_string("x"), nullptr);
  EXPECT_EQ(l.num_strings(), 2u);
  // Past the end there is no current string: the first x goes.
  EXPECT_EQ(l.next_string(), nullptr);
  // The result is the string that is current after the removal, not the one removed.
  const char* now = l.remove_string("x");
  ASSERT_NE(now, nullptr);
  EXPECT_STREQ(now, "y");
  EXPECT_EQ(l.num_strings(), 1u);
  // The current one when it matches; null removes the current one.
  l.add_string("q");
  l.add_string("r");
  l.find_string("q", true);
  EXPECT_STREQ(l.remove_string("q"), "r");
  // A null result does not say whether anything was removed, which is why the contents or the
  // count are checked after such calls.
  EXPECT_EQ(l.remove_string(nullptr), nullptr);  // r was current: removed, none after
  EXPECT_EQ(list_names(l), "y");
  EXPECT_EQ(l.remove_string(nullptr), nullptr);  // no current: nothing
  EXPECT_EQ(l.num_strings(), 1u);
  EXPECT_EQ(l.remove_string("nothing"), nullptr);
  EXPECT_EQ(l.num_strings(), 1u);
}

TEST(PtrStringListCt, TypedForwarders) {
  struct item_s {
    int v;
  };
  // The items are stack objects, so clearing the list must drop its elements without deleting what
  // they point to.
  item_s a{1}, b{2};
  ptr_string_list_ct<item_s> l(true);
  l.append("b", &b);
  l.insert("a", &a);
  l.append(&a);  // unnamed
  EXPECT_EQ(l.find("B", false), &b);
  EXPECT_STREQ(l.get_current_name(), "b");
  EXPECT_EQ(l.get_index("a"), 0u);
  EXPECT_EQ(l.get_index(&b), 1u);
  l.sort_by_names(3);
  // Two elements carry &a, one named and one not; the null name checked next shows that the
  // unnamed one was sorted to the front.
  EXPECT_EQ(l.first(), &a);
  EXPECT_EQ(l.get_current_name(), nullptr);
  EXPECT_TRUE(l.is_sorted_by_names(4));
  EXPECT_FALSE(l.check_all_names_presence());
  l.set_name("c", l.last());
  EXPECT_EQ(l.check_names_uniqueness(), nullptr);
  l.clear();
  EXPECT_EQ(l.num(), 0u);
}

}  // namespace
