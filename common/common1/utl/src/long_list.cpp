// Pointer lists keyed by 32-bit and 64-bit identifiers.
#include "utl/long_list.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "mtk/mix.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"

namespace {

// List helpers shared by the 32-bit and 64-bit lists. The elements must be of type E, because at()
// casts without a check, and absurd() stands for an element that has no identifier.
template <class I>
struct id_ops {
  typedef id_list_element_ct<I> E;
  typedef I id_t;

  static E* at(ptr_list_element_c* e) { return static_cast<E*>(e); }
  static id_t absurd() { return mix_n::ABSURD; }

  static E* first_with(ptr_list_element_c* head, id_t id) {
    for (ptr_list_element_c* e = head; e; e = e->next())
      if (at(e)->id() == id) return at(e);
    return nullptr;
  }

  // With minimum equal to ABSURD only missing identifiers fail; otherwise an identifier below the
  // minimum fails, so a minimum of 1 refuses 0. An empty list passes.
  static bool all_present(ptr_list_element_c* head, int32_t minimum) {
    for (ptr_list_element_c* e = head; e; e = e->next()) {
      const id_t id = at(e)->id();
      if (minimum == mix_n::ABSURD ? id == absurd() : id < static_cast<id_t>(minimum))
        return false;
    }
    return true;
  }

  // Compares each element with those behind it, so the time grows with the square of the length.
  // The answer is the first identifier that occurs again later: 7, 3, 3, 7 gives 7. Elements
  // without identifier do not count as repeats of each other, and absurd() means no repeat.
  static id_t first_repeated(ptr_list_element_c* head) {
    for (ptr_list_element_c* e = head; e; e = e->next()) {
      const id_t id = at(e)->id();
      if (id == absurd()) continue;
      for (ptr_list_element_c* f = e->next(); f; f = f->next())
        if (at(f)->id() == id) return id;
    }
    return absurd();
  }

  // "id_comp": ascending, elements without identifier last.
  static int compare(const void* x, const void* y) {
    // The arguments point to element pointers, not to elements, hence the dereference before the
    // cast.
    const id_t a = at(*static_cast<ptr_list_element_c* const*>(x))->id();
    const id_t b = at(*static_cast<ptr_list_element_c* const*>(y))->id();
    const bool ra = a != absurd(), rb = b != absurd();
    // Comparing instead of subtracting avoids overflow and the loss of the upper half of a 64-bit
    // difference in the int result.
    if (ra && rb) return a < b ? -1 : a > b;
    return ra ? -1 : rb ? 1 : 0;
  }

  static int print(ptr_list_element_c* head, uint64_t num) {
    // Outside a console application nothing is printed, but the count is returned all the same.
    if (!zktr_is_console_application()) return static_cast<int>(num);
    int lines = 0;
    for (ptr_list_element_c* e = head; e; e = e->next()) {
      const id_t id = at(e)->id();
      ++lines;
      if (id == absurd())
        std::fprintf(stderr, "\t%3d:  %s\n", lines, "No ID found");
      else if (sizeof(id_t) == 8)
        std::fprintf(stderr, "\t%3d:  %5" PRId64 "\n", lines, static_cast<int64_t>(id));
      else
        std::fprintf(stderr, "\t%3d:  %5ld\n", lines, static_cast<long>(id));
    }
    // Counting the elements on the way shows when the chain and the list's own count disagree.
    if (static_cast<uint64_t>(lines) != num)
      std::fprintf(stderr, "\tList Error: num %d != %d\n", static_cast<int>(num), lines);
    return static_cast<int>(num);
  }
};

// A trace entry named "<list>::<operation>".
#define ID_LIST_ENTRY(op) ZKTR_ENTRY(sizeof(I) == 8 ? "ptr_int64_list_c::" op : "ptr_long_list_c::" op)

}  // namespace

template <class I>
ptr_id_list_ct<I>* ptr_id_list_ct<I>::copy() {
  ID_LIST_ENTRY("copy");
  auto* c = new ptr_id_list_ct(cs() != nullptr);
  c->set_list_name(list_name());
  // The copy gets its own elements but shares the data pointers with this list.
  for (ptr_list_element_c* e = _head; e; e = e->next()) c->append(id_ops<I>::at(e)->id(), e->data());
  // A walk over this list that relies on the current element has to start again after copy().
  _current = nullptr;
  return c;
}

// The overloads without an identifier store absurd() in its place; set_id() can supply one later.
template <class I>
void ptr_id_list_ct<I>::append(const void* p) {
  _append(new element_t(p, id_ops<I>::absurd()));
}
template <class I>
void ptr_id_list_ct<I>::insert(const void* p) {
  _insert(new element_t(p, id_ops<I>::absurd()));
}
template <class I>
void ptr_id_list_ct<I>::insert_before_current(const void* p) {
  // Without a current element the call does nothing, and no element is allocated that would then
  // have no owner.
  if (_current) _insert_before_current(new element_t(p, id_ops<I>::absurd()));
}
template <class I>
void ptr_id_list_ct<I>::insert_after_current(const void* p) {
  if (_current) _insert_after_current(new element_t(p, id_ops<I>::absurd()));
}

template <class I>
I ptr_id_list_ct<I>::Id(const void* p) {
  ID_LIST_ENTRY("Id");
  // The identifier is read from whatever element _update_current() leaves as current, and is
  // absurd() when there is none.
  _update_current(p);
  return _current ? _cur()->id() : id_ops<I>::absurd();
}

template <class I>
void ptr_id_list_ct<I>::set_id(id_t id, const void* p) {
  ID_LIST_ENTRY("set_id");
  _update_current(p);
  // The identifier changes in place: the element is not moved, so a sorted list may need
  // sort_by_ids() again, and repeats are not looked for.
  if (_current) _cur()->_id = id;
}

template <class I>
bool ptr_id_list_ct<I>::check_all_ids_presence(int32_t minimum) {
  ID_LIST_ENTRY("check_all_ids_presence");
  return id_ops<I>::all_present(_head, minimum);
}

template <class I>
I ptr_id_list_ct<I>::check_ids_uniqueness() {
  ID_LIST_ENTRY("check_ids_uniqueness");
  return id_ops<I>::first_repeated(_head);
}

template <class I>
void ptr_id_list_ct<I>::sort_by_ids() {
  ID_LIST_ENTRY("sort_by_ids");
  sort(id_ops<I>::compare);
}

template <class I>
const void* ptr_id_list_ct<I>::find(id_t id) {
  ID_LIST_ENTRY("find");
  // Trying the current element first makes repeated lookups of one identifier cheap. If the
  // identifier occurs more than once, the current element wins over an earlier one.
  if (_current && _cur()->id() == id) return _current->data();
  element_t* e = id_ops<I>::first_with(_head, id);
  // A miss leaves the current element as it was. Null is also the result for an element whose data
  // is null.
  if (!e) return nullptr;
  _current = e;
  return e->data();
}

// Counts from zero at the head, so the first element with the identifier decides and becomes
// current. A missing identifier gives the largest 64-bit value.
template <class I>
uint64_t ptr_id_list_ct<I>::get_index(id_t id) {
  ID_LIST_ENTRY("get_index");
  uint64_t i = 0;
  for (ptr_list_element_c* e = _head; e; e = e->next(), ++i)
    if (id_ops<I>::at(e)->id() == id) {
      _current = e;
      return i;
    }
  return ~0ull;
}

template <class I>
void ptr_id_list_ct<I>::append(id_t id, const void* p) {
  ID_LIST_ENTRY("append");
  _append(new element_t(p, id));
}
template <class I>
void ptr_id_list_ct<I>::insert(id_t id, const void* p) {
  ID_LIST_ENTRY("insert");
  _insert(new element_t(p, id));
}
template <class I>
void ptr_id_list_ct<I>::insert_long_before_current(id_t id, const void* p) {
  ID_LIST_ENTRY("insert_long_before_current");
  if (_current) _insert_before_current(new element_t(p, id));
}
template <class I>
void ptr_id_list_ct<I>::insert_long_after_current(id_t id, const void* p) {
  ID_LIST_ENTRY("insert_long_after_current");
  if (_current) _insert_after_current(new element_t(p, id));
}

template <class I>
void ptr_id_list_ct<I>::move_before_current(id_t id) {
  ID_LIST_ENTRY("move_before_current");
  _move_beside_current(id, true);
}

template <class I>
void ptr_id_list_ct<I>::move_after_current(id_t id) {
  ID_LIST_ENTRY("move_after_current");
  _move_beside_current(id, false);
}

// Takes the first element with the identifier out of the chain and links the same element in
// beside the current one. In 1, 2, 3, 4 with 2 current, moving 4 before it gives 1, 4, 2, 3.
template <class I>
void ptr_id_list_ct<I>::_move_beside_current(id_t id, bool before) {
  ptr_list_element_c* anchor = _current;
  if (!anchor) return;
  // If the current element has the identifier itself, it is chosen here and the next line ends the
  // call, even when another element shares the identifier.
  ptr_list_element_c* e = _cur()->id() == id ? anchor : id_ops<I>::first_with(_head, id);
  // An element already on the wanted side needs no move.
  if (!e || e == anchor || e == (before ? anchor->prev() : anchor->next())) return;
  // _pull_out_current() works on _current, so e takes that role for the removal; the anchor must
  // be current again before the insertion, which is relative to it.
  _current = e;
  _pull_out_current();
  _current = anchor;
  if (before)
    _insert_before_current(e);
  else
    _insert_after_current(e);
}

template <class I>
int ptr_id_list_ct<I>::print_ids() {
  ID_LIST_ENTRY("print_ids");
  return id_ops<I>::print(_head, num());
}

// ---- iterators ----

template <class I>
I ptr_id_list_iterator_ct<I>::current_id() {
  return _pos ? static_cast<id_list_element_ct<I>*>(_pos)->id() : mix_n::ABSURD;
}

template <class I>
const void* ptr_id_list_iterator_ct<I>::find(I id) {
  // Moves the iterator's own position, not the list's current element. After a hit next() goes on
  // behind it; after a miss the position is null.
  for (first(); _pos; next())
    if (static_cast<id_list_element_ct<I>*>(_pos)->id() == id) return _pos->data();
  return nullptr;
}

// The template bodies are in this source file, so other files can link only against the widths
// instantiated here; a further width needs its own lines.
template class ptr_id_list_ct<int32_t>;
template class ptr_id_list_ct<int64_t>;
template class ptr_id_list_iterator_ct<int32_t>;
template class ptr_id_list_iterator_ct<int64_t>;
