// The general-purpose list: a doubly linked list of untyped data pointers with
// a current position kept in the list, an optional lock of its own that users
// bracket their sequences of operations with, and an optional name.
//
// The list never owns the data it points to; it creates and deletes only its
// elements. No operation takes the list's own lock.
#pragma once
#include <cstdint>

class mtk_crit_section_c;
class ptr_list_c;
class ptr_list_iterator_c;

// One link of a list. Derived lists derive their own elements from it; the
// list deletes them through the virtual destructor.
class ptr_list_element_c {
 public:
  ptr_list_element_c(const ptr_list_element_c&) = default;
  ptr_list_element_c& operator=(const ptr_list_element_c&) = default;

  const void* data() const { return _data; }
  ptr_list_element_c* next() const { return _next; }
  ptr_list_element_c* prev() const { return _prev; }

 protected:
  friend class ptr_list_c;
  ptr_list_element_c() = default;
  virtual ~ptr_list_element_c();
  void _set_data(const void* data) { _data = data; }

 private:
  ptr_list_element_c* _next = nullptr;
  ptr_list_element_c* _prev = nullptr;
  const void* _data = nullptr;
};

// What a list whose elements carry a key (a name, an identifier) declares
// over ptr_list_c: its own copy, the data-only forms (the new element has no
// key) and the data forms that its keyed overloads would hide.
#define PTR_LIST_KEYED_OVERRIDES(list_type) \
  list_type* copy() override; \
  void append(const void* p) override; \
  void insert(const void* p) override; \
  void insert_before_current(const void* p) override; \
  void insert_after_current(const void* p) override; \
  using ptr_list_c::find_data; \
  using ptr_list_c::get_index; \
  using ptr_list_c::move_after_current; \
  using ptr_list_c::move_before_current;

class ptr_list_c {
 public:
  enum search_direction_t { from_head = 0, from_tail = 1, from_both_ends = 2 };
  // Where replace_positions puts the moved group: 0 is refused, 3 after the
  // anchor (or at the tail), any other value before it (or at the head).
  enum mtk_list_add_element_t { add_refused = 0, add_before = 1, add_after = 3 };
  // Used by sort (arguments point at two ptr_list_element_c* entries) and by
  // find_data (an element's data and the caller's pointer); 0 means equal.
  typedef int (*compare_t)(const void*, const void*);

 protected:
  virtual void _sort_protection_enter();
  virtual void _sort_protection_leave();

 public:
  explicit ptr_list_c(bool locked = false);
  virtual ~ptr_list_c();
  // Both objects then share elements, name and lock: only one of them may be
  // changed or destroyed afterwards. copy() builds an independent list.
  ptr_list_c(const ptr_list_c& other) = default;
  ptr_list_c& operator=(const ptr_list_c& other);

  // A new heap list with the same data order and name, locked when this is.
  virtual ptr_list_c* copy();

  virtual const void* first();
  virtual const void* last();
  virtual const void* next(const void* p = nullptr);
  virtual const void* prev(const void* p = nullptr);
  virtual const void* current();
  virtual void set_data(const void* new_data, const void* p = nullptr);
  virtual void sort(compare_t compare);
  virtual const void* remove_current(const void* p = nullptr);
  virtual const void* remove_current_move_back(const void* p = nullptr);
  virtual const void* find_data(const void* p);
  virtual const void* find_data(compare_t compare, const void* user,
                                search_direction_t direction = from_head);
  virtual void append(const void* p);
  virtual void insert(const void* p);
  virtual void move_current(bool to_head, const void* p = nullptr);
  virtual void move_before_current(const void* p);
  virtual void move_after_current(const void* p);
  virtual void insert_before_current(const void* p);
  virtual void insert_after_current(const void* p);
  virtual void clear();
  virtual void lock();
  virtual void unlock();
  virtual bool replace_positions(ptr_list_c* items, const void* anchor,
                                 mtk_list_add_element_t where);

  uint64_t num() const { return _num; }
  const char* list_name() const { return _name; }
  void set_list_name(const char* name);
  mtk_crit_section_c* cs() const { return _cs; }
  // 0-based position of the first element holding p, which becomes current;
  // all bits set when none holds it (the position is then kept).
  uint64_t get_index(const void* p);

  // Frees the scratch array shared by all sorts.
  static void memory_clean_up();

  static ptr_list_element_c** _sort_base;
  static uint64_t _base_length;
  static mtk_crit_section_c _sort_protection;

 protected:
  friend class ptr_list_iterator_c;

  // Element forms for derived lists; each linked element becomes current.
  void _append(ptr_list_element_c* e);
  void _insert(ptr_list_element_c* e);
  void _insert_before_current(ptr_list_element_c* e);
  void _insert_after_current(ptr_list_element_c* e);
  // Unlinks the current element without deleting it; it stays designated as
  // current until it is linked again. Returns it (null when none).
  ptr_list_element_c* _pull_out_current();
  // Makes the first element holding p current unless the current one holds
  // it; null p keeps the position.
  void _update_current(const void* p);

  ptr_list_element_c* _head = nullptr;
  ptr_list_element_c* _tail = nullptr;
  ptr_list_element_c* _current = nullptr;
  uint64_t _num = 0;
  char* _name = nullptr;
  mtk_crit_section_c* _cs = nullptr;

 private:
  void _release();
  // Links e between prev and next (null at an end) and makes it current.
  void _link(ptr_list_element_c* e, ptr_list_element_c* prev, ptr_list_element_c* next);
  void _unlink(ptr_list_element_c* e);
  // The first element holding p goes just before or after the current one,
  // which it then becomes.
  void _move_next_to_current(const void* p, bool before);
  // Deletes the current element (p's first when given); its follower, or
  // with move_back its predecessor, becomes current.
  const void* _remove_current(const void* p, bool move_back);
};

// Walks a list with a position of its own, leaving the list's current position alone.
class ptr_list_iterator_c {
 public:
  explicit ptr_list_iterator_c(const ptr_list_c* list);
  ptr_list_iterator_c(const ptr_list_iterator_c&) = default;
  virtual ~ptr_list_iterator_c();

  virtual const void* first();
  virtual const void* last();
  virtual const void* next();
  virtual const void* prev();
  virtual const void* current();
  virtual const void* find_data(const void* p);

 protected:
  ptr_list_element_c* _pos = nullptr;
  const ptr_list_c* _list;

 private:
  ptr_list_iterator_c& operator=(const ptr_list_iterator_c&) { return *this; }
};
