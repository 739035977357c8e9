// Growable arrays of pointers and of owned strings.
//
// array_ct<T> keeps T* in a block that grows by 5 slots below 50 and by a tenth
// from there on; slots after the last element are null. The array frees its
// block only: the T objects are deleted by delete_all and delete_at alone.
#pragma once
#include <cstddef>
#include <cstring>

// Writes the trace line of a bad index given to array_ct<T>::at.
void array_ct_bad_index(size_t last, size_t index);

template <class T>
class array_ct {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  explicit array_ct(size_t capacity = 0) {
    if (capacity) {
      _items = new T*[capacity]();
      _capacity = capacity;
    }
  }
  virtual ~array_ct() { delete[] _items; }
  array_ct(const array_ct&) = delete;
  array_ct& operator=(const array_ct&) = delete;

  virtual void free_memory() {
    delete[] _items;
    _items = nullptr;
    _capacity = 0;
    _last = npos;
  }

  virtual void delete_all() {
    while (_last != npos) delete remove_at(_last);
    free_memory();
  }

  virtual size_t count() const { return _last + 1; }

  virtual T* find(T* p) const { return index_of(p) == npos ? nullptr : p; }

  virtual size_t index_of(T* p) const {
    for (size_t i = 0; i < count(); ++i)
      if (_items[i] == p) return i;
    return npos;
  }

  virtual T* add(T* p) {
    if (_last == npos) {
      if (_capacity < 5) {
        delete[] _items;
        _items = new T*[5];
        _capacity = 5;
      }
      std::memset(static_cast<void*>(_items), 0, _capacity * sizeof(T*));
    } else if (_last + 1 >= _capacity) {
      resize(_capacity < 50 ? _capacity + 5 : _capacity + _capacity / 10, true);
    }
    _items[++_last] = p;
    return p;
  }

  virtual T* insert(T* p, size_t index) {
    if (index == npos) return nullptr;
    add(p);
    if (index < _last) {
      std::memmove(static_cast<void*>(_items + index + 1), _items + index,
                   (_last - index) * sizeof(T*));
      _items[index] = p;
    }
    return p;
  }

  // Copies other's pointers in at index, or at the end when index is past the
  // last element; returns other's first element.
  virtual T* insert_array(array_ct<T>& other, size_t index) {
    if (&other == this || other.is_empty() || index == npos) return nullptr;
    const size_t n = other.count();
    const size_t at = (_last == npos || index > _last) ? count() : index;
    const size_t old = count();
    if (_capacity < old + n) resize(old + n, true);
    std::memmove(static_cast<void*>(_items + at + n), _items + at, (old - at) * sizeof(T*));
    std::memcpy(static_cast<void*>(_items + at), other._items, n * sizeof(T*));
    _last = old + n - 1;
    return other._items[0];
  }

  virtual bool is_empty() const { return count() == 0; }

  virtual size_t count_of(T* p) const {
    size_t n = 0;
    for (size_t i = 0; i < count(); ++i) n += _items[i] == p;
    return n;
  }

  virtual bool delete_at(size_t index) {
    if (!_valid(index)) return false;
    delete remove_at(index);
    return true;
  }

  virtual T* remove_range(size_t first, size_t last) {
    if (_last == npos || first > last || last > _last) return nullptr;
    T* removed = _items[first];
    const size_t n = last - first + 1;
    std::memmove(static_cast<void*>(_items + first), _items + last + 1,
                 (_last - last) * sizeof(T*));
    std::memset(static_cast<void*>(_items + _last + 1 - n), 0, n * sizeof(T*));
    _last -= n;
    return removed;
  }

  virtual T* remove(T* p) {
    const size_t i = index_of(p);
    return i == npos ? nullptr : remove_at(i);
  }

  virtual T* remove_at(size_t index) {
    if (!_valid(index)) return nullptr;
    T* p = _items[index];
    std::memmove(static_cast<void*>(_items + index), _items + index + 1,
                 (_last - index) * sizeof(T*));
    _items[_last--] = nullptr;
    return p;
  }

  virtual bool swap(size_t i, size_t j) {
    if (!_valid(i) || !_valid(j)) return false;
    T* p = _items[i];
    _items[i] = _items[j];
    _items[j] = p;
    return true;
  }

  virtual T* replace_at(size_t index, T* p) {
    if (!_valid(index)) return nullptr;
    T* old = _items[index];
    _items[index] = p;
    return old;
  }

  T* at(size_t index) const {
    if (!_valid(index)) {
      array_ct_bad_index(_last, index);
      return nullptr;
    }
    return _items[index];
  }

  // Never shrinks; without keep the array becomes empty.
  void resize(size_t n, bool keep) {
    if (_capacity >= n) {
      if (!keep) {
        if (_items) std::memset(static_cast<void*>(_items), 0, _capacity * sizeof(T*));
        _last = npos;
      }
      return;
    }
    T** block = new T*[n]();
    if (keep && _items) std::memcpy(static_cast<void*>(block), _items, _capacity * sizeof(T*));
    if (!keep) _last = npos;
    delete[] _items;
    _items = block;
    _capacity = n;
  }

  size_t capacity() const { return _capacity; }

 private:
  bool _valid(size_t index) const { return _last != npos && index <= _last; }

  size_t _capacity = 0;
  size_t _last = npos;
  T** _items = nullptr;
};

// An array of heap strings that the array owns (freed as arrays).
class string_array_c {
 public:
  static constexpr size_t npos = array_ct<char>::npos;

  explicit string_array_c(size_t capacity = 0);
  string_array_c(const string_array_c& other);
  string_array_c& operator=(const string_array_c&) = delete;
  virtual ~string_array_c();

  virtual void clear();
  virtual const char* find(const char* text) const;
  virtual size_t index_of(const char* text) const;
  virtual const char* add(const char* text);
  // Takes over a string allocated with new[].
  virtual const char* adopt(char* text);
  // The caller owns the string returned (free it with delete[]).
  virtual char* remove_at(size_t index);
  virtual char* remove(const char* text);
  virtual bool delete_at(size_t index);
  virtual bool delete_string(const char* text);
  virtual bool is_empty() const;
  virtual size_t count_of(const char* text) const;

  size_t count() const { return _array->count(); }
  const char* at(size_t index) const { return _array->at(index); }
  bool operator==(const string_array_c& other) const;

 private:
  array_ct<char>* _array;
};
