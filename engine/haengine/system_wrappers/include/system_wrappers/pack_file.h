// The pack file: several files one after another under their bare names, so
// that a group of files travels as one. All numbers little-endian, no
// padding:
//   u32 14 | "VELKTAR" (UTF-16LE) | u32 reserved 0 | i64 time (s since 1970) |
//   u64 count | count entries: u32 name bytes | name (UTF-16LE) | u64 size | size bytes
// Also the binary primitives of the persistent records: the length-prefixed
// UTF-16 text and the raw integer fields.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace win32::file_system {

// A 32-bit byte length (2 x characters), then the characters in UTF-16LE.
void write_wstring(std::string& out, const std::u16string& text);
// The text at pos: L/2 characters for a byte length L of 2 or more, as many
// as the input holds (an odd last byte gives a character of its own), L
// bytes consumed (as many as are left); L of 0 or 1 gives an empty text.
std::u16string read_wstring(const std::string& in, size_t& pos);
// 4 or 8 little-endian bytes; a read past the end gives 0 for the bytes missing.
void write_raw_u32(std::string& out, uint32_t v);
void write_raw_u64(std::string& out, uint64_t v);
uint32_t read_raw_u32(const std::string& in, size_t& pos);
uint64_t read_raw_u64(const std::string& in, size_t& pos);

// Writes the files (a missing path or a folder gets an empty entry) into a
// new pack; nothing is reported. Every entry holds exactly the size in its
// header: a source that cannot be opened gets size 0, one that yields fewer
// bytes is padded with zeros.
void pack_files(const std::vector<std::u16string>& paths, const std::u16string& pack_path);

// Writes the files of a pack into an existing folder. A wrong magic writes
// nothing; an entry that the pack cuts short ends the unpacking; a name that
// is not a bare file name, or an output that cannot be created, has its data
// passed over.
class pack_reader {
 public:
  explicit pack_reader(const std::u16string& pack_path) : pack_path(pack_path) {}
  void unpack(const std::u16string& folder);

  std::u16string pack_path;
  // The paths written, in pack order.
  std::vector<std::u16string> files;
};

}  // namespace win32::file_system
