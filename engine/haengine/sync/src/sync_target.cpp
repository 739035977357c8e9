#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "authentication/access_token.h"
#include "authentication/object_security.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/volumes.h"
#include "sync/reparse_points.h"
#include "sync/sync_job.h"
#include "sync/in_place_mark.h"
#include "sync/sync_job_executor.h"
#include "utl/fd_attributes.h"
#include "utl/file_handle.h"
#include "utl/file_mode.h"

namespace {

bool fail_errno() {
  plat::set_last_error_from_errno();
  return false;
}

bool fail_code(uint32_t code) {
  plat::set_last_error(code);
  return false;
}

// Owns one descriptor.
struct fd_c {
  int fd = -1;
  explicit fd_c(int f = -1) : fd(f) {}
  ~fd_c() {
    if (fd >= 0) ::close(fd);
  }
  fd_c(const fd_c&) = delete;
  fd_c& operator=(const fd_c&) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Removes the entry and, for a directory, everything below it, never
// following a link; a missing entry counts as removed.
bool remove_at(int dir, const char* leaf) {
  struct stat st{};
  if (plat::fs().fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? true : fail_errno();
  if (!S_ISDIR(st.st_mode)) return plat::fs().unlinkat(dir, leaf, 0) == 0 || errno == ENOENT || fail_errno();
  const int sub = plat::fs().openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (sub < 0) return fail_errno();
  DIR* d = ::fdopendir(sub);
  if (!d) {
    ::close(sub);
    return fail_errno();
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!remove_at(::dirfd(d), e->d_name)) ok = false;
  }
  ::closedir(d);
  if (!ok) return false;
  return plat::fs().unlinkat(dir, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT || fail_errno();
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// False when the entry's time now is the event's: to the nanosecond, or to
// the second when the event knows no fraction (the master's file changed or
// went before its event was made).
bool time_to_set(const struct timespec& now, int64_t mtime, uint32_t mtime_ns, struct timespec* wanted) {
  wanted->tv_sec = time_t(mtime);
  const bool known = mtime_ns < 1000000000u;
  wanted->tv_nsec = known ? long(mtime_ns) : 0;
  return now.tv_sec != wanted->tv_sec || (known && now.tv_nsec != wanted->tv_nsec);
}

bool time_to_set(const struct timespec& now, const change_attr_sync_event_c& event, struct timespec* wanted) {
  return time_to_set(now, event.mtime, event.mtime_ns, wanted);
}

// The permission bits the event states exactly (a Linux master's); false
// when it states only the attribute word.
bool exact_permissions(const change_attr_sync_event_c& event, mode_t* permissions) {
  if (!event.mode.has_exact_permissions()) return false;
  *permissions = mode_t(file_mode_c::posix_permissions(event.mode.mode()));
  return true;
}

// The event's attribute word for an entry that has now.
uint32_t wanted_attributes(const change_attr_sync_event_c& event, uint32_t now) {
  uint32_t wanted = event.mode.hostmode();
  if (!event.apply_compression) wanted = (wanted & ~zk_attr_compressed) | (now & zk_attr_compressed);
  // Sparseness cannot be taken away from a file.
  return wanted | (now & zk_attr_sparse_file);
}

}  // namespace

sync_target_c::sync_target_c(const std::string& base_path, const std::string& /*root_path*/) : _base(base_path) {
  std::string host = base_path;
  while (host.size() > 1 && (host.back() == '/' || host.back() == '\\')) host.pop_back();
  if (!plat::map_engine_path(host, &_host, false)) return;
  // The base comes from this host's configuration and may be reached
  // through links; only the names below it are held to the root.
  _fd = plat::fs().open(_host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (_fd < 0) plat::set_last_error_from_errno();
}

sync_target_c::~sync_target_c() {
  forget_parent();
  if (_fd >= 0) ::close(_fd);
}

void sync_target_c::keep_parent(bool on) {
  _keep_parent = on;
  if (!on) forget_parent();
}

void sync_target_c::forget_parent() const {
  if (_kept_fd >= 0) ::close(_kept_fd);
  _kept_fd = -1;
  _kept_parent.clear();
  _made = made_s{};
  _made_fd = -1;
}

std::string sync_target_c::path_of(const std::string& name) const {
  std::string b = _base;
  while (b.size() > 1 && (b.back() == '/' || b.back() == '\\')) b.pop_back();
  if (name.empty()) return b;
  return name.front() == ':' ? b + name : b + "/" + name;
}

int sync_target_c::open_parent(const std::string& name, bool create, bool replace_files, std::string* leaf) const {
  if (_fd < 0) return fail_code(plat::ERROR_PATH_NOT_FOUND), -1;
  if (!sync_is_safe_relative_name(name)) return fail_code(plat::ERROR_INVALID_NAME), -1;
  // The walk starts at the root's own descriptor, borrowed: a copy of it is
  // made only for a name directly beneath the root (two calls less per file
  // in a subdirectory).
  fd_c dir;
  size_t start = 0;
  for (;;) {
    const int at = dir.fd >= 0 ? dir.fd : _fd;
    const size_t slash = name.find('/', start);
    if (slash == std::string::npos) {
      *leaf = plat::host_name(std::string_view(name).substr(start));
      if (dir.fd < 0 && (dir.fd = ::dup(_fd)) < 0) return fail_errno(), -1;
      return dir.release();
    }
    const std::string comp = plat::host_name(std::string_view(name).substr(start, slash - start));
    int next = plat::fs().openat(at, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0 && create && (errno == ENOENT || errno == ENOTDIR)) {
      // What the open found in the way is not a directory; another writer may
      // have made one there since, and that one stays: only a file goes (an
      // unlink never takes a directory), and a directory found now is used.
      struct stat st{};
      const bool there = plat::fs().fstatat(at, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      const bool a_dir = there && S_ISDIR(st.st_mode);
      // A link in the way is never followed; a file goes only when asked.
      if (there && !a_dir && (S_ISLNK(st.st_mode) || !replace_files)) return fail_code(plat::ERROR_PATH_NOT_FOUND), -1;
      if (there && !a_dir && plat::fs().unlinkat(at, comp.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
        return fail_errno(), -1;
      if (!a_dir && plat::fs().mkdirat(at, comp.c_str(), 0777) != 0 && errno != EEXIST) return fail_errno(), -1;
      next = plat::fs().openat(at, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (next < 0) {
      // ELOOP and ENOTDIR: a link or a file where a directory is wanted.
      if (errno == ELOOP || errno == ENOTDIR) return fail_code(plat::ERROR_PATH_NOT_FOUND), -1;
      return fail_errno(), -1;
    }
    if (dir.fd >= 0) ::close(dir.fd);
    dir.fd = next;
    start = slash + 1;
  }
}

bool sync_target_c::stat_of(const std::string& name, struct stat* st) const {
  if (name.empty()) return _fd >= 0 && plat::fs().fstat(_fd, st) == 0;
  std::string leaf;
  fd_c dir(open_parent(name, false, false, &leaf));
  if (dir.fd < 0) return false;
  return plat::fs().fstatat(dir.fd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 || fail_errno();
}

bool sync_target_c::remove(const std::string& name) const {
  // The root itself is never removed (a refusal, not a retry).
  if (name.empty()) return fail_code(plat::ERROR_INVALID_NAME);
  std::string leaf;
  fd_c dir(open_parent(name, false, false, &leaf));
  if (dir.fd < 0) return plat::last_error() == plat::ERROR_FILE_NOT_FOUND;
  // A stream's ':' is the engine name's own (a host name's is another character there).
  const size_t slash = name.rfind('/');
  const size_t colon = name.find(':', slash == std::string::npos ? 0 : slash + 1);
  if (colon != std::string::npos) {
    std::string stream = name.substr(colon + 1);
    if (const size_t t = stream.find(':'); t != std::string::npos) stream.resize(t);
    const std::string owner_rel = plat::host_name(name.substr(0, colon));
    const std::string owner = owner_rel.empty() ? _host : _host + "/" + owner_rel;
    return plat::remove_named_stream(owner, stream) || plat::last_error() == plat::ERROR_FILE_NOT_FOUND;
  }
  return remove_at(dir.fd, leaf.c_str());
}

bool sync_target_c::make_dir(const std::string& name, bool replace_files) const {
  if (name.empty()) return _fd >= 0;
  std::string leaf;
  fd_c dir(open_parent(name, true, replace_files, &leaf));
  if (dir.fd < 0) return false;
  if (plat::fs().mkdirat(dir.fd, leaf.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return fail_errno();
  struct stat st{};
  if (plat::fs().fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return true;
  return fail_code(plat::ERROR_ALREADY_EXISTS);
}

bool sync_target_c::rename(const std::string& from, const std::string& to) const {
  std::string from_leaf, to_leaf;
  fd_c from_dir(open_parent(from, false, false, &from_leaf));
  if (from_dir.fd < 0) return false;
  fd_c to_dir(open_parent(to, true, false, &to_leaf));
  if (to_dir.fd < 0) return false;
  return plat::fs().renameat(from_dir.fd, from_leaf.c_str(), to_dir.fd, to_leaf.c_str(), 0) == 0 || fail_errno();
}

bool sync_target_c::rename_in_from(const sync_target_c& from_dir, const std::string& from,
                                   const std::string& name) const {
  std::string from_leaf, to_leaf;
  fd_c src(from_dir.open_parent(from, false, false, &from_leaf));
  if (src.fd < 0) return false;
  fd_c dst(open_parent(name, true, true, &to_leaf));
  if (dst.fd < 0) return false;
  return plat::fs().renameat(src.fd, from_leaf.c_str(), dst.fd, to_leaf.c_str(), 0) == 0 || fail_errno();
}

bool sync_target_c::hard_link(const sync_target_c& link_root, const std::string& link, const std::string& name) const {
  std::string src_leaf, dst_leaf;
  fd_c src(link_root.open_parent(link, false, false, &src_leaf));
  if (src.fd < 0) return false;
  struct stat st{};
  if (plat::fs().fstatat(src.fd, src_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  // Refusals that no retry can mend fail at once.
  if (S_ISDIR(st.st_mode)) return fail_code(plat::ERROR_DIRECTORY);
  if (!S_ISREG(st.st_mode)) return fail_code(plat::ERROR_INVALID_PARAMETER);
  fd_c dst(open_parent(name, true, true, &dst_leaf));
  if (dst.fd < 0) return false;
  struct stat there{};
  if (plat::fs().fstatat(dst.fd, dst_leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (there.st_dev == st.st_dev && there.st_ino == st.st_ino) return true;
    if (!remove_at(dst.fd, dst_leaf.c_str())) return false;
  }
  return plat::fs().linkat(src.fd, src_leaf.c_str(), dst.fd, dst_leaf.c_str(), 0) == 0 || fail_errno();
}

bool sync_target_c::sym_link(const std::string& host_target, const std::string& target_text, const std::string& name,
                             bool junction) const {
  std::string leaf;
  fd_c dir(open_parent(name, true, true, &leaf));
  if (dir.fd < 0) return false;
  if (!remove_at(dir.fd, leaf.c_str())) return false;
  if (plat::fs().symlinkat(host_target.c_str(), dir.fd, leaf.c_str()) != 0) return fail_errno();
  return file_manipulation_n::record_link(_host + "/" + plat::host_name(name), target_text, junction);
}

bool sync_target_c::create_empty_file(const std::string& name) const {
  std::string leaf;
  fd_c dir(open_parent(name, true, false, &leaf));
  if (dir.fd < 0) return false;
  fd_c f(plat::fs().openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  return f.fd >= 0 || fail_errno();
}

bool sync_target_c::remove_file(const std::string& name) const {
  std::string leaf;
  fd_c dir(open_parent(name, false, false, &leaf));
  if (dir.fd < 0) return plat::last_error() == plat::ERROR_FILE_NOT_FOUND;
  struct stat st{};
  if (plat::fs().fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || fail_errno();
  if (S_ISDIR(st.st_mode)) return fail_code(plat::ERROR_DIRECTORY);
  return plat::fs().unlinkat(dir.fd, leaf.c_str(), 0) == 0 || fail_errno();
}

int sync_target_c::open_for_write(const std::string& name, bool* created, int64_t* kept_size, bool* found) const {
  if (created) *created = false;
  if (found) *found = false;
  if (kept_size) *kept_size = 0;
  _made_fd = -1;
  std::string leaf;
  fd_c own;
  int parent = -1;
  const size_t slash = name.rfind('/');
  if (_keep_parent && slash != std::string::npos && _kept_fd >= 0 && name.compare(0, slash, _kept_parent) == 0 &&
      _kept_parent.size() == slash) {
    if (!sync_is_safe_relative_name(name)) return fail_code(plat::ERROR_INVALID_NAME), -1;
    leaf = plat::host_name(std::string_view(name).substr(slash + 1));
    parent = _kept_fd;
  } else {
    own.fd = open_parent(name, true, true, &leaf);
    if (own.fd < 0) return -1;
    parent = own.fd;
    if (_keep_parent && slash != std::string::npos) {
      forget_parent();
      _kept_parent = name.substr(0, slash);
      _kept_fd = own.release();
    }
  }
  // Most received files are new: one exclusive create, nothing to look at or
  // empty (a link at the name fails it too, and goes the long way below).
  // No share lock on it: nobody held a file that did not exist, and the
  // engine's other writers of the tree (the journal's) take none; a lock would
  // only refuse an exclusive opener in the moments before its close.
  fd_c made(plat::fs().openat(parent, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (made.fd >= 0) {
    if (created) *created = true;
    if (parent == _kept_fd) _made_fd = made.fd;
    return made.release();
  }
  if (errno != EEXIST) return fail_errno(), -1;
  struct stat st{};
  // What stands there is opened as it is: a link refuses the open (ELOOP) and
  // is replaced by the file, never written through.
  bool there = true;
  fd_c f(plat::fs().openat(parent, leaf.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
  if (f.fd < 0 && (errno == ELOOP || errno == ENOENT)) {
    there = false;
    if (errno == ELOOP && plat::fs().fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode) && plat::fs().unlinkat(parent, leaf.c_str(), 0) != 0)
      return fail_errno(), -1;
    f.fd = plat::fs().openat(parent, leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (f.fd < 0) return fail_errno(), -1;
  // The share lock of the file layer: an exclusive holder refuses us (32).
  if (::flock(f.fd, LOCK_SH | LOCK_NB) != 0) return fail_errno(), -1;
  // Only a file with content is truncated: truncating an empty one makes the
  // file system write it back at its close, a stall per received file.
  if (plat::fs().fstat(f.fd, &st) != 0) return fail_errno(), -1;
  // Emptied, old size and time never stand over new blocks after a crash; written
  // over in place only once a crash before the flush is provided for (the names
  // kept, may_keep), which spares freeing its blocks (waits for the disk's discards).
  if (found) *found = there && S_ISREG(st.st_mode);
  if (st.st_size != 0 && kept_size && _may_keep && _may_keep()) {
    *kept_size = st.st_size;
    return f.release();
  }
  if (st.st_size != 0 && plat::fs().ftruncate(f.fd, 0) != 0) return fail_errno(), -1;
  return f.release();
}

bool sync_target_c::hand_over(int fd) const {
  // The share lock goes with the write, as at a close: the file is only kept for its sync.
  return fd >= 0 && _keep_written && ::flock(fd, LOCK_UN) == 0 && _keep_written(fd);
}

bool sync_target_c::stream_data_path(const std::string& name, std::string* host) const {
  const size_t slash = name.rfind('/');
  const size_t colon = name.find(':', slash == std::string::npos ? 0 : slash + 1);
  if (colon == std::string::npos) return fail_code(plat::ERROR_INVALID_NAME);
  std::string stream = name.substr(colon + 1);
  if (const size_t t = stream.find(':'); t != std::string::npos) stream.resize(t);
  const std::string owner = name.substr(0, colon);
  std::string owner_host = _host;
  if (!owner.empty()) {
    struct stat st{};
    if (!stat_of(owner, &st)) return false;
    if (S_ISLNK(st.st_mode)) return fail_code(plat::ERROR_PATH_NOT_FOUND);
    owner_host += "/" + plat::host_name(owner);
  }
  return plat::named_stream_path(owner_host, stream, true, host);
}

bool sync_target_c::attributes_of(const std::string& name, uint32_t* attributes) const {
  fd_c f;
  if (name.empty()) {
    f.fd = ::dup(_fd);
  } else {
    std::string leaf;
    fd_c dir(open_parent(name, false, false, &leaf));
    if (dir.fd < 0) return false;
    f.fd = plat::fs().openat(dir.fd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  if (f.fd < 0) return fail_errno();
  *attributes = zk_get_file_attributes(proc_path(f.fd).c_str(), nullptr);
  return *attributes != zk_invalid_file_attributes;
}

bool sync_target_c::apply_attributes(const std::string& name, const change_attr_sync_event_c& event) const {
  fd_c dir;
  std::string leaf = ".";
  if (name.empty()) {
    dir.fd = ::dup(_fd);
  } else {
    dir.fd = open_parent(name, false, false, &leaf);
  }
  if (dir.fd < 0) return false;
  struct stat st{};
  if (plat::fs().fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  const bool chown =
      (event.uid != -1 || event.gid != -1) && (uid_t(event.uid) != st.st_uid || gid_t(event.gid) != st.st_gid);
  if (chown && plat::fs().fchownat(dir.fd, leaf.c_str(), uid_t(event.uid), gid_t(event.gid), AT_SYMLINK_NOFOLLOW) != 0)
    return fail_errno();
  struct timespec times[2] = {{0, UTIME_OMIT}, {}};
  if (time_to_set(st.st_mtim, event, &times[1]) &&
      plat::fs().utimensat(dir.fd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return fail_errno();
  // A link keeps no attributes of its own here.
  if (S_ISLNK(st.st_mode)) return true;
  fd_c f(plat::fs().openat(dir.fd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
  if (f.fd < 0) return fail_errno();
  const std::string path = proc_path(f.fd);
  const uint32_t now = zk_get_file_attributes(path.c_str(), nullptr);
  if (now == zk_invalid_file_attributes) return false;
  const uint32_t wanted = wanted_attributes(event, now);
  if (wanted != now && !zk_set_file_attributes(path.c_str(), wanted, nullptr)) return false;
  mode_t permissions = 0;
  if (!exact_permissions(event, &permissions)) return true;
  // The owner's change took set-user-id and set-group-id away, the
  // read-only bit may have taken write bits: the mode as it is now.
  if ((chown || wanted != now) && plat::fs().fstat(f.fd, &st) != 0) return fail_errno();
  return (st.st_mode & 07777) == permissions || plat::fs().fchmodat(AT_FDCWD, path.c_str(), permissions, 0) == 0 ||
         fail_errno();
}

bool sync_target_c::apply_attributes_to(int fd, const change_attr_sync_event_c& event, bool created,
                                        bool as_made) const {
  struct stat st{};
  const bool made_here = created && as_made && fd >= 0 && fd == _made_fd;
  _made_fd = -1;
  // A file made like the one looked at before it in its directory needs no
  // look: a new file's owner and mode come from the creator and the directory.
  const bool known = made_here && _made.known;
  if (known) {
    st.st_mode = _made.mode;
    st.st_uid = _made.uid;
    st.st_gid = _made.gid;
  } else {
    if (plat::fs().fstat(fd, &st) != 0) return fail_errno();
    if (made_here) _made = made_s{true, st.st_uid, st.st_gid, st.st_mode};
  }
  if ((event.uid != -1 || event.gid != -1) && (uid_t(event.uid) != st.st_uid || gid_t(event.gid) != st.st_gid)) {
    if (plat::fs().fchown(fd, uid_t(event.uid), gid_t(event.gid)) != 0) return fail_errno();
    if (plat::fs().fstat(fd, &st) != 0) return fail_errno();
  }
  // A file just made exclusively carries no kept word: its mode says it all.
  const uint32_t now = created ? zk_attributes_of(0, st.st_mode, false) : zk_fd_attributes(fd, st);
  const uint32_t wanted = wanted_attributes(event, now);
  if (wanted != now && !zk_set_fd_attributes(fd, st, wanted)) return false;
  mode_t permissions = 0;
  if (exact_permissions(event, &permissions)) {
    // The read-only bit may have changed the mode just now.
    if (wanted != now && plat::fs().fstat(fd, &st) != 0) return fail_errno();
    if ((st.st_mode & 07777) != permissions && plat::fs().fchmod(fd, permissions) != 0) return fail_errno();
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {}};
  // A file not looked at was made just now: it always takes the time.
  const bool set = time_to_set(st.st_mtim, event, &times[1]) || known;
  return !set || plat::fs().futimens(fd, times) == 0 || fail_errno();
}

bool sync_target_c::set_dir_time(const std::string& name, int64_t mtime, uint32_t mtime_ns, bool* changed) const {
  if (changed) *changed = false;
  fd_c d;
  if (name.empty()) {
    d.fd = ::dup(_fd);
  } else {
    std::string leaf;
    fd_c dir(open_parent(name, false, false, &leaf));
    if (dir.fd < 0) return false;
    // O_PATH: a directory without read or search rights still takes its time.
    d.fd = plat::fs().openat(dir.fd, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (d.fd < 0 && (errno == ELOOP || errno == ENOTDIR)) return fail_code(plat::ERROR_DIRECTORY);
  }
  if (d.fd < 0) return fail_errno();
  struct stat st{};
  if (plat::fs().fstat(d.fd, &st) != 0) return fail_errno();
  struct timespec times[2] = {{0, UTIME_OMIT}, {}};
  if (!time_to_set(st.st_mtim, mtime, mtime_ns, &times[1])) return true;
  if (changed) *changed = true;
  // The descriptor's own directory, whatever has taken its name since.
  return plat::fs().utimensat(AT_FDCWD, proc_path(d.fd).c_str(), times, 0) == 0 || fail_errno();
}

bool sync_target_c::complete_in_place(const std::string& name) const {
  fd_c f;
  const size_t slash = name.rfind('/');
  if (name.find(':', slash == std::string::npos ? 0 : slash + 1) != std::string::npos) {
    std::string host;
    if (!stream_data_path(name, &host)) return false;
    f.fd = plat::fs().open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  } else {
    std::string leaf;
    fd_c dir(open_parent(name, false, false, &leaf));
    if (dir.fd < 0) return false;
    f.fd = plat::fs().openat(dir.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  }
  // Only a regular file takes in-place writes; a link (ELOOP) or a name gone has no mark.
  if (f.fd < 0) return errno == ENOENT || errno == ELOOP || fail_errno();
  return in_place_mark_n::clear(f.fd) || fail_errno();
}

bool sync_target_c::apply_security_to(int fd, file_security_c& security) const {
  const bool sacl = current_process_access_token_n::is_privilege_enabled(security_privilege);
  return security._set_file_sd(nullptr, fd, sacl, false, nullptr);
}

bool sync_target_c::apply_security(const std::string& name, file_security_c& security) const {
  fd_c f;
  if (name.empty()) {
    f.fd = plat::fs().openat(_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } else {
    std::string leaf;
    fd_c dir(open_parent(name, false, false, &leaf));
    if (dir.fd < 0) return false;
    f.fd = plat::fs().openat(dir.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  if (f.fd < 0) return fail_errno();
  return apply_security_to(f.fd, security);
}
