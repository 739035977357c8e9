// FILE_c: the file object of every subsystem. It adds to basic_file_c a
// logical position (seek and tell make no system call), read-ahead
// (open_pre_read, open_async) and write-behind (open_async). Other subsystems
// derive from it, so the order of its virtual operations is fixed. A path
// ending in "$$zk-volume" opens the raw volume that holds the directory before
// it (on this host the volume's image file, platform/volumes.h).
//
//   FILE_c f;
//   if (f.open("C:/data/x.txt", "r")) { char c; while (f.read(&c, 1) == 1) ...; }
#pragma once
#include <cstdint>

#include "utl/basic_file.h"
#include "utl/boot_sector.h"
#include "utl/file_aio.h"

class FILE_c : public basic_file_c {
 public:
  // Last errors of FILE_c's own.
  static constexpr uint32_t err_not_open = 0xE0001;
  static constexpr uint32_t err_pending_writes = 0xE0003;
  // The largest file the engine writes (the largest a file system here takes);
  // a position or range from outside is checked against it before any write.
  static constexpr uint64_t max_size = uint64_t(1) << 60;

  FILE_c();
  ~FILE_c() override;

  bool open(const char* path, const char* mode, void* transaction = nullptr, uint32_t flags = 0) override;
  // A plain file the caller has just created as fd (basic_file_c::open_created);
  // not for raw volumes or asynchronous transfers.
  bool open_created(zk_handle_t fd, const char* path, const char* mode, uint32_t flags = 0);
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
  // The same before a read of length bytes, without the seek when the last
  // read left the stream there with those bytes in its buffer.
  bool _position_for_read(int64_t position, size_t length);

  uint32_t open_flags() const { return _open_flags; }
  // A plain file's is looked up at the first call (most readers never ask).
  uint32_t cluster_size();
  uint32_t sector_size() const { return _sector_size; }
  bool volume_locked() const { return _volume_locked; }
  const char16_t* file_system_name() const { return _fs_name; }
  const char* saved_boot_sector() const { return _boot_sector; }
  pre_read_c& pre_reader() { return _pre_read; }
  post_write_c& post_writer() { return _post_write; }

 protected:
  friend class cache_base_c;
  friend class volume_file_c;
  bool _is_volume() const;
  void _set_flags(uint32_t flags);
  bool _open_volume(const char* path, const char* device);
  // What an open of a plain file sets up once the file is open.
  bool _opened_plain();
  // Closes a raw volume; with fix the boot sector is checked while still locked.
  bool _close_volume(bool flushed, bool fix);
  bool _fix_volume();
  bool _update_volume_total_sectors();

  uint32_t _open_flags = 0;
  int64_t _position = 0;
  bool _volume_locked = false;
  uint64_t _volume_size = 0;
  uint64_t _total_sectors = 0;
  uint32_t _cluster_size = 0;
  bool _cluster_known = false;
  uint32_t _sector_size = 0;
  char16_t _fs_name[16] = {};
  char* _boot_sector = nullptr;
  bool _consistent = true;
  // The last transfer on the stream was a read of this file (cleared by anything else).
  bool _reading_on = false;
  pre_read_c _pre_read;
  post_write_c _post_write;
};

// Geometry of a disk as the drive reports it.
using zk_disk_geometry_s = storage_info_n::disk_geometry_s;

// Works on the open raw volume of a FILE_c: locking, geometry and the walk over
// the runs of clusters in use.
class volume_file_c {
 public:
  static constexpr uint32_t bitmap_buffer_size = 65552;

  explicit volume_file_c(FILE_c* file);
  virtual ~volume_file_c();
  volume_file_c(const volume_file_c&) = delete;
  volume_file_c& operator=(const volume_file_c&) = delete;

  bool get_disk_geometry(zk_disk_geometry_s* geometry);
  // The total sectors the volume's current boot sector records.
  bool get_total_sectors(uint64_t* total);
  // Fits the current boot sector to the disk's geometry and the saved boot
  // sector, writing it back when it changed.
  bool correct_boot_sector(const char* saved_boot_sector);
  // The next run of clusters in use as byte offset and length; offset -1
  // when there is none left.
  bool next_dirty_entry(int64_t* offset, int64_t* length);
  bool _read_bitmap();
  bool get_file_system_name(char16_t* destination);

  static bool _lock_volume(zk_handle_t handle, const char* name, bool* locked);
  static bool unlock_volume(zk_handle_t handle, const char* name, bool* locked);

 private:
  // Reads the current boot sector (sector bytes) into `sector`, the drive's
  // geometry into `geometry`; `position` gets the file's position to go back to.
  bool _read_boot_sector(unsigned char* sector, uint32_t bytes, int64_t* position, zk_disk_geometry_s* geometry);
  void _seek_back(int64_t position);
  uint64_t _chunk_start() const;
  // First bit from `from` that is set (or clear); the chunk's bit count when none.
  uint32_t _find_bit(uint32_t from, bool set) const;

  FILE_c* _file;
  unsigned char* _bitmap;
  uint32_t _buffer_size = bitmap_buffer_size;
  uint32_t _bit_cursor = 0;
  uint32_t _chunk_bytes = 0;
  uint64_t _next_cluster = 0;
};

namespace file_manipulation_n {
// Creates the file, or empties an existing one.
bool create_empty_file(const char* path);
}  // namespace file_manipulation_n
