// The 22-byte header of a journal file and the names of the event types.
// Every number of the journal formats is big-endian.
//
//   journal_header_s h;
//   h.timestamp = plat::wall_now();
//   h.flags = journal_header_s::flag_windows;
//   h.write("C:/spool/j1.jnl");        // creates the file, 22 bytes
#pragma once
#include <cstddef>
#include <cstdint>

class FILE_c;
class content_map_c;

struct journal_header_s {
  static constexpr uint16_t size_on_disk = 22;
  static constexpr uint64_t flag_undo = 0x01;
  static constexpr uint64_t flag_windows = 0x10;
  static constexpr uint64_t flag_kernel = 0x20;

  uint16_t header_size = size_on_disk;
  uint8_t major = 4;
  uint8_t minor = 0;
  uint16_t build = 64;
  uint64_t timestamp = 0;
  uint64_t flags = 0;

  // A header size below 22 leaves fields unfilled: refused.
  bool read(const char* path);
  bool read(FILE_c* file);
  // The fields from the first n bytes of a journal (at least 22; the header
  // may be longer, its other bytes are not read).
  bool from_bytes(const unsigned char* bytes, size_t n);
  // Always version 4.0 build 64; true when all 22 bytes were written.
  bool write(const char* path) const;
  bool write(FILE_c* file) const;
  // The header as a prefix-only first entry of a content map (offset 0,
  // length 0), kernel bit cleared: the journal the map describes is the
  // engine's own.
  bool add_to_map(content_map_c* map) const;
  // The 22 bytes as write() puts them.
  void to_bytes(unsigned char out[size_on_disk]) const;

  bool is_windows() const { return (flags & flag_windows) != 0; }
  // 0 raw Windows, 1 Unix kernel, 2 Windows user, 3 Unix user.
  int name_format() const { return 3 - static_cast<int>((flags >> 4) & 3); }
};

// "Create", "Write", ...; "Undefined" for codes without a name.
const char* journal_event_type_name(unsigned code);
