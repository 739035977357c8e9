#include "system_wrappers/shared_handle.h"

#include <unistd.h>

shared_handle::shared_handle(handle_t h, closer_t closer) : _handle(h), _closer(closer), _count(new int(1)) {}

shared_handle::shared_handle(const shared_handle& other)
    : _handle(other._handle), _closer(other._closer), _count(other._count) {
  ++*_count;
}

shared_handle& shared_handle::operator=(const shared_handle& other) {
  if (this == &other) return *this;
  ++*other._count;
  _release();
  _handle = other._handle;
  _closer = other._closer;
  _count = other._count;
  return *this;
}

shared_handle::~shared_handle() { _release(); }

void shared_handle::_release() {
  if (--*_count > 0) return;
  delete _count;
  _count = nullptr;
  if (_handle != invalid && _closer) _closer(_handle);
}

void shared_handle::close_descriptor(handle_t h) { ::close(static_cast<int>(h)); }
