// A handle shared by copies: the last holder closes it. The count is a plain
// integer, so the holders of one handle stay on one thread.
#pragma once
#include <cstdint>

class shared_handle {
 public:
  using handle_t = intptr_t;
  using closer_t = void (*)(handle_t);
  static constexpr handle_t invalid = -1;

  shared_handle() : shared_handle(invalid) {}
  // A file or device descriptor unless another closer is given (token and
  // event objects of the platform).
  explicit shared_handle(handle_t h, closer_t closer = close_descriptor);
  shared_handle(const shared_handle& other);
  shared_handle& operator=(const shared_handle& other);
  ~shared_handle();

  handle_t get() const { return _handle; }
  bool valid() const { return _handle != invalid; }
  int holders() const { return *_count; }

  static void close_descriptor(handle_t h);

 private:
  void _release();

  handle_t _handle;
  closer_t _closer;
  int* _count;
};
