// Pointer lists keyed by 32-bit and 64-bit identifiers.
#include "utl/long_list.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "mtk/mix.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"

long_list_element_c::long_list_element_c(const void* data, int32_t id) : _id(id) {
  _set_data(data);
}
long_list_element_c::~long_list_element_c() = default;

long_long_list_element_c::long_long_list_element_c(const void* data, int64_t id) : _id(id) {
  _set_data(data);
}
long_long_list_element_c::~long_long_list_element_c() = default;

namespace {

// The operations both identifier widths share; E is the element class.
template <class E>
struct id_ops {
  typedef decltype(std::declval<const E&>().id()) id_t;

  static E* at(ptr_list_element_c* e) { return static_cast<E*>(e); }
  static id_t absurd() { return mix_n::ABSURD; }

  static E* first_with(ptr_list_element_c* head, id_t id) {
    for (ptr_list_element_c* e = head; e; e = e->next())
      if (at(e)->id() == id) return at(e);
    return nullptr;
  }

  static bool all_present(ptr_list_element_c* head, int32_t minimum) {
    for (ptr_list_element_c* e = head; e; e = e->next()) {
      const id_t id = at(e)->id();
      if (minimum == mix_n::ABSURD ? id == absurd() : id < static_cast<id_t>(minimum))
        return false;
    }
    return true;
  }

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
    const id_t a = at(*static_cast<ptr_list_element_c* const*>(x))->id();
    const id_t b = at(*static_cast<ptr_list_element_c* const*>(y))->id();
    const bool ra = a != absurd(), rb = b != absurd();
    if (ra && rb) return a < b ? -1 : a > b;
    return ra ? -1 : rb ? 1 : 0;
  }

  static int print(ptr_list_element_c* head, uint64_t num) {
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
    if (static_cast<uint64_t>(lines) != num)
      std::fprintf(stderr, "\tList Error: num %d != %d\n", static_cast<int>(num), lines);
    return static_cast<int>(num);
  }
};

typedef id_ops<long_list_element_c> ops32;
typedef id_ops<long_long_list_element_c> ops64;

}  // namespace

// The two list classes differ only in their element and identifier width.
#define ID_LIST_BODY(LIST, ELEM, OPS)                                                  \
  LIST::LIST(bool locked) : ptr_list_c(locked) {}                                     \
  LIST::~LIST() = default;                                                             \
                                                                                       \
  LIST* LIST::copy() {                                                                 \
    ZKTR_ENTRY(#LIST "::copy");                                                        \
    LIST* c = new LIST(cs() != nullptr);                                               \
    c->set_list_name(list_name());                                                     \
    for (ptr_list_element_c* e = _head; e; e = e->next())                              \
      c->append(OPS::at(e)->id(), e->data());                                          \
    _current = nullptr;                                                                \
    return c;                                                                          \
  }                                                                                    \
                                                                                       \
  void LIST::append(const void* p) { _append(new ELEM(p, OPS::absurd())); }           \
  void LIST::insert(const void* p) { _insert(new ELEM(p, OPS::absurd())); }           \
  void LIST::insert_before_current(const void* p) {                                    \
    if (_current) _insert_before_current(new ELEM(p, OPS::absurd()));                  \
  }                                                                                    \
  void LIST::insert_after_current(const void* p) {                                     \
    if (_current) _insert_after_current(new ELEM(p, OPS::absurd()));                   \
  }                                                                                    \
                                                                                       \
  LIST::id_t LIST::Id(const void* p) {                                                 \
    ZKTR_ENTRY(#LIST "::Id");                                                          \
    _update_current(p);                                                                \
    return _current ? _cur()->id() : OPS::absurd();                                    \
  }                                                                                    \
                                                                                       \
  void LIST::set_id(id_t id, const void* p) {                                          \
    ZKTR_ENTRY(#LIST "::set_id");                                                      \
    _update_current(p);                                                                \
    if (_current) _cur()->_id = id;                                                    \
  }                                                                                    \
                                                                                       \
  bool LIST::check_all_ids_presence(int32_t minimum) {                                 \
    ZKTR_ENTRY(#LIST "::check_all_ids_presence");                                      \
    return OPS::all_present(_head, minimum);                                           \
  }                                                                                    \
                                                                                       \
  LIST::id_t LIST::check_ids_uniqueness() {                                            \
    ZKTR_ENTRY(#LIST "::check_ids_uniqueness");                                        \
    return OPS::first_repeated(_head);                                                 \
  }                                                                                    \
                                                                                       \
  void LIST::sort_by_ids() {                                                           \
    ZKTR_ENTRY(#LIST "::sort_by_ids");                                                 \
    sort(OPS::compare);                                                                \
  }                                                                                    \
                                                                                       \
  const void* LIST::find(id_t id) {                                                    \
    ZKTR_ENTRY(#LIST "::find");                                                        \
    if (_current && _cur()->id() == id) return _current->data();                       \
    ELEM* e = OPS::first_with(_head, id);                                              \
    if (!e) return nullptr;                                                            \
    _current = e;                                                                      \
    return e->data();                                                                  \
  }                                                                                    \
                                                                                       \
  uint64_t LIST::get_index(id_t id) {                                                  \
    ZKTR_ENTRY(#LIST "::get_index");                                                   \
    uint64_t i = 0;                                                                    \
    for (ptr_list_element_c* e = _head; e; e = e->next(), ++i)                         \
      if (OPS::at(e)->id() == id) {                                                    \
        _current = e;                                                                  \
        return i;                                                                      \
      }                                                                                \
    return ~0ull;                                                                      \
  }                                                                                    \
                                                                                       \
  void LIST::append(id_t id, const void* p) {                                          \
    ZKTR_ENTRY(#LIST "::append");                                                      \
    _append(new ELEM(p, id));                                                          \
  }                                                                                    \
  void LIST::insert(id_t id, const void* p) {                                          \
    ZKTR_ENTRY(#LIST "::insert");                                                      \
    _insert(new ELEM(p, id));                                                          \
  }                                                                                    \
  void LIST::insert_long_before_current(id_t id, const void* p) {                      \
    ZKTR_ENTRY(#LIST "::insert_long_before_current");                                  \
    if (_current) _insert_before_current(new ELEM(p, id));                             \
  }                                                                                    \
  void LIST::insert_long_after_current(id_t id, const void* p) {                       \
    ZKTR_ENTRY(#LIST "::insert_long_after_current");                                   \
    if (_current) _insert_after_current(new ELEM(p, id));                              \
  }                                                                                    \
                                                                                       \
  void LIST::move_before_current(id_t id) {                                            \
    ZKTR_ENTRY(#LIST "::move_before_current");                                         \
    ptr_list_element_c* anchor = _current;                                             \
    if (!anchor) return;                                                               \
    ptr_list_element_c* e =                                                            \
        _cur()->id() == id ? anchor : OPS::first_with(_head, id);                      \
    if (!e || e == anchor || e == anchor->prev()) return;                              \
    _current = e;                                                                      \
    _pull_out_current();                                                               \
    _current = anchor;                                                                 \
    _insert_before_current(e);                                                         \
  }                                                                                    \
                                                                                       \
  void LIST::move_after_current(id_t id) {                                             \
    ZKTR_ENTRY(#LIST "::move_after_current");                                          \
    ptr_list_element_c* anchor = _current;                                             \
    if (!anchor) return;                                                               \
    ptr_list_element_c* e =                                                            \
        _cur()->id() == id ? anchor : OPS::first_with(_head, id);                      \
    if (!e || e == anchor || e == anchor->next()) return;                              \
    _current = e;                                                                      \
    _pull_out_current();                                                               \
    _current = anchor;                                                                 \
    _insert_after_current(e);                                                          \
  }                                                                                    \
                                                                                       \
  int LIST::print_ids() {                                                              \
    ZKTR_ENTRY(#LIST "::print_ids");                                                   \
    return OPS::print(_head, num());                                                   \
  }

ID_LIST_BODY(ptr_long_list_c, long_list_element_c, ops32)
ID_LIST_BODY(ptr_int64_list_c, long_long_list_element_c, ops64)

// ---- iterators ----

int32_t ptr_long_list_iterator_c::current_id() {
  return _pos ? static_cast<long_list_element_c*>(_pos)->id() : mix_n::ABSURD;
}

const void* ptr_long_list_iterator_c::find(int32_t id) {
  for (first(); _pos; next())
    if (static_cast<long_list_element_c*>(_pos)->id() == id) return _pos->data();
  return nullptr;
}

int64_t ptr_int64_list_iterator_c::current_id() {
  return _pos ? static_cast<long_long_list_element_c*>(_pos)->id() : mix_n::ABSURD;
}

const void* ptr_int64_list_iterator_c::find(int64_t id) {
  for (first(); _pos; next())
    if (static_cast<long_long_list_element_c*>(_pos)->id() == id) return _pos->data();
  return nullptr;
}
