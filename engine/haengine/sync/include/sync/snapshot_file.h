// The directory snapshot file: its records, their byte form and the buffered
// file they are read from and written to.
//
//   snap_file_c f;
//   if (f.open("/tmp/x.snap", snap_file_c::open_new)) {
//     write_snapshot_header(f, 0, 0, 0, 0);
//     root.write_record(f, true, 0, 0);
//     write_end_marker(f);
//     write_snapshot_header(f, 0, 0, files, bytes, true);   // again at offset 0
//   }
//
// Numbers are big-endian, strings sized (u32 length counting the trailing
// NUL). A snapshot comes from a peer: every length is bounded before anything
// is allocated and a record name must be a clean relative path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utl/file_mode.h"
#include "utl/serial_data.h"

class file_security_c;
class snapshot_feed_c;

namespace snap_n {

// Mode bits of the zkmode word the snapshot relies on beyond file_mode_c's.
inline constexpr uint32_t mode_stream_of_file = 0x400000;
inline constexpr uint32_t mode_stream_of_dir = 0x800000;
inline constexpr uint32_t mode_special_bits = 0x8000000 | 0x10000000 | 0x20000000 | 0x40000000;
// The one special-file bit this host records (device, FIFO or socket).
inline constexpr uint32_t mode_special_file = 0x8000000;

// Record flags.
inline constexpr uint8_t rf_content_digest = 0x02;
inline constexpr uint8_t rf_descriptor = 0x04;
inline constexpr uint8_t rf_acl_digest = 0x08;
// The time's fraction of a second follows the size (u32, below 10^9); written
// only for readers that know it (sync_feature_mtime_ns), 0 for the others.
inline constexpr uint8_t rf_mtime_ns = 0x10;
inline constexpr uint8_t rf_size32 = 0x20;
inline constexpr uint8_t rf_not_listed = 0x40;

inline constexpr size_t header_size = 14;
inline constexpr size_t max_name = 4096;       // a record name, NUL included
inline constexpr size_t max_link_text = 4100;  // three marks, a target of max_name
inline constexpr const char* volume_entry_name = "$$zk-volume";

inline bool is_special(uint32_t mode) { return (mode & mode_special_bits) != 0; }

// The order of names everywhere (walk, external sort, comparison): the
// UTF-16 lower-case fold of the utility library. Negative, 0 or positive.
int compare_names(std::string_view a, std::string_view b);
// compare_names, then the bytes: a total order for sorting one directory.
int compare_names_total(std::string_view a, std::string_view b);
// A relative record path a peer may send: no "..", "." or empty component,
// no NUL, no drive colon, at most 4095 bytes. Stream names (":s:$DATA")
// may carry colons after the first component character.
bool is_safe_record_path(std::string_view path);
// A file record's name (one component) in the directory dir: is_safe_record_path
// of the whole path. dir_checked: dir passed it already, and the name's
// component alone is looked at. scratch: room for the whole path otherwise.
bool is_safe_file_record(std::string_view dir, std::string_view name, bool dir_checked, std::string* scratch);

// The first '/' or '\\' at or after from; npos when none. A loop of its own:
// find_first_of with a set looks the set up once per character, and the
// comparison splits every record's path.
inline size_t find_separator(std::string_view p, size_t from = 0) {
  for (size_t i = from; i < p.size(); ++i)
    if (p[i] == '/' || p[i] == '\\') return i;
  return std::string_view::npos;
}

}  // namespace snap_n

// A buffered file behind the serial interface: big-endian through the base,
// large reads and writes, in-place rewrites (mode 2).
class snap_file_c : public base_serial_data_c {
 public:
  enum open_mode_t { open_read = 0, open_new = 1, open_update = 2 };
  snap_file_c();
  ~snap_file_c() override;
  snap_file_c(const snap_file_c&) = delete;
  snap_file_c& operator=(const snap_file_c&) = delete;

  // A host path. False with errno set when it cannot be opened.
  bool open(const std::string& path, open_mode_t mode);
  // Flushes (and with sync makes it durable); false when a write failed.
  bool close(bool sync = false);
  bool is_open() const { return _fd >= 0; }
  uint64_t file_size() const { return _file_size; }
  bool flush();
  // A reader of a file its walk still writes: reads go as far as the feed has
  // published and wait there for more (stop: the reader's own stop, looked at
  // while it waits). After open.
  void set_feed(std::shared_ptr<snapshot_feed_c> feed, std::function<bool()> stop);
  // The read window is read again from the file at the next read (bytes the
  // writer rewrote since, such as the header).
  void forget_window();

  // A sized string of at most limit bytes (NUL included) that ends in its
  // only NUL; false (and the buffer bad) otherwise. *none set when the file
  // ended cleanly before the length.
  bool read_text(size_t limit, std::string* out, bool* none = nullptr);
  void write_text(std::string_view text);

  void append_sized(const void* data, size_t n) override;
  // Bounded by what the file still holds; a ring of 5 buffers.
  const void* extract_sized(size_t* n) override;
  void rewind() override;
  void seek(size_t pos) override;
  // The next n bytes where the read window already holds them (null
  // otherwise: read them through the serial interface), and the step past them.
  const unsigned char* peek(size_t n) const {
    if (bad || _fd < 0 || position < _win_start || position + n > _file_size || position + n > _win_start + _win_len)
      return nullptr;
    return _buf.data() + (position - _win_start);
  }
  void skip(size_t n) { position += n; }

 protected:
  void _append(const void* data, size_t n) override;
  bool _extract(void* out, size_t n) override;

 private:
  bool _flush_window();
  bool _load_window(uint64_t at);
  // The file holds at least end bytes (a feed's reader waits for them).
  bool _have(uint64_t end);

  int _fd = -1;
  std::vector<unsigned char> _buf;
  uint64_t _win_start = 0;  // file offset of _buf[0]
  size_t _win_len = 0;      // valid bytes in _buf
  size_t _dirty_lo = 0, _dirty_hi = 0;
  uint64_t _file_size = 0;
  bool _write_failed = false;
  std::vector<std::string> _ring;
  size_t _ring_next = 0;
  std::shared_ptr<snapshot_feed_c> _feed;
  std::function<bool()> _feed_stop;
};

// One record of a snapshot.
class repl_file_c : public file_prop_data_s {
 public:
  repl_file_c();
  // Named after props, then set_from_properties.
  repl_file_c(const file_prop_data_s& props, const char* root_path);
  ~repl_file_c() override;

  // Resets the record and takes the properties and the name; a link entry's
  // target becomes the three-mark text relative to root_path (none: '!').
  void set_from_properties(const file_prop_data_s& props, const char* root_path);
  // name alone; path + name for a stream name (":..."); else path/name.
  void set_name(const char* name, const char* dir_path);
  // name as a sized string, then the body.
  // with_fraction: the record carries mtime_ns (rf_mtime_ns).
  uint64_t write_record(base_serial_data_c& out, bool keep_sparse, int content_mode, int acl_mode,
                        bool with_fraction = false);
  uint64_t _write(base_serial_data_c& out, bool keep_sparse, int content_mode, int acl_mode,
                  bool with_fraction = false);
  // Bytes consumed or -1.
  int64_t _read_uptil_acl(base_serial_data_c& in);
  // The same fields decoded in place when the window holds them; false: not read.
  bool _read_fixed_in_window(snap_file_c& in);
  int64_t _read(snap_file_c& in);
  // Reads the descriptor and the link text (after the digests).
  int64_t _read_rest(snap_file_c& in);

  // The walk's order of names; 'U' records byte by byte.
  static int compare_names(const repl_file_c& a, const repl_file_c& b);

  bool is_dir() const { return mode.is_dir(); }
  // Read with its time's fraction (mtime_ns); without it the time is known to the second.
  bool fraction_known() const { return (flags & snap_n::rf_mtime_ns) != 0; }
  void set_descriptor(std::unique_ptr<file_security_c> sd);
  file_security_c* descriptor() const { return sd.get(); }

  uint8_t flags = 0;
  uint64_t content_digest = 0;
  uint64_t acl_digest = 0;
  std::unique_ptr<file_security_c> sd;
  char origin = '-';
  std::string hlink_partner;
  uint64_t hlink_root_index = uint64_t(-1);
};

class named_repl_dir_c : public repl_file_c {
 public:
  using repl_file_c::repl_file_c;
  ~named_repl_dir_c() override;
  // Subdirectories still to walk, ascending.
  std::vector<std::unique_ptr<named_repl_dir_c>> subdirs;
  size_t next_subdir = 0;
};

// The three-mark link text of a target (Part of the record's link field).
std::string make_link_text(const char* target, const char* root_path, uint32_t reparse_kind, bool file_link);
// Whether the target of a link text lies beneath the root: marked so, or
// relative without climbing above the root from the link's place (rel, its
// path in the root). A replica makes such a link to its own copy.
bool link_text_inside_root(std::string_view text, std::string_view rel);

// The 14-byte header; with rewrite the buffer goes back to offset 0 first.
void write_snapshot_header(snap_file_c& out, uint8_t content_flag, uint8_t acl_flag, uint64_t files,
                           uint64_t bytes, bool rewrite = false);
// The end marker 00 00 00 02 FF 00.
void write_end_marker(base_serial_data_c& out);
