// The portable file mode (a POSIX-like word kept with the Windows attribute
// word it maps to) and the property record that describes one file or
// directory wherever the engine compares, sends, journals or recreates it.
#pragma once
#include <cstdint>

#include "utl/stream.h"

// Windows file-attribute bits the mode maps to.
inline constexpr uint32_t zk_attr_readonly = 0x1;
inline constexpr uint32_t zk_attr_hidden = 0x2;
inline constexpr uint32_t zk_attr_system = 0x4;
inline constexpr uint32_t zk_attr_directory = 0x10;
inline constexpr uint32_t zk_attr_archive = 0x20;
inline constexpr uint32_t zk_attr_device = 0x40;
inline constexpr uint32_t zk_attr_normal = 0x80;
inline constexpr uint32_t zk_attr_sparse_file = 0x200;
inline constexpr uint32_t zk_attr_reparse_point = 0x400;
inline constexpr uint32_t zk_attr_compressed = 0x800;
inline constexpr uint32_t zk_attr_offline = 0x1000;
inline constexpr uint32_t zk_attr_encrypted = 0x4000;
inline constexpr uint32_t zk_invalid_file_attributes = 0xFFFFFFFFu;

class file_mode_c {
 public:
  enum : uint32_t {
    s_dir = 0x1,
    s_file = 0x2,
    s_link = 0x4,
    s_archive = 0x8,
    s_compressed = 0x10,
    s_encrypted = 0x20,
    s_hidden = 0x40,
    s_offline = 0x80,
    s_system = 0x100,
    s_suid = 0x200,
    s_sgid = 0x400,
    s_uread = 0x800,
    s_uwrite = 0x1000,
    s_uexec = 0x2000,
    s_gread = 0x4000,
    s_gwrite = 0x8000,
    s_gexec = 0x10000,
    s_oread = 0x20000,
    s_owrite = 0x40000,
    s_oexec = 0x80000,
    s_sticky = 0x100000,
    s_reparse = 0x200000,
    s_hlink = 0x1000000,
    s_sparse = 0x2000000,
    s_volume = 0x4000000,
    // Not a kind of entry: the permission bits above are the entry's own (a
    // Linux master's), applied exactly, not only as the read-only attribute.
    s_exact_permissions = 0x80000000,
  };
  // Flags of compare: which attribute differences count in a full compare,
  // and whether a directory is taken as writable.
  enum : uint32_t {
    cmp_compressed = 1,
    cmp_sparse = 2,
    cmp_dir_writable = 4,
    cmp_archive = 8,
  };

  file_mode_c() { reset(); }
  void reset() {
    _mode = s_file | s_uread | s_uwrite | s_uexec;
    _hostmode = zk_attr_normal;
  }
  void copy(const file_mode_c& other) {
    _mode = other._mode;
    _hostmode = other._hostmode;
  }

  uint32_t mode() const { return _mode; }
  uint32_t hostmode() const { return _hostmode; }
  bool is_readonly() const { return !(_mode & s_uwrite); }
  bool is_link() const { return _mode & s_link; }
  bool is_reparse() const { return _mode & s_reparse; }
  bool is_sparse() const { return _mode & s_sparse; }
  bool is_dir() const { return _mode & s_dir; }
  void set_link() { _mode |= s_link; }
  void set_volume() { _mode |= s_volume; }

  // Portable bits (kind and permissions) of a POSIX st_mode, and back the
  // permission bits (07777) of portable bits.
  static uint32_t of_posix(uint32_t st_mode);
  static uint32_t posix_permissions(uint32_t mode);
  // The permission bits of a POSIX st_mode in place of these, marked exact
  // (s_exact_permissions); the kind, the attribute bits and the host mode stay.
  void take_exact_permissions(uint32_t st_mode);
  bool has_exact_permissions() const { return (_mode & s_exact_permissions) != 0; }

  // Portable mode from Windows attributes; the host mode becomes attributes.
  bool set_hostmode(uint32_t attributes);
  // Host mode rebuilt from a portable mode (attributes without a portable bit are lost).
  void set_zkmode(uint32_t mode);
  void toggle_readonly();
  // True when the two modes differ.
  static bool compare(const file_mode_c& a, const file_mode_c& b, uint32_t flags, bool full);
  bool compare(const file_mode_c& other, uint32_t flags, bool full) const {
    return compare(*this, other, flags, full);
  }
  // Appends the short text ("AH", "Z V W", "R") of mode to out.
  static void get_as_string(utl_stream_c& out, uint32_t mode);
  void get_as_string(utl_stream_c& out) const;

 private:
  uint32_t _mode;
  uint32_t _hostmode;
};

// The properties of one file or directory.
struct file_prop_data_s {
  enum reparse_kind_t : uint32_t {
    reparse_none = 0,
    reparse_symlink = 1,
    reparse_volume_mount_point = 2,
    reparse_junction = 3,
    reparse_hsm = 4,
    reparse_filter_manager = 5,
    reparse_sis = 6,
    reparse_dfs = 7,
    reparse_system_other = 8,
    reparse_vendor = 9,
  };

  file_prop_data_s() = default;
  virtual ~file_prop_data_s() = default;
  file_prop_data_s(const file_prop_data_s&) = delete;
  file_prop_data_s& operator=(const file_prop_data_s&) = delete;

  // Every field but the name and the file-link flag.
  void copy(const file_prop_data_s& other);
  // copy, and the name too.
  void copy_filename(const file_prop_data_s& other);
  // Like a new record, but the name is kept.
  void reset();
  // True only when both records know both owner numbers and they differ.
  bool owner_differs(const file_prop_data_s& other) const;

  file_mode_c mode;
  utl_stream_c link_target;
  utl_stream_c name;
  int64_t mtime = 0;
  // mtime's fraction of a second, where the record was read from the disk
  // (snapshot records and journal forms carry whole seconds: 0 there).
  uint32_t mtime_ns = 0;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  uint64_t file_id = 0;
  uint64_t volume_serial = 0;
  uint64_t user_word = 0;
  void* transaction = nullptr;
  int32_t uid = -1;
  int32_t gid = -1;
  bool loaded = false;
  uint32_t link_count = 0;
  bool file_link = false;
  uint32_t reparse_kind = reparse_none;
};
