// The benchmarks' trees on disk: their removal, the settle before a timed run,
// and copies set aside until a case's runs are over.
#pragma once
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace bench_trees {
namespace fs = std::filesystem;

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ext4 without a journal reuses no inode freed in the last 60 s (360 s once its
// table block is dirty again) and looks at each such inode on every create, so a
// run right after the removal of a tree pays for it, and the order of the runs
// decides who pays. Every timed run starts HA_BENCH_SETTLE_S (36; 0: no wait)
// after the last removal; the scale case sets its copies aside instead and
// removes them only after its last timed run (spent_trees_c).
inline double g_last_removal = 0;
inline double settle_seconds() {
  const char* v = std::getenv("HA_BENCH_SETTLE_S");
  return v && *v ? std::strtod(v, nullptr) : 36;
}
inline void remove_tree(const fs::path& p) {
  if (!fs::exists(p)) return;
  fs::remove_all(p);
  g_last_removal = now_s();
}
// Each timed run also starts with nothing dirty: the replica's flush syncs its
// whole file system, so it would otherwise write back what an earlier run (rsync's
// unsynced copy, the tree just built) left in the page cache.
inline void settle() {
  static const double wait = settle_seconds();
  const double left = g_last_removal + wait - now_s();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
  ::sync();
}

// What memory a timed run starts with. A run right after a copy was set aside
// (its pages dropped) finds gigabytes free; one after anything else may run
// beside the kernel's reclaim, its walk reading again the inodes reclaim
// evicts (at 10^6 the same build took 39 s first in a run and 26 s second).
// With HA_BENCH_DROP_CACHES=1 (0 by default) the scale case's initial runs,
// each tool's alike, start with the clean page cache and the inode and dentry
// caches dropped, the source then read again: every tool is slower so, rsync
// most, and an order remains (docs/performance.md).
inline void drop_caches() {
  static const bool wanted = [] {
    const char* v = std::getenv("HA_BENCH_DROP_CACHES");
    return v && *v && std::strtoull(v, nullptr, 10) != 0;
  }();
  if (!wanted) return;
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  const bool dropped = fd >= 0 && ::write(fd, "3\n", 2) == 2;
  if (fd >= 0) ::close(fd);
  static bool told = false;
  if (!dropped && !told) {
    told = true;
    std::fprintf(stderr, "caches not dropped before the timed runs: %s\n", std::strerror(errno));
  }
}

// Drops the cached pages of every file beneath p once they are on disk. Two
// million-file copies in the page cache leave a later run short of memory (the
// kernel reclaiming beside it), so without this the run timed later pays.
inline void evict_pages(const fs::path& p) {
  const int root = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  ::syncfs(root);
  ::close(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// A million-file copy removed between two timed runs frees more inodes than
// any settle outlasts, so the scale case renames its copies into one directory
// beside them (no inode freed), drops their pages (HA_BENCH_SPENT_EVICT, 1), and
// removes them all once its runs are over. Not keeping them removes each at
// once, as before.
class spent_trees_c {
 public:
  spent_trees_c(fs::path dir, bool keep, bool evict) : _dir(std::move(dir)), _keep(keep), _evict(evict) {
    remove_tree(_dir);  // a run stopped before its end left them
  }
  ~spent_trees_c() { remove_tree(_dir); }
  void retire(const fs::path& p) {
    if (!fs::exists(p)) return;
    if (!_keep) return remove_tree(p);
    fs::create_directories(_dir);
    const fs::path to = _dir / std::to_string(_count++);
    fs::rename(p, to);
    if (_evict) evict_pages(to);
  }

 private:
  fs::path _dir;
  bool _keep;
  bool _evict;
  uint64_t _count = 0;
};

}  // namespace bench_trees
