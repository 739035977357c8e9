// A disk's geometry as the full-system side records it: 32 bytes,
// little-endian, no padding: reserved (low 4 bytes; sign-extended when read),
// size, sector count, two 32-bit values, bytes per sector.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace p2v {

struct disk_attribute {
  static constexpr size_t stored_size = 32;
  int64_t reserved = 0;
  uint64_t size = 0;
  uint64_t sector_count = 0;
  uint32_t first_value = 0;
  uint32_t second_value = 0;
  uint32_t bytes_per_sector = 0;

  // Appends the stored form.
  void write(std::string& out) const;
  // Reads the stored form from the first 32 bytes; false (nothing changed)
  // when fewer are given.
  bool read(const void* bytes, size_t n);
};

}  // namespace p2v
