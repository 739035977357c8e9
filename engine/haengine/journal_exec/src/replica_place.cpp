#include "journal_exec/replica_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace {

constexpr size_t max_rel = 4095;

// A refused step (a link, a way out) is a path that cannot be found.
uint32_t error_of(int err, bool last) {
  switch (err) {
    case ELOOP:
    case EXDEV:
    case ENOTDIR:
      return plat::ERROR_PATH_NOT_FOUND;
    case ENOENT:
      return last ? plat::ERROR_FILE_NOT_FOUND : plat::ERROR_PATH_NOT_FOUND;
    default:
      return plat::win_error_from_errno(err);
  }
}

thread_local bool t_refused = false;

int fail(int err, bool last) {
  t_refused = err == ELOOP || err == EXDEV;
  plat::set_last_error(error_of(err, last));
  return -1;
}

// A directory given as any descriptor (O_PATH too) flushed through a
// descriptor that can be flushed.
int flush_dir(int dir) {
  const int fd = plat::fs().openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int err = plat::fs().sync_dir(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Owner, times and extended attributes of the entry open on from onto to
// (both followed through no link: descriptors of the entries themselves).
int copy_properties(int from, int to, const struct stat& st) {
  if (plat::fs().fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM) return errno;
  if (plat::fs().fchmod(to, st.st_mode & 07777) != 0) return errno;
  std::vector<char> names(4096);
  ssize_t n;
  while ((n = ::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) names.resize(names.size() * 2);
  if (n < 0) return errno == ENOTSUP ? 0 : errno;
  std::vector<char> value(4096);
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names.data() + i)) + 1) {
    const char* name = names.data() + i;
    ssize_t v;
    while ((v = ::fgetxattr(from, name, value.data(), value.size())) < 0 && errno == ERANGE)
      value.resize(value.size() * 2);
    if (v < 0) return errno;
    // What a user may set goes with the entry; the system's own (security.*
    // and the like) only where this process may write them.
    if (plat::fs().fsetxattr(to, name, value.data(), static_cast<size_t>(v), 0) != 0 &&
        (std::strncmp(name, "user.", 5) == 0 || (errno != EPERM && errno != ENOTSUP)))
      return errno;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return plat::fs().futimens(to, times) == 0 ? 0 : errno;
}

// The bytes of a file, holes kept as holes.
int copy_data(int from, int to, off_t size) {
  plat::fs_c& fs = plat::fs();
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  while (at < size) {
    off_t data = plat::fs().lseek(from, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole to the end
      return errno;
    }
    off_t hole = plat::fs().lseek(from, data, SEEK_HOLE);
    if (hole < 0) return errno;
    for (off_t p = data; p < hole;) {
      const ssize_t got = plat::fs().pread(from, buffer.data(),
                                           static_cast<size_t>(std::min<off_t>(hole - p, off_t(buffer.size()))), p);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      if (!plat::write_all_at(fs, to, buffer.data(), static_cast<size_t>(got), p)) return errno;
      p += got;
    }
    at = hole;
  }
  return fs.ftruncate(to, size) == 0 ? 0 : errno;
}

// Copies the entry leaf of from to to_leaf of into, whole (a directory with
// everything in it), never following a link, each piece on disk before the
// next: 0 or an errno.
int copy_entry(int from, const char* leaf, int into, const char* to_leaf, int depth) {
  if (depth > 512) return ELOOP;
  struct stat st {};
  if (plat::fs().fstatat(from, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    const ssize_t n = plat::fs().readlinkat(from, leaf, target.data(), target.size() - 1);
    if (n < 0) return errno;
    target[static_cast<size_t>(n)] = '\0';
    if (plat::fs().symlinkat(target.data(), into, to_leaf) != 0) return errno;
    if (plat::fs().fchownat(into, to_leaf, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
      return errno;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return plat::fs().utimensat(into, to_leaf, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    if (plat::fs().mknodat(into, to_leaf, st.st_mode, st.st_rdev) != 0) return errno;
    const int made = plat::fs().openat(into, to_leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (made < 0) return errno;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    const int err = plat::fs().utimensat(made, "", times, AT_EMPTY_PATH) == 0 ? 0 : errno;
    ::close(made);
    return err;
  }
  const bool dir = S_ISDIR(st.st_mode);
  const int source =
      plat::fs().openat(from, leaf, (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC, 0);
  if (source < 0) return errno;
  int err = 0;
  int target = -1;
  if (dir) {
    if (plat::fs().mkdirat(into, to_leaf, 0700) != 0) err = errno;
    if (!err && (target = plat::fs().openat(into, to_leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)) < 0)
      err = errno;
    if (!err) {
      const int listed = ::dup(source);
      DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
      if (!d) {
        err = errno;
        if (listed >= 0) ::close(listed);
      }
      while (!err && d) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
          err = errno;
          break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        err = copy_entry(source, e->d_name, target, e->d_name, depth + 1);
      }
      if (d) ::closedir(d);
    }
  } else {
    target = plat::fs().openat(into, to_leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0) err = errno;
    if (!err) err = copy_data(source, target, st.st_size);
  }
  if (!err) err = copy_properties(source, target, st);
  if (!err && (dir ? plat::fs().sync_dir(target) : plat::fs().sync(target, false)) != 0) err = errno;
  if (target >= 0) ::close(target);
  ::close(source);
  return err;
}

// Removes leaf of dir and everything in it, never following a link.
int remove_entry(int dir, const char* leaf, int depth) {
  struct stat st {};
  if (plat::fs().fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return plat::fs().unlinkat(dir, leaf, 0) == 0 || errno == ENOENT ? 0 : errno;
  if (depth > 512) return ELOOP;
  const int sub = plat::fs().openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (sub < 0) return errno;
  DIR* d = ::fdopendir(sub);
  if (!d) {
    const int err = errno;
    ::close(sub);
    return err;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  int err = 0;
  for (const std::string& n : names)
    if (const int e = remove_entry(::dirfd(d), n.c_str(), depth + 1); e && !err) err = e;
  ::closedir(d);
  if (err) return err;
  return plat::fs().unlinkat(dir, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// A rename that cannot cross to another file system (an undo directory beside
// the root) becomes a copy under a name of its own beside the target, on disk,
// renamed into place; then the original goes. A crash leaves the original or
// the entry in place (and at most the copy's leftover), never neither.
int move_across(int from, const std::string& leaf, int into, const std::string& to_leaf) {
  const std::string copy = to_leaf + ".zkmove";
  if (int err = remove_entry(into, copy.c_str(), 0)) return err;
  int err = copy_entry(from, leaf.c_str(), into, copy.c_str(), 0);
  if (!err && plat::fs().rename_durable(into, copy.c_str(), into, to_leaf.c_str()) != 0) err = errno;
  if (err) {
    remove_entry(into, copy.c_str(), 0);
    return err;
  }
  if ((err = remove_entry(from, leaf.c_str(), 0))) return err;
  return flush_dir(from);
}

}  // namespace

bool replica_place_c::last_refused() { return t_refused; }

bool replica_place_c::normalise_name(std::string_view name, std::string* rel) {
  rel->clear();
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  if (name.size() > max_rel) return false;
  size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    // A drive ("C:") names another volume's root, not a place beneath ours.
    if (rel->empty() && part.size() == 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0])))
      return false;
    if (!rel->empty()) rel->push_back('/');
    rel->append(part);
    start = end + 1;
    if (end == name.size()) break;
  }
  return true;
}

std::string replica_place_c::host_path() const {
  if (_root.empty()) return _rel;
  return _rel.empty() ? _root : _root + "/" + plat::host_name(_rel);
}

int replica_place_c::_open_root(bool make) const {
  int fd = plat::fs().open(_root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT && make) {
    // The root's own place comes from the configuration, not from a journal.
    plat::make_dirs(_root);
    fd = plat::fs().open(_root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  if (fd < 0) return fail(errno, false);
  return fd;
}

int replica_place_c::rename_to(const replica_place_c& to, bool sync_dir) const {
  std::string from_leaf, to_leaf;
  const int from = open_parent(false, &from_leaf);
  if (from < 0) return -1;
  const int into = to.open_parent(true, &to_leaf);
  if (into < 0) {
    ::close(from);
    return -1;
  }
  const int moved = sync_dir ? plat::fs().rename_durable(from, from_leaf.c_str(), into, to_leaf.c_str())
                             : plat::fs().renameat(from, from_leaf.c_str(), into, to_leaf.c_str(), 0);
  int err = moved == 0 ? 0 : errno;
  if (err == EXDEV) err = move_across(from, from_leaf, into, to_leaf);
  ::close(from);
  ::close(into);
  return err;
}

int replica_place_c::open_parent(bool make_parents, std::string* leaf) const {
  if (_rel.empty()) {
    plat::set_last_error(plat::ERROR_ACCESS_DENIED);
    return -1;
  }
  // A name below the root is in the engine's form; a full host path is the host's.
  const std::string rel = _root.empty() ? _rel : plat::host_name(_rel);
  const size_t slash = rel.rfind('/');
  *leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (_root.empty()) {
    // A full host path: the directory itself is found without following links.
    const std::string dir = slash == std::string::npos || slash == 0 ? std::string("/") : rel.substr(0, slash);
    const int fd = plat::open_without_links(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY, 0, false);
    return fd < 0 ? fail(errno, false) : fd;
  }
  int dir = _open_root(make_parents);
  if (dir < 0 || slash == std::string::npos) return dir;
  const std::string parents = rel.substr(0, slash);
  int fd = plat::open_without_links(dir, parents.c_str(), O_PATH | O_DIRECTORY, 0, true);
  if (fd >= 0 || errno != ENOENT || !make_parents) {
    const int err = errno;
    ::close(dir);
    return fd >= 0 ? fd : fail(err, false);
  }
  // One component at a time, each made and then entered beneath the last.
  size_t start = 0;
  while (true) {
    const size_t end = parents.find('/', start);
    const std::string part = parents.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (plat::fs().mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(dir);
      return fail(err, false);
    }
    const int next = plat::open_without_links(dir, part.c_str(), O_PATH | O_DIRECTORY, 0, true);
    const int err = errno;
    ::close(dir);
    if (next < 0) return fail(err, false);
    dir = next;
    if (end == std::string::npos) return dir;
    start = end + 1;
  }
}

int replica_place_c::open(int flags, unsigned mode, bool make_parents) const {
  if (_root.empty()) {
    const int fd = plat::open_without_links(AT_FDCWD, _rel.c_str(), flags | O_NOFOLLOW, mode, false);
    return fd < 0 ? fail(errno, true) : fd;
  }
  if (_rel.empty()) {
    const int root = _open_root(make_parents);
    if (root < 0) return -1;
    const int fd = plat::open_without_links(root, ".", flags & ~(O_CREAT | O_TRUNC | O_EXCL), 0, true);
    const int err = errno;
    ::close(root);
    return fd < 0 ? fail(err, true) : fd;
  }
  std::string leaf;
  const int dir = open_parent(make_parents, &leaf);
  if (dir < 0) return -1;
  const int fd = plat::open_without_links(dir, leaf.c_str(), flags | O_NOFOLLOW, mode, true);
  const int err = errno;
  ::close(dir);
  return fd < 0 ? fail(err, true) : fd;
}

bool replica_place_c::exists(bool* is_dir) const {
  t_refused = false;
  struct stat st {};
  if (_rel.empty()) {
    const int root = _open_root(false);
    if (root < 0) return false;
    const bool ok = plat::fs().fstat(root, &st) == 0;
    ::close(root);
    if (ok && is_dir) *is_dir = true;
    return ok;
  }
  std::string leaf;
  const int dir = open_parent(false, &leaf);
  if (dir < 0) return false;
  const bool ok = plat::fs().fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int err = errno;
  ::close(dir);
  if (!ok) {
    plat::set_last_error(error_of(err, true));
    return false;
  }
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  return true;
}
