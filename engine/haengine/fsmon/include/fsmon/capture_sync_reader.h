// The reader through which synchronisation reads the master's files while
// capture runs (sync/sync_file_reader.h is the type its callers hold). It
// opens a file plainly when it can; a file held by another program is read
// through the driver's duplicate handle, mapped or with the injected reader
// (whole sector-aligned blocks). A file announced in the monitor's sync table
// tells the driver its progress in 1 MiB steps and when it is done; reads of
// the master are throttled by the scenario's I/O schedule.
//
//   capture_sync_reader_c r(fsmon_c::get_instance(), 12, 1);
//   if (r.open("C:/data/f", "r")) while ((n = r.read(buf, 65536)) > 0) ...;
//   r.close();                                   // the driver drops its handle
//
// One thread at a time uses a reader.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "fsmon/fsmon_sync_table.h"
#include "sync/sync_file_reader.h"
#include "utl/file.h"

class fsmon_c;
class mmap_c;

class capture_sync_reader_c : public sync_file_reader_c {
 public:
  static constexpr const char* raw_volume_suffix = "$$zk-volume";

  // A FILE_c over a handle it was given; closed at the end when owned.
  class tmp_FILE_c : public FILE_c {
   public:
    tmp_FILE_c(zk_handle_t handle, bool owns);
    ~tmp_FILE_c() override;
    zk_handle_t _get_file_handle() override { return _handle; }

   private:
    zk_handle_t _handle;
    bool _owns;
  };

  // Reads whole sector-aligned blocks of the driver's handle into one buffer
  // and serves the next reads from what is left of it.
  class injected_hd_reader_c {
   public:
    injected_hd_reader_c() = default;
    virtual ~injected_hd_reader_c();
    injected_hd_reader_c(const injected_hd_reader_c&) = delete;
    injected_hd_reader_c& operator=(const injected_hd_reader_c&) = delete;

    // Takes the handle over.
    bool init(const char* path, zk_handle_t handle);
    // Bytes read, 0 at the end, -1 on failure.
    int64_t read(void* destination, size_t length, uint64_t position);
    zk_handle_t handle() const { return _handle; }

   private:
    int64_t _read_block(uint64_t position);

    zk_handle_t _handle = zk_invalid_handle;
    unsigned char* _buffer = nullptr;
    uint32_t _buffer_size = 0;
    uint32_t _sector_size = 0;
    uint32_t _at = 0;          // buffered range: offset in the buffer,
    uint32_t _left = 0;        // bytes left,
    uint64_t _position = 0;    // file position of the next buffered byte
  };

  capture_sync_reader_c(fsmon_c* monitor, uint32_t scenario_id, uint64_t host_index);
  ~capture_sync_reader_c() override;

  bool open(const char* path, const char* mode, void* transaction = nullptr, uint32_t flags = 0) override;
  bool _open(const char* path, const char* mode);
  int64_t read(void* destination, size_t length) override;
  int64_t tell() override { return static_cast<int64_t>(_position); }
  bool seek(int64_t position) override;
  bool close() override;
  bool is_open() override;
  zk_handle_t _get_file_handle() override;
  // Reads a copy taken while the scenario's capture is frozen.
  bool copy_open(const char* path, const char* copy_path, bool* failed);
  static bool is_ready_for_mmap();

  bool mapped() const { return _mapping != nullptr; }
  bool injected() const { return _injected != nullptr; }
  bool has_sync_entry() const { return _sync_entry != nullptr; }

 protected:
  // A plain open and read; tests make them fail as Windows does for a file
  // another program holds (sharing violation 32, lock violation 33).
  virtual bool _plain_open(const char* name) { return FILE_c::open(name, "r"); }
  virtual int64_t _plain_read(void* destination, size_t length) { return FILE_c::read(destination, length); }

 private:
  int64_t _read_locked_range(void* destination, size_t length);
  void _finish_entry_of(const char* path);

  fsmon_c* _monitor;
  std::string _mode;
  bool _retry = false;
  bool _plain = false;
  uint64_t _position = 0;
  std::unique_ptr<mmap_c> _mapping;
  std::unique_ptr<tmp_FILE_c> _handle_file;
  std::unique_ptr<injected_hd_reader_c> _injected;
  std::unique_ptr<sync_table_n::record_s> _sync_entry;
};
