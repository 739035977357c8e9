// The one seam over the file system for what must reach the disk: writes,
// syncs of files and directories, durable renames, space. The real one calls
// Linux; a test installs a fault-injecting one (platform/fault_fs.h) to fail
// or end the process at a chosen step, so that no step needs a hook of its own.
//
//   plat::fs_c& f = plat::fs();
//   if (!plat::write_all_at(f, fd, data, size, 0) || f.sync(fd, true) != 0) ...   // errno says why
//   if (f.rename_durable(dir, "x.tmp", dir, "x") != 0) ...
//
// Calls answer like the system's: -1 (or false) with errno set. The calls past
// list_dir have the system's own form (the *at calls take AT_FDCWD and
// their flags); a seam that does not override one makes the system call.
#pragma once
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/seam_scope.h"

namespace plat {

class fs_c {
 public:
  virtual ~fs_c() = default;

  // Opens rel beneath the directory dirfd (AT_FDCWD: the working directory):
  // no component may be a symbolic link, "..", or leave dirfd. O_CLOEXEC always.
  // EAGAIN when renames or mounts racing it keep failing a few walks in a row.
  virtual int open_beneath(int dirfd, const char* rel, int flags, unsigned mode) = 0;
  // Opens a host path as open(2) does (O_CLOEXEC always).
  virtual int open(const char* path, int flags, unsigned mode) = 0;
  virtual ssize_t pread(int fd, void* buf, size_t n, off_t at) = 0;
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t n) = 0;
  // One gathered pwrite; a seam that does not override it sees a pwrite per
  // piece (up to the first short one).
  virtual ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at);
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fallocate(int fd, int mode, off_t at, off_t length) = 0;
  // A file's data on disk; data_only: what reading it back needs (fdatasync),
  // else its metadata too (fsync).
  virtual int sync(int fd, bool data_only) = 0;
  // Starts writing a file's changed pages to disk and returns (sync_file_range's
  // SYNC_FILE_RANGE_WRITE): a head start for a later sync, never durable itself.
  virtual int start_writeback(int fd);
  // A directory's entries on disk (the fd of the directory).
  virtual int sync_dir(int dirfd) = 0;
  // Everything of the file system that holds fd on disk (syncfs).
  virtual int sync_fs(int fd) = 0;
  // renameat, then the directory that takes the new name synced: the new
  // name survives a crash (the old one's removal is in the same journal commit).
  virtual int rename_durable(int from_dir, const char* from, int to_dir, const char* to) = 0;
  virtual int statvfs(const char* path, struct ::statvfs* out) = 0;
  // The names in a directory without "." and "..", unsorted. False with errno.
  virtual bool list_dir(const char* path, std::vector<std::string>* names) = 0;

  // Reads and looks; O_CLOEXEC always on openat.
  virtual int openat(int dirfd, const char* rel, int flags, unsigned mode);
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual off_t lseek(int fd, off_t at, int whence);
  virtual int fstat(int fd, struct ::stat* out);
  virtual int fstatat(int dirfd, const char* rel, struct ::stat* out, int flags);
  virtual ssize_t readlinkat(int dirfd, const char* rel, char* buf, size_t n);
  // Changes of a name or of what a name holds besides its data: made, removed,
  // moved without a sync (flags: renameat2's), linked, their mode, owner, times.
  virtual int mkdirat(int dirfd, const char* rel, unsigned mode);
  virtual int unlinkat(int dirfd, const char* rel, int flags);
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
  virtual int symlinkat(const char* target, int dirfd, const char* rel);
  virtual int fchmod(int fd, unsigned mode);
  virtual int fchmodat(int dirfd, const char* rel, unsigned mode, int flags);
  virtual int fchown(int fd, uid_t uid, gid_t gid);
  virtual int fchownat(int dirfd, const char* rel, uid_t uid, gid_t gid, int flags);
  virtual int futimens(int fd, const struct timespec times[2]);
  virtual int utimensat(int dirfd, const char* rel, const struct timespec times[2], int flags);
  virtual int mknodat(int dirfd, const char* rel, unsigned mode, dev_t dev);
  virtual int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
  virtual int fremovexattr(int fd, const char* name);
};

// Opens path from dirfd as openat(2) does, through no symbolic link (ELOOP);
// beneath: never above dirfd either (EXDEV: an absolute path, a ".." out of it).
// openat2 where the kernel has it, else (ENOSYS: kernels before 5.6, valgrind)
// open_without_links_by_walk. O_CLOEXEC always; a walk raced by renames
// (EAGAIN) is tried again a few times. real_fs().open_beneath is this with beneath.
int open_without_links(int dirfd, const char* path, int flags, unsigned mode, bool beneath);
// The same one component at a time (openat with O_PATH | O_NOFOLLOW from dirfd,
// each step looked at before it is entered), with openat2's answers.
int open_without_links_by_walk(int dirfd, const char* path, int flags, unsigned mode, bool beneath);

// The real file system.
fs_c& real_fs();
// The installed seam, else the real one.
fs_c& fs();
// Installs the program's seam (null: the real one again). A program installs
// it once before its threads start; a test for the span of an fs_scope_c.
void install_fs(fs_c* seam);

class fs_scope_c : public seam_scope_ct<fs_c> {
 public:
  explicit fs_scope_c(fs_c& seam);
};

// For its span, this thread's durable steps through fs() run `before` first
// (steps `before` makes itself excepted); a step whose `before` fails fails
// with EIO and is not made. A log that must be on disk ahead of the data it
// guards (an undo journal ahead of the replica's changes) syncs itself there,
// once per batch of records rather than once per record.
class durable_barrier_c {
 public:
  explicit durable_barrier_c(std::function<bool()> before);
  ~durable_barrier_c();
  durable_barrier_c(const durable_barrier_c&) = delete;
  durable_barrier_c& operator=(const durable_barrier_c&) = delete;

  // What the barrier is for; true when nothing asked it yet.
  bool run();

 private:
  std::function<bool()> _before;
  durable_barrier_c* _previous;
  bool _running = false;
  friend fs_c& fs();
};

// pwrite until every byte is written (EINTR retried); false with errno
// (ENOSPC when a call takes nothing).
bool write_all_at(fs_c& f, int fd, const void* data, size_t size, off_t at);
// The same for pieces gathered in one call (iov is not changed).
bool write_all_at(fs_c& f, int fd, const struct iovec* iov, int count, off_t at);
// write until every byte is written (EINTR retried); false with errno.
bool write_all(fs_c& f, int fd, const void* data, size_t size);
// pread until size bytes are read (EINTR retried); false with errno (ENODATA
// when the file ends first).
bool read_all_at(fs_c& f, int fd, void* data, size_t size, off_t at);
// The directory that holds a host path, opened and synced. False with errno.
bool sync_parent_dir(fs_c& f, const std::string& path);
// Opens a host path read-only, syncs it (data_only as sync()) and closes it.
bool sync_path(fs_c& f, const std::string& path, bool data_only);
// truncate(2) of a host path through the seam's ftruncate. False with errno.
bool truncate_path(fs_c& f, const std::string& path, off_t length);
// A host directory and the ones above it that are missing, made through the
// seam's mkdirat (a "change" step each). True when it is there.
bool make_path(fs_c& f, const std::string& dir, unsigned mode);

}  // namespace plat
