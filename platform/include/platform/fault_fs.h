// A file-system seam for tests that fails chosen steps, ends the process
// after a chosen durable step, or makes the disk slow, over another seam
// (the real one). Rules name a step kind and a pattern of host paths
// (fnmatch, '*' crosses '/'); each rule counts the calls it matches.
//
//   plat::fault_fs_c faults;
//   faults.add({plat::fs_step_e::write, "*/spool/*", ENOSPC, 3, 0});   // the 3rd write on, ENOSPC
//   plat::fs_scope_c installed(faults);
//
// Between processes the rules are text, one a line ('#' starts a comment):
//   fail write ENOSPC 3 0 */spool/*      the 3rd matching write and every one after
//   fail sync EIO 1 2 *.jnl             the next two matching syncs
//   fail write SHORT 1 1 */copy/*       the next write takes half its bytes
//   fail change EROFS 1 0 */copy/*      every name made, removed or moved; mode, owner, times, attributes
//   fail writeback EIO 1 0 */copy/*     every write-back begun (start_writeback)
//   crash 5 */drives/C/*                the process kills itself after the 5th durable step
//   crash_write 40 */copy/*             ... after the 40th write
//   slow 20 *                            every matching write and sync takes 20 ms longer
// watch_file() makes a program follow such a file while it runs: rules are
// read again whenever it changes, none while it is absent, and every failed
// step appends "<step> <path>" to "<file>.hits".
#pragma once
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace plat {

enum class fs_step_e {
  write,     // write, pwrite, ftruncate, fallocate
  sync,      // a file's data (sync)
  sync_dir,  // a directory's entries (sync_dir, sync_fs)
  rename,    // rename_durable
  change,    // names made, removed, moved, linked; mode, owner, times, extended attributes
  writeback, // a write-back begun (start_writeback): neither a write nor durable
};
// "write", "sync", "sync_dir", "rename", "change", "writeback".
const char* fs_step_name(fs_step_e step);
// Durable steps are the syncs and durable renames.
inline bool fs_step_durable(fs_step_e step) {
  return step != fs_step_e::write && step != fs_step_e::change && step != fs_step_e::writeback;
}
// As a rule's error: the write takes half the bytes it was given (none of
// one) and answers how many it took; another step fails with EIO.
constexpr int fs_short_write = -1;

// What a crash rule counts: durable steps, or writes.
enum class crash_on_e { durable, write };

struct fs_fault_s {
  fs_step_e step = fs_step_e::write;
  std::string pattern = "*";
  int error = EIO;
  uint64_t from = 1;   // the first matching call that fails (1: the next one)
  uint64_t count = 0;  // how many fail; 0: every one from `from` on
};

class fault_fs_c : public fs_c {
 public:
  explicit fault_fs_c(fs_c& below = real_fs()) : _below(below) {}

  void add(const fs_fault_s& fault);
  // After the nth durable step (or write) whose path matches pattern
  // succeeded, the process kills itself (SIGKILL).
  void crash_after(uint64_t nth, const std::string& pattern = "*", crash_on_e on = crash_on_e::durable);
  // Every matching write and sync takes ms longer.
  void slow(int64_t ms, const std::string& pattern = "*");
  // Drops every rule and count.
  void clear();
  // Reads rules in the text form; false (and no rule taken) on a line it cannot read, with the line in *why.
  bool load(const std::string& text, std::string* why = nullptr);
  // Follows the rules in the file at path (see above).
  void watch_file(const std::string& path);

  // Failed steps so far, and steps a crash rule counted.
  uint64_t failures() const;
  uint64_t crash_steps() const;

  int open_beneath(int dirfd, const char* rel, int flags, unsigned mode) override;
  int open(const char* path, int flags, unsigned mode) override;
  ssize_t pread(int fd, void* buf, size_t n, off_t at) override;
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  int ftruncate(int fd, off_t length) override;
  int fallocate(int fd, int mode, off_t at, off_t length) override;
  int sync(int fd, bool data_only) override;
  int start_writeback(int fd) override;
  int sync_dir(int dirfd) override;
  int sync_fs(int fd) override;
  int rename_durable(int from_dir, const char* from, int to_dir, const char* to) override;
  int statvfs(const char* path, struct ::statvfs* out) override;
  bool list_dir(const char* path, std::vector<std::string>* names) override;
  int openat(int dirfd, const char* rel, int flags, unsigned mode) override;
  ssize_t read(int fd, void* buf, size_t n) override;
  off_t lseek(int fd, off_t at, int whence) override;
  int fstat(int fd, struct ::stat* out) override;
  int fstatat(int dirfd, const char* rel, struct ::stat* out, int flags) override;
  ssize_t readlinkat(int dirfd, const char* rel, char* buf, size_t n) override;
  int mknodat(int dirfd, const char* rel, unsigned mode, dev_t dev) override;
  int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override;
  int fremovexattr(int fd, const char* name) override;
  int mkdirat(int dirfd, const char* rel, unsigned mode) override;
  int unlinkat(int dirfd, const char* rel, int flags) override;
  int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override;
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override;
  int symlinkat(const char* target, int dirfd, const char* rel) override;
  int fchmod(int fd, unsigned mode) override;
  int fchmodat(int dirfd, const char* rel, unsigned mode, int flags) override;
  int fchown(int fd, uid_t uid, gid_t gid) override;
  int fchownat(int dirfd, const char* rel, uid_t uid, gid_t gid, int flags) override;
  int futimens(int fd, const struct timespec times[2]) override;
  int utimensat(int dirfd, const char* rel, const struct timespec times[2], int flags) override;

 protected:
  // Called before every write and durable step, with no lock held: a test
  // watches or holds steps here.
  virtual void on_step(fs_step_e step, const std::string& path);

 private:
  struct crash_s {
    std::string pattern;
    uint64_t nth = 0;
    crash_on_e on = crash_on_e::durable;
    uint64_t seen = 0;
  };
  struct slow_s {
    std::string pattern;
    int64_t ms = 0;
  };
  struct rule_s {
    fs_fault_s fault;
    uint64_t seen = 0;
  };
  struct watched_s {
    std::string path;
    bool present = false;
    uint64_t ino = 0, size = 0;
    int64_t mtime_ns = 0;
  };

  // Before a step: 0 to go on, else the errno it fails with.
  int before(fs_step_e step, const std::string& path);
  // After a step succeeded: ends the process when a crash rule says so.
  void after(fs_step_e step, const std::string& path);
  void reload_if_changed();
  template <class F>
  auto step_on_fd(fs_step_e step, int fd, F&& call) -> decltype(call());
  // A write of n bytes: call(bytes to write), fewer under a short-write rule.
  template <class F>
  ssize_t write_on_fd(int fd, size_t n, F&& call);
  template <class F>
  int change_at(int dirfd, const char* rel, F&& call);

  fs_c& _below;
  mutable std::mutex _m;
  std::vector<rule_s> _rules;
  std::vector<crash_s> _crashes;
  std::vector<slow_s> _slow;
  uint64_t _failures = 0;
  uint64_t _crash_steps = 0;
  watched_s _watched;
};

// The host path an open descriptor names (from /proc/self/fd); empty when unknown.
std::string path_of_fd(int fd);

}  // namespace plat
