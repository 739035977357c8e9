// File operators: the work of journal events on one replica file for the
// event executor. file_operator_c holds what belongs to the file between
// events (the open descriptor, the modification time to put back after
// writing, the last Windows error, the cached properties); the direct
// operator reg_file_operator_c changes the target in place. Every access goes
// through the operator's replica_place_c, beneath its root.
//
// Modes are the engine's portable mode bits (utl/file_mode.h); times are
// Windows file times (100 ns since 1601), 0 for none; user and group are
// numbers, -1 for none.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "journal_exec/replica_place.h"
#include "utl/sparse_file.h"

class base_serial_data_c;
class xml_item_c;
struct file_prop_data_s;

class file_operator_c {
 public:
  // Portable mode bits of node kinds a journal may name; none is created.
  static constexpr uint32_t special_kinds = 0x8000000u | 0x10000000u | 0x20000000u | 0x40000000u;

  // path: the engine's full path ("D:/data/a.txt"); place: where it lives here.
  file_operator_c(const char* path, const replica_place_c& place, uint32_t root_index, bool system_acl,
                  void* transaction);
  virtual ~file_operator_c();
  file_operator_c(const file_operator_c&) = delete;
  file_operator_c& operator=(const file_operator_c&) = delete;

  // Path as a length-prefixed string, root index u32, is directory u8, last
  // error u32, saved modification time i64 (big-endian).
  virtual void _serialize(base_serial_data_c& out) const;
  virtual bool _unserialize(base_serial_data_c& in);
  virtual bool was_created() { return false; }
  virtual uint64_t total_write() { return 0; }
  // Read once through the open descriptor and kept; null when not open.
  virtual file_prop_data_s* get_cached_prop();
  virtual bool clear(bool keep_directory);
  // Creates the file (emptied when it exists) or directory, then the attributes.
  virtual bool create(uint64_t time, uint32_t mode, bool compression, int32_t user, int32_t group);
  virtual bool open() = 0;
  virtual bool close();
  virtual bool remove(bool is_directory);
  virtual bool rename(const char* new_path, const replica_place_c& new_place, bool is_directory) = 0;
  virtual bool write(uint64_t offset, const void* data, uint32_t length, uint64_t time) = 0;
  virtual bool set_zero_data(uint64_t offset, uint64_t end, uint64_t time) = 0;
  virtual bool truncate(uint64_t length, uint64_t time);
  virtual bool set_attributes(uint64_t time, uint32_t mode, bool compression, int32_t user, int32_t group);
  virtual bool set_security(uint32_t information, const unsigned char* descriptor, uint32_t length, bool is_directory,
                            uint8_t flag);
  // Journals written on Windows name the existing file first.
  virtual bool create_hard_link(const char* other_path, const replica_place_c& other_place, bool written_on_windows);
  virtual bool replace(bool) { return false; }
  virtual bool is_open() { return _fd >= 0; }
  virtual void flush() {}
  // Writes "Root_index" into the item; false for a null item.
  virtual bool to_xml(xml_item_c* item);
  virtual bool from_xml(xml_item_c*) { return true; }

  // Where the attributes, times and security of place live: a named stream's
  // ("f.txt:s") are its file's.
  static replica_place_c owner_of(const replica_place_c& place);
  // Follows a rename of a pending file; nothing changes on disk.
  void change_name(const char* new_path, const replica_place_c& new_place);
  bool _set_saved_mtime_to_existing_file();
  // Mode (portable bits, 0: none), time (0: none) and owner (-1: none) onto
  // an existing entry. A mode with file_mode_c::s_exact_permissions sets its
  // permission bits as they are, any other only the read-only attribute; a
  // symbolic link takes only the owner and the time.
  static bool _set_attributes_to_existing_file(const replica_place_c& place, uint64_t time, uint32_t mode,
                                               bool compression, int32_t user = -1, int32_t group = -1);

  const std::string& path() const { return _path; }
  const replica_place_c& place() const { return _place; }
  uint32_t root_index() const { return _root_index; }
  bool is_directory() const { return _is_dir; }
  uint32_t last_error() const { return _last_error; }
  uint64_t saved_mtime() const { return _saved_mtime; }
  void set_saved_mtime(uint64_t t) { _saved_mtime = t; }
  int64_t last_use() const { return _last_use; }
  void set_last_use(int64_t seconds) { _last_use = seconds; }
  void* transaction() const { return _transaction; }

 protected:
  // The thread's last error becomes the operator's; answers false.
  bool _fail();
  bool _close_fd();

  uint32_t _root_index;
  int _fd = -1;
  std::string _path;
  replica_place_c _place;
  bool _is_dir = false;
  bool _system_acl;
  uint32_t _last_error = 0;
  uint64_t _saved_mtime = 0;
  void* _transaction;
  int64_t _last_use = 0;
  std::unique_ptr<file_prop_data_s> _cached;
};

// The changes an operator makes its own way, declared by the direct
// operator and the copy-and-replace one.
#define FILE_OPERATOR_CHANGE_OVERRIDES \
  bool open() override; \
  bool close() override; \
  bool remove(bool is_directory) override; \
  bool rename(const char* new_path, const replica_place_c& new_place, bool is_directory) override; \
  bool write(uint64_t offset, const void* data, uint32_t length, uint64_t time) override; \
  bool set_zero_data(uint64_t offset, uint64_t end, uint64_t time) override; \
  bool truncate(uint64_t length, uint64_t time) override; \
  bool set_attributes(uint64_t time, uint32_t mode, bool compression, int32_t user, int32_t group) override; \
  bool set_security(uint32_t information, const unsigned char* descriptor, uint32_t length, bool is_directory, \
                    uint8_t flag) override; \
  bool create_hard_link(const char* other_path, const replica_place_c& other_place, bool written_on_windows) override;

// The direct operator: changes go to the target in place.
class reg_file_operator_c : public file_operator_c {
 public:
  using file_operator_c::file_operator_c;

  FILE_OPERATOR_CHANGE_OVERRIDES
  void flush() override;

  // Whether the entry exists; a named stream ("f.txt:s") is looked up in the
  // host's stream store.
  static bool exists(const replica_place_c& place);
  // The entry opened read-only (a stream's data for "f.txt:s"); -1 when it
  // cannot be.
  static int open_for_read(const replica_place_c& place);
  // Mode, modification time, size and link count of the entry (a stream's
  // size with its file's mode and time, a symbolic link's own); false when it
  // cannot be read.
  static bool load_props(const replica_place_c& place, file_prop_data_s* out);
  // The saved tail (an engine path of this host) copied back from offset.
  bool restore_from(uint64_t offset, const char* saved_file);
  // Bytes read; 0xFFFFFFFF when not open or the read fails.
  uint32_t read(uint64_t offset, void* buffer, uint32_t length);
  // Holes and data around [offset, offset + length) (length -1: to the end).
  bool query_nearby_sparseness(sparse_file_c::range_list_c& list, int64_t offset, int64_t length);
  // The descriptor (directories do not count) on a file system with ACLs.
  static bool _set_security_to_existing_file(const replica_place_c& place, const char* engine_path, bool system_acl,
                                             const unsigned char* descriptor, uint32_t length);

 private:
  bool _restore_plain(int in, uint64_t offset);
  bool _restore_ranges(int in, const char* saved_file);
  bool _move_stream(const replica_place_c& file, const std::string& stream, const replica_place_c& to);
};
