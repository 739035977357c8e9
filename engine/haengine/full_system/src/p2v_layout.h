// The Windows drive layout (DRIVE_LAYOUT_INFORMATION_EX) as a disk record
// keeps it: a 48-byte head, then 144-byte partition entries. Read and written
// at fixed offsets, little-endian; reads past the end give zero.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

namespace p2v::layout {

inline constexpr size_t head_size = 48;
inline constexpr size_t entry_size = 144;
inline constexpr uint32_t style_mbr = 0;
inline constexpr uint32_t style_gpt = 1;

// Head: style, count; MBR signature at 8; GPT disk GUID at 8, first usable
// offset at 24, usable length at 32, maximum count at 40.
// Entry: style 0, start 8, length 16, number 24, rewrite 28; MBR type 32,
// boot 33, recognised 34, hidden sectors 36; GPT type GUID 32, partition GUID
// 48, attributes 64, name (36 UTF-16 units) 72.
namespace at {
inline constexpr size_t style = 0, count = 4, signature = 8, disk_guid = 8, first_usable = 24, usable_length = 32,
                        max_count = 40;
inline constexpr size_t e_style = 0, e_start = 8, e_length = 16, e_number = 24, e_rewrite = 28, e_mbr_type = 32,
                        e_mbr_boot = 33, e_mbr_recognized = 34, e_mbr_hidden = 36, e_gpt_type = 32, e_gpt_id = 48,
                        e_gpt_attributes = 64, e_gpt_name = 72;
}  // namespace at

inline uint64_t get(const std::string& b, size_t off, size_t n) {
  uint64_t v = 0;
  if (off > b.size() || b.size() - off < n) return 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(b[off + i])) << (8 * i);
  return v;
}

inline void put(std::string& b, size_t off, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[off + i] = char((v >> (8 * i)) & 0xff);
}

inline bool same_bytes(const std::string& a, const std::string& b, size_t off, size_t n) {
  return off <= a.size() && off <= b.size() && a.size() - off >= n && b.size() - off >= n &&
         std::memcmp(a.data() + off, b.data() + off, n) == 0;
}

// GPT partition types, in the wrappers' GUID text form.
inline constexpr const char16_t* gpt_basic_data = u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";
inline constexpr const char16_t* gpt_recovery = u"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}";
inline constexpr const char16_t* gpt_efi_system = u"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";

inline size_t entry(size_t i) { return head_size + i * entry_size; }

// The entries the buffer really holds of those its head counts.
inline size_t entries(const std::string& b) {
  if (b.size() < head_size) return 0;
  const uint64_t counted = get(b, at::count, 4);
  const size_t held = (b.size() - head_size) / entry_size;
  return counted < held ? size_t(counted) : held;
}

}  // namespace p2v::layout
