// A typed pointer list kept in ascending order. T supplies
//   int compare(const T& other) const   (negative: this sorts first)
// Elements of equal rank keep their order of arrival. Null pointers are
// never added.
#pragma once
#include "utl/typed_list.h"

template <class T>
class sorted_list_ct : public ptr_list_ct<T> {
  typedef ptr_list_ct<T> base_t;

 public:
  explicit sorted_list_ct(bool locked = false) : base_t(locked) {}
  ~sorted_list_ct() override = default;

  // The order is the element's own: these change nothing.
  void sort(typename base_t::compare_t) override {}
  void move_current(bool, T* = nullptr) override {}
  void move_before_current(T*) override {}
  void move_after_current(T*) override {}
  void insert_before_current(T*) override {}

  void append(T* p) override { _ordered_insert(p); }
  void insert(T* p) override { _ordered_insert(p); }

  // Ordered insertion that first tries the place right after the current element.
  void insert_after_current(T* p) override {
    if (!p) return;
    ptr_list_c* l = this->_list;
    if (!l->num()) {
      l->insert(p);
      return;
    }
    T* c = this->_t(l->current());
    if (c) {
      if (p->compare(*c) < 0) return _ordered_insert(p);
      T* n = this->_t(l->next());
      if (n && p->compare(*n) > 0) return _ordered_insert(p);
      if (n)  // back to c
        l->prev();
      else
        l->last();
      l->insert_after_current(p);
      return;
    }
    T* f = this->_t(l->first());
    const int r = p->compare(*f);
    if (r > 0) return _ordered_insert(p);
    if (r == 0)
      l->insert_after_current(p);
    else
      l->insert(p);
  }

  // Links p right after the current element (at the head without one),
  // without comparing: the caller keeps the order.
  virtual void insert_at_current(T* p) {
    if (!p) return;
    if (this->_list->current())
      this->_list->insert_after_current(p);
    else
      this->_list->insert(p);
  }

 private:
  void _ordered_insert(T* p) {
    if (!p) return;
    ptr_list_c* l = this->_list;
    if (!l->num()) return l->append(p);
    if (p->compare(*this->_t(l->first())) <= 0) return l->insert(p);
    if (p->compare(*this->_t(l->last())) >= 0) return l->append(p);
    // From the tail back to the last element that p does not sort before.
    for (T* e = this->_t(l->last()); e && p->compare(*e) < 0;) e = this->_t(l->prev());
    l->insert_after_current(p);
  }
};
