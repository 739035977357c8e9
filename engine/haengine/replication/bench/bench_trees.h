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
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_support.h"
#include "rsync_daemon.h"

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

// A fresh file system for each timed run's copy (HA_BENCH_SCALE_TARGET_FS=1, 0 by
// default; needs root): an ext4 image of its own, loop-mounted with direct I/O
// where the copy goes, unmounted and removed, image and all, when the copy is
// retired. The unmount drops the copy's pages, inodes and dentries at once and
// no create passes over inodes another run freed, so every tool's run starts
// from the same memory and the same disk whatever ran before it. The image
// has the features of /work's file system that matter here (no journal,
// mounted with discard); HA_BENCH_TARGET_MKFS and HA_BENCH_TARGET_MOUNT
// replace them.
class target_fs_c {
 public:
  // dir keeps the images; a bench stopped before its end may have left file
  // systems mounted beneath under, which are taken down first.
  target_fs_c(fs::path dir, const fs::path& under, bool wanted, uint64_t files)
      : _dir(std::move(dir)), _wanted(wanted), _files(files) {
    if (!_wanted) return;
    std::ifstream mounts("/proc/self/mounts");
    std::vector<std::string> left;
    for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);)
      if (point.rfind(under.string() + "/", 0) == 0) left.push_back(point);
    for (auto it = left.rbegin(); it != left.rend(); ++it) run({"umount", *it});
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(_dir, ec)) {
      std::string attached;
      run({"losetup", "-j", e.path().string()}, &attached);
      for (size_t at = 0; at < attached.size();) {
        const size_t colon = attached.find(':', at), end = std::min(attached.find('\n', at), attached.size());
        if (colon < end) run({"losetup", "-d", attached.substr(at, colon - at)});
        at = end + 1;
      }
      fs::remove(e.path(), ec);
    }
  }
  ~target_fs_c() {
    while (!_mounts.empty()) drop(_mounts.begin()->first);
  }
  target_fs_c(const target_fs_c&) = delete;
  target_fs_c& operator=(const target_fs_c&) = delete;

  bool wanted() const { return _wanted; }
  // Makes p (absent or empty) the root of a fresh file system; false with why on stderr.
  bool make(const fs::path& p) {
    if (!_wanted) return true;
    drop(p);
    fs::create_directories(p);
    fs::create_directories(_dir);
    const fs::path image = _dir / (std::to_string(_count++) + ".img");
    fs::remove(image);
    // Room for the small files' blocks and an inode each, with a margin: sparse, so only what is written is taken.
    const uint64_t bytes = std::max<uint64_t>(uint64_t(1) << 30, _files * (uint64_t(24) << 10));
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const bool sized = fd >= 0 && ::ftruncate(fd, off_t(bytes)) == 0;
      if (fd >= 0) ::close(fd);
      if (!sized) return _fail("image " + image.string() + ": " + std::strerror(errno));
    }
    const std::string inodes = std::to_string(_files + _files / 4 + 16384);
    std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F", "-N", inodes, "-m", "0", "-E",
                                     "lazy_itable_init=1,nodiscard"};
    for (const std::string& o : ha_bench::words(setting("HA_BENCH_TARGET_MKFS", "-O ^has_journal"))) mkfs.push_back(o);
    mkfs.push_back(image.string());
    if (!run(mkfs)) return false;
    std::string device;
    if (!run({"losetup", "--direct-io=on", "--find", "--show", image.string()}, &device)) return false;
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    // noinit_itable: no zeroing of inode tables beside the timed run.
    const std::string options = setting("HA_BENCH_TARGET_MOUNT", "discard") + ",noinit_itable";
    if (!run({"mount", "-t", "ext4", "-o", options, device, p.string()})) {
      run({"losetup", "-d", device});
      return false;
    }
    _mounts[p] = {image, device};
    std::error_code ec;
    fs::remove(p / "lost+found", ec);
    ::chmod(p.c_str(), 0755);
    return true;
  }
  // Unmounts p and removes its image; false when p is not one of ours.
  bool drop(const fs::path& p) {
    const auto it = _mounts.find(p);
    if (it == _mounts.end()) return false;
    run({"umount", p.string()});
    run({"losetup", "-d", it->second.device});
    std::error_code ec;
    fs::remove(it->second.image, ec);
    _mounts.erase(it);
    return true;
  }

 private:
  struct mount_s {
    fs::path image;
    std::string device;
  };
  static std::string setting(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v ? v : def;
  }
  static bool run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    const ha_test::measured_s r = ha_test::run_measured(argv);
    if (out) *out = r.output;
    if (r.status == 0) return true;
    std::fprintf(stderr, "%s failed (%d): %s\n", argv.front().c_str(), r.status, r.output.c_str());
    return false;
  }
  static bool _fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
  fs::path _dir;
  bool _wanted;
  uint64_t _files;
  uint64_t _count = 0;
  std::map<fs::path, mount_s> _mounts;
};

}  // namespace bench_trees
