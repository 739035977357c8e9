// Named pointer lists and the plain string list.
#include "utl/string_list.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tlog/zktr.h"
#include "tlog/zktr_api.h"
#include "utl/utl_n.h"

// ---- ptr_string_list_element_c ----

ptr_string_list_element_c::ptr_string_list_element_c(const void* data, const char* name,
                                                     bool size_classes) {
  _set_data(data);
  _set_name(name, size_classes);
}

ptr_string_list_element_c::~ptr_string_list_element_c() { delete[] _name; }

// Replaces the element's own copy of the name; null removes it. The buffer is reused only when the
// new name is no longer than the present one, because _name_length records the current length and
// not the capacity: after going from ten characters to three, a name of five is allocated afresh.
void ptr_string_list_element_c::_set_name(const char* name, bool size_classes) {
  if (!name) {
    delete[] _name;
    _name = nullptr;
    _name_length = 0;
    return;
  }
  const size_t n = std::strlen(name);
  if (_name && n <= _name_length) {
    // The new name may be a tail of the old one, so the ranges can overlap; n + 1 takes the
    // terminator along.
    std::memmove(_name, name, n + 1);
  } else {
    // Copied before the old buffer is freed, as name may point into it.
    char* copy = utl_n::str_copy(name, size_classes);
    delete[] _name;
    _name = copy;
  }
  _name_length = n;
}

// ---- comparisons ----

namespace {

bool same_name(const char* a, const char* b, bool case_sensitive) {
  return case_sensitive ? std::strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

// Ascending rules on two names; a missing name sorts after any name.
int asc(const char* a, const char* b, int order) {
  // Two missing names are equal (1 - 1 = 0); if only a is missing the result is 1 - 0 = 1, which
  // puts a behind b.
  if (!a || !b) return (a ? 0 : 1) - (b ? 0 : 1);
  // Order 0 is case-sensitive, 1 ignores case, and 2 ignores case but settles ties with strcmp.
  // "a" and "A" are thus equal under 1 and distinct under 2.
  if (order == 0) return std::strcmp(a, b);
  const int r = strcasecmp(a, b);
  return r || order == 1 ? r : std::strcmp(a, b);
}

// The order's comparison of two names: descending orders are the ascending
// ones reversed, which puts unnamed elements first.
int by_order(const char* a, const char* b, int order) {
  // Orders 3 to 5 swap the arguments of 0 to 2, so order 5 runs asc(b, a, 2).
  return order < 3 ? asc(a, b, order) : asc(b, a, order - 3);
}

// Sorting passes the address of a slot that holds an element pointer, hence the extra dereference.
// The downcast relies on the list holding nothing but ptr_string_list_element_c.
const char* name_of(const void* entry) {
  return static_cast<const ptr_string_list_element_c*>(
             *static_cast<ptr_list_element_c* const*>(entry))
      ->name();
}

// A comparison function receives just the two entries, so the order is fixed at compile time, with
// one function for each order.
template <int Order>
int sort_entry(const void* x, const void* y) {
  return by_order(name_of(x), name_of(y), Order);
}

// The index is the order number, so the sequence here must match the cases in by_order.
const ptr_list_c::compare_t sorters[6] = {sort_entry<0>, sort_entry<1>, sort_entry<2>,
                                          sort_entry<3>, sort_entry<4>, sort_entry<5>};

}  // namespace

// ---- ptr_string_list_c ----

ptr_string_list_c::ptr_string_list_c(bool locked, bool name_size_classes)
    : ptr_list_c(locked), _name_size_classes(name_size_classes) {}

ptr_string_list_c::~ptr_string_list_c() = default;

ptr_string_list_element_c* ptr_string_list_c::_new_element(const char* name,
                                                           const void* p) const {
  return new ptr_string_list_element_c(p, name, _name_size_classes);
}

// Duplicates the elements and their names but shares the data pointers, so both lists refer to the
// same objects. The new list is locked if this one has a lock, and its names do not use size
// classes, whatever this list does. The caller owns the result.
ptr_string_list_c* ptr_string_list_c::copy() {
  ZKTR_ENTRY("ptr_string_list_c::copy");
  ptr_string_list_c* c = new ptr_string_list_c(cs() != nullptr, false);
  c->set_list_name(list_name());
  for (ptr_list_element_c* e = _head; e; e = e->next())
    c->append(static_cast<ptr_string_list_element_c*>(e)->name(), e->data());
  // Copying costs this list its position: callers must set a current element again before they use
  // it.
  _current = nullptr;
  return c;
}

// Elements added without a name hold a null name; searches by name pass over them, and
// get_index(nullptr) finds the first of them.
void ptr_string_list_c::append(const void* p) { _append(_new_element(nullptr, p)); }
void ptr_string_list_c::insert(const void* p) { _insert(_new_element(nullptr, p)); }

void ptr_string_list_c::insert_before_current(const void* p) {
  // Tested before the element is created, so none is allocated without a place to link it. The
  // other inserts around the current element do the same, and without a current element they do
  // nothing.
  if (_current) _insert_before_current(_new_element(nullptr, p));
}

void ptr_string_list_c::insert_after_current(const void* p) {
  if (_current) _insert_after_current(_new_element(nullptr, p));
}

void ptr_string_list_c::append(const char* name, const void* p) {
  ZKTR_ENTRY("ptr_string_list_c::append");
  _append(_new_element(name, p));
}

void ptr_string_list_c::insert(const char* name, const void* p) {
  ZKTR_ENTRY("ptr_string_list_c::insert");
  _insert(_new_element(name, p));
}

void ptr_string_list_c::insert_before_current(const char* name, const void* p) {
  ZKTR_ENTRY("ptr_string_list_c::insert_before_current");
  if (_current) _insert_before_current(_new_element(name, p));
}

void ptr_string_list_c::insert_after_current(const char* name, const void* p) {
  ZKTR_ENTRY("ptr_string_list_c::insert_after_current");
  if (_current) _insert_after_current(_new_element(name, p));
}

const char* ptr_string_list_c::get_current_name(const void* p) {
  ZKTR_ENTRY("ptr_string_list_c::get_current_name");
  _update_current(p);
  return _current ? _cur()->name() : nullptr;
}

void ptr_string_list_c::set_name(const char* name, const void* p) {
  ZKTR_ENTRY("ptr_string_list_c::set_name");
  _update_current(p);
  if (_current) _cur()->_set_name(name, _name_size_classes);
}

// An empty list gives true. An empty string counts as a name, since only null is treated as
// missing.
bool ptr_string_list_c::check_all_names_presence() {
  ZKTR_ENTRY("ptr_string_list_c::check_all_names_presence");
  for (ptr_list_element_c* e = _head; e; e = e->next())
    if (!static_cast<ptr_string_list_element_c*>(e)->name()) return false;
  return true;
}

// Compares each named element with those behind it, so the time grows with the square of the
// length. The result is the first name that occurs again, case-sensitively, or null if there is
// none: for a, B, b, a it is "a". The pointer belongs to the list's element and must not be freed.
const char* ptr_string_list_c::check_names_uniqueness() {
  ZKTR_ENTRY("ptr_string_list_c::check_names_uniqueness");
  for (ptr_list_element_c* e = _head; e; e = e->next()) {
    auto* a = static_cast<ptr_string_list_element_c*>(e);
    if (!a->name()) continue;
    for (ptr_list_element_c* f = e->next(); f; f = f->next()) {
      auto* b = static_cast<ptr_string_list_element_c*>(f);
      if (b->name() && b->name_length() == a->name_length() &&
          std::strcmp(a->name(), b->name()) == 0)
        return a->name();
    }
  }
  return nullptr;
}

// Returns the zero-based position of the first match and makes that element current. A null name
// looks for the first unnamed element. On a miss the result is ~0ull and the current element stays
// as it was.
uint64_t ptr_string_list_c::get_index(const char* name) {
  ZKTR_ENTRY("ptr_string_list_c::get_index");
  const size_t n = name ? std::strlen(name) : 0;
  uint64_t i = 0;
  for (ptr_list_element_c* e = _head; e; e = e->next(), ++i) {
    auto* s = static_cast<ptr_string_list_element_c*>(e);
    const bool hit = name ? s->name() && s->name_length() == n && std::strcmp(s->name(), name) == 0
                          : !s->name();
    if (hit) {
      _current = e;
      return i;
    }
  }
  return ~0ull;
}

void ptr_string_list_c::sort_by_names(int order) {
  ZKTR_ENTRY("ptr_string_list_c::sort_by_names");
  // Any other order leaves the list untouched; the check also keeps the index inside sorters.
  if (order >= 0 && order <= 5) sort(sorters[order]);
}

// Uses _current as its cursor, so the caller's position is lost once the walk begins. On false,
// _current is the second element of the first pair out of order: for a, c, b under order 0 that is
// b. On true it is the last element.
bool ptr_string_list_c::is_sorted_by_names(int order) {
  ZKTR_ENTRY("ptr_string_list_c::is_sorted_by_names");
  // An unknown order counts as sorted. The num() test also keeps the loop below from dereferencing
  // the null head of an empty list.
  if (order < 0 || order > 5 || num() < 2) return true;
  for (_current = _head; _current->next(); _current = _current->next()) {
    auto* a = _cur();
    auto* b = static_cast<ptr_string_list_element_c*>(_current->next());
    // Only a strictly greater name fails, so equal neighbours count as sorted.
    if (by_order(a->name(), b->name(), order) > 0) {
      _current = b;
      return false;
    }
  }
  return true;
}

// Looks a name up without moving _current; callers that want the hit to become current set it
// themselves. A null name finds nothing, not even an unnamed element.
ptr_string_list_element_c* ptr_string_list_c::_find_element(const char* name,
                                                            bool case_sensitive) const {
  if (!name) return nullptr;
  // The current element is tried first, which makes repeated lookups cheap. With duplicate names
  // it therefore wins over an earlier element of the same name.
  if (_current && _cur()->name() && same_name(_cur()->name(), name, case_sensitive))
    return _cur();
  const size_t n = std::strlen(name);
  for (ptr_list_element_c* e = _head; e; e = e->next()) {
    auto* s = static_cast<ptr_string_list_element_c*>(e);
    // Comparing lengths first spares most string comparisons; it holds without case too, as
    // strcasecmp matches character by character.
    if (s->name() && s->name_length() == n && same_name(s->name(), name, case_sensitive))
      return s;
  }
  return nullptr;
}

// Makes the hit current and returns its data. Null is also the result for a found element whose
// data is null, so it does not prove that the name is absent.
const void* ptr_string_list_c::find(const char* name, bool case_sensitive) {
  ZKTR_ENTRY("ptr_string_list_c::find");
  ptr_string_list_element_c* e = _find_element(name, case_sensitive);
  if (!e) return nullptr;
  _current = e;
  return e->data();
}

// Relinks an existing element beside the current one, allocating nothing.
void ptr_string_list_c::_move_next_to_current(const char* name, bool before) {
  ptr_list_element_c* anchor = _current;
  if (!anchor) return;
  ptr_list_element_c* e = _find_element(name, true);
  // Nothing to do if the name is not found, belongs to the anchor itself, or is already on the
  // wanted side. Past this point e and anchor are different elements.
  if (!e || e == anchor || e == (before ? anchor->prev() : anchor->next())) return;
  // _pull_out_current works on _current, so e takes that role for a moment; the anchor must be put
  // back before inserting, because the insert is relative to _current.
  _current = e;
  _pull_out_current();
  _current = anchor;
  before ? _insert_before_current(e) : _insert_after_current(e);
}

void ptr_string_list_c::move_before_current(const char* name) {
  ZKTR_ENTRY("ptr_string_list_c::move_before_current");
  _move_next_to_current(name, true);
}

void ptr_string_list_c::move_after_current(const char* name) {
  ZKTR_ENTRY("ptr_string_list_c::move_after_current");
  _move_next_to_current(name, false);
}

// Lists the names on stderr, numbered from 1, and reports when the elements walked differ from
// num(). The return value is num(), not the number of lines printed.
int ptr_string_list_c::print_names() {
  ZKTR_ENTRY("ptr_string_list_c::print_names");
  int lines = 0;
  for (ptr_list_element_c* e = _head; e; e = e->next()) {
    const char* n = static_cast<ptr_string_list_element_c*>(e)->name();
    std::fprintf(stderr, "\t%3d:  %s\n", ++lines, n ? n : "No Name Found");
  }
  if (static_cast<uint64_t>(lines) != num())
    std::fprintf(stderr, "\tList Error: num %d != %d\n", static_cast<int>(num()), lines);
  return static_cast<int>(num());
}

namespace {
// One of the three neighbour prints: which is 0 current, 1 next, 2 previous.
void print_neighbour_name(ptr_list_element_c* current, int which) {
  static const char* const label[] = {"Current", "Next", "Prev"};
  // In other kinds of application these prints are silent.
  if (!zktr_is_console_application()) return;
  if (!current) {
    std::fprintf(stderr, "\tNo Current Elemnt\n");
    return;
  }
  ptr_list_element_c* e = which == 0 ? current : which == 1 ? current->next() : current->prev();
  if (!e) {
    std::fprintf(stderr, "\tNo %s Elemnt\n", label[which]);
    return;
  }
  const char* n = static_cast<ptr_string_list_element_c*>(e)->name();
  if (n)
    std::fprintf(stderr, "\t%s Name: \"%s\"\n", label[which], n);
  else
    std::fprintf(stderr, "\tNo %s Name Found\n", label[which]);
}
}  // namespace

void ptr_string_list_c::print_curr_name(const void* p) {
  ZKTR_ENTRY("ptr_string_list_c::print_curr_name");
  _update_current(p);
  print_neighbour_name(_current, 0);
}

void ptr_string_list_c::print_next_name(const void* p) {
  ZKTR_ENTRY("ptr_string_list_c::print_next_name");
  _update_current(p);
  print_neighbour_name(_current, 1);
}

void ptr_string_list_c::print_prev_name(const void* p) {
  ZKTR_ENTRY("ptr_string_list_c::print_prev_name");
  _update_current(p);
  print_neighbour_name(_current, 2);
}

// ---- string_list_c ----

const void* const string_list_c::marker = reinterpret_cast<const void*>(1);

string_list_c::string_list_c(bool locked) : ptr_string_list_c(locked, false) {}
string_list_c::~string_list_c() = default;

uint64_t string_list_c::num_strings() { return num(); }

const char* string_list_c::find_string(const char* text, bool case_sensitive) {
  ZKTR_ENTRY("string_list_c::find_string");
  ptr_string_list_element_c* e = _find_element(text, case_sensitive);
  if (!e) return nullptr;
  _current = e;
  return e->name();
}

const char* string_list_c::first_string() {
  first();
  return _name_here();
}

const char* string_list_c::last_string() {
  last();
  return _name_here();
}

const char* string_list_c::next_string() {
  next();
  return _name_here();
}

const char* string_list_c::prev_string() {
  prev();
  return _name_here();
}

// Null text removes the current element. With a named current element, text acts as a check: in a,
// b, c with b current, asking for "c" removes nothing and returns null. Only when there is no
// current element, or it is unnamed, is the list searched from the head.
const char* string_list_c::remove_string(const char* text) {
  ZKTR_ENTRY("string_list_c::remove_string");
  if (text) {
    if (_current && _cur()->name()) {
      if (std::strcmp(_cur()->name(), text) != 0) return nullptr;
    } else {
      ptr_list_element_c* e = _head;
      for (; e; e = e->next()) {
        const char* n = static_cast<ptr_string_list_element_c*>(e)->name();
        if (n && std::strcmp(n, text) == 0) break;
      }
      if (!e) return nullptr;
      _current = e;
    }
  }
  if (!_current) return nullptr;
  remove_current();
  // Read after the removal, so it names the element that is current by then, not the removed one.
  return _name_here();
}

// A plain string has no data of its own, so marker is stored instead. Being non-null, it lets the
// inherited find() tell a hit from a miss; it must not be dereferenced.
void string_list_c::insert_string(const char* text) {
  ZKTR_ENTRY("string_list_c::insert_string");
  ptr_string_list_c::insert(text, marker);
}

void string_list_c::add_string(const char* text) {
  ZKTR_ENTRY("string_list_c::add_string");
  ptr_string_list_c::append(text, marker);
}

// ---- ptr_string_list_iterator_c ----

const char* ptr_string_list_iterator_c::current_name() {
  // The iterator has its own _pos, so reading through it leaves the list's _current alone.
  return _pos ? static_cast<ptr_string_list_element_c*>(_pos)->name() : nullptr;
}

// Restarts at the first element on each call, so repeating it finds the same match again rather
// than the next one. _pos stays on the hit and is null after a full search without one; a null
// name returns before _pos is touched.
const void* ptr_string_list_iterator_c::find(const char* name, bool case_sensitive) {
  ZKTR_ENTRY("ptr_string_list_iterator_c::find");
  if (!name) return nullptr;
  const size_t n = std::strlen(name);
  for (first(); _pos; next()) {
    auto* s = static_cast<ptr_string_list_element_c*>(_pos);
    if (s->name() && s->name_length() == n && same_name(s->name(), name, case_sensitive))
      return s->data();
  }
  return nullptr;
}
