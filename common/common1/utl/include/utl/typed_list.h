// Typed facades over the pointer list: ptr_list_ct<T> keeps T* in an inner
// ptr_list_c that it owns. The list never owns the T objects; only
// remove_all deletes them.
#pragma once
#include "mtk/ptr_list.h"

template <class T>
class ptr_list_ct {
 public:
  typedef ptr_list_c::compare_t compare_t;
  typedef ptr_list_c::search_direction_t search_direction_t;

  explicit ptr_list_ct(bool locked = false) : _list(new ptr_list_c(locked)) {}
  virtual ~ptr_list_ct() { delete _list; }
  ptr_list_ct(const ptr_list_ct&) = delete;
  ptr_list_ct& operator=(const ptr_list_ct&) = delete;

  virtual void clear() { _list->clear(); }
  // Deletes every T object, from the last to the first, and empties the list.
  virtual void remove_all() {
    while (_list->num()) {
      T* p = _t(_list->last());
      _list->remove_current();
      delete p;
    }
  }
  virtual uint64_t num() { return _list->num(); }
  virtual uint64_t get_index(T* p) { return _list->get_index(p); }
  virtual T* first() { return _t(_list->first()); }
  virtual T* last() { return _t(_list->last()); }
  virtual T* next(T* p = nullptr) { return _t(_list->next(p)); }
  virtual T* prev(T* p = nullptr) { return _t(_list->prev(p)); }
  virtual T* current() { return _t(_list->current()); }
  virtual void set_data(T* new_data, T* p = nullptr) { _list->set_data(new_data, p); }
  virtual void sort(compare_t compare) { _list->sort(compare); }
  virtual T* remove_current(T* p = nullptr) { return _t(_list->remove_current(p)); }
  virtual T* find_data(T* p) { return _t(_list->find_data(p)); }
  virtual T* find_data(compare_t compare, const void* user,
                       search_direction_t direction = ptr_list_c::from_head) {
    return _t(_list->find_data(compare, user, direction));
  }
  virtual void append(T* p) { _list->append(p); }
  virtual void insert(T* p) { _list->insert(p); }
  virtual void move_current(bool to_head, T* p = nullptr) { _list->move_current(to_head, p); }
  virtual void move_before_current(T* p) { _list->move_before_current(p); }
  virtual void move_after_current(T* p) { _list->move_after_current(p); }
  virtual void insert_before_current(T* p) { _list->insert_before_current(p); }
  virtual void insert_after_current(T* p) { _list->insert_after_current(p); }

  void lock() { _list->lock(); }
  void unlock() { _list->unlock(); }
  mtk_crit_section_c* cs() const { return _list->cs(); }

 protected:
  // For the keyed forms, which bring an inner list of their own kind.
  explicit ptr_list_ct(ptr_list_c* inner) : _list(inner) {}
  static T* _t(const void* p) { return const_cast<T*>(static_cast<const T*>(p)); }

  ptr_list_c* _list;
};
