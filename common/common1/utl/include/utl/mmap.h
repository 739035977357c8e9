// A file, or a window of it, mapped into memory for reading or writing. Views
// start at multiples of the allocation granularity; a request inside the
// current view reuses it, so a huge file can be walked window by window.
//
//   mmap_c m;
//   if (m.open_for_read("C:/data/x")) {
//     const char* p = static_cast<const char*>(m.map_for_read(70000, 0));  // to the end
//   }
#pragma once
#include <cstdint>

#include "utl/file_handle.h"
#include "utl/stream.h"

class basic_file_c;

class mmap_c {
 public:
  mmap_c();
  virtual ~mmap_c();
  mmap_c(const mmap_c&) = delete;
  mmap_c& operator=(const mmap_c&) = delete;

  // Views start at multiples of this (65536 on every host, so that offsets
  // computed for one host hold on another).
  static uint32_t allocation_granularity();

  // Size 0: the file's own size (a missing file then fails); a missing file
  // is created, and a smaller one grown, to size.
  bool open_for_write(const char* path, int64_t size);
  bool open_for_write(basic_file_c* file, int64_t size);
  bool open_for_read(const char* path);
  bool open_for_read(basic_file_c* file);
  // Opens and maps the whole file; null (and closed) on failure.
  void* open_and_map_whole_file_for_read(const char* path);
  void* open_and_map_whole_file_for_write(const char* path);

  // The address of offset in a view holding length bytes from it (length 0:
  // to the end of the file); null on the wrong kind of mapping or failure.
  void* map_for_read(int64_t offset, uint64_t length);
  void* map_for_write(int64_t offset, uint64_t length);

  void* _map(int64_t offset, uint64_t length);
  bool _remap(int64_t view_offset, uint64_t view_length);
  void _unmap();
  void close_file();

  bool is_open() const { return _mapping != zk_invalid_handle; }
  bool is_read_only() const { return _read_only; }
  int64_t size() const { return _size; }
  const char* name() const { return _name.c_str(); }
  void* view() const { return _view; }
  int64_t view_offset() const { return _view_offset; }
  uint64_t view_length() const { return _view_length; }

 private:
  // Takes over handle as the mapping of a file of _size bytes.
  bool _create_mapping(zk_handle_t handle, bool writable, const char* name);

  char* _view = nullptr;
  void* _last = nullptr;
  utl_stream_c _name;
  int64_t _size = 0;
  int64_t _view_offset = 0;
  uint64_t _view_length = 0;
  zk_handle_t _mapping = zk_invalid_handle;  // the file's own handle, kept for views
  bool _read_only = true;
};
