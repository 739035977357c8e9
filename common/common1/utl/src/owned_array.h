// A new[] array freed on scope exit, for the texts the registry and event log
// sources convert, and the length of a UTF-16 text (0 for none).
#pragma once
#include <cstddef>

template <class T>
struct owned_t {
  T* p;
  explicit owned_t(T* q) : p(q) {}
  ~owned_t() { delete[] p; }
  owned_t(const owned_t&) = delete;
  owned_t& operator=(const owned_t&) = delete;
};

inline size_t wlen(const char16_t* s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  return n;
}
