// What a directory snapshot reads of the host for one entry or one file: an
// entry's properties from its status and attributes, a file's content digest,
// the store of a record's data, and the path helpers the walk compares by.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "sync/dir_snapshot.h"
#include "utl/digest.h"
#include "walk_entries.h"

struct file_prop_data_s;

namespace snap_read_n {

inline constexpr const char* attr_xattr = "user.zk.attributes";
inline constexpr uint32_t acl_information = 0x7;  // owner, group, DACL

std::string system_error_text();
std::string errno_text(int err);
// An engine path's host path; host paths stay as they are.
bool host_of(const std::string& path, std::string* host);
std::string strip_trailing_separator(std::string p);

struct stopwatch_s {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  void split(int* h, int* m, int* s, int* ms) const;
};

// A path as the special-path lists compare it: '/' separators, no "//".
std::string normalized(std::string p);
// The root of the volume holding path ("C:/", "\\?\Volume{...}/"), empty
// for a host path.
std::string volume_root_of(const std::string& path);
// A directory a volume is mounted at (a recorded mount point or a volume of
// the host's table).
bool is_mount_point(const std::string& host_dir);

// Watches a content digest for the long operation: a stop ends it between
// chunks.
class digest_watch_c : public md5_read_observer_c {
 public:
  explicit digest_watch_c(const dir_snapshot_c* snap) : _snap(snap) {}
  bool cancelled() override { return _snap->stopped(); }

 private:
  const dir_snapshot_c* _snap;
};

// md5_hash64_file's digest of a host file, read through the calling thread's
// buffer (md5_file_chunk bytes). Never a link followed, nor an open that
// waits (a FIFO put in the file's place); a failure sets the last error.
uint64_t read_digest(const std::string& path, char* buffer, bool* ok, md5_read_observer_c* watch);
// The host file that holds a record's data: the entry itself, or for a
// stream ("file:s:$DATA", ":s:$DATA" of a directory) the stream's store.
bool data_path_of(const std::string& host_dir, const std::string& rel_name, std::string* out);
// Properties of one directory entry from the host's facts; with a cache, its
// attribute word and mark taken from it when its status is unchanged.
bool load_entry(int dir_fd, const char* name, const std::string& host_path, const std::string& root,
                bool in_place_marks, const walk_cache_c* cache, walk_n::cache_seen_s* seen, file_prop_data_s* p);

}  // namespace snap_read_n
