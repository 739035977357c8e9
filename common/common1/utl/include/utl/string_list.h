// Pointer lists whose elements carry an owned name beside the data pointer.
//
// Operations that take a data pointer p first make the element holding p
// current when p is given (null works on the current element). Name lookups
// move the current position to the element found.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mtk/ptr_list.h"
#include "utl/typed_list.h"

class ptr_string_list_element_c : public ptr_list_element_c {
 public:
  const char* name() const { return _name; }
  size_t name_length() const { return _name_length; }
  // Reuses the buffer when the new name is not longer than the recorded one.
  void _set_name(const char* name, bool size_classes);

 protected:
  friend class ptr_string_list_c;
  ptr_string_list_element_c(const void* data, const char* name, bool size_classes);
  ~ptr_string_list_element_c() override;

 private:
  char* _name = nullptr;
  size_t _name_length = 0;
};

class ptr_string_list_c : public ptr_list_c {
 public:
  // Sort and check orders of sort_by_names / is_sorted_by_names. Unnamed
  // elements go last in the ascending orders and first in the descending ones.
  enum name_order_t {
    ascending = 0,
    ascending_nocase = 1,
    ascending_nocase_then_case = 2,
    descending = 3,
    descending_nocase = 4,
    descending_nocase_then_case = 5,
  };

  explicit ptr_string_list_c(bool locked = false, bool name_size_classes = false);
  ~ptr_string_list_c() override;
  ptr_string_list_c(const ptr_string_list_c&) = default;
  ptr_string_list_c& operator=(const ptr_string_list_c&) = default;

  // copy(): an independent list with the same names, data, list name and lock kind.
  PTR_LIST_KEYED_OVERRIDES(ptr_string_list_c)

  virtual const char* get_current_name(const void* p = nullptr);
  virtual void set_name(const char* name, const void* p = nullptr);
  virtual bool check_all_names_presence();
  // The first name that a later element also carries; null when all differ.
  virtual const char* check_names_uniqueness();
  // Case-sensitive; a null name finds the first element without a name.
  virtual uint64_t get_index(const char* name);
  virtual void sort_by_names(int order);
  virtual bool is_sorted_by_names(int order);
  virtual const void* find(const char* name, bool case_sensitive);
  virtual void append(const char* name, const void* p);
  virtual void insert(const char* name, const void* p);
  virtual void move_before_current(const char* name);
  virtual void move_after_current(const char* name);
  virtual void insert_before_current(const char* name, const void* p);
  virtual void insert_after_current(const char* name, const void* p);
  // Diagnostics to the standard error stream.
  virtual int print_names();
  virtual void print_curr_name(const void* p = nullptr);
  virtual void print_next_name(const void* p = nullptr);
  virtual void print_prev_name(const void* p = nullptr);

 protected:
  ptr_string_list_element_c* _new_element(const char* name, const void* p) const;
  ptr_string_list_element_c* _cur() const {
    return static_cast<ptr_string_list_element_c*>(_current);
  }
  // The element find(name) would land on; the position is not changed.
  ptr_string_list_element_c* _find_element(const char* name, bool case_sensitive) const;
  void _move_next_to_current(const char* name, bool before);

  bool _name_size_classes;
};

// A list of plain strings: every element's data is the marker 1 and the
// strings are the names.
class string_list_c : public ptr_string_list_c {
 public:
  static const void* const marker;

  explicit string_list_c(bool locked = false);
  ~string_list_c() override;

  virtual uint64_t num_strings();
  // The list's own copy of the matching string (it becomes current), or null.
  virtual const char* find_string(const char* text, bool case_sensitive);
  virtual const char* first_string();
  virtual const char* last_string();
  virtual const char* next_string();
  virtual const char* prev_string();
  // Null text removes the current string. Otherwise a current string is
  // removed only when it equals text; without one the first equal string
  // is. Returns the string that became current (the one after), or null.
  virtual const char* remove_string(const char* text);
  virtual void insert_string(const char* text);
  virtual void add_string(const char* text);

 private:
  const char* _name_here() const { return _current ? _cur()->name() : nullptr; }
};

class ptr_string_list_iterator_c : public ptr_list_iterator_c {
 public:
  explicit ptr_string_list_iterator_c(const ptr_string_list_c* list) : ptr_list_iterator_c(list) {}
  virtual const char* current_name();
  // The data of the first element with that name; the position stays on it.
  virtual const void* find(const char* name, bool case_sensitive);
  using ptr_list_iterator_c::find_data;
};

// The typed form: a ptr_list_ct<T> over an inner ptr_string_list_c.
template <class T>
class ptr_string_list_ct : public ptr_list_ct<T> {
  typedef ptr_list_ct<T> base_t;

 public:
  explicit ptr_string_list_ct(bool locked = false, bool name_size_classes = false)
      : base_t(new ptr_string_list_c(locked, name_size_classes)) {}

  using base_t::append;
  using base_t::find_data;
  using base_t::get_index;
  using base_t::insert;
  using base_t::insert_after_current;
  using base_t::insert_before_current;
  using base_t::move_after_current;
  using base_t::move_before_current;

  virtual const char* get_current_name(T* p = nullptr) { return _l()->get_current_name(p); }
  virtual void set_name(const char* name, T* p = nullptr) { _l()->set_name(name, p); }
  virtual bool check_all_names_presence() { return _l()->check_all_names_presence(); }
  virtual const char* check_names_uniqueness() { return _l()->check_names_uniqueness(); }
  virtual uint64_t get_index(const char* name) { return _l()->get_index(name); }
  virtual void sort_by_names(int order) { _l()->sort_by_names(order); }
  virtual bool is_sorted_by_names(int order) { return _l()->is_sorted_by_names(order); }
  virtual T* find(const char* name, bool case_sensitive) {
    return this->_t(_l()->find(name, case_sensitive));
  }
  virtual void append(const char* name, T* p) { _l()->append(name, p); }
  virtual void insert(const char* name, T* p) { _l()->insert(name, p); }
  virtual void move_before_current(const char* name) { _l()->move_before_current(name); }
  virtual void move_after_current(const char* name) { _l()->move_after_current(name); }
  virtual void insert_before_current(const char* name, T* p) {
    _l()->insert_before_current(name, p);
  }
  virtual void insert_after_current(const char* name, T* p) {
    _l()->insert_after_current(name, p);
  }

 private:
  ptr_string_list_c* _l() const { return static_cast<ptr_string_list_c*>(this->_list); }
};
