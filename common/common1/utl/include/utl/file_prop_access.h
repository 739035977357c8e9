// Reads the properties of a file or directory from disk (by path or through
// an open file) and writes owner, modification time and attributes back.
// Read-only entries are made writable for the time of a change.
//
//   file_prop_access_c access;
//   file_prop_data_s props;
//   if (access.load_file_properties_from_disk("C:/data/x", &props, nullptr)) ... props.size ...;
//   access.set_file_properties_to_disk("C:/copy/x", props, true);
//
// The accessor holds the last path loaded and its record, and keeps no handle
// between calls; each setter keeps the held record in step with the disk.
#pragma once
#include <cstdint>

#include "utl/file_handle.h"
#include "utl/file_mode.h"

class basic_file_c;

class file_prop_access_c {
 public:
  file_prop_access_c() = default;
  virtual ~file_prop_access_c();
  file_prop_access_c(const file_prop_access_c&) = delete;
  file_prop_access_c& operator=(const file_prop_access_c&) = delete;

  bool load_file_properties_from_disk(const char* path, file_prop_data_s* out, void* transaction);
  bool load_file_properties_from_disk(basic_file_c* file, file_prop_data_s* out);
  // The loads read the entry's owner and its permission bits exactly
  // (file_mode_c::s_exact_permissions), as a walk's records carry them.
  void set_exact(bool on) { _exact = on; }
  void reset();

  bool set_file_properties_to_disk(const char* path, const file_prop_data_s& record, bool allow_compression);
  bool set_file_properties_to_disk(basic_file_c* file, const file_prop_data_s& record, bool allow_compression);
  bool set_mtime_to_disk(const char* path, int64_t mtime, void* transaction);
  bool set_mode_to_disk(const char* path, const file_mode_c& mode, bool allow_compression, void* transaction);
  bool set_owner_to_disk(const char* path, int32_t uid, int32_t gid, void* transaction);

  // Keeps the owner numbers in the record only; the disk is not changed.
  bool _set_owner_to_disk(int32_t uid, int32_t gid);
  bool _set_mtime_to_disk(int64_t mtime, basic_file_c* file);
  bool _set_mode_to_disk(const file_mode_c& mode, bool allow_compression, basic_file_c* file);

  bool add_write_attrib(const char* path, void* transaction);
  bool remove_write_attrib(const char* path, void* transaction);
  bool _add_write_attrib();
  bool _remove_write_attrib();

  // Reads the link target and reparse kind of the held path.
  bool _get_reparse_point_prop(zk_handle_t handle, const char* path);

  const file_prop_data_s& properties() const { return _props; }

 private:
  bool _ensure_loaded(const char* path, void* transaction);
  bool _ensure_loaded(basic_file_c* file);

  file_prop_data_s _props;
  bool _exact = false;
};

namespace file_manipulation_n {
// Whether the path exists; with size, its properties must load and *size gets the size.
bool if_exists(const char* path, uint64_t* size = nullptr, void* transaction = nullptr);
bool volume_guid_path_exists(const char* path);
}  // namespace file_manipulation_n

namespace path_n {
// Whether the path itself is a symbolic link or junction.
bool is_link(const char* path);
// Whether the path or one of its parents is a link.
bool has_link_in_path(const char* path);
}  // namespace path_n
