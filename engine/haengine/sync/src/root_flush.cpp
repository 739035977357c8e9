#include "sync/root_flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/host_root.h"
#include "platform/named_streams.h"
#include "platform/open_file_limit.h"
#include "platform/reparse.h"
#include "platform/usable_cpus.h"
#include "platform/volumes.h"
#include "sync/in_place_mark.h"
#include "tlog/zktr.h"
#include "utl/mono_clock.h"

namespace sync_flush_n {

bool flush_root(const std::string& root) {
  ZKTR_ENTRY("sync_flush_n::flush_root");
  // A root that is not there received nothing: nothing to flush.
  std::string host;
  if (root.empty() || !plat::map_engine_path(root, &host, false)) return true;
  const int fd = plat::fs().open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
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
// left to write beats a sync per entry; "little" grows with the entries, each
// sync of its own waiting for a flush of the device.
constexpr size_t whole_min_entries = 256;
constexpr uint64_t whole_bytes_per_entry = uint64_t(32) << 10;

// Bytes of the host's page cache not yet on disk: "Dirty" of /proc/meminfo,
// with "Writeback" (on its way) when asked; all of them when that cannot be
// read, so that nothing is skipped for it.
uint64_t unwritten_bytes(bool with_writeback) {
  const int fd = plat::fs().open("/proc/meminfo", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return UINT64_MAX;
  char buf[4096];
  const ssize_t n = plat::fs().read(fd, buf, sizeof buf - 1);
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

// True when changed entries are better made durable by one sync of the file
// system than one by one (never without whole_below).
bool whole_is_cheaper(size_t changed, uint64_t whole_below) {
  if (!whole_below || changed < whole_min_entries) return false;
  return unwritten_bytes(true) < std::max<uint64_t>(whole_below, uint64_t(changed) * whole_bytes_per_entry);
}

struct changes_s {
  std::vector<std::string> files;  // relative to the root; "." is the root
  std::vector<std::string> dirs;
  bool whole = false;  // something changed that only a syncfs makes durable
};

// One directory of the walk, open while any of its names waits for a look.
struct walk_dir_s {
  DIR* dir = nullptr;
  ~walk_dir_s() {
    if (dir) ::closedir(dir);
  }
};

// A directory to read (names empty) or some of an open one's names to look at.
struct walk_item_s {
  std::shared_ptr<walk_dir_s> dir;
  std::string rel;
  std::vector<std::string> names;
  bool descend = true;  // a directory among the names is walked too
};

// A directory's names are looked at this many at a time, so that a few large
// directories spread over the walk's threads too.
constexpr size_t walk_chunk = 256;
constexpr unsigned max_walk_threads = 4;

unsigned walk_threads() { return std::min(plat::usable_cpus(), max_walk_threads); }

// What changed since from beneath the open directory root_fd, on its own
// file system (a syncfs never reached further either). The status look-ups
// are most of the time and independent: several threads share them.
class change_walk_c {
 public:
  // whole_below: as flush_root_changes's; the walk stops as soon as enough
  // entries changed that only the file system's sync is worth it.
  // names: as flush_root_changes's; null: the whole root.
  change_walk_c(int root_fd, int64_t from, uint64_t whole_below, changes_s* out,
                const std::vector<std::string>* names = nullptr, bool beneath = true)
      : _fs(plat::fs()),
        _root_fd(root_fd),
        _from(from),
        _whole_below(whole_below),
        _out(out),
        _names(names),
        _beneath(beneath) {}

  void run() {
    struct stat top{};
    if (plat::fs().fstat(_root_fd, &top) != 0) {
      _out->whole = true;
      return;
    }
    _dev = top.st_dev;
    if (_names) {
      if (!seed(*_names)) {
        _out->whole = true;
        return;
      }
    } else {
      if (ctime_ns(top) >= _from) _out->dirs.push_back(".");
      _pending.push_back({nullptr, ".", {}});
    }
    // Nothing named to look at (every file synced by its descriptor): no threads for it.
    const unsigned threads = _pending.empty() ? 1 : walk_threads();
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([this] { work(); });
    work();
    for (std::thread& t : helpers) t.join();
  }

 private:
  static int64_t ctime_ns(const struct stat& st) {
    return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  }

  // The named entries' looks (a named directory's walk follows from its
  // look) and the directories on the way to them, the root's included. False
  // when only a syncfs will do.
  bool seed(const std::vector<std::string>& names) {
    auto listed = [&](std::string_view n) { return std::binary_search(names.begin(), names.end(), n); };
    std::set<std::string> ways{"."};
    std::map<std::string, std::vector<std::string>> by_parent;
    for (const std::string& engine_name : names) {
      if (engine_name.empty()) continue;
      bool beneath_named = false;  // the named directory's walk finds it
      for (size_t at = engine_name.find('/'); _beneath && at != std::string::npos && !beneath_named;
           at = engine_name.find('/', at + 1))
        beneath_named = listed(std::string_view(engine_name).substr(0, at));
      if (beneath_named) continue;
      const std::string n = plat::host_name(engine_name);
      for (size_t at = n.find('/'); at != std::string::npos; at = n.find('/', at + 1)) ways.insert(n.substr(0, at));
      const size_t slash = n.rfind('/');
      by_parent[slash == std::string::npos ? "." : n.substr(0, slash)].push_back(
          slash == std::string::npos ? n : n.substr(slash + 1));
    }
    auto open_dir = [&](const std::string& rel) {
      return rel == "." ? plat::fs().openat(_root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)
                        : _fs.open_beneath(_root_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    };
    // A directory gone since (or never made) has nothing of its own to sync:
    // the one holding it is on the way too.
    auto gone = [] { return errno == ENOENT || errno == ENOTDIR; };
    for (const std::string& way : ways) {
      const int fd = open_dir(way);
      if (fd < 0) {
        if (gone()) continue;
        return false;
      }
      struct stat st{};
      const bool seen = plat::fs().fstat(fd, &st) == 0;
      ::close(fd);
      if (!seen) return false;
      if (st.st_dev == _dev && ctime_ns(st) >= _from) _out->dirs.push_back(way);
    }
    for (auto& [parent, entries] : by_parent) {
      std::sort(entries.begin(), entries.end());
      entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
      // A named directory on the way to another named entry is looked at there.
      const std::string& in = parent;
      std::erase_if(entries, [&](const std::string& e) { return ways.count(in == "." ? e : in + "/" + e) != 0; });
      if (entries.empty()) continue;
      const int fd = open_dir(parent);
      if (fd < 0) {
        if (gone()) continue;
        return false;
      }
      auto dir = std::make_shared<walk_dir_s>();
      dir->dir = ::fdopendir(fd);
      if (!dir->dir) {
        ::close(fd);
        return false;
      }
      _pending.push_back({std::move(dir), parent, std::move(entries), _beneath});
    }
    return true;
  }

  void work() {
    changes_s mine;
    std::vector<walk_item_s> found;
    std::unique_lock<std::mutex> lock(_lock);
    for (;;) {
      _ready.wait(lock, [&] { return _whole || !_pending.empty() || _busy == 0; });
      if (_whole || _pending.empty()) break;
      walk_item_s item = std::move(_pending.back());
      _pending.pop_back();
      ++_busy;
      lock.unlock();
      const size_t before = mine.files.size() + mine.dirs.size();
      bool whole = item.dir ? look(item, &mine, &found) : read(item.rel, &mine, &found);
      item.dir.reset();  // closed outside the lock
      if (!whole) whole = many_changes(mine.files.size() + mine.dirs.size() - before);
      lock.lock();
      --_busy;
      if (whole) _whole = true;
      for (walk_item_s& f : found) _pending.push_back(std::move(f));
      found.clear();
      if (_whole || (_pending.empty() && _busy == 0) || _pending.size() > 1)
        _ready.notify_all();
      else if (!_pending.empty())
        _ready.notify_one();
    }
    if (_whole) _out->whole = true;
    for (std::string& f : mine.files) _out->files.push_back(std::move(f));
    for (std::string& d : mine.dirs) _out->dirs.push_back(std::move(d));
  }

  // Reads one directory: its names go out in chunks to any thread, the last
  // one is looked at here. True when only a syncfs will do.
  bool read(const std::string& rel, changes_s* mine, std::vector<walk_item_s>* found) {
    const int fd = _fs.open_beneath(_root_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (fd < 0) return errno != ENOENT;
    auto dir = std::make_shared<walk_dir_s>();
    dir->dir = ::fdopendir(fd);
    if (!dir->dir) {
      ::close(fd);
      return true;
    }
    walk_item_s chunk{dir, rel, {}};
    while (const dirent* e = ::readdir(dir->dir)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      chunk.names.emplace_back(e->d_name);
      if (chunk.names.size() < walk_chunk) continue;
      share(std::move(chunk));
      chunk = walk_item_s{dir, rel, {}};
    }
    return chunk.names.empty() ? false : look(chunk, mine, found);
  }

  void share(walk_item_s chunk) {
    {
      std::lock_guard<std::mutex> hold(_lock);
      _pending.push_back(std::move(chunk));
    }
    _ready.notify_one();
  }

  // Looks at the host's unwritten bytes at 256, 512, 1024... changed entries.
  bool many_changes(size_t n) {
    if (!_whole_below || !n) return false;
    const size_t changed = _changed += n;
    size_t due = _next_check.load();
    if (changed < due || !_next_check.compare_exchange_strong(due, due * 2)) return false;
    return whole_is_cheaper(changed, _whole_below);
  }

  bool look(const walk_item_s& item, changes_s* mine, std::vector<walk_item_s>* found) {
    const int dfd = ::dirfd(item.dir->dir);
    for (const std::string& name : item.names) {
      struct stat st{};
      if (plat::fs().fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return true;
        continue;
      }
      if (st.st_dev != _dev) continue;
      std::string child = item.rel == "." ? name : item.rel + "/" + name;
      const bool changed = ctime_ns(st) >= _from;
      if (S_ISDIR(st.st_mode)) {
        if (changed) mine->dirs.push_back(child);
        if (item.descend) found->push_back({nullptr, std::move(child), {}});
      } else if (S_ISREG(st.st_mode)) {
        if (changed) mine->files.push_back(std::move(child));
      } else if (changed) {
        return true;  // a link's or special file's inode has no sync of its own
      }
    }
    return false;
  }

  plat::fs_c& _fs;
  const int _root_fd;
  const int64_t _from;
  const uint64_t _whole_below;
  std::atomic<size_t> _changed{0};
  std::atomic<size_t> _next_check{whole_min_entries};
  changes_s* const _out;
  const std::vector<std::string>* const _names;
  const bool _beneath;
  dev_t _dev = 0;
  std::mutex _lock;
  std::condition_variable _ready;
  std::vector<walk_item_s> _pending;
  unsigned _busy = 0;  // items being worked on, which may find more
  bool _whole = false;
};

void list_changes(int root_fd, int64_t from, uint64_t whole_below, changes_s* out,
                  const std::vector<std::string>* names, bool beneath) {
  change_walk_c(root_fd, from, whole_below, out, names, beneath).run();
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
      if (plat::fs().fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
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
bool flush_host_changes(const std::string& host, int64_t from, uint64_t whole_below, size_t* synced,
                        const std::vector<std::string>* names = nullptr, bool beneath = true) {
  ZKTR_ENTRY("sync_flush_n::flush_host_changes");
  const int fd = plat::fs().open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT;
  const auto began = std::chrono::steady_clock::now();
  changes_s changes;
  list_changes(fd, from, whole_below, &changes, names, beneath);
  const auto listed = std::chrono::steady_clock::now();
  if (!changes.whole && whole_is_cheaper(changes.files.size() + changes.dirs.size(), whole_below))
    changes.whole = true;
  int error = changes.whole ? 0 : sync_changes(fd, &changes);
  if (!error && changes.whole && plat::fs().sync_fs(fd) != 0) error = errno ? errno : EIO;
  ::close(fd);
  const auto us = [](auto d) { return (long long)std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  ZKTR_PRINT(TR_DEBUG, "Flush of %s: %zu changed entries%s, walk %lld us, then %lld us\n", host.c_str(),
             changes.files.size() + changes.dirs.size(), changes.whole ? " (whole file system)" : "",
             us(listed - began), us(std::chrono::steady_clock::now() - listed));
  *synced += changes.files.size() + changes.dirs.size();
  errno = error;
  return error == 0;
}

}  // namespace

bool flush_root_changes(const std::string& root, int64_t since_ns, uint64_t whole_below,
                        const std::vector<std::string>* names, bool beneath) {
  ZKTR_ENTRY("sync_flush_n::flush_root_changes");
  if (since_ns <= 0 || changes_clock_ns() < since_ns) return flush_root(root);
  std::string host;
  if (root.empty() || !plat::map_engine_path(root, &host, false)) return true;
  const int64_t from = since_ns - changes_clock_slack_ns;
  size_t synced = 0;
  bool ok = flush_host_changes(host, from, whole_below, &synced, names, beneath);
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

namespace {

// The file at name beneath root_fd takes the in-place mark; one that cannot is
// emptied instead (its size and time then differ from any master's).
void mark_written_over(int root_fd, const std::string& root, const std::string& name) {
  ZKTR_ENTRY("sync_flush_n::mark_written_over");
  const int fd = plat::fs().open_beneath(root_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return;  // gone, or no longer a file beneath the root
  struct stat st{};
  const bool file = plat::fs().fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool marked = !file || in_place_mark_n::set(fd);
  ::close(fd);
  if (marked) return;
  ZKTR_PRINT(TR_ERROR, "%s/%s cannot be marked as written over before a crash (errno=%d); it is emptied\n",
             root.c_str(), name.c_str(), errno);
  const int w = plat::fs().open_beneath(root_fd, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0);
  if (w < 0 || plat::fs().sync(w, false) != 0)
    ZKTR_PRINT(TR_ERROR, "%s/%s cannot be emptied either, errno=%d\n", root.c_str(), name.c_str(), errno);
  if (w >= 0) ::close(w);
}

// The record's entries after its first line: root, then name, each ended by a
// NUL; an entry cut by a crash named a file not yet written.
void mark_kept_in_place(const std::string& text) {
  std::string root;
  int root_fd = -1;
  for (size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();) {
    const size_t root_end = text.find('\0', at + 1);
    const size_t name_end = root_end == std::string::npos ? root_end : text.find('\0', root_end + 1);
    if (name_end == std::string::npos) break;
    const std::string entry_root = text.substr(at + 1, root_end - at - 1);
    const std::string name = text.substr(root_end + 1, name_end - root_end - 1);
    at = name_end;
    if (entry_root != root || root_fd < 0) {
      if (root_fd >= 0) ::close(root_fd);
      root = entry_root;
      root_fd = plat::fs().open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    }
    if (root_fd >= 0 && !name.empty()) mark_written_over(root_fd, root, name);
  }
  if (root_fd >= 0) ::close(root_fd);
}

}  // namespace

int64_t unflushed_since(uint32_t scenario_id, bool* kept) {
  ZKTR_ENTRY("sync_flush_n::unflushed_since");
  *kept = false;
  if (FILE* f = std::fopen(unflushed_path(scenario_id).c_str(), "re")) {
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    *kept = true;
    char* end = nullptr;
    const long long earlier = std::strtoll(text.c_str(), &end, 10);
    const bool read = end != text.c_str();
    // Before the walk, which then reports each file written over as changed.
    mark_kept_in_place(text);
    // Unreadable: from the beginning of time, every entry.
    return read && earlier > 0 ? int64_t(earlier) : 1;
  }
  return changes_clock_ns();
}

bool keep_unflushed(uint32_t scenario_id, int64_t since) {
  ZKTR_ENTRY("sync_flush_n::keep_unflushed");
  const std::string path = unflushed_path(scenario_id);
  const std::string dir = plat::host_path("sync_flush");
  const bool made = ::access(dir.c_str(), F_OK) != 0;
  if (!plat::make_dirs(dir) || (made && !plat::sync_parent_dir(plat::fs(), dir)) ||
      !plat::write_file_atomic(path, std::to_string(since) + "\n", 0600)) {
    ZKTR_PRINT(TR_ERROR, "Unable to keep the start of the synchronisation in %s; roots are flushed whole\n",
               path.c_str());
    return false;
  }
  return true;
}

int64_t begin_unflushed(uint32_t scenario_id) {
  bool kept = false;
  const int64_t since = unflushed_since(scenario_id, &kept);
  return kept || keep_unflushed(scenario_id, since) ? since : 0;
}

bool keep_in_place(uint32_t scenario_id, const std::string& root_host, const std::vector<std::string>& names) {
  ZKTR_ENTRY("sync_flush_n::keep_in_place");
  std::string entries;
  for (const std::string& name : names) {
    if (name.empty() || name.find('\0') != std::string::npos) continue;
    entries.append(root_host).push_back('\0');
    entries.append(name).push_back('\0');
  }
  if (entries.empty() || root_host.find('\0') != std::string::npos) return false;
  const std::string path = unflushed_path(scenario_id);
  // Only a record this synchronisation began: none, none is made here.
  const int fd = plat::fs().open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st{};
  // Names refused after their write stay (other appliers append beside them, and
  // rely on what they appended): after a crash they are only marked and resent.
  const bool kept = plat::fs().fstat(fd, &st) == 0 && uint64_t(st.st_size) + entries.size() <= max_kept_in_place &&
                    plat::write_all(plat::fs(), fd, entries.data(), entries.size()) &&
                    plat::fs().sync(fd, true) == 0;
  const int error = errno;
  ::close(fd);
  if (!kept) ZKTR_PRINT(TR_DEBUG, "Files to write over not kept in %s, errno=%d\n", path.c_str(), error);
  return kept;
}

void end_unflushed(uint32_t scenario_id) {
  ZKTR_ENTRY("sync_flush_n::end_unflushed");
  const std::string path = unflushed_path(scenario_id);
  if (plat::fs().unlinkat(AT_FDCWD, path.c_str(), 0) != 0 && errno != ENOENT)
    ZKTR_PRINT(TR_ERROR, "Unable to remove %s, errno=%d\n", path.c_str(), errno);
}

size_t file_syncer_c::waiting_bound() {
  return std::clamp<size_t>(plat::open_file_limit() / 4, 1, most_waiting);
}

file_syncer_c::file_syncer_c(unsigned max_threads)
    : _max_threads(std::max(1u, max_threads)), _max_waiting(waiting_bound()) {}

file_syncer_c::~file_syncer_c() {
  {
    std::lock_guard<std::mutex> hold(_lock);
    _stop = true;
  }
  _ready.notify_all();
  for (std::thread& t : _threads) t.join();
  for (const auto& [root, fd] : _queue) ::close(fd);
}

bool file_syncer_c::give(uint64_t root, int fd) {
  // The device starts on the file now, while the jobs go on: its sync later
  // waits only for what is left (a file refused here is synced by its name,
  // as soon). Only a head start: a failure here is the sync's to tell.
  plat::fs().start_writeback(fd);
  bool another = false;
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (_queue.size() >= _max_waiting) return false;
    _queue.emplace_back(root, fd);
    ++_roots[root].waiting;
    if (_threads.empty()) {
      // The first thread under the lock: without it nobody syncs the file,
      // which the caller then syncs by its name.
      try {
        _threads.emplace_back([this] { work(); });
        return true;
      } catch (const std::system_error&) {
        _queue.pop_back();
        --_roots[root].waiting;
        return false;
      }
    }
    // Side by side the syncs share the device's flushes.
    another = _idle == 0 && _threads.size() + _starting < _max_threads;
    if (another) ++_starting;
  }
  _ready.notify_one();
  if (another) {
    // Made outside the lock, so the other appliers' hand-overs do not queue
    // behind a thread's creation; one the host refuses leaves the work to
    // the threads there are.
    std::thread t;
    try {
      t = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
    std::lock_guard<std::mutex> hold(_lock);
    --_starting;
    if (t.joinable()) _threads.push_back(std::move(t));
  }
  return true;
}

void file_syncer_c::work() {
  std::unique_lock<std::mutex> lock(_lock);
  for (;;) {
    ++_idle;
    _ready.wait(lock, [&] { return _stop || !_queue.empty(); });
    --_idle;
    if (_stop) return;
    const auto [root, fd] = _queue.back();
    _queue.pop_back();
    lock.unlock();
    const int r = plat::fs().sync(fd, false);
    const int error = r == 0 ? 0 : errno ? errno : EIO;
    ::close(fd);
    lock.lock();
    root_s& s = _roots[root];
    if (error && !s.error) s.error = error;
    if (--s.waiting == 0) _done.notify_all();
  }
}

int file_syncer_c::wait(uint64_t root) {
  std::unique_lock<std::mutex> lock(_lock);
  _done.wait(lock, [&] {
    const auto it = _roots.find(root);
    return it == _roots.end() || it->second.waiting == 0;
  });
  const auto it = _roots.find(root);
  return it == _roots.end() ? 0 : it->second.error;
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
    const int fd = plat::fs().open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) continue;
    struct stat st{};
    if (plat::fs().fstat(fd, &st) == 0 && std::find(done.begin(), done.end(), st.st_dev) == done.end()) {
      done.push_back(st.st_dev);
      if (::syncfs(fd) != 0) ZKTR_PRINT(TR_DEBUG, "Write-back of %s failed, errno=%d\n", root.c_str(), errno);
    }
    ::close(fd);
  }
  ++_passes;
  _due_ms = mono_clock_n::now_ms() + writeback_pause_ms;
}

}  // namespace sync_flush_n
