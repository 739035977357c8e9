/*
 * Stores a disk geometry record as 32 little-endian bytes and loads it back, so the bytes don't
 * depend on the machine's byte order or struct padding. Both directions must keep the same field
 * order: offsets 0, 4, 12, 20, 24 and 28.
 */
#include "hyperv_platform/disk_attribute.h"

namespace p2v {

namespace {

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

uint64_t get_le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

void disk_attribute::write(std::string& out) const {
  put_le(out, uint64_t(reserved) & 0xffffffffu, 4);
  put_le(out, size, 8);
  put_le(out, sector_count, 8);
  put_le(out, first_value, 4);
  put_le(out, second_value, 4);
  put_le(out, bytes_per_sector, 4);
}

bool disk_attribute::read(const void* bytes, size_t n) {
  // Refused input leaves the fields untouched.
  if (!bytes || n < stored_size) return false;
  const auto* p = static_cast<const unsigned char*>(bytes);
  // Sign-extended from 32 bits: stored ff ff ff ff loads as -1.
  reserved = int64_t(int32_t(uint32_t(get_le(p, 4))));
  size = get_le(p + 4, 8);
  sector_count = get_le(p + 12, 8);
  first_value = uint32_t(get_le(p + 20, 4));
  second_value = uint32_t(get_le(p + 24, 4));
  bytes_per_sector = uint32_t(get_le(p + 28, 4));
  return true;
}

}  // namespace p2v
