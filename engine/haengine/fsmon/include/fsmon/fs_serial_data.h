// The byte buffer of every driver request and of the restart records: numbers
// in host order (little-endian), sized blocks with a 16-bit length.
//
//   fs_serial_data_c m;
//   uint32_t cls = 3; m.append(&cls, 4);
//   m.append_sized("\\??\\Volume{G}\\", 14);
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utl/serial_data.h"

class fs_serial_data_c : public base_serial_data_c {
 public:
  fs_serial_data_c() = default;
  // Reads the given bytes from position 0.
  fs_serial_data_c(const void* data, size_t n);
  fs_serial_data_c(const fs_serial_data_c&) = delete;
  fs_serial_data_c& operator=(const fs_serial_data_c&) = delete;
  ~fs_serial_data_c() override = default;

  // A u16 length, then the bytes; a block over 65535 bytes marks the buffer bad.
  void append_sized(const void* data, size_t n) override;
  // Points into the buffer, or null (bad set) when fewer bytes remain.
  const void* extract_sized(size_t* n) override;

  void put_u8(uint8_t v) { append(&v, 1); }
  void put_u16(uint16_t v) { append(&v, 2); }
  void put_u32(uint32_t v) { append(&v, 4); }
  void put_u64(uint64_t v) { append(&v, 8); }
  void put_text(std::string_view s) { append_sized(s.data(), s.size()); }
  // Each reads host order; 0 and bad when cut short.
  uint8_t get_u8() { return _get<uint8_t>(); }
  uint16_t get_u16() { return _get<uint16_t>(); }
  uint32_t get_u32() { return _get<uint32_t>(); }
  uint64_t get_u64() { return _get<uint64_t>(); }
  // Overwrites 4 bytes at pos without moving the position.
  void patch_u32(size_t pos, uint32_t v);

 private:
  template <class T>
  T _get() {
    T v = 0;
    return extract(&v, sizeof v) ? v : 0;
  }
};
