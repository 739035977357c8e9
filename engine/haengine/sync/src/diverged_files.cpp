/*
 * Copies what stands on a sync target aside before an event changes it. keep_before() picks the
 * events that need this, keep() works out which path is in danger and claims it in _kept, and
 * _copy() carries links, files and whole directories over. The destination folder is made on first
 * need, so a run that displaces nothing leaves none behind. _lock guards just the set of claimed
 * keys, so copies of different paths can run side by side. A claim is taken before its copy starts
 * and dropped again when the copy fails.
 */
#include "sync/diverged_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"

namespace {

// Deeper trees than this are not the product of a file server's clients.
constexpr int diverged_deepest = 256;

// Returns false so that callers can end with it in one statement. A zero errno becomes EIO, since
// a failure must not be recorded as success.
bool diverged_fail() {
  if (errno == 0) errno = EIO;
  plat::set_last_error_from_errno();
  return false;
}

// The host's names of an event name's components ("a/b" -> "a/b" as stored).
std::string diverged_host_names(const std::string& name) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    out += plat::host_name(std::string_view(name).substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

struct diverged_fd_s {
  int fd = -1;
  ~diverged_fd_s() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

diverged_files_c::diverged_files_c(std::string folder) : _wanted(std::move(folder)) {}

size_t diverged_files_c::count() const { return _count.load(); }

// _folder is filled in before _folder_made turns true, so a caller that sees the flag reads a
// finished string.
std::string diverged_files_c::folder() const { return _folder_made.load() ? _folder : std::string(); }

std::string diverged_files_c::_label(const std::string& root) const {
  const std::string host = plat::host_root() + "/";
  // The label must be relative because it is joined below _folder. With a host root of "/h",
  // "/h/data/" becomes "data"; a root outside it only loses its outer slashes.
  std::string label = root.compare(0, host.size(), host) == 0 ? root.substr(host.size()) : root;
  while (!label.empty() && label.front() == '/') label.erase(0, 1);
  while (!label.empty() && label.back() == '/') label.pop_back();
  return label;
}

// Concurrent callers wait here for the one attempt. A failed attempt is final too: the lambda
// returned normally, so call_once does not run it again.
bool diverged_files_c::_made_folder() {
  std::call_once(_made, [this] {
    // A second synchronisation within the same second keeps its own folder.
    const size_t slash = _wanted.rfind('/');
    if (slash == std::string::npos || !plat::make_dirs(_wanted.substr(0, slash))) return;
    for (int n = 1; n < 1000; ++n) {
      const std::string candidate = n == 1 ? _wanted : _wanted + "-" + std::to_string(n);
      // mkdirat tests and claims the name in one step. EEXIST moves on to the next suffix, so "x"
      // is followed by "x-2", "x-3" and so on up to "x-999"; other errors end the search.
      if (plat::fs().mkdirat(AT_FDCWD, candidate.c_str(), 0700) == 0) {
        plat::sync_parent_dir(plat::fs(), candidate);
        _folder = candidate;
        _folder_made = true;
        return;
      }
      if (errno != EEXIST) return;
    }
  });
  return _folder_made || diverged_fail();
}

// True means the data is kept or there was nothing to keep; false means the copy was not made.
bool diverged_files_c::keep(const sync_target_c& target, const std::string& name) {
  // The root itself is never replaced; a named stream leaves its file's data.
  if (name.empty() || name.find(':') != std::string::npos) return true;
  const std::string label = _label(target.base_host());
  // The first file standing in the way of the parents goes when they are made.
  std::string kept_name;
  // For "a/b/c" this tests "a" and then "a/b". If "a/b" is a plain file, that file is what gets
  // kept, as "c" cannot exist below it.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    struct stat st{};
    if (!target.stat_of(name.substr(0, slash), &st)) break;
    if (!S_ISDIR(st.st_mode)) {
      kept_name = name.substr(0, slash);
      break;
    }
  }
  if (kept_name.empty()) {
    struct stat st{};
    if (!target.stat_of(name, &st)) return true;
    kept_name = name;
  }
  // The label keeps equal names from different roots apart, both in _kept and on disk.
  const std::string key = label + "/" + diverged_host_names(kept_name);
  {
    std::lock_guard<std::mutex> hold(_lock);
    // Kept already, itself or inside a directory kept whole.
    for (size_t slash = key.find('/', label.size() + 1); slash != std::string::npos; slash = key.find('/', slash + 1))
      if (_kept.count(key.substr(0, slash))) return true;
    // Inserting is the claim: of two threads with the same key, one goes on to copy.
    if (!_kept.insert(key).second) return true;
  }
  // Gives the claim back so that a later event on the same path can try again. The lock taken
  // above has been released by then, so taking it here cannot deadlock.
  const auto unclaim = [&] {
    std::lock_guard<std::mutex> hold(_lock);
    _kept.erase(key);
    return false;
  };
  if (!_made_folder()) return unclaim();
  std::string leaf;
  diverged_fd_s parent;
  // The copy works from this descriptor and the leaf name, so the parent path is not resolved a
  // second time.
  parent.fd = target.open_parent(kept_name, false, false, &leaf);
  if (parent.fd < 0) return unclaim();
  const std::string to = _folder + "/" + key;
  if (!plat::make_dirs(to.substr(0, to.rfind('/')))) {
    diverged_fail();
    return unclaim();
  }
  if (!_copy(parent.fd, leaf, to, 0)) return unclaim();
  return true;
}

// A source that has vanished counts as success, since nothing is left to keep. Links are examined
// themselves rather than followed.
bool diverged_files_c::_copy(int from_dir, const std::string& leaf, const std::string& to, int depth) {
  struct stat st{};
  if (plat::fs().fstatat(from_dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || diverged_fail();
  plat::fs_c& f = plat::fs();
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report a link size of 0, hence the fallback of 255. readlinkat adds no
    // terminator, so the text is cut at the returned n.
    std::vector<char> text(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = plat::fs().readlinkat(from_dir, leaf.c_str(), text.data(), text.size());
    if (n < 0) return diverged_fail();
    // symlinkat does not overwrite, so a leftover from a failed attempt has to go first. Usually
    // there is none, and the result is ignored.
    plat::fs().unlinkat(AT_FDCWD, to.c_str(), 0);
    if (plat::fs().symlinkat(std::string(text.data(), size_t(n)).c_str(), AT_FDCWD, to.c_str()) != 0)
      return diverged_fail();
    if (!plat::sync_parent_dir(f, to)) return diverged_fail();
    ++_count;
    return true;
  }
  if (S_ISREG(st.st_mode)) {
    diverged_fd_s from;
    from.fd = f.open_beneath(from_dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW, 0);
    if (from.fd < 0) return diverged_fail();
    return _copy_file(from.fd, st, to);
  }
  if (!S_ISDIR(st.st_mode)) return true;  // a device or a pipe holds no data
  if (depth >= diverged_deepest) return plat::fail_with_error(plat::ERROR_CANT_RESOLVE_FILENAME);
  diverged_fd_s dir;
  dir.fd = f.open_beneath(from_dir, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (dir.fd < 0) return diverged_fail();
  // The directory may exist already: keeping "a/b" earlier made "a" as its parent, and now "a"
  // itself is kept.
  if (plat::fs().mkdirat(AT_FDCWD, to.c_str(), 0700) != 0 && errno != EEXIST) return diverged_fail();
  // Names are gathered first so that the stream is closed before descending, which leaves one
  // source descriptor open per level.
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, while dir.fd is still needed to open the
    // children.
    const int listed = ::dup(dir.fd);
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!d) {
      if (listed >= 0) ::close(listed);
      return diverged_fail();
    }
    // readdir returns null both at the end and on error; only errno tells them apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    const int read_error = errno;
    ::closedir(d);
    if (read_error) {
      errno = read_error;
      return diverged_fail();
    }
  }
  for (const std::string& n : names)
    if (!_copy(dir.fd, n, to + "/" + n, depth + 1)) return false;
  // Mode and times come after the children: adding entries would change the modification time
  // again, and a read-only mode could block adding them.
  diverged_fd_s made;
  made.fd = plat::fs().open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (made.fd < 0) return diverged_fail();
  const timespec times[2] = {st.st_atim, st.st_mtim};
  plat::fs().fchmod(made.fd, st.st_mode & 07777);
  plat::fs().futimens(made.fd, times);
  if (f.sync_dir(made.fd) != 0 || !plat::sync_parent_dir(f, to)) return diverged_fail();
  return true;
}

bool diverged_files_c::_copy_file(int from, const struct stat& st, const std::string& to) {
  plat::fs_c& f = plat::fs();
  diverged_fd_s out;
  // The copy stays private to its owner until the source's mode is applied at the end. O_TRUNC
  // discards what a failed attempt left.
  out.fd = f.open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (out.fd < 0) return diverged_fail();
  std::vector<char> buffer(size_t(1) << 18);
  for (off_t at = 0;;) {
    const ssize_t n = f.pread(from, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return diverged_fail();
    if (n == 0) break;
    if (!plat::write_all_at(f, out.fd, buffer.data(), size_t(n), at)) return diverged_fail();
    at += n;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  plat::fs().fchmod(out.fd, st.st_mode & 07777);
  plat::fs().futimens(out.fd, times);
  if (f.sync(out.fd, false) != 0 || !plat::sync_parent_dir(f, to)) return diverged_fail();
  // Counted once data and directory entry are synced. Links count as well, directories do not.
  ++_count;
  return true;
}

bool diverged_files_c::keep_before(const sync_target_c& target, const sync_job_event_c& event) {
  switch (event.get_type()) {
    case sync_job_event_c::change_attr_t:
    case sync_job_event_c::change_acl_t:
    case sync_job_event_c::cancel_t:
    case sync_job_event_c::create_dir_t:
    case sync_job_event_c::p2v_t: return true;
    // Types not listed above are kept, so a newly added event type falls on the keeping side.
    default: return keep(target, event.file_name);
  }
}
