// Serial data whose bytes go straight to and come from an open file, so code
// written against base_serial_data_c reads and writes files unchanged.
//
//   file_serial_data_c out(0);
//   if (out.set_file_obj("C:/data/map.bin", "w")) { out.append_uint(7); out.append_string("x"); }
//   if (out.is_bad()) ...;
//
// The base's memory block stays empty. Items returned by extract_sized live
// in a ring of slots: each stays valid for slot count - 1 further calls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/serial_data.h"
#include "utl/stream.h"

class FILE_c;

class file_serial_data_c : public base_serial_data_c {
 public:
  // Bad until a file is attached; a ring of 0 slots gets 5 at first use.
  explicit file_serial_data_c(uint64_t slot_count = 0);
  file_serial_data_c(const file_serial_data_c&) = delete;
  file_serial_data_c& operator=(const file_serial_data_c&) = delete;

 protected:
  void _append(const void* data, size_t n) override;
  bool _extract(void* out, size_t n) override;

 public:
  ~file_serial_data_c() override;
  const void* extract_sized(size_t* n) override;
  // Position 0, error cleared, the file at 0.
  void rewind() override;
  // Positions the file there; the error mark is left as it is.
  void seek(size_t pos) override;

  // Attaches an open file the caller keeps owning.
  bool set_file_obj(FILE_c* file);
  // Opens the path with the mode and owns the file.
  bool set_file_obj(const char* path, const char* mode);
  // Seeks the file to where it says it is.
  void sync_file_position();
  FILE_c* file() const { return _file; }

 private:
  struct slot_s {
    unsigned char* buffer = nullptr;
    size_t size = 0;
  };
  void _release_file();
  void _resize_ring(uint64_t count);

  FILE_c* _file = nullptr;
  utl_stream_c _name;
  slot_s* _slots = nullptr;
  uint64_t _slot_count = 0;
  uint64_t _wanted_slots = 0;
  uint64_t _next_slot = 0;
};
