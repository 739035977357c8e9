// A field of the kernel's FUSE messages at its byte offset: the messages come
// and go as bytes, unaligned, and this system's headers lack the newer ones.
#pragma once
#include <cstddef>
#include <cstring>

namespace vazed {

template <typename T>
T fuse_field(const void* base, size_t at) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + at, sizeof(T));
  return v;
}

template <typename T>
void fuse_set_field(void* base, size_t at, T v) {
  std::memcpy(static_cast<char*>(base) + at, &v, sizeof(T));
}

}  // namespace vazed
