// Read-ahead and write-behind of one FILE_c: the pre-reader serves reads from
// a buffer of one I/O length (refilled synchronously, or with up to two
// overlapped reads in flight), the post-writer gathers small writes and writes
// whole blocks, keeping up to five overlapped writes in flight. Both reach the
// file only through the basic_file_c implementations, so FILE_c's logical
// position is left alone.
#pragma once
#include <cstdint>

#include "utl/file_handle.h"

class FILE_c;
class mtk_event_c;

class cache_base_c {
 public:
  cache_base_c() = default;
  virtual void release();
  virtual ~cache_base_c();
  cache_base_c(const cache_base_c&) = delete;
  cache_base_c& operator=(const cache_base_c&) = delete;

  // The larger of "ChunkLength" and "IOReadLength" rounded up to whole blocks;
  // computed once.
  uint32_t io_length();
  static uint32_t compute_io_length(int64_t chunk_length, int64_t io_read_length, uint32_t block_size);
  // The buffer, allocated (and reset) when absent.
  char* get_buffer();
  void reset_buffer();
  uint32_t block_size() const { return _block_size; }
  void set_block_size(uint32_t size) { _block_size = size ? size : 512; }
  void set_flags(uint32_t flags) { _flags = flags; }
  void set_flag(uint32_t bits, bool on) { _flags = on ? (_flags | bits) : (_flags & ~bits); }
  void set_file(FILE_c* file) { _file = file; }

  // One whole block at offset; false for less.
  bool _read_block(char* destination, int64_t offset);
  int64_t _read_at(char* destination, int64_t offset, uint32_t length);
  uint32_t copy_out(char* destination, uint32_t length, int64_t offset);
  bool is_buffered(int64_t offset) const;

  int64_t buffer_offset() const { return _buffer_offset; }
  uint32_t valid() const { return _valid; }

 protected:
  bool _positioned_seek(int64_t offset);

  int64_t _buffer_offset = 0;
  char* _buffer = nullptr;
  uint32_t _buffer_size = 0;
  uint32_t _cursor = 0;
  uint32_t _valid = 0;
  uint32_t _io_length = uint32_t(-1);
  uint32_t _block_size = 512;
  uint32_t _flags = 0;
  FILE_c* _file = nullptr;
};

class pre_read_c : public cache_base_c {
 public:
  pre_read_c() = default;
  void release() override;
  ~pre_read_c() override;

  // Synchronous refill (open_pre_read).
  int64_t read_ahead(char* destination, int64_t offset, uint32_t length);
  // With a tail and an ahead read in flight (open_async).
  int64_t read_ahead_async(char* destination, int64_t offset, uint32_t length);

  const aio_request_s* tail_request() const { return _tail; }
  const aio_request_s* ahead_request() const { return _ahead; }

 private:
  bool _complete(aio_request_s*& request, bool tail);
  bool _start(aio_request_s*& request, mtk_event_c*& event, char* buffer, int64_t offset, uint32_t length);
  void _drop(aio_request_s*& request);

  aio_request_s* _tail = nullptr;
  aio_request_s* _ahead = nullptr;
  char* _ahead_buffer = nullptr;
  mtk_event_c* _tail_event = nullptr;
  mtk_event_c* _ahead_event = nullptr;
  int64_t _tail_end = 0;  // end of the tail request's range
};

class post_write_c : public cache_base_c {
 public:
  post_write_c();
  ~post_write_c() override;

  int64_t write(const char* data, int64_t offset, uint32_t length);
  // Writes out everything gathered.
  bool flush();
  // Waits for every write in flight.
  bool _wait_all();
  // flush and _wait_all, both always run; true when both succeed.
  bool flush_and_wait();
  void set_asynchronous(bool on) { _asynchronous = on; }
  bool asynchronous() const { return _asynchronous; }
  uint32_t slot_count() const { return _slot_count; }
  uint32_t next_slot() const { return _next_slot; }
  bool wrapped() const { return _wrapped; }
  // "AIONumber" clamped to 1..5.
  static uint32_t clamp_slot_count(int64_t aio_number);

 private:
  bool write_unaligned(const char* data, int64_t offset, uint32_t length);
  bool _write_block(const char* data, int64_t offset, uint32_t length);
  bool _async_write_block(const char* data, int64_t offset, uint32_t length);
  bool _wait_slot(uint32_t index);
  void _free_slots();

  aio_request_s** _slots = nullptr;
  uint32_t _slot_count = 3;
  uint32_t _next_slot = 0;
  bool _wrapped = false;
  bool _asynchronous = false;
};
