// Doubly linked lists that keep copies of small values, with a current
// position and an optional lock of their own that users bracket their
// sequences of operations with (no operation takes it, except operator=,
// which holds the source's lock while copying).
//
//   value_list_ct<T>          values
//   value_string_list_ct<T>   values with an owned name each
//   value_ptr_list_ct<K, V>   keys with a V* each (the V objects are not owned)
#pragma once
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "mtk/sync.h"

template <class T>
class value_list_ct;

template <class T>
class value_list_item_ct {
 public:
  explicit value_list_item_ct(const T& value) : _value(value) {}
  virtual ~value_list_item_ct() = default;
  value_list_item_ct(const value_list_item_ct&) = delete;
  value_list_item_ct& operator=(const value_list_item_ct&) = delete;

  const T& value() const { return _value; }
  value_list_item_ct* next() const { return _next; }
  value_list_item_ct* prev() const { return _prev; }

 private:
  friend class value_list_ct<T>;
  T _value;
  value_list_item_ct* _next = nullptr;
  value_list_item_ct* _prev = nullptr;
};

template <class T>
class value_list_string_item_ct : public value_list_item_ct<T> {
 public:
  using value_list_item_ct<T>::value_list_item_ct;
  ~value_list_string_item_ct() override { delete[] _name; }

  const char* name() const { return _name; }
  void set_name(const char* name) {
    delete[] _name;
    _name = nullptr;
    if (!name) return;
    const size_t n = std::strlen(name);
    _name = new char[n + 2];
    std::memcpy(_name, name, n + 1);
  }
  void free_name() { set_name(nullptr); }

 private:
  char* _name = nullptr;
};

template <class K, class V>
class value_ptr_list_item_ct : public value_list_item_ct<K> {
 public:
  using value_list_item_ct<K>::value_list_item_ct;
  V* ptr() const { return _ptr; }
  void set_ptr(V* p) { _ptr = p; }

 private:
  V* _ptr = nullptr;
};

template <class T>
class value_list_ct {
 public:
  typedef value_list_item_ct<T> item_t;
  static constexpr uint64_t npos = ~0ull;

 protected:
  // Creates the item for a value; derived lists create their own item kind.
  virtual item_t* new_item(const T& value) { return new item_t(value); }

 public:
  explicit value_list_ct(bool locked = false)
      : _cs(locked ? new mtk_crit_section_c(false) : nullptr) {}
  virtual ~value_list_ct() {
    clear();
    delete _cs;
  }
  value_list_ct(const value_list_ct&) = delete;

  // Copies the values only (names and pointers of derived items stay behind).
  value_list_ct& operator=(const value_list_ct& other) {
    if (&other == this) return *this;
    clear();
    if (!_cs && other._cs) _cs = new mtk_crit_section_c(false);
    value_list_ct& src = const_cast<value_list_ct&>(other);
    mtk_lock_c lock(src._cs);
    for (item_t* i = src._head; i; i = i->_next) append(i->_value);
    src._current = nullptr;  // the source is walked to its end
    return *this;
  }

  void lock() {
    if (_cs) _cs->enter();
  }
  void unlock() {
    if (_cs) _cs->leave();
  }
  mtk_crit_section_c* cs() const { return _cs; }

  virtual void clear() {
    while (_head) {
      item_t* i = _head;
      _head = i->_next;
      delete i;
    }
    _tail = _current = nullptr;
    _num = 0;
  }

  virtual uint64_t num() const { return _num; }

  virtual uint64_t get_index(const T& value) {
    uint64_t n = 0;
    for (item_t* i = _head; i; i = i->_next, ++n)
      if (i->_value == value) {
        _current = i;
        return n;
      }
    return npos;
  }

  virtual bool find(const T& value) {
    if (_current && _current->_value == value) return true;
    for (_current = _head; _current; _current = _current->_next)
      if (_current->_value == value) return true;
    return false;
  }

  virtual bool current(T& value) {
    if (!_current) return false;
    value = _current->_value;
    return true;
  }
  virtual bool first(T& value) {
    _current = _head;
    return current(value);
  }
  virtual bool last(T& value) {
    _current = _tail;
    return current(value);
  }
  virtual bool next(T& value, bool position) { return _step(value, position, true); }
  virtual bool prev(T& value, bool position) { return _step(value, position, false); }

  // True when no value occurs twice; otherwise the first repeated item becomes current.
  virtual bool check_uniqueness(T& value) {
    for (item_t* i = _head; i; i = i->_next)
      for (item_t* j = i->_next; j; j = j->_next)
        if (j->_value == i->_value) {
          _current = i;
          value = i->_value;
          return false;
        }
    return true;
  }

  virtual bool remove_current(bool* has_next = nullptr, T* value = nullptr) {
    if (!_current) return false;
    item_t* following = _current->_next;
    delete _unlink_current();
    _current = following;
    if (has_next) *has_next = following != nullptr;
    if (following && value) *value = following->_value;
    return true;
  }

  virtual bool remove(const T& value) {
    if (!find(value)) return false;
    remove_current();
    return true;
  }

  virtual void append(const T& value) { _link_tail(new_item(value)); }
  virtual void insert(const T& value) { _link_head(new_item(value)); }

  virtual void move_current_to_end(bool to_head) {
    item_t* c = _current;
    if (!c || c == (to_head ? _head : _tail)) return;
    _unlink_current();
    to_head ? _link_head(c) : _link_tail(c);
  }

  virtual void move_before_current(const T& value) { _move_next_to_current(value, true); }
  virtual void move_after_current(const T& value) { _move_next_to_current(value, false); }

  virtual void insert_before_current(const T& value) {
    if (_current) _link_before_current(new_item(value));
  }
  virtual void insert_after_current(const T& value) {
    if (_current) _link_after_current(new_item(value));
  }

  virtual bool set_current(const T& value) {
    if (!_current) return false;
    _current->_value = value;
    return true;
  }

 protected:
  item_t* _unlink_current() {
    item_t* c = _current;
    if (!c) return nullptr;
    (c->_prev ? c->_prev->_next : _head) = c->_next;
    (c->_next ? c->_next->_prev : _tail) = c->_prev;
    c->_next = c->_prev = nullptr;
    --_num;
    _current = nullptr;
    return c;
  }
  // Links i between prev and next (null for an end of the list) and makes it current.
  void _link(item_t* i, item_t* prev, item_t* next) {
    if (!i) return;
    i->_prev = prev;
    i->_next = next;
    (prev ? prev->_next : _head) = i;
    (next ? next->_prev : _tail) = i;
    _current = i;
    ++_num;
  }
  void _link_before_current(item_t* i) {
    if (_current) _link(i, _current->_prev, _current);
  }
  void _link_after_current(item_t* i) {
    if (_current) _link(i, _current, _current->_next);
  }
  void _link_tail(item_t* i) { _link(i, _tail, nullptr); }
  void _link_head(item_t* i) { _link(i, nullptr, _head); }

  item_t* _head = nullptr;
  item_t* _tail = nullptr;
  item_t* _current = nullptr;
  uint64_t _num = 0;
  mtk_crit_section_c* _cs;

 private:
  bool _step(T& value, bool position, bool forward) {
    if (position && !(_current && _current->_value == value)) find(value);
    if (!_current) return false;
    _current = forward ? _current->_next : _current->_prev;
    return current(value);
  }

  void _move_next_to_current(const T& value, bool before) {
    item_t* anchor = _current;
    if (!anchor || anchor->_value == value) return;
    item_t* side = before ? anchor->_prev : anchor->_next;
    if (side && side->_value == value) return;
    if (!find(value)) return;
    item_t* moved = _unlink_current();
    _current = anchor;
    before ? _link_before_current(moved) : _link_after_current(moved);
  }
};

template <class T>
class value_string_list_ct : public value_list_ct<T> {
  typedef value_list_ct<T> base_t;
  typedef value_list_string_item_ct<T> sitem_t;

 protected:
  typename base_t::item_t* new_item(const T& value) override { return new sitem_t(value); }

 public:
  using base_t::append;
  using base_t::insert;
  virtual void append(const char* name, const T& value) {
    base_t::append(value);
    _cur()->set_name(name);
  }
  virtual void insert(const char* name, const T& value) {
    base_t::insert(value);
    _cur()->set_name(name);
  }

  // Case-insensitive matching follows the C library's ASCII rules.
  virtual bool find_name(const char* name, bool case_sensitive) {
    if (_matches(_cur(), name, case_sensitive)) return true;
    for (this->_current = this->_head; this->_current; this->_current = this->_current->next())
      if (_matches(_cur(), name, case_sensitive)) return true;
    return false;
  }

  const char* current_name() const { return this->_current ? _cur()->name() : nullptr; }

 private:
  sitem_t* _cur() const { return static_cast<sitem_t*>(this->_current); }
  static bool _matches(const sitem_t* i, const char* name, bool case_sensitive) {
    if (!i || !name || !i->name()) return false;
    return case_sensitive ? std::strcmp(i->name(), name) == 0 : strcasecmp(i->name(), name) == 0;
  }
};

template <class K, class V>
class value_ptr_list_ct : public value_list_ct<K> {
  typedef value_list_ct<K> base_t;
  typedef value_ptr_list_item_ct<K, V> pitem_t;

 protected:
  typename base_t::item_t* new_item(const K& key) override { return new pitem_t(key); }

 public:
  // Removes every item and deletes its V object.
  virtual void delete_all() {
    while (this->_head) {
      this->_current = this->_head;
      V* p = _cur()->ptr();
      base_t::remove_current();
      delete p;
    }
  }

  virtual bool remove_and_delete(const K& key) {
    if (!base_t::find(key)) return false;
    delete _cur()->ptr();
    _cur()->set_ptr(nullptr);
    base_t::remove_current();
    return true;
  }

  virtual uint64_t get_ptr_index(V* p) {
    uint64_t n = 0;
    for (auto* i = this->_head; i; i = i->next(), ++n)
      if (static_cast<pitem_t*>(i)->ptr() == p) {
        this->_current = i;
        return n;
      }
    return base_t::npos;
  }

  virtual V* current_ptr() { return this->_current ? _cur()->ptr() : nullptr; }
  virtual V* first_ptr() {
    this->_current = this->_head;
    return current_ptr();
  }
  virtual V* last_ptr() {
    this->_current = this->_tail;
    return current_ptr();
  }
  virtual V* next_ptr() {
    if (this->_current) this->_current = this->_current->next();
    return current_ptr();
  }
  virtual V* prev_ptr() {
    if (this->_current) this->_current = this->_current->prev();
    return current_ptr();
  }

  virtual V* find_ptr(V* p) {
    if (this->_current && _cur()->ptr() == p) return p;
    for (this->_current = this->_head; this->_current; this->_current = this->_current->next())
      if (_cur()->ptr() == p) return p;
    return nullptr;
  }

  virtual V* set_current_ptr(V* p) {
    if (!this->_current) return nullptr;
    V* old = _cur()->ptr();
    _cur()->set_ptr(p);
    return old;
  }

  // Removes the item holding p (the current item for null); returns the
  // pointer of the item that became current.
  virtual V* remove_ptr(V* p) {
    if (p && !find_ptr(p)) return nullptr;
    base_t::remove_current();
    return current_ptr();
  }

  virtual void move_ptr_before_current(V* p) { _move_ptr(p, true); }
  virtual void move_ptr_after_current(V* p) { _move_ptr(p, false); }

  virtual V* check_ptrs_uniqueness() {
    for (auto* i = this->_head; i; i = i->next()) {
      V* p = static_cast<pitem_t*>(i)->ptr();
      if (!p) continue;
      for (auto* j = i->next(); j; j = j->next())
        if (static_cast<pitem_t*>(j)->ptr() == p) {
          this->_current = j;
          return p;
        }
    }
    this->_current = nullptr;
    return nullptr;
  }

  using base_t::append;
  using base_t::insert;
  using base_t::insert_after_current;
  using base_t::insert_before_current;
  virtual void append(const K& key, V* p) {
    base_t::append(key);
    _cur()->set_ptr(p);
  }
  virtual void insert(const K& key, V* p) {
    base_t::insert(key);
    _cur()->set_ptr(p);
  }
  virtual void insert_before_current(const K& key, V* p) {
    if (!this->_current) return;
    base_t::insert_before_current(key);
    _cur()->set_ptr(p);
  }
  virtual void insert_after_current(const K& key, V* p) {
    if (!this->_current) return;
    base_t::insert_after_current(key);
    _cur()->set_ptr(p);
  }

  virtual V* ptr_of(const K& key) { return base_t::find(key) ? _cur()->ptr() : nullptr; }

  virtual bool key_of(V* p, K& key) {
    if (!this->_current || _cur()->ptr() != p) {
      this->_current = this->_head;
      while (this->_current && _cur()->ptr() != p) this->_current = this->_current->next();
      if (!this->_current) return false;
    }
    key = _cur()->value();
    return true;
  }

  virtual V* set_current_pair(const K& key, V* p) {
    if (!this->_current) return nullptr;
    V* old = set_current_ptr(p);
    base_t::set_current(key);
    return old;
  }

 private:
  pitem_t* _cur() const { return static_cast<pitem_t*>(this->_current); }

  void _move_ptr(V* p, bool before) {
    auto* anchor = this->_current;
    if (!anchor || _cur()->ptr() == p) return;
    auto* side = before ? anchor->prev() : anchor->next();
    if (side && static_cast<pitem_t*>(side)->ptr() == p) return;
    find_ptr(p);
    if (!this->_current) return;
    auto* moved = this->_unlink_current();
    this->_current = anchor;
    before ? this->_link_before_current(moved) : this->_link_after_current(moved);
  }
};
