#include "fsmon/fs_serial_data.h"

#include <cstring>

fs_serial_data_c::fs_serial_data_c(const void* data, size_t n) : base_serial_data_c(data, n) { rewind(); }

void fs_serial_data_c::append_sized(const void* data, size_t n) {
  if (n > 0xFFFF) {
    bad = true;
    return;
  }
  const uint16_t len = static_cast<uint16_t>(n);
  _append(&len, 2);
  if (n) _append(data, n);
}

const void* fs_serial_data_c::extract_sized(size_t* n) {
  if (n) *n = 0;
  uint16_t len = 0;
  if (!_extract(&len, 2)) {
    bad = true;
    return nullptr;
  }
  if (size - position < len) {
    bad = true;
    return nullptr;
  }
  const void* p = buffer + position;
  position += len;
  if (n) *n = len;
  return p;
}

void fs_serial_data_c::patch_u32(size_t pos, uint32_t v) {
  if (pos + 4 <= size) std::memcpy(buffer + pos, &v, 4);
}
