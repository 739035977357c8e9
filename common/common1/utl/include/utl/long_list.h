// Pointer lists whose elements carry a signed 32-bit (ptr_long_list_c) or
// 64-bit (ptr_int64_list_c) identifier beside the data pointer. An element
// without identifier holds mix_n::ABSURD (-31749).
//
// Operations that take a data pointer p first make the element holding p
// current when p is given (null works on the current element).
#pragma once
#include <cstdint>

#include "mtk/ptr_list.h"
#include "utl/typed_list.h"

template <class I>
class ptr_id_list_ct;

template <class I>
class id_list_element_ct : public ptr_list_element_c {
 public:
  I id() const { return _id; }

 protected:
  friend class ptr_id_list_ct<I>;
  id_list_element_ct(const void* data, I id) : _id(id) { _set_data(data); }
  ~id_list_element_ct() override = default;

 private:
  I _id;
};

// One class for both identifier widths (I is int32_t or int64_t).
template <class I>
class ptr_id_list_ct : public ptr_list_c {
 public:
  typedef I id_t;

  explicit ptr_id_list_ct(bool locked = false) : ptr_list_c(locked) {}
  ~ptr_id_list_ct() override = default;
  ptr_id_list_ct(const ptr_id_list_ct&) = default;
  ptr_id_list_ct& operator=(const ptr_id_list_ct&) = default;

  PTR_LIST_KEYED_OVERRIDES(ptr_id_list_ct)

  // The current element's identifier, ABSURD without one.
  virtual id_t Id(const void* p = nullptr);
  virtual void set_id(id_t id, const void* p = nullptr);
  // With ABSURD: no element lacks an identifier; else none is below minimum
  // (a 32-bit value, sign-extended for a 64-bit list).
  virtual bool check_all_ids_presence(int32_t minimum);
  // The first identifier that a later element also carries; ABSURD when none.
  virtual id_t check_ids_uniqueness();
  // Ascending, elements without identifier last.
  virtual void sort_by_ids();
  virtual const void* find(id_t id);
  virtual void append(id_t id, const void* p);
  virtual void insert(id_t id, const void* p);
  virtual void move_before_current(id_t id);
  virtual void move_after_current(id_t id);
  virtual void insert_long_before_current(id_t id, const void* p);
  virtual void insert_long_after_current(id_t id, const void* p);
  virtual int print_ids();

  // 0-based position of the first element with id (it becomes current); all
  // bits set when none.
  uint64_t get_index(id_t id);

 private:
  typedef id_list_element_ct<I> element_t;
  element_t* _cur() const { return static_cast<element_t*>(_current); }
  // The element with id moves just before or after the current one.
  void _move_beside_current(id_t id, bool before);
};

template <class I>
class ptr_id_list_iterator_ct : public ptr_list_iterator_c {
 public:
  explicit ptr_id_list_iterator_ct(const ptr_id_list_ct<I>* list) : ptr_list_iterator_c(list) {}
  // The identifier at the position, ABSURD when none.
  virtual I current_id();
  // The data of the first element with id; the position stays on it.
  virtual const void* find(I id);
  using ptr_list_iterator_c::find_data;
};

extern template class ptr_id_list_ct<int32_t>;
extern template class ptr_id_list_ct<int64_t>;
extern template class ptr_id_list_iterator_ct<int32_t>;
extern template class ptr_id_list_iterator_ct<int64_t>;

typedef id_list_element_ct<int32_t> long_list_element_c;
typedef id_list_element_ct<int64_t> long_long_list_element_c;
typedef ptr_id_list_ct<int32_t> ptr_long_list_c;
typedef ptr_id_list_ct<int64_t> ptr_int64_list_c;
typedef ptr_id_list_iterator_ct<int32_t> ptr_long_list_iterator_c;
typedef ptr_id_list_iterator_ct<int64_t> ptr_int64_list_iterator_c;

// The typed form: a ptr_list_ct<T> over an inner ptr_long_list_c.
template <class T>
class ptr_long_list_ct : public ptr_list_ct<T> {
  typedef ptr_list_ct<T> base_t;
  typedef ptr_long_list_c::id_t id_t;

 public:
  explicit ptr_long_list_ct(bool locked = false) : base_t(new ptr_long_list_c(locked)) {}

  using base_t::append;
  using base_t::find_data;
  using base_t::get_index;
  using base_t::insert;
  using base_t::move_after_current;
  using base_t::move_before_current;

  virtual id_t Id(T* p = nullptr) { return _l()->Id(p); }
  virtual void set_id(id_t id, T* p = nullptr) { _l()->set_id(id, p); }
  virtual bool check_all_ids_presence(int32_t minimum) {
    return _l()->check_all_ids_presence(minimum);
  }
  virtual id_t check_ids_uniqueness() { return _l()->check_ids_uniqueness(); }
  virtual uint64_t get_index(id_t id) { return _l()->get_index(id); }
  virtual void sort_by_ids() { _l()->sort_by_ids(); }
  virtual T* find(id_t id) { return this->_t(_l()->find(id)); }
  virtual void append(id_t id, T* p) { _l()->append(id, p); }
  virtual void insert(id_t id, T* p) { _l()->insert(id, p); }
  virtual void move_before_current(id_t id) { _l()->move_before_current(id); }
  virtual void move_after_current(id_t id) { _l()->move_after_current(id); }
  virtual void insert_long_before_current(id_t id, T* p) {
    _l()->insert_long_before_current(id, p);
  }
  virtual void insert_long_after_current(id_t id, T* p) {
    _l()->insert_long_after_current(id, p);
  }

 private:
  ptr_long_list_c* _l() const { return static_cast<ptr_long_list_c*>(this->_list); }
};
