/*
 * Keeps a doubly linked list of untyped pointers with one cursor, _current, that navigation,
 * searches, insertions and removals read and move. The list owns its elements, while the data
 * pointers in them are only stored and compared. Single insertions go through _link and single
 * removals through _unlink, which keep head, tail and count in step. Null is both a storable value
 * and the "nothing there" result, so internal walks test the cursor or element, not the returned
 * data. List operations do not take the list's own section; callers bracket them with lock() and
 * unlock(). Iterators keep a position of their own.
 */
#include "mtk/ptr_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mtk/mix.h"
#include "mtk/sync.h"

ptr_list_element_c::~ptr_list_element_c() = default;

// ---- process-wide sort scratch array ----

ptr_list_element_c** ptr_list_c::_sort_base = nullptr;
// Capacity of _sort_base in elements, not the number in use; a shorter list sorts in the larger
// array left by an earlier one.
uint64_t ptr_list_c::_base_length = 0;
mtk_crit_section_c ptr_list_c::_sort_protection(false);

// Lock wrappers: the caller pairs them.
void ptr_list_c::_sort_protection_enter() NO_THREAD_SAFETY_ANALYSIS { _sort_protection.enter(); }
void ptr_list_c::_sort_protection_leave() NO_THREAD_SAFETY_ANALYSIS { _sort_protection.leave(); }

// The length has to drop to 0 together with the pointer: sort() allocates only when _base_length
// is below the list's count, and would otherwise write through null.
void ptr_list_c::memory_clean_up() {
  mtk_lock_c l(&_sort_protection);
  std::free(_sort_base);
  _sort_base = nullptr;
  _base_length = 0;
}

// ---- construction ----

ptr_list_c::ptr_list_c(bool locked) {
  if (locked) _cs = new mtk_crit_section_c(false);
}

ptr_list_c::~ptr_list_c() { _release(); }

ptr_list_c& ptr_list_c::operator=(const ptr_list_c& other) {
  if (this == &other) return *this;
  // What this list held alone would otherwise be lost; what it already
  // shares with other stays.
  if (_head != other._head) {
    for (ptr_list_element_c* e = _head; e;) {
      ptr_list_element_c* n = e->_next;
      delete e;
      e = n;
    }
  }
  if (_name != other._name) std::free(_name);
  if (_cs != other._cs) delete _cs;
  _head = other._head;
  _tail = other._tail;
  _current = other._current;
  _num = other._num;
  _name = other._name;
  _cs = other._cs;
  return *this;
}

// The successor is read before the delete, since the links go with the element. The members are
// nulled afterwards, so a second call finds nothing to free.
void ptr_list_c::_release() {
  for (ptr_list_element_c* e = _head; e;) {
    ptr_list_element_c* n = e->_next;
    delete e;
    e = n;
  }
  _head = _tail = _current = nullptr;
  _num = 0;
  std::free(_name);
  _name = nullptr;
  delete _cs;
  _cs = nullptr;
}

// The list keeps its own strdup copy, hence free() rather than delete; null just clears the name.
// The argument must not point into the present name, which is freed first.
void ptr_list_c::set_list_name(const char* name) {
  std::free(_name);
  _name = name ? strdup(name) : nullptr;
}

// The new list has its own elements, and its own section if this one has one, but shares the data
// pointers. The walk uses this list's cursor and leaves it null. The caller owns the result.
ptr_list_c* ptr_list_c::copy() {
  ptr_list_c* c = new ptr_list_c(_cs != nullptr);
  c->set_list_name(_name);
  // Walk by element, not by returned data: a stored null must not end the copy.
  for (first(); _current; next()) c->append(_current->_data);
  return c;
}

// ---- navigation ----

void ptr_list_c::_update_current(const void* p) {
  // Null means "stay at the cursor". A cursor already on p is kept, which matters with duplicates:
  // in A B A with the cursor on the last A, next(A) runs off the end instead of returning B. If p
  // is not found, the cursor becomes null.
  if (p && !(_current && _current->_data == p)) ptr_list_c::find_data(p);
}

const void* ptr_list_c::first() {
  _current = _head;
  return _current ? _current->_data : nullptr;
}

const void* ptr_list_c::last() {
  _current = _tail;
  return _current ? _current->_data : nullptr;
}

// Past the end the cursor is null and stays null on further calls; there is no wrap-around.
// first(), last() or a successful search sets it again.
const void* ptr_list_c::next(const void* p) {
  _update_current(p);
  if (_current) _current = _current->_next;
  return _current ? _current->_data : nullptr;
}

const void* ptr_list_c::prev(const void* p) {
  _update_current(p);
  if (_current) _current = _current->_prev;
  return _current ? _current->_data : nullptr;
}

const void* ptr_list_c::current() { return _current ? _current->_data : nullptr; }

// The cursor's own element is tried first, so with duplicates the match need not be the one
// nearest the head. A miss clears the cursor. For a null p the return value is null either way,
// and only _current tells whether it was found.
const void* ptr_list_c::find_data(const void* p) {
  if (_current && _current->_data == p) return p;
  for (ptr_list_element_c* e = _head; e; e = e->_next) {
    if (e->_data == p) {
      _current = e;
      return p;
    }
  }
  _current = nullptr;
  return nullptr;
}

const void* ptr_list_c::find_data(compare_t compare, const void* user,
                                  search_direction_t direction) {
  // These early returns leave the cursor as it was, whereas a search that runs and finds nothing
  // leaves it null.
  if (!compare || !_head) return nullptr;
  _current = nullptr;
  // With elements 1 2 3 4 the tests run 1, 4, 2 and then 3, where the two sides meet.
  if (direction == from_both_ends) {
    ptr_list_element_c* h = _head;
    ptr_list_element_c* t = _tail;
    bool head_turn = true;
    // The two sides close in by one element per test and meet on the last one.
    while (h != t) {
      // A reference, so that the step below advances h or t itself.
      ptr_list_element_c*& side = head_turn ? h : t;
      if (compare(side->_data, user) == 0) {
        _current = side;
        return side->_data;
      }
      side = head_turn ? side->_next : side->_prev;
      head_turn = !head_turn;
    }
    // The meeting element has not been tested by the loop; a list of one element comes straight
    // here.
    if (compare(h->_data, user) == 0) _current = h;
  } else if (direction == from_tail) {
    for (ptr_list_element_c* e = _tail; e; e = e->_prev) {
      if (compare(e->_data, user) == 0) {
        _current = e;
        break;
      }
    }
  } else {
    for (ptr_list_element_c* e = _head; e; e = e->_next) {
      if (compare(e->_data, user) == 0) {
        _current = e;
        break;
      }
    }
  }
  return _current ? _current->_data : nullptr;
}

// Counts from 0 at the head and moves the cursor to the first match. Unlike find_data, a miss
// leaves the cursor where it was.
uint64_t ptr_list_c::get_index(const void* p) {
  uint64_t i = 0;
  for (ptr_list_element_c* e = _head; e; e = e->_next, ++i) {
    if (e->_data == p) {
      _current = e;
      return i;
    }
  }
  return mix_n::invalid_index;
}

void ptr_list_c::set_data(const void* new_data, const void* p) {
  _update_current(p);
  if (_current) _current->_data = new_data;
}

// ---- linking ----

void ptr_list_c::_link(ptr_list_element_c* e, ptr_list_element_c* prev, ptr_list_element_c* next) {
  // prev and next must be neighbours in the list, or null at an end: a null prev makes e the head,
  // a null next makes it the tail.
  e->_prev = prev;
  e->_next = next;
  if (prev)
    prev->_next = e;
  else
    _head = e;
  if (next)
    next->_prev = e;
  else
    _tail = e;
  // The new element becomes the cursor; replace_positions relies on this to chain its insertions.
  _current = e;
  ++_num;
}

void ptr_list_c::_append(ptr_list_element_c* e) {
  if (e) _link(e, _tail, nullptr);
}

void ptr_list_c::_insert(ptr_list_element_c* e) {
  if (e) _link(e, nullptr, _head);
}

void ptr_list_c::_insert_before_current(ptr_list_element_c* e) {
  if (e && _current) _link(e, _current->_prev, _current);
}

void ptr_list_c::_insert_after_current(ptr_list_element_c* e) {
  if (e && _current) _link(e, _current, _current->_next);
}

// Only detaches: e is not deleted, and _current may still point to it, so the caller has to move
// the cursor or link e in again.
void ptr_list_c::_unlink(ptr_list_element_c* e) {
  if (e->_prev)
    e->_prev->_next = e->_next;
  else
    _head = e->_next;
  if (e->_next)
    e->_next->_prev = e->_prev;
  else
    _tail = e->_prev;
  e->_next = e->_prev = nullptr;
  --_num;
}

ptr_list_element_c* ptr_list_c::_pull_out_current() {
  if (_current) _unlink(_current);
  return _current;
}

void ptr_list_c::append(const void* p) {
  ptr_list_element_c* e = new ptr_list_element_c();
  e->_data = p;
  _append(e);
}

void ptr_list_c::insert(const void* p) {
  ptr_list_element_c* e = new ptr_list_element_c();
  e->_data = p;
  _insert(e);
}

void ptr_list_c::insert_before_current(const void* p) {
  // Tested before allocating, because _insert_before_current ignores an element when there is no
  // cursor and nobody would then free it.
  if (!_current) return;
  ptr_list_element_c* e = new ptr_list_element_c();
  e->_data = p;
  _insert_before_current(e);
}

void ptr_list_c::insert_after_current(const void* p) {
  if (!_current) return;
  ptr_list_element_c* e = new ptr_list_element_c();
  e->_data = p;
  _insert_after_current(e);
}

// ---- removal ----

const void* ptr_list_c::remove_current(const void* p) { return _remove_current(p, false); }

const void* ptr_list_c::remove_current_move_back(const void* p) { return _remove_current(p, true); }

const void* ptr_list_c::_remove_current(const void* p, bool move_back) {
  _update_current(p);
  if (!_current) return nullptr;
  ptr_list_element_c* e = _current;
  // Chosen before _unlink clears the links. With A B C and the cursor on B, the cursor lands on C,
  // or on A with move_back.
  ptr_list_element_c* next_current = move_back ? e->_prev : e->_next;
  _unlink(e);
  delete e;
  _current = next_current;
  return _current ? _current->_data : nullptr;
}

// first() sets the cursor to the head, so a stored null, which remove_current reads as "the
// current one", still removes that head.
void ptr_list_c::clear() {
  while (_head) remove_current(first());
  _current = nullptr;
}

// ---- moving ----

void ptr_list_c::move_current(bool to_head, const void* p) {
  _update_current(p);
  if (!_current) return;
  if (to_head ? _current == _head : _current == _tail) return;
  // The same element is linked in again, so nothing is allocated and the count ends unchanged.
  ptr_list_element_c* e = _pull_out_current();
  if (to_head)
    _insert(e);
  else
    _append(e);
}

void ptr_list_c::move_before_current(const void* p) { _move_next_to_current(p, true); }

void ptr_list_c::move_after_current(const void* p) { _move_next_to_current(p, false); }

void ptr_list_c::_move_next_to_current(const void* p, bool before) {
  if (!_current || !p || _current->_data == p) return;
  const ptr_list_element_c* side = before ? _current->_prev : _current->_next;
  if (side && side->_data == p) return;
  // Saved because find_data moves the cursor to p's element, or clears it when p is not in the
  // list.
  ptr_list_element_c* anchor = _current;
  if (!ptr_list_c::find_data(p)) return;
  ptr_list_element_c* e = _pull_out_current();
  if (before)
    _link(e, anchor->_prev, anchor);
  else
    _link(e, anchor, anchor->_next);
}

static bool holds(const ptr_list_element_c* first, const void* p) {
  for (const ptr_list_element_c* e = first; e; e = e->next())
    if (e->data() == p) return true;
  return false;
}

// Gathers the items' data next to the anchor in the order of items, which is itself unchanged. A,
// B, C, D with items D, B after anchor A becomes A, D, B, C. The checks come before the first
// removal, so a false result has moved at most the cursor.
bool ptr_list_c::replace_positions(ptr_list_c* items, const void* anchor,
                                   mtk_list_add_element_t where) {
  if (!items || !items->_head || where == add_refused) return false;
  ptr_list_element_c* anchor_elem = nullptr;
  if (anchor) {
    if (!ptr_list_c::find_data(anchor)) return false;
    anchor_elem = _current;
  }
  for (ptr_list_element_c* i = items->_head; i; i = i->_next) {
    // Found is told by the position, so that a stored null counts too.
    ptr_list_c::find_data(i->_data);
    if (!_current) return false;
  }

  if (anchor_elem && holds(items->_head, anchor_elem->_data)) {
    // The anchor moves with the group: anchor on its nearest neighbour that stays.
    ptr_list_element_c* e = anchor_elem;
    // The anchor's element is deleted below, so its pointer could not be used afterwards. With A B
    // C D, items B C, anchor C and add_after, the walk passes B and stops on A.
    do {
      e = where == add_after ? e->_prev : e->_next;
    } while (e && holds(items->_head, e->_data));
    anchor_elem = e;
  }

  for (ptr_list_element_c* i = items->_head; i; i = i->_next) {
    // Positioned first, as remove_current(null) would take whatever is current.
    ptr_list_c::find_data(i->_data);
    if (_current) remove_current(i->_data);
  }

  ptr_list_element_c* i = items->_head;
  if (anchor_elem) {
    _current = anchor_elem;
    if (where == add_after)
      insert_after_current(i->_data);
    else
      insert_before_current(i->_data);
  } else if (where == add_after) {
    append(i->_data);
  } else {
    insert(i->_data);
  }
  // Each insertion leaves the cursor on the new element, so the next item lands right behind it.
  for (i = i->_next; i; i = i->_next) insert_after_current(i->_data);
  return true;
}

// ---- sort ----

void ptr_list_c::sort(compare_t compare) {
  if (_num < 2 || !compare) return;
  _sort_protection_enter();
  if (_base_length < _num) {
    std::free(_sort_base);
    _base_length = _num;
    _sort_base = static_cast<ptr_list_element_c**>(std::calloc(_num, sizeof(ptr_list_element_c*)));
    if (!_sort_base) {
      // Length 0 makes the next sort try the allocation again. This call returns with the order
      // unchanged and reports nothing.
      _base_length = 0;
      _sort_protection_leave();
      return;
    }
  }
  uint64_t n = 0;
  for (ptr_list_element_c* e = _head; e; e = e->_next) _sort_base[n++] = e;
  // compare receives the addresses of two array slots, so each argument points to a
  // ptr_list_element_c*, not to the data that find_data's compare gets. It runs with the shared
  // section held, and qsort promises no order among equal elements.
  std::qsort(_sort_base, n, sizeof(ptr_list_element_c*), compare);
  for (uint64_t k = 0; k < n; ++k) {
    _sort_base[k]->_prev = k ? _sort_base[k - 1] : nullptr;
    _sort_base[k]->_next = k + 1 < n ? _sort_base[k + 1] : nullptr;
  }
  _head = _sort_base[0];
  _tail = _sort_base[n - 1];
  // Sorting drops the position; callers start again with first() or last().
  _current = nullptr;
  _sort_protection_leave();
}

// ---- locking ----

void ptr_list_c::lock() NO_THREAD_SAFETY_ANALYSIS {
  // Without a section the call prints the message and returns with nothing entered.
  if (!_cs) {
    std::fputs("Locking service used, but not initialized in \"ptr_list_c\"", stderr);
    return;
  }
  _cs->enter();
}

void ptr_list_c::unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (!_cs) {
    std::fputs("Locking service used, but not initialized in \"ptr_list_c\"", stderr);
    return;
  }
  _cs->leave();
}

// ---- iterator ----

ptr_list_iterator_c::ptr_list_iterator_c(const ptr_list_c* list) : _list(list) {}

ptr_list_iterator_c::~ptr_list_iterator_c() = default;

// The position is a bare element pointer, so removing that element from the list invalidates it. A
// null list simply yields null.
const void* ptr_list_iterator_c::first() {
  _pos = _list ? _list->_head : nullptr;
  return _pos ? _pos->data() : nullptr;
}

const void* ptr_list_iterator_c::last() {
  _pos = _list ? _list->_tail : nullptr;
  return _pos ? _pos->data() : nullptr;
}

const void* ptr_list_iterator_c::next() {
  if (_pos) _pos = _pos->next();
  return _pos ? _pos->data() : nullptr;
}

const void* ptr_list_iterator_c::prev() {
  if (_pos) _pos = _pos->prev();
  return _pos ? _pos->data() : nullptr;
}

const void* ptr_list_iterator_c::current() { return _pos ? _pos->data() : nullptr; }

// Starts from the head regardless of the present position, so it finds the first duplicate, unlike
// the list's own search.
const void* ptr_list_iterator_c::find_data(const void* p) {
  first();
  while (_pos && _pos->data() != p) _pos = _pos->next();
  return _pos ? p : nullptr;
}
