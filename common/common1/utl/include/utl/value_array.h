// A growable array of values (copies), and the counted handle of a shared
// object.
//
//   value_array_ct<day_s> days;
//   days.append(d);                 // grows
//   days.insert(d2, 0);             // appended, then moved to index 0
//   days.remove_at(days.count() - 1);
//
// Two values are equal when all their bytes are equal (the element types are
// plain records).
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

template <class T>
class value_array_ct {
  static_assert(std::is_trivially_copyable_v<T>, "value_array_ct compares values byte by byte");

 public:
  value_array_ct() = default;
  value_array_ct(const value_array_ct&) = default;
  value_array_ct& operator=(const value_array_ct&) = default;
  virtual ~value_array_ct() = default;

  // Replaces the element at index and returns the old one; an empty value
  // (nothing replaced) for an invalid index.
  virtual T replace_at(int64_t index, const T& value) {
    if (!valid(index)) return T{};
    T old = _items[static_cast<size_t>(index)];
    _items[static_cast<size_t>(index)] = value;
    return old;
  }
  virtual void clear() { std::vector<T>().swap(_items); }
  virtual int64_t count() const { return static_cast<int64_t>(_items.size()); }
  virtual bool contains(const T& value) const { return index_of(value) >= 0; }
  virtual int64_t index_of(const T& value) const {
    for (size_t i = 0; i < _items.size(); ++i)
      if (equal(_items[i], value)) return static_cast<int64_t>(i);
    return -1;
  }
  virtual bool append(const T& value) {
    _items.push_back(value);
    return true;
  }
  // Appended, then moved down to index when index lies before the end; an
  // index at or past the end appends. False for a negative index.
  virtual bool insert(const T& value, int64_t index) {
    if (index < 0) return false;
    append(value);
    for (int64_t i = count() - 1; i > index; --i) std::swap(_items[i], _items[i - 1]);
    return true;
  }
  virtual bool is_empty() const { return _items.empty(); }
  virtual int64_t count_of(const T& value) const {
    int64_t n = 0;
    for (const T& item : _items) n += equal(item, value) ? 1 : 0;
    return n;
  }
  virtual bool remove_at(int64_t index) {
    if (!valid(index)) return false;
    _items.erase(_items.begin() + index);
    return true;
  }
  virtual bool remove(const T& value) { return remove_at(index_of(value)); }
  virtual bool swap(int64_t a, int64_t b) {
    if (!valid(a) || !valid(b)) return false;
    std::swap(_items[static_cast<size_t>(a)], _items[static_cast<size_t>(b)]);
    return true;
  }

  // The element at a valid index.
  const T& at(int64_t index) const { return _items[static_cast<size_t>(index)]; }
  // Index of the last element, -1 when empty.
  int64_t last_index() const { return count() - 1; }

 private:
  bool valid(int64_t index) const { return index >= 0 && index < count(); }
  static bool equal(const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

  std::vector<T> _items;
};

namespace virtualization::unified_virtual {

// A pointer to a T shared by copies through a reference count: the copy that
// drops the count from 1 deletes the T, the count itself goes at 0.
template <class T>
class virtual_object_c {
 public:
  explicit virtual_object_c(T* object = nullptr) : _object(object), _count(new std::atomic<int32_t>(1)) {}
  virtual_object_c(const virtual_object_c& other) : _object(other._object), _count(other._count) {
    _count->fetch_add(1);
  }
  virtual_object_c& operator=(const virtual_object_c& other) {
    if (this != &other) {
      other._count->fetch_add(1);
      release();
      _object = other._object;
      _count = other._count;
    }
    return *this;
  }
  virtual ~virtual_object_c() { release(); }

  T* get() const { return _object; }
  T* operator->() const { return _object; }
  int32_t use_count() const { return _count->load(); }

 private:
  void release() {
    if (_count->fetch_sub(1) == 1) {
      delete _object;
      delete _count;
    }
    _object = nullptr;
    _count = nullptr;
  }

  T* _object;
  std::atomic<int32_t>* _count;
};

}  // namespace virtualization::unified_virtual
