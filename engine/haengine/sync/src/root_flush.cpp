#include "sync/root_flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/named_streams.h"
#include "platform/reparse.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/mono_clock.h"

namespace sync_flush_n {

bool flush_root(const std::string& root) {
  ZKTR_ENTRY("sync_flush_n::flush_root");
  // A root that is not there received nothing: nothing to flush.
  std::string host;
  if (root.empty() || !plat::map_engine_path(root, &host, false)) return true;
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool ok = plat::fs().sync_fs(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to flush root directory %s to disk, errno=%d\n", root.c_str(), error);
  errno = error;
  return ok;
}

int64_t changes_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

// Status-change times come from the kernel's coarse clock, which may lag the
// one changes_clock_ns reads by a tick: a change right after the start must
// not pass for an older one.
constexpr int64_t changes_clock_slack_ns = 50000000;
constexpr size_t max_flush_threads = 32;
// From this many changed entries on, one sync of a file system with little
// left to write beats a sync per entry.
constexpr size_t whole_min_entries = 256;

// Bytes of the host's page cache not yet on disk: "Dirty" of /proc/meminfo,
// with "Writeback" (on its way) when asked; all of them when that cannot be
// read, so that nothing is skipped for it.
uint64_t unwritten_bytes(bool with_writeback) {
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UINT64_MAX;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return UINT64_MAX;
  buf[n] = 0;
  uint64_t total = 0;
  for (const char* key : {"Dirty", "Writeback"}) {
    if (key[0] == 'W' && !with_writeback) break;
    const std::string line = std::string("\n") + key + ":";
    const char* at = std::strstr(buf, line.c_str());
    unsigned long long kib = 0;
    if (!at || std::sscanf(at + line.size(), " %llu kB", &kib) != 1) return UINT64_MAX;
    total += uint64_t(kib) << 10;
  }
  return total;
}

int64_t ctime_ns(const struct stat& st) { return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec; }

struct changes_s {
  std::vector<std::string> files;  // relative to the root; "." is the root
  std::vector<std::string> dirs;
  bool whole = false;  // something changed that only a syncfs makes durable
};

// What changed since from beneath the open directory root_fd, on its own
// file system (a syncfs never reached further either).
void list_changes(int root_fd, int64_t from, changes_s* out) {
  struct stat top{};
  if (::fstat(root_fd, &top) != 0) {
    out->whole = true;
    return;
  }
  if (ctime_ns(top) >= from) out->dirs.push_back(".");
  std::vector<std::string> pending{"."};
  while (!pending.empty() && !out->whole) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const int fd = plat::fs().open_beneath(root_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (fd < 0) {
      if (errno != ENOENT) out->whole = true;
      continue;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      out->whole = true;
      continue;
    }
    while (const dirent* e = ::readdir(dir)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) out->whole = true;
        continue;
      }
      if (st.st_dev != top.st_dev) continue;
      std::string child = rel == "." ? std::string(e->d_name) : rel + "/" + e->d_name;
      const bool changed = ctime_ns(st) >= from;
      if (S_ISDIR(st.st_mode)) {
        if (changed) out->dirs.push_back(child);
        pending.push_back(std::move(child));
      } else if (S_ISREG(st.st_mode)) {
        if (changed) out->files.push_back(std::move(child));
      } else if (changed) {
        out->whole = true;  // a link's or special file's inode has no sync of its own
      }
    }
    ::closedir(dir);
  }
}

// Syncs every listed entry on a few threads; 0, or the first sync's errno.
int sync_changes(int root_fd, changes_s* c) {
  plat::fs_c& fs = plat::fs();
  const size_t total = c->files.size() + c->dirs.size();
  std::atomic<size_t> next{0};
  std::atomic<int> error{0};
  std::atomic<bool> whole{false};
  auto work = [&] {
    for (size_t i; (i = next++) < total && !error.load() && !whole.load();) {
      const bool is_dir = i >= c->files.size();
      const std::string& rel = is_dir ? c->dirs[i - c->files.size()] : c->files[i];
      const int fd = fs.open_beneath(root_fd, rel.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (is_dir ? O_DIRECTORY : 0), 0);
      if (fd < 0) {
        if (errno != ENOENT) whole = true;  // gone since the listing: its directory says so
        continue;
      }
      struct stat st{};
      if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        ::close(fd);
        whole = true;
        continue;
      }
      const int r = is_dir ? fs.sync_dir(fd) : fs.sync(fd, false);
      const int e = errno;
      ::close(fd);
      int none = 0;
      if (r != 0) error.compare_exchange_strong(none, e ? e : EIO);
    }
  };
  // Each sync waits for the device on its own: side by side they share its flushes.
  const size_t threads = std::min(max_flush_threads, std::max<size_t>(total, 1));
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  if (whole.load()) c->whole = true;
  return error.load();
}

// A host directory's changes since from on disk; a missing one has none.
bool flush_host_changes(const std::string& host, int64_t from, uint64_t whole_below, size_t* synced) {
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  changes_s changes;
  list_changes(fd, from, &changes);
  if (whole_below && changes.files.size() + changes.dirs.size() >= whole_min_entries &&
      unwritten_bytes(true) < whole_below)
    changes.whole = true;
  int error = changes.whole ? 0 : sync_changes(fd, &changes);
  if (!error && changes.whole && plat::fs().sync_fs(fd) != 0) error = errno ? errno : EIO;
  ::close(fd);
  *synced += changes.files.size() + changes.dirs.size();
  errno = error;
  return error == 0;
}

}  // namespace

bool flush_root_changes(const std::string& root, int64_t since_ns, uint64_t whole_below) {
  ZKTR_ENTRY("sync_flush_n::flush_root_changes");
  if (since_ns <= 0 || changes_clock_ns() < since_ns) return flush_root(root);
  std::string host;
  if (root.empty() || !plat::map_engine_path(root, &host, false)) return true;
  const int64_t from = since_ns - changes_clock_slack_ns;
  size_t synced = 0;
  bool ok = flush_host_changes(host, from, whole_below, &synced);
  int error = errno;
  // Streams and reparse data of the root's files live in the host's stores.
  for (const std::string& store : {plat::named_stream_store(), plat::reparse_store()}) {
    if (!ok) break;
    ok = flush_host_changes(store, from, whole_below, &synced);
    error = errno;
  }
  if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to flush root directory %s to disk, errno=%d\n", root.c_str(), error);
  ZKTR_PRINT(TR_DEBUG, "Flushed %zu changed entries of %s\n", synced, root.c_str());
  errno = error;
  return ok;
}

namespace {

std::string unflushed_path(uint32_t scenario_id) {
  return plat::host_path("sync_flush/unflushed_" + std::to_string(scenario_id));
}

}  // namespace

int64_t begin_unflushed(uint32_t scenario_id) {
  ZKTR_ENTRY("sync_flush_n::begin_unflushed");
  const std::string path = unflushed_path(scenario_id);
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    long long kept = 0;
    const bool read = std::fscanf(f, "%lld", &kept) == 1;
    std::fclose(f);
    // Unreadable: from the beginning of time, every entry.
    return read && kept > 0 ? int64_t(kept) : 1;
  }
  const int64_t now = changes_clock_ns();
  const std::string dir = plat::host_path("sync_flush");
  const bool made = ::access(dir.c_str(), F_OK) != 0;
  if (!plat::make_dirs(dir) || (made && !plat::sync_parent_dir(plat::fs(), dir)) ||
      !plat::write_file_atomic(path, std::to_string(now) + "\n", 0600)) {
    ZKTR_PRINT(TR_ERROR, "Unable to keep the start of the synchronisation in %s; roots are flushed whole\n",
               path.c_str());
    return 0;
  }
  return now;
}

void end_unflushed(uint32_t scenario_id) {
  ZKTR_ENTRY("sync_flush_n::end_unflushed");
  const std::string path = unflushed_path(scenario_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    ZKTR_PRINT(TR_ERROR, "Unable to remove %s, errno=%d\n", path.c_str(), errno);
}

namespace {

// A pass writes back what came since the one before; the pause keeps an idle
// synchronisation (snapshots, comparisons) from flushing all the time.
constexpr int64_t writeback_pause_ms = 50;

}  // namespace

root_writeback_c::root_writeback_c(thread_pool_c& pool, std::vector<std::string> roots, uint64_t min_dirty)
    : _pool(pool), _roots(std::move(roots)), _min_dirty(min_dirty) {
  std::erase_if(_roots, [](const std::string& r) { return r.empty(); });
  if (!_roots.empty()) _pool.insert_task_executor(this);
}

root_writeback_c::~root_writeback_c() { _pool.remove_task_executor(this); }

bool root_writeback_c::has_waiting_tasks(uint32_t* wait_ms) {
  const int64_t left = _due_ms.load() - mono_clock_n::now_ms();
  if (left > 0) *wait_ms = static_cast<uint32_t>(left);
  return true;
}

void root_writeback_c::execute_task() {
  ZKTR_ENTRY("sync_flush_n::root_writeback_c::execute_task");
  _due_ms = mono_clock_n::now_ms() + writeback_pause_ms;
  if (_min_dirty && unwritten_bytes(false) < _min_dirty) return;
  // Looked up at every pass: a root the synchronisation creates is there later.
  std::vector<dev_t> done;
  for (const std::string& root : _roots) {
    std::string host;
    if (!plat::map_engine_path(root, &host, false)) continue;
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && std::find(done.begin(), done.end(), st.st_dev) == done.end()) {
      done.push_back(st.st_dev);
      if (::syncfs(fd) != 0) ZKTR_PRINT(TR_DEBUG, "Write-back of %s failed, errno=%d\n", root.c_str(), errno);
    }
    ::close(fd);
  }
  ++_passes;
  _due_ms = mono_clock_n::now_ms() + writeback_pause_ms;
}

}  // namespace sync_flush_n
