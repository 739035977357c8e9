// FILE_c: the file object of every subsystem. It adds to basic_file_c a
// logical position (seek and tell make no system call), read-ahead
// (open_pre_read, open_async) and write-behind (open_async). Other subsystems
// derive from it, so the order of its virtual operations is fixed.
//
//   FILE_c f;
//   if (f.open("C:/data/x.txt", "r")) { char c; while (f.read(&c, 1) == 1) ...; }
#pragma once
#include <cstdint>

#include "utl/basic_file.h"
#include "utl/file_aio.h"

class FILE_c : public basic_file_c {
 public:
  // Last errors of FILE_c's own.
  static constexpr uint32_t err_not_open = 0xE0001;
  static constexpr uint32_t err_pending_writes = 0xE0003;

  FILE_c();
  ~FILE_c() override;

  bool open(const char* path, const char* mode, void* transaction = nullptr, uint32_t flags = 0) override;
  bool mknod(const char* path = nullptr, uint32_t mode = 0, uint32_t device = 0) override;
  int64_t read(void* buffer, size_t length) override;
  int64_t write(const void* buffer, size_t length) override;
  bool flush() override;
  int64_t tell() override;
  bool seek(int64_t position) override;
  bool close() override;
  bool is_open() override;
  bool truncate(uint64_t length) override;
  int64_t size() override;
  virtual bool mark_consistent(bool consistent);
  virtual bool is_consistent();

  // Leaves raw-volume paths alone.
  static bool truncate(const char* path, uint64_t length, void* transaction);
  // The base seek, unless the stream cannot report its position: then the
  // logical position becomes -1 and the call succeeds.
  bool _seek_if_positioned(int64_t position);

  uint32_t open_flags() const { return _open_flags; }
  uint32_t cluster_size() const { return _cluster_size; }
  pre_read_c& pre_reader() { return _pre_read; }
  post_write_c& post_writer() { return _post_write; }

 protected:
  friend class cache_base_c;
  bool _is_volume() const;
  void _set_flags(uint32_t flags);

  uint32_t _open_flags = 0;
  int64_t _position = 0;
  bool _volume_locked = false;
  uint64_t _volume_size = 0;
  uint64_t _total_sectors = 0;
  uint32_t _cluster_size = 0;
  char16_t _fs_name[16] = {};
  char* _boot_sector = nullptr;
  bool _consistent = true;
  pre_read_c _pre_read;
  post_write_c _post_write;
};

namespace file_manipulation_n {
// Creates the file, or empties an existing one.
bool create_empty_file(const char* path);
}  // namespace file_manipulation_n
