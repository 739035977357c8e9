// The basic file object: one open file (its name, its zk_file_s record and the
// last error) with reading, writing, positioning, truncation, size and
// asynchronous transfers. FILE_c (utl/file.h) derives from it, and other
// subsystems from FILE_c, so the order of the virtual operations is fixed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/file_handle.h"
#include "utl/stream.h"

class md5_read_observer_c;

class basic_file_c {
 public:
  basic_file_c() = default;
  virtual ~basic_file_c();
  basic_file_c(const basic_file_c&) = delete;
  basic_file_c& operator=(const basic_file_c&) = delete;

  virtual bool open(const char* path, const char* mode, void* transaction = nullptr, uint32_t flags = 0);
  // Opens a file the caller has just created as fd (zk_fdopen_created; the
  // descriptor is this object's, also on failure); path names it.
  bool open_created(zk_handle_t fd, const char* path, const char* mode, uint32_t flags = 0);
  // Creation of a special-file node: nothing to do.
  virtual bool mknod(const char* path = nullptr, uint32_t mode = 0, uint32_t device = 0);
  virtual int64_t read(void* buffer, size_t length);
  virtual int64_t write(const void* buffer, size_t length);
  // request->buffer must be set and hold length bytes.
  virtual bool aio_read(void* buffer, uint64_t offset, uint64_t length, aio_request_s* request);
  // Copies data into request->buffer (capacity at least length) and starts the write.
  virtual bool aio_write(const void* data, uint64_t offset, uint64_t length, aio_request_s* request);
  virtual bool aio_wait(aio_request_s* request);
  virtual bool flush();
  virtual int64_t tell();
  virtual bool seek(int64_t position);
  virtual bool close();
  virtual bool is_open();
  virtual bool truncate(uint64_t length);
  virtual int64_t size();
  // C run-time buffering of the stream; false in handle mode or when closed.
  virtual bool setvbuf(int mode, size_t size);
  virtual zk_handle_t get_file_handle();
  virtual zk_handle_t _get_file_handle();

  // Formats (at most 2047 bytes) and writes through write; -1 when the text
  // does not fit or the file is closed.
  int64_t fprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // 64-bit MD5 folds of the open file (utl/digest.h). md5_hash64 maps a file
  // of at most one chunk when allowed, otherwise reads it from its start in
  // chunks; ok is set true on entry and false on failure.
  uint64_t md5_hash64(bool map_allowed, bool* ok = nullptr, md5_read_observer_c* observer = nullptr);
  // From the current position to the end, chunk by chunk; ok false on failure.
  uint64_t md5_hash64_chunked(bool* ok = nullptr, md5_read_observer_c* observer = nullptr);
  // The whole file mapped; 0 and ok false when it cannot be (an empty file).
  uint64_t md5_hash64_mapped(bool* ok = nullptr);

  uint32_t last_error() const { return _last_error; }
  void set_last_error(uint32_t error) { _last_error = error; }
  const char* name() const { return _name.c_str(); }
  zk_file_s* file_record() const { return _file; }

  // "ChunkLength" and "ThresholdForFileNoBuffering" of the engine settings.
  static int chunk_length();
  static int64_t threshold_for_file_no_buffering();
  // Handles opened through this layer and not yet closed.
  static int num_open_files();
  // Truncates or extends a closed file by name.
  static bool truncate(const char* path, uint64_t length, void* transaction);
  // A duplicate with the same access, counted; zk_invalid_handle on failure.
  static zk_handle_t _duplicate_handle(zk_handle_t handle);
  // Closes a counted handle; false for an invalid one.
  static bool _close_handle(zk_handle_t handle);
  // Counts a handle opened elsewhere with zk_create_file.
  static void _count_open_handle();

  // Owns one handle made by zk_create_file and closes it when it goes.
  class auto_release_file_handle_c {
   public:
    auto_release_file_handle_c() = default;
    auto_release_file_handle_c(const char* path, uint32_t access, uint32_t disposition, void* transaction);
    virtual ~auto_release_file_handle_c();
    auto_release_file_handle_c(const auto_release_file_handle_c&) = delete;
    auto_release_file_handle_c& operator=(const auto_release_file_handle_c&) = delete;

    zk_handle_t open(const char* path, uint32_t access, void* transaction);
    zk_handle_t open(const char* path, uint32_t access, uint32_t disposition, void* transaction);
    zk_handle_t handle() const { return _handle; }

   private:
    zk_handle_t _handle = zk_invalid_handle;
  };

 protected:
  uint32_t _last_error = 0;
  utl_stream_c _name;
  zk_file_s* _file = nullptr;
};
