#include "snapshot_reads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "authentication/object_security.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/reparse.h"
#include "platform/signal_stack.h"
#include "platform/usable_cpus.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "platform/xattr_at.h"
#include "sync/changed_files.h"
#include "sync/file_list_sort.h"
#include "sync/file_md5_lanes.h"
#include "sync/in_place_mark.h"
#include "sync/walk_cache.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/exchange.h"
#include "utl/file.h"
#include "utl/file_prop_access.h"
#include "utl/long_proc.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/system_owned_paths.h"
#include "utl/utl_n.h"
#include "walk_entries.h"

namespace snap_read_n {

std::string system_error_text() {
  utl_stream_c text;
  text.add_system_error_text(false, -1);
  return text.c_str();
}

std::string errno_text(int err) { return std::string(strerror(err)); }

// An engine path's host path; host paths stay as they are.
bool host_of(const std::string& path, std::string* host) {
  if (path.empty()) return false;
  return plat::map_engine_path(path, host, false);
}

std::string strip_trailing_separator(std::string p) {
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

void stopwatch_s::split(int* h, int* m, int* s, int* ms) const {
  const auto e = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count();
  *h = int(e / 3600000);
  *m = int(e / 60000 % 60);
  *s = int(e / 1000 % 60);
  *ms = int(e % 1000);
}

// A path as the special-path lists compare it: '/' separators, no "//".
std::string normalized(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string out;
  for (const char c : p)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
  return out;
}

// The root of the volume holding path ("C:/", "\\?\Volume{...}/"), empty
// for a host path.
std::string volume_root_of(const std::string& path) {
  if (path_n::is_volume_guid_path(path.c_str(), true)) {
    const size_t close = path.find('}');
    return close == std::string::npos ? std::string() : path.substr(0, close + 1) + "/";
  }
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2) + "/";
  return std::string();
}

// A directory a volume is mounted at (a recorded mount point or a volume of
// the host's table).
bool is_mount_point(const std::string& host_dir) {
  plat::reparse_info_s info;
  if (plat::get_reparse_info(host_dir, &info)) return info.kind == plat::reparse_kind_mount_point;
  return !plat::volume_mounted_at(host_dir).empty();
}

// md5_hash64_file's digest of a host file, read through the calling thread's
// buffer (md5_file_chunk bytes). Never a link followed, nor an open that
// waits (a FIFO put in the file's place); a failure sets the last error.
uint64_t read_digest(const std::string& path, char* buffer, bool* ok, md5_read_observer_c* watch) {
  *ok = true;
  if (path.empty()) return 0;
  const int fd = plat::fs().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  uint64_t digest = 0;
  struct stat st{};
  if (fd < 0 || plat::fs().fstat(fd, &st) != 0) {
    *ok = false;
  } else if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    *ok = false;
  } else {
    digest = md5_hash64_fd(fd, buffer, ok, watch);
  }
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!*ok) plat::set_last_error(plat::win_error_from_errno(error));
  return digest;
}

// The host file that holds a record's data: the entry itself, or for a
// stream ("file:s:$DATA", ":s:$DATA" of a directory) the stream's store.
bool data_path_of(const std::string& host_dir, const std::string& rel_name, std::string* out) {
  const size_t colon = rel_name.find(':', rel_name.find_last_of('/') == std::string::npos
                                              ? 0
                                              : rel_name.find_last_of('/') + 1);
  if (colon == std::string::npos) {
    *out = rel_name.empty() ? host_dir : host_dir + "/" + plat::host_name(rel_name);
    return true;
  }
  const std::string owner = plat::host_name(rel_name.substr(0, colon));
  std::string stream = rel_name.substr(colon + 1);
  const size_t type = stream.find(':');
  if (type != std::string::npos) stream.resize(type);
  std::string owner_host = host_dir;
  if (!owner.empty()) owner_host += (owner.back() == '/' ? "" : "/") + owner;
  if (!owner.empty() && owner.back() == '/') owner_host.pop_back();
  return plat::named_stream_path(owner_host, stream, false, out);
}

// An attribute read's answer that holds until the entry's status changes.
bool definite_absence(int error) {
  return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP || error == ERANGE;
}

// A plain file's attribute word and in-place mark where the list of its
// attributes' names settles both: one call where the file has neither (most
// have none) or only the word, whose value is then read. False where the list
// cannot be had whole or names the mark: each is read by name, as before.
bool word_and_mark_from_list(int dir_fd, const char* name, const std::string& host_path, walk_cache_c::facts_s* facts,
                             bool* definite) {
  char list[256];
  const ssize_t n = plat::listxattr_at(dir_fd, name, host_path, list, sizeof list);
  if (n < 0) {
    // No attributes on this file system: neither.
    return errno == ENOTSUP || errno == EOPNOTSUPP;
  }
  bool word = false;
  for (size_t at = 0; at < size_t(n);) {
    const char* a = list + at;
    const size_t len = strnlen(a, size_t(n) - at);
    if (std::strcmp(a, in_place_mark_n::attribute) == 0) return false;
    if (std::strcmp(a, attr_xattr) == 0) word = true;
    at += len + 1;
  }
  if (!word) return true;
  uint32_t raw = 0;
  const ssize_t got = plat::getxattr_at(dir_fd, name, host_path, attr_xattr, &raw, sizeof raw, false);
  facts->has_word = got == ssize_t(sizeof raw);
  if (facts->has_word) facts->word = raw;
  if (got < 0 && !definite_absence(errno)) *definite = false;
  return true;
}

// Properties of one directory entry from the host's facts; with a cache, its
// attribute word and mark taken from it when its status is unchanged.
bool load_entry(int dir_fd, const char* name, const std::string& host_path, const std::string& root,
                bool in_place_marks, const walk_cache_c* cache, walk_n::cache_seen_s* seen, file_prop_data_s* p) {
  struct stat& lst = seen->st;
  seen->keep = seen->found = false;
  if (plat::fs().fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return false;
  p->reset();
  p->name.truncate(0);
  p->name << plat::engine_name(name).c_str();
  struct stat st = lst;
  const bool link = S_ISLNK(lst.st_mode);
  if (link && plat::fs().fstatat(dir_fd, name, &st, 0) != 0) st = lst;
  const bool regular = S_ISREG(lst.st_mode);
  walk_cache_c::facts_s& facts = seen->facts;
  facts = {};
  // A link's attribute is its target's, whose status is not the link's.
  if (cache && !link && cache->find(lst, &facts)) {
    seen->found = seen->keep = true;
  } else {
    bool definite = true;
    const bool listed =
        regular && in_place_marks && word_and_mark_from_list(dir_fd, name, host_path, &facts, &definite);
    if (!listed && (!link || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      uint32_t raw = 0;
      const ssize_t n = plat::getxattr_at(dir_fd, name, host_path, attr_xattr, &raw, sizeof raw, true);
      facts.has_word = n == ssize_t(sizeof raw);
      if (facts.has_word) facts.word = raw;
      if (n < 0 && !definite_absence(errno)) definite = false;
    }
    if (regular && in_place_marks && !listed) {
      facts.marked = in_place_mark_n::is_marked(dir_fd, name, host_path);
      if (!facts.marked && !definite_absence(errno)) definite = false;
    }
    seen->keep = cache && !link && definite;
  }
  uint32_t kept = facts.has_word ? facts.word : 0;
  kept &= ~uint32_t(zk_attr_directory | zk_attr_normal | zk_attr_reparse_point);
  uint32_t attributes = kept;
  if (S_ISDIR(st.st_mode)) {
    attributes |= zk_attr_directory;
  } else {
    attributes &= ~uint32_t(zk_attr_readonly);
    if (!(st.st_mode & S_IWUSR)) attributes |= zk_attr_readonly;
  }
  if (link) attributes &= ~uint32_t(zk_attr_sparse_file);
  if (link) attributes |= zk_attr_reparse_point;
  p->mode.set_hostmode(attributes ? attributes : zk_attr_normal);
  // The entry's own mode and owner, as the journals carry them (a link has no mode).
  if (!link) p->mode.take_exact_permissions(lst.st_mode);
  p->uid = int32_t(lst.st_uid), p->gid = int32_t(lst.st_gid);
  p->size = regular ? uint64_t(lst.st_size) : 0;
  p->mtime = int64_t(lst.st_mtim.tv_sec);
  p->mtime_ns = uint32_t(lst.st_mtim.tv_nsec);
  if (regular && in_place_marks && facts.marked) p->mtime = in_place_mark_n::walk_mtime;
  p->loaded = true;
  p->link_count = regular && lst.st_nlink > 1 ? uint32_t(lst.st_nlink) : 1;
  if (p->link_count > 1) p->mode.set_zkmode(p->mode.mode() | file_mode_c::s_hlink);
  p->file_id = uint64_t(lst.st_ino);
  p->volume_serial = uint64_t(lst.st_dev);
  p->compressed_size = std::min<uint64_t>(p->size, uint64_t(lst.st_blocks) * 512u);
  if (!regular && !S_ISDIR(lst.st_mode) && !link) {
    // Device, FIFO or socket: recorded, never opened.
    p->mode.set_zkmode(p->mode.mode() | snap_n::mode_special_file);
  }
  if (link) {
    char target[4097];
    const ssize_t n = plat::fs().readlinkat(dir_fd, name, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    plat::reparse_info_s info;
    p->reparse_kind = file_prop_data_s::reparse_symlink;
    if (plat::get_reparse_info(host_path, &info) && info.kind != 0) p->reparse_kind = info.kind;
    p->mode.set_link();
    p->file_link = !S_ISDIR(st.st_mode);
    std::string engine;
    if (!root.empty() && root[0] != '/' && target[0] == '/' && plat::host_to_engine_path(target, &engine)) {
      p->link_target << engine.c_str();
    } else {
      p->link_target << target;
    }
    p->link_target.replace_char('\\', '/');
  }
  return true;
}

}  // namespace snap_read_n
