/*
 * Opens, renames and looks up entries named by a root and a relative path, and has the kernel
 * refuse symbolic links and ways out of the root while it resolves the name, so no separate check
 * can go stale before the use. The work goes through a descriptor of the parent directory and then
 * acts on the leaf name alone. An empty root means the relative part is a full host path; an empty
 * relative part means the root itself. Failures are reported through the platform's last error,
 * and a flag kept per thread tells a refusal from an ordinary miss.
 */
#include "journal_exec/replica_place.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace {

constexpr size_t max_rel = 4095;
// With these flags a path that leaves the starting directory fails with EXDEV and one that meets a
// link with ELOOP, the two codes that fail() records as a refusal.
constexpr uint64_t beneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int openat2_fd(int dirfd, const char* path, uint64_t flags, unsigned mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  int fd;
  // The kernel answers EAGAIN when a rename or mount elsewhere kept it from proving that the path
  // stayed beneath the start; the same call can succeed when repeated.
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

// A refused step (a link, a way out) is a path that cannot be found.
uint32_t error_of(int err, bool last) {
  switch (err) {
    case ELOOP:
    case EXDEV:
    case ENOTDIR:
      return plat::ERROR_PATH_NOT_FOUND;
    case ENOENT:
      // For a/b.txt, a missing b.txt is a file not found, while a missing a is a path not found.
      // The caller knows which step it was on and says so through last.
      return last ? plat::ERROR_FILE_NOT_FOUND : plat::ERROR_PATH_NOT_FOUND;
    default:
      return plat::win_error_from_errno(err);
  }
}

// Written by fail() and cleared by exists(), but not cleared by a successful open, so it has a
// meaning only straight after a failure on the same thread.
thread_local bool t_refused = false;

int fail(int err, bool last) {
  t_refused = err == ELOOP || err == EXDEV;
  plat::set_last_error(error_of(err, last));
  return -1;
}

}  // namespace

bool replica_place_c::last_refused() { return t_refused; }

// Turns "\a\b/c" into "a/b/c". One leading separator is dropped; a doubled or trailing one leaves
// an empty part and is refused. An empty name or a lone separator succeeds with an empty result,
// the root itself. After false, rel may hold the parts accepted so far and must not be used.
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
  return _rel.empty() ? _root : _root + "/" + _rel;
}

int replica_place_c::_open_root(bool make) const {
  int fd = ::open(_root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make) {
    // The root's own place comes from the configuration, not from a journal.
    plat::make_dirs(_root);
    fd = ::open(_root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return fail(errno, false);
  return fd;
}

// Returns 0, the errno of the rename, or -1 when a parent directory could not be opened, in which
// case the last error holds the reason. Only the target's parents are made; a missing source
// parent is a failure.
int replica_place_c::rename_to(const replica_place_c& to, bool sync_dir) const {
  std::string from_leaf, to_leaf;
  const int from = open_parent(false, &from_leaf);
  if (from < 0) return -1;
  const int into = to.open_parent(true, &to_leaf);
  if (into < 0) {
    ::close(from);
    return -1;
  }
  const bool ok = ::renameat(from, from_leaf.c_str(), into, to_leaf.c_str()) == 0;
  const int err = ok ? 0 : errno;
  if (ok && sync_dir) ::fsync(into);
  ::close(from);
  ::close(into);
  return err;
}

int replica_place_c::open_parent(bool make_parents, std::string* leaf) const {
  // The root itself has no parent beneath it and so no leaf to act on, which also keeps rename_to
  // from moving it.
  if (_rel.empty()) {
    plat::set_last_error(plat::ERROR_ACCESS_DENIED);
    return -1;
  }
  const size_t slash = _rel.rfind('/');
  *leaf = slash == std::string::npos ? _rel : _rel.substr(slash + 1);
  // make_parents has no effect on this branch: the directory has to exist. For "/a" the directory
  // is "/" and the leaf "a".
  if (_root.empty()) {
    // A full host path: the directory itself is found without following links.
    const std::string dir = slash == std::string::npos || slash == 0 ? std::string("/") : _rel.substr(0, slash);
    const int fd = openat2_fd(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
    return fd < 0 ? fail(errno, false) : fd;
  }
  int dir = _open_root(make_parents);
  if (dir < 0 || slash == std::string::npos) return dir;
  const std::string parents = _rel.substr(0, slash);
  // The usual case takes one call for the whole chain. Only a missing directory, and only when
  // parents may be made, goes on to the loop.
  int fd = openat2_fd(dir, parents.c_str(), O_PATH | O_DIRECTORY, 0, beneath);
  if (fd >= 0 || errno != ENOENT || !make_parents) {
    const int err = errno;
    ::close(dir);
    return fd >= 0 ? fd : fail(err, false);
  }
  // One component at a time, each made and then entered beneath the last.
  size_t start = 0;
  // For the parents "a/b": a is made in the root and entered, the root's descriptor is closed,
  // then b is made in a and its descriptor is returned. One descriptor is held between steps, and
  // it is closed on each failure.
  while (true) {
    const size_t end = parents.find('/', start);
    const std::string part = parents.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // EEXIST is accepted because the first parts may be there already or another thread may have
    // just made them. If the name is a link or a file, entering it below fails.
    if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(dir);
      return fail(err, false);
    }
    const int next = openat2_fd(dir, part.c_str(), O_PATH | O_DIRECTORY, 0, beneath);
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
    const int fd = openat2_fd(AT_FDCWD, _rel.c_str(), flags | O_NOFOLLOW, mode, RESOLVE_NO_SYMLINKS);
    return fd < 0 ? fail(errno, true) : fd;
  }
  if (_rel.empty()) {
    const int root = _open_root(make_parents);
    if (root < 0) return -1;
    // The root is a directory, so the flags that would create or truncate it are masked out before
    // it is reopened through its own descriptor.
    const int fd = openat2_fd(root, ".", flags & ~(O_CREAT | O_TRUNC | O_EXCL), 0, beneath);
    const int err = errno;
    ::close(root);
    return fd < 0 ? fail(err, true) : fd;
  }
  std::string leaf;
  const int dir = open_parent(make_parents, &leaf);
  if (dir < 0) return -1;
  const int fd = openat2_fd(dir, leaf.c_str(), flags | O_NOFOLLOW, mode, beneath);
  const int err = errno;
  ::close(dir);
  return fd < 0 ? fail(err, true) : fd;
}

bool replica_place_c::exists(bool* is_dir) const {
  // The lookup of the leaf below sets the last error without going through fail(), so a refusal
  // left by an earlier call would otherwise still show after a plain miss.
  t_refused = false;
  struct stat st {};
  if (_rel.empty()) {
    const int root = _open_root(false);
    if (root < 0) return false;
    const bool ok = ::fstat(root, &st) == 0;
    ::close(root);
    if (ok && is_dir) *is_dir = true;
    return ok;
  }
  std::string leaf;
  const int dir = open_parent(false, &leaf);
  if (dir < 0) return false;
  // A link as the leaf counts as existing and is described itself, not its target, so is_dir is
  // false for a link to a directory.
  const bool ok = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int err = errno;
  ::close(dir);
  if (!ok) {
    plat::set_last_error(error_of(err, true));
    return false;
  }
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  return true;
}
