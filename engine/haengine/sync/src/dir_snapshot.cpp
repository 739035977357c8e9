#include "sync/dir_snapshot.h"
#include "sync/changed_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "authentication/object_security.h"
#include "platform/clock.h"
#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/reparse.h"
#include "platform/signal_stack.h"
#include "platform/usable_cpus.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "platform/xattr_at.h"
#include "sync/file_list_sort.h"
#include "sync/file_md5_lanes.h"
#include "sync/in_place_mark.h"
#include "sync/walk_cache.h"
#include "walk_entries.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/exchange.h"
#include "utl/file.h"
#include "utl/file_prop_access.h"
#include "utl/system_owned_paths.h"
#include "utl/long_proc.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/utl_n.h"

namespace {

constexpr const char* attr_xattr = "user.zk.attributes";
constexpr uint32_t acl_information = 0x7;  // owner, group, DACL

std::string system_error_text() {
  utl_stream_c text;
  text.add_system_error_text(false, -1);
  return text.c_str();
}

std::string errno_text(int err) { return std::string(strerror(err)); }

// An engine path's host path; host paths stay as they are.
bool host_of(const std::string& path, std::string* host) {
  if (path.empty()) return false;
  return plat::map_engine_path(path, host, false);
}

std::string strip_trailing_separator(std::string p) {
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

struct stopwatch_s {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  void split(int* h, int* m, int* s, int* ms) const {
    const auto e = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
    *h = int(e / 3600000);
    *m = int(e / 60000 % 60);
    *s = int(e / 1000 % 60);
    *ms = int(e % 1000);
  }
};

// A path as the special-path lists compare it: '/' separators, no "//".
std::string normalized(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string out;
  for (const char c : p)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
  return out;
}

// The root of the volume holding path ("C:/", "\\?\Volume{...}/"), empty
// for a host path.
std::string volume_root_of(const std::string& path) {
  if (path_n::is_volume_guid_path(path.c_str(), true)) {
    const size_t close = path.find('}');
    return close == std::string::npos ? std::string() : path.substr(0, close + 1) + "/";
  }
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2) + "/";
  return std::string();
}

// A directory a volume is mounted at (a recorded mount point or a volume of
// the host's table).
bool is_mount_point(const std::string& host_dir) {
  plat::reparse_info_s info;
  if (plat::get_reparse_info(host_dir, &info)) return info.kind == plat::reparse_kind_mount_point;
  return !plat::volume_mounted_at(host_dir).empty();
}

// Watches a content digest for the long operation: a stop ends it between
// chunks.
class digest_watch_c : public md5_read_observer_c {
 public:
  explicit digest_watch_c(const dir_snapshot_c* snap) : _snap(snap) {}
  bool cancelled() override { return _snap->stopped(); }

 private:
  const dir_snapshot_c* _snap;
};

// md5_hash64_file's digest of a host file, read through the calling thread's
// buffer (md5_file_chunk bytes). Never a link followed, nor an open that
// waits (a FIFO put in the file's place); a failure sets the last error.
uint64_t read_digest(const std::string& path, char* buffer, bool* ok, md5_read_observer_c* watch) {
  *ok = true;
  if (path.empty()) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  uint64_t digest = 0;
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *ok = false;
  } else if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    *ok = false;
  } else {
    digest = md5_hash64_fd(fd, buffer, ok, watch);
  }
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!*ok) plat::set_last_error(plat::win_error_from_errno(error));
  return digest;
}

// The host file that holds a record's data: the entry itself, or for a
// stream ("file:s:$DATA", ":s:$DATA" of a directory) the stream's store.
bool data_path_of(const std::string& host_dir, const std::string& rel_name, std::string* out) {
  const size_t colon = rel_name.find(':', rel_name.find_last_of('/') == std::string::npos
                                              ? 0
                                              : rel_name.find_last_of('/') + 1);
  if (colon == std::string::npos) {
    *out = rel_name.empty() ? host_dir : host_dir + "/" + plat::host_name(rel_name);
    return true;
  }
  const std::string owner = plat::host_name(rel_name.substr(0, colon));
  std::string stream = rel_name.substr(colon + 1);
  const size_t type = stream.find(':');
  if (type != std::string::npos) stream.resize(type);
  std::string owner_host = host_dir;
  if (!owner.empty()) owner_host += (owner.back() == '/' ? "" : "/") + owner;
  if (!owner.empty() && owner.back() == '/') owner_host.pop_back();
  return plat::named_stream_path(owner_host, stream, false, out);
}

// An attribute read's answer that holds until the entry's status changes.
bool definite_absence(int error) {
  return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP || error == ERANGE;
}

// Properties of one directory entry from the host's facts; with a cache, its
// attribute word and mark taken from it when its status is unchanged.
bool load_entry(int dir_fd, const char* name, const std::string& host_path, const std::string& root,
                bool in_place_marks, const walk_cache_c* cache, walk_n::cache_seen_s* seen, file_prop_data_s* p) {
  struct stat& lst = seen->st;
  seen->keep = seen->found = false;
  if (::fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return false;
  p->reset();
  p->name.truncate(0);
  p->name << plat::engine_name(name).c_str();
  struct stat st = lst;
  const bool link = S_ISLNK(lst.st_mode);
  if (link && ::fstatat(dir_fd, name, &st, 0) != 0) st = lst;
  const bool regular = S_ISREG(lst.st_mode);
  walk_cache_c::facts_s& facts = seen->facts;
  facts = {};
  // A link's attribute is its target's, whose status is not the link's.
  if (cache && !link && cache->find(lst, &facts)) {
    seen->found = seen->keep = true;
  } else {
    bool definite = true;
    if (!link || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      uint32_t raw = 0;
      const ssize_t n = plat::getxattr_at(dir_fd, name, host_path, attr_xattr, &raw, sizeof raw, true);
      facts.has_word = n == ssize_t(sizeof raw);
      if (facts.has_word) facts.word = raw;
      if (n < 0 && !definite_absence(errno)) definite = false;
    }
    if (regular && in_place_marks) {
      facts.marked = in_place_mark_n::is_marked(dir_fd, name, host_path);
      if (!facts.marked && !definite_absence(errno)) definite = false;
    }
    seen->keep = cache && !link && definite;
  }
  uint32_t kept = facts.has_word ? facts.word : 0;
  kept &= ~uint32_t(zk_attr_directory | zk_attr_normal | zk_attr_reparse_point);
  uint32_t attributes = kept;
  if (S_ISDIR(st.st_mode)) {
    attributes |= zk_attr_directory;
  } else {
    attributes &= ~uint32_t(zk_attr_readonly);
    if (!(st.st_mode & S_IWUSR)) attributes |= zk_attr_readonly;
  }
  if (link) attributes &= ~uint32_t(zk_attr_sparse_file);
  if (link) attributes |= zk_attr_reparse_point;
  p->mode.set_hostmode(attributes ? attributes : zk_attr_normal);
  // The entry's own mode and owner, as the journals carry them (a link has no mode).
  if (!link) p->mode.take_exact_permissions(lst.st_mode);
  p->uid = int32_t(lst.st_uid), p->gid = int32_t(lst.st_gid);
  p->size = regular ? uint64_t(lst.st_size) : 0;
  p->mtime = int64_t(lst.st_mtim.tv_sec);
  p->mtime_ns = uint32_t(lst.st_mtim.tv_nsec);
  if (regular && in_place_marks && facts.marked) p->mtime = in_place_mark_n::walk_mtime;
  p->loaded = true;
  p->link_count = regular && lst.st_nlink > 1 ? uint32_t(lst.st_nlink) : 1;
  if (p->link_count > 1) p->mode.set_zkmode(p->mode.mode() | file_mode_c::s_hlink);
  p->file_id = uint64_t(lst.st_ino);
  p->volume_serial = uint64_t(lst.st_dev);
  p->compressed_size = std::min<uint64_t>(p->size, uint64_t(lst.st_blocks) * 512u);
  if (!regular && !S_ISDIR(lst.st_mode) && !link) {
    // Device, FIFO or socket: recorded, never opened.
    p->mode.set_zkmode(p->mode.mode() | snap_n::mode_special_file);
  }
  if (link) {
    char target[4097];
    const ssize_t n = ::readlinkat(dir_fd, name, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    plat::reparse_info_s info;
    p->reparse_kind = file_prop_data_s::reparse_symlink;
    if (plat::get_reparse_info(host_path, &info) && info.kind != 0) p->reparse_kind = info.kind;
    p->mode.set_link();
    p->file_link = !S_ISDIR(st.st_mode);
    std::string engine;
    if (!root.empty() && root[0] != '/' && target[0] == '/' && plat::host_to_engine_path(target, &engine)) {
      p->link_target << engine.c_str();
    } else {
      p->link_target << target;
    }
    p->link_target.replace_char('\\', '/');
  }
  return true;
}

}  // namespace

// The status look-ups of a directory's entries (a stat and one or two
// attribute reads by path each) and the filters' verdicts on them are most of
// a walk and independent: a batch of the listing's names is loaded on a few
// threads, and its records are then made on the walk's thread in the
// listing's order, as before.
class dir_snapshot_c::entry_loader_c {
 public:
  static constexpr size_t batch = 1024;
  // A thread takes this many names at a time; a batch of fewer than two
  // chunks is loaded on the walk's thread alone.
  static constexpr size_t chunk = 64;
  // With small batches shared: the chunk of a batch of fewer than two
  // chunks, so that a directory of a hundred names is shared too.
  static constexpr size_t small_chunk = 16;
  static constexpr unsigned max_threads = 4;

  entry_loader_c() {
    names.resize(batch);
    paths.resize(batch);
    props.resize(batch);
    for (auto& p : props) p = std::make_unique<file_prop_data_s>();
    loaded.resize(batch);
    included.resize(batch);
    seen.resize(batch);
  }
  ~entry_loader_c() {
    {
      std::lock_guard<std::mutex> hold(_lock);
      _quit = true;
    }
    _wake.notify_all();
    for (auto& t : _threads) t.join();
  }
  entry_loader_c(const entry_loader_c&) = delete;
  entry_loader_c& operator=(const entry_loader_c&) = delete;

  // Loads names[0, n) of the directory dir_fd (host path host_dir, rel below
  // the root): paths[i] their host paths, props[i] and loaded[i] what
  // load_entry gave, included[i] whether snap's filters keep a loaded entry,
  // seen[i] what the cache had of it or what was read for it.
  // share_small: batches of two small chunks or more are shared too.
  void load(const dir_snapshot_c* snap, int dir_fd, const std::string& host_dir, const std::string& rel,
            const std::string& root, bool in_place_marks, const walk_cache_c* cache, size_t n, bool share_small) {
    _snap = snap;
    _fd = dir_fd;
    _dir = &host_dir;
    _rel = &rel;
    _root = &root;
    _marks = in_place_marks;
    _cache = cache;
    _count = n;
    _chunk = n >= 2 * chunk || !share_small ? chunk : small_chunk;
    _next.store(0, std::memory_order_relaxed);
    if (n < 2 * _chunk || !_start()) {
      _load_chunks();
      return;
    }
    {
      std::lock_guard<std::mutex> hold(_lock);
      ++_generation;
      _working = _threads.size();
    }
    _wake.notify_all();
    _load_chunks();
    std::unique_lock<std::mutex> hold(_lock);
    _done.wait(hold, [&] { return _working == 0; });
  }

  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<file_prop_data_s>> props;
  std::vector<uint8_t> loaded;
  std::vector<uint8_t> included;
  std::vector<walk_n::cache_seen_s> seen;

 private:
  // The helpers, started with the first large batch; false: none could start.
  bool _start() {
    if (_started) return !_threads.empty();
    _started = true;
    const unsigned n = std::min(plat::usable_cpus(), max_threads);
    try {
      for (unsigned t = 1; t < n; ++t) _threads.emplace_back([this] { _work(); });
    } catch (const std::system_error&) {
      // Fewer threads load the batches; none is needed.
    }
    return !_threads.empty();
  }

  void _work() {
    plat::signal_stack_c signal_stack;
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(_lock);
        _wake.wait(hold, [&] { return _quit || _generation != seen; });
        if (_quit) return;
        seen = _generation;
      }
      _load_chunks();
      bool last = false;
      {
        std::lock_guard<std::mutex> hold(_lock);
        last = --_working == 0;
      }
      if (last) _done.notify_all();
    }
  }

  void _load_chunks() {
    std::string rel;
    for (;;) {
      const size_t from = _next.fetch_add(_chunk, std::memory_order_relaxed);
      if (from >= _count) return;
      const size_t to = std::min(_count, from + _chunk);
      for (size_t i = from; i < to; ++i) {
        std::string& path = paths[i];
        path.assign(*_dir);
        path += '/';
        path += names[i];
        loaded[i] = load_entry(_fd, names[i].c_str(), path, *_root, _marks, _cache, &seen[i], props[i].get());
        if (!loaded[i]) continue;
        rel.assign(*_rel);
        if (!rel.empty()) rel += '/';
        rel += plat::engine_name(names[i]);
        included[i] = _snap->_included(rel, props[i]->mode.is_dir());
      }
    }
  }

  const dir_snapshot_c* _snap = nullptr;
  int _fd = -1;
  const std::string* _dir = nullptr;
  const std::string* _rel = nullptr;
  const std::string* _root = nullptr;
  bool _marks = false;
  const walk_cache_c* _cache = nullptr;
  size_t _count = 0;
  size_t _chunk = chunk;
  std::atomic<size_t> _next{0};
  std::vector<std::thread> _threads;
  bool _started = false;
  std::mutex _lock;
  std::condition_variable _wake, _done;
  uint64_t _generation = 0;
  size_t _working = 0;
  bool _quit = false;
};

// The content digests of a root's files, computed on a few threads ahead of
// the records that take them in order (one thread per root left the other
// processors idle). The files are handed over one by one, as a walk or a
// pass over the records finds them, until closed; at most the window's count
// of digests wait unread.
class dir_snapshot_c::digests_ahead_c {
 public:
  static constexpr size_t window = 256;

  // Files come through add(); close() says there are no more. A walk, whose
  // records take their digests only once it ends, gives no window.
  explicit digests_ahead_c(const dir_snapshot_c* snap, size_t window_size = SIZE_MAX)
      : _snap(snap), _window(window_size) {
    _start();
  }
  ~digests_ahead_c() {
    {
      std::lock_guard<std::mutex> hold(_lock);
      _quit = true;
    }
    _wake.notify_all();
    for (auto& t : _threads) t.join();
  }
  digests_ahead_c(const digests_ahead_c&) = delete;
  digests_ahead_c& operator=(const digests_ahead_c&) = delete;

  // The next file (its host path; empty: none to digest).
  void add(std::string path) {
    {
      std::lock_guard<std::mutex> hold(_lock);
      _paths.push_back(std::move(path));
      _digests.push_back(0);
      _state.push_back(pending);
    }
    _wake.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> hold(_lock);
      _closed = true;
    }
    _wake.notify_all();
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(_lock);
    return _paths.size();
  }
  std::string path(size_t i) {
    std::lock_guard<std::mutex> hold(_lock);
    return _paths[i];
  }
  // The i-th digest, waited for (in order: i is one more than the last asked).
  uint64_t take(size_t i, bool* ok) {
    std::unique_lock<std::mutex> hold(_lock);
    _done.wait(hold, [&] { return _state[i] != pending; });
    _taken = i + 1;
    *ok = _state[i] == succeeded;
    const uint64_t digest = _digests[i];
    hold.unlock();
    _wake.notify_all();
    return digest;
  }

 private:
  enum : uint8_t { pending, succeeded, failed };

  void _start() {
    const size_t n = std::min(plat::usable_cpus(), 4u);
    for (size_t i = 0; i < n; ++i) _threads.emplace_back([this] { _work(); });
  }
  // Under _lock: a file to take now, or none will come.
  bool _can_take() const { return _next < _paths.size() && _next - _taken < _window; }
  bool _ended() const { return _quit || (_closed && _next >= _paths.size()); }

  void _work() {
    plat::signal_stack_c signal_stack;
    ZKTR_ENTRY("digests_ahead_c::_work");
    if (md5_lanes_c::available()) {
      _work_in_lanes();
      return;
    }
    std::unique_ptr<char[]> buffer;
    for (;;) {
      size_t i;
      std::string path;
      {
        std::unique_lock<std::mutex> hold(_lock);
        _wake.wait(hold, [&] { return _ended() || _can_take(); });
        if (_quit || !_can_take()) return;
        i = _next++;
        path = _paths[i];
      }
      bool ok = true;
      uint64_t digest = 0;
      if (!_snap->stopped()) {
        digest_watch_c watch(_snap);
        try {
          if (!buffer) buffer.reset(new char[md5_file_chunk]);
          digest = read_digest(path, buffer.get(), &ok, &watch);
        } catch (const std::exception&) {
          ok = false;  // out of memory: this file has no digest
        }
        // Traced here: the system's error text is this thread's.
        if (!ok && !_snap->stopped())
          ZKTR_PRINT(TR_ERROR, "Unable to get MD5 for file %s, err=%s\n", path.c_str(),
                     system_error_text().c_str());
      } else {
        ok = false;
      }
      {
        std::lock_guard<std::mutex> hold(_lock);
        _digests[i] = ok ? digest : 0;
        _state[i] = ok ? succeeded : failed;
      }
      _done.notify_all();
    }
  }

  // Eight files at a time on this thread, one per vector lane.
  void _work_in_lanes() {
    // The files the lanes hold, ended here if the lanes give up.
    size_t held[md5_lanes_c::lanes];
    size_t holding = 0;
    auto next = [&](bool wait, file_md5_lanes_c::item_s* item) {
      std::unique_lock<std::mutex> hold(_lock);
      if (wait) _wake.wait(hold, [&] { return _ended() || _can_take(); });
      if (_quit || !_can_take()) return false;
      item->index = _next++;
      item->path = _paths[item->index];
      held[holding++] = item->index;
      return true;
    };
    auto done = [&](size_t i, bool ok, uint64_t digest, int error) {
      holding = size_t(std::remove(held, held + holding, i) - held);
      _finished(i, ok, digest, error);
    };
    int error = 0;
    try {
      file_md5_lanes_c lanes([this] { return _snap->stopped(); });
      lanes.run(next, done);
    } catch (const std::exception&) {
      // Out of memory: the files held have no digest.
      error = ENOMEM;
      for (size_t k = 0; k < holding; ++k) _finished(held[k], false, 0, error);
    }
    // Stopped or out of memory: the files not yet taken have none either, so
    // that no record waits for them.
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> hold(_lock);
        _wake.wait(hold, [&] { return _quit || _next < _paths.size() || _closed; });
        if (_quit || _next >= _paths.size()) return;
        i = _next++;
      }
      _finished(i, false, 0, error);
    }
  }

  void _finished(size_t i, bool ok, uint64_t digest, int error) {
    if (!ok && !_snap->stopped() && error) {
      ZKTR_ENTRY("digests_ahead_c::_finished");
      plat::set_last_error(plat::win_error_from_errno(error));
      ZKTR_PRINT(TR_ERROR, "Unable to get MD5 for file %s, err=%s\n", path(i).c_str(),
                 system_error_text().c_str());
    }
    {
      std::lock_guard<std::mutex> hold(_lock);
      _digests[i] = ok ? digest : 0;
      _state[i] = ok ? succeeded : failed;
    }
    _done.notify_all();
  }

  const dir_snapshot_c* _snap;
  // Deques: add() never moves what a thread reads (always under _lock).
  std::deque<std::string> _paths;
  std::deque<uint64_t> _digests;
  std::deque<uint8_t> _state;
  std::mutex _lock;
  std::condition_variable _wake, _done;
  size_t _next = 0, _taken = 0;
  const size_t _window;
  bool _closed = false;
  bool _quit = false;
  std::vector<std::thread> _threads;
};

// ---------------------------------------------------------------- basics

dir_snapshot_c::dir_snapshot_c(uint32_t scenario_id, uint64_t host_index, const std::atomic<bool>* stop,
                               uint64_t root_index)
    : _scenario_id(scenario_id), _host_index(host_index), _stop(stop), _root_index(root_index) {}

dir_snapshot_c::~dir_snapshot_c() { clear_all(); }

void dir_snapshot_c::clear_all() {
  _file.reset();
  _other = nullptr;
  _path.clear();
  _content_flag = _acl_flag = 0;
  _files = _bytes = 0;
}

void dir_snapshot_c::_new_file_event(int, repl_file_c*, repl_file_c*) {}
void dir_snapshot_c::_new_dir_event(int, repl_file_c*, repl_file_c*) {}
void dir_snapshot_c::_on_master_dir(repl_file_c*) {}
void dir_snapshot_c::_on_completed_diff() {}
bool dir_snapshot_c::_check_hlink_synced(uint64_t, repl_file_c*, bool) { return true; }
bool dir_snapshot_c::_update_hlink_synced(uint64_t, repl_file_c*, bool) { return true; }
bool dir_snapshot_c::notification_on_new_files_required() { return false; }
void dir_snapshot_c::on_new_found_dir(const char*, bool) {}
void dir_snapshot_c::on_new_found_file(const char*, size_t, repl_file_c*) {}
void dir_snapshot_c::on_dir_files_written(uint64_t, uint64_t) {}

void dir_snapshot_c::_set_error(const std::string& text) {
  ZKTR_ENTRY("dir_snapshot_c::_set_error");
  if (_error.empty()) {
    _error = text;
  } else {
    ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
  }
}

bool dir_snapshot_c::_open_outp_file(int mode) {
  ZKTR_ENTRY("dir_snapshot_c::_open_outp_file");
  _file.reset();
  if (_path.empty()) {
    _set_error("Unable to deal with dir. snapshot, output file is undefined");
    return false;
  }
  static const char* const what[] = {"r-existing", "rw-new", "rw-existing"};
  auto f = std::make_unique<snap_file_c>();
  int err = ENOENT;
  if (host_of(_path, &_host_file)) {
    if (f->open(_host_file, snap_file_c::open_mode_t(mode))) {
      if (mode == 0 && _feed) f->set_feed(_feed, [this] { return stopped(); });
      _file = std::move(f);
      return true;
    }
    err = errno;
  }
  _set_error("Unable to open output snapshot file " + _path + " for " + what[mode] + ", err=" + errno_text(err));
  return false;
}

void dir_snapshot_c::_load_header() {
  _content_flag = _file->extract_uchar();
  _acl_flag = _file->extract_uchar();
  _files = _file->extract_uint();
  _bytes = _file->extract_uint64();
  if (_file->is_bad()) _content_flag = _acl_flag = 0, _files = _bytes = 0;
}

bool dir_snapshot_c::read_header_only() {
  if (!_open_outp_file(0)) return false;
  _file->rewind();
  _error.clear();
  _load_header();
  const bool ok = !_file->is_bad();
  if (!ok && _error.empty()) _error = "Unable to load header data from file " + _path + " " + system_error_text();
  _file.reset();
  return ok;
}

uint64_t dir_snapshot_c::_retrieve_repl_item(repl_file_c* rec, std::string* dir_path) {
  const uint64_t start = _file->get_position();
  // Buffers kept from record to record: one name and one path a record.
  std::string& name = _record_name;
  bool none = false;
  // A file that ends without its end marker was cut short.
  if (!_file->read_text(snap_n::max_name, &name, &none)) _unreadable("Damaged snapshot file " + _path);
  if (name == "\xFF") return 0;
  if (name == ".") name.clear();
  if (rec->_read(*_file) < 0) _unreadable("Damaged record in snapshot file " + _path);
  if (rec->is_dir() && !(rec->mode.mode() & (snap_n::mode_stream_of_dir | snap_n::mode_stream_of_file))) {
    if (!snap_n::is_safe_record_path(name)) {
      if (_error.empty()) _error = "Unsafe record name in snapshot file " + _path;
      throw false;
    }
    rec->name.truncate(0);
    rec->name << name.c_str();
    *dir_path = name;
    _checked_dir = name;
  } else {
    // A file record is one component (a stream name may follow it); in the
    // directory this reader checked last, the name alone is looked at.
    if (!snap_n::is_safe_file_record(*dir_path, name, *dir_path == _checked_dir, &_record_path)) {
      if (_error.empty()) _error = "Unsafe record name in snapshot file " + _path;
      throw false;
    }
    rec->set_name(name.c_str(), dir_path->c_str());
  }
  return _file->get_position() - start;
}

uint64_t dir_snapshot_c::_skip_dir_content(repl_file_c* rec, std::string* dir_path) {
  const std::string inside = *dir_path;
  std::string path = *dir_path;
  for (;;) {
    const uint64_t n = _retrieve_repl_item(rec, &path);
    if (n == 0) return 0;
    if (!rec->is_dir()) continue;
    const std::string_view p(rec->name.c_str());
    const bool within = inside.empty() ||
                        (p.size() > inside.size() && utl_n::utf8_prefix_strnicmp(inside.c_str(), rec->name.c_str()) == 0 &&
                         (p[inside.size()] == '/' || p[inside.size()] == '\\'));
    if (!within) {
      *dir_path = path;
      return n;
    }
  }
}

// ---------------------------------------------------------------- digests

bool dir_snapshot_c::stopped() const {
  if (_stop && _stop->load(std::memory_order_relaxed)) return true;
  return _progress && _progress->is_stopped();
}

bool dir_snapshot_c::_calculate_file_md5(repl_file_c* rec, bool content, bool acl, const std::string& base) {
  ZKTR_ENTRY("dir_snapshot_c::_calculate_file_md5");
  const uint32_t m = rec->mode.mode();
  if ((m & file_mode_c::s_link) || snap_n::is_special(m)) {
    rec->content_digest = 0;
    rec->acl_digest = 0;
    rec->sd.reset();
    return true;
  }
  std::string full;
  if (!data_path_of(base, rec->name.c_str(), &full)) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s, err=%s\n", rec->name.c_str(), system_error_text().c_str());
    return false;
  }
  if (acl) {
    auto fs = std::make_unique<file_security_c>();
    if (fs->get_file_security_descriptor(full.c_str(), false, acl_information)) {
      rec->acl_digest = fs->cal_md5();
      rec->sd = std::move(fs);
    } else {
      ZKTR_PRINT(TR_ERROR, "Unable to get ACL from disk for file %s, err=%s\n", full.c_str(),
                 system_error_text().c_str());
    }
  }
  if (content && !rec->is_dir()) {
    if (_progress) {
      _progress->start_item(full.c_str());
      _progress->set_progress(rec->size, true);
    }
    bool ok = true;
    digest_watch_c watch(this);
    rec->content_digest = md5_hash64_file(full.c_str(), &ok, &watch);
    if (!ok) {
      if (stopped()) throw true;
      rec->content_digest = 0;
      ZKTR_PRINT(TR_ERROR, "Unable to get MD5 for file %s, err=%s\n", full.c_str(), system_error_text().c_str());
    }
  }
  return true;
}

bool dir_snapshot_c::_is_exchange_log(const char* name) const {
  bool tmp = false;
  return _scenario_type == 1 && exchange_n::is_log_file(name, &tmp, true);
}

std::string dir_snapshot_c::_digest_source(const repl_file_c& rec, const std::string& base) {
  const uint32_t m = rec.mode.mode();
  std::string full;
  if (rec.is_dir() || (m & file_mode_c::s_link) || snap_n::is_special(m) || !data_path_of(base, rec.name.c_str(), &full))
    full.clear();
  return full;
}

void dir_snapshot_c::_take_content_digest(digests_ahead_c& ahead, size_t i, repl_file_c* rec, bool acl,
                                          const std::string& base) {
  if (acl) _calculate_file_md5(rec, false, true, base);
  if (_progress) {
    _progress->start_item(ahead.path(i).c_str());
    _progress->set_progress(rec->size, true);
  }
  bool ok = true;
  rec->content_digest = ahead.take(i, &ok);
  // The digest's thread traced a failure.
  if (!ok && stopped()) throw true;
}

bool dir_snapshot_c::_save_exchange_prop(const std::string& base_dir, const char* name) {
  ZKTR_ENTRY("dir_snapshot_c::_save_exchange_prop");
  const std::string path = base_dir + "/" + plat::host_name(name);
  FILE_c f;
  if (!f.open(path.c_str(), "r")) return true;
  file_prop_data_s props;
  file_prop_access_c access;
  const bool ok = access.load_file_properties_from_disk(&f, &props) &&
                  exchange_n::write_prop_to_file(_exchange_prop_dir.c_str(), name, props);
  f.close();
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to write exchange file properties, for file %s <%s>\n", path.c_str(),
               system_error_text().c_str());
    return false;
  }
  ZKTR_PRINT(TR_NOTE, "write exchange file %s properties to disk \n", path.c_str());
  return true;
}

// ---------------------------------------------------------------- build

struct dir_snapshot_c::walk_s {
  std::string root;       // as given
  std::string host_root;  // its host path
  int content_mode = 0, acl_mode = 0, stream_mode = 0;
  uint64_t limit = default_in_memory_limit;
  // The directory's file records in memory; objects are reused.
  std::vector<std::unique_ptr<repl_file_c>> pool;
  std::vector<repl_file_c*> order;
  size_t used = 0;
  bool ascending = true;
  std::unique_ptr<file_list_sort_c> external;
  std::unique_ptr<entry_loader_c> loader = std::make_unique<entry_loader_c>();
  std::vector<walk_n::name_key_s> keys;  // the sort's, kept from directory to directory
  walk_n::dir_listing_c listing;
  std::string full;  // a record's path, for its hooks
  repl_file_c scratch;
  std::string host_dir;
  std::string root_engine;  // the root without a trailing separator
  bool exchange = false;
  std::string exchange_base;  // the configured root (else the root) of the log files

  repl_file_c* take() {
    if (used == pool.size()) pool.push_back(std::make_unique<repl_file_c>());
    return pool[used++].get();
  }
};

bool dir_snapshot_c::_close_written() {
  if (_file->close(true)) return true;
  _set_error("Unable to write snapshot file " + _path + ", err=" + system_error_text());
  return false;
}

// A walk or a digest pass ends by throwing: true when it was stopped, false on an
// error already described (or not).
void dir_snapshot_c::_report_failure(bool stopped, const char* step, const char* unexpected) {
  ZKTR_ENTRY("dir_snapshot_c::_report_failure");
  if (stopped) {
    _error += "Synchronisation process has been stopped";
    ZKTR_PRINT(TR_DEBUG, "%s\n", _error.c_str());
  } else if (!_error.empty()) {
    ZKTR_PRINT(TR_ERROR, "%s, %s\n", step, _error.c_str());
  } else {
    _error += unexpected + (_path.empty() ? std::string("Undefined") : _path);
    ZKTR_PRINT(TR_DEBUG, "%s\n", _error.c_str());
  }
}

bool dir_snapshot_c::build(const char* root, int content_mode, int acl_mode, int stream_mode, bool exchange,
                           const char* configured_root, bool volume_entry_only, uint32_t scenario_type) {
  ZKTR_ENTRY("dir_snapshot_c::build");
  feed_end_s feed_end{*this};
  if (!_open_outp_file(1)) return false;
  stopwatch_s watch;
  _error.clear();
  _scenario_type = scenario_type;
  const std::string root_path = root ? root : "";
  std::string host;
  struct stat st{};
  if (!root || !host_of(root_path, &host) ||
      ::stat((_host_root_override.empty() ? host : _host_root_override).c_str(), &st) != 0) {
    _error = "Unable to build snapshot for " + (root ? root_path : std::string("Unnown")) + " doesn't exist";
    _file.reset();
    return false;
  }
  bool ok = true;
  try {
    _content_flag = (content_mode == 1 || content_mode == 2) ? 1 : 0;
    _acl_flag = (acl_mode == 1 || acl_mode == 2) ? 1 : 0;
    _files = _bytes = 0;
    write_snapshot_header(*_file, _content_flag, _acl_flag, 0, 0);
    _publish_records(true);
    // Content digests wanted during the walk: the walk hands each file to
    // the digest threads as it finds it and writes the record without its
    // digest; a pass over the written records then takes them in order.
    // Digesting directory by directory left the threads idle at the end of
    // each one, and digesting after the walk left them idle during it.
    const bool digests_after = content_mode == 2 && !volume_entry_only;
    std::unique_ptr<digests_ahead_c> ahead;
    if (digests_after) ahead = std::make_unique<digests_ahead_c>(this);
    _walk_digests = ahead.get();
    struct forget_s {
      digests_ahead_c*& p;
      ~forget_s() { p = nullptr; }
    } forget{_walk_digests};
    if (volume_entry_only) {
      _use_volume_entry(root_path);
    } else {
      _use_single_pass(root_path, digests_after ? 1 : content_mode, acl_mode, stream_mode, configured_root, exchange);
    }
    write_end_marker(*_file);
    write_snapshot_header(*_file, _content_flag, _acl_flag, _files, _bytes, true);
    ok = _close_written();
    if (ahead) ahead->close();
    if (ok && ahead) {
      std::string host_root = _host_root_override;
      if (host_root.empty()) host_of(root_path, &host_root);
      if (!_open_outp_file(2)) throw false;
      _add_md5(strip_trailing_separator(host_root), true, false, ahead.get());
      ok = _close_written();
    }
  } catch (bool stop) {
    ok = false;
    _report_failure(stop, "Build", "Unexpected error during DirSnapShot build: ");
  }
  feed_end.written = ok;
  _file.reset();
  int h, m, s, ms;
  watch.split(&h, &m, &s, &ms);
  const char cl = content_mode == 1 ? 'F' : content_mode == 2 ? 'f' : '-';
  const char al = acl_mode == 1 ? 'A' : acl_mode == 2 ? 'a' : '-';
  ZKTR_PRINT(TR_DEBUG, "\nDir. Snapshot Build[%s][%c%c] time=%2d:%2d:%2d.%3d for %s %s, #files=%d, #bytes=%lld\n",
             volume_entry_only ? "volume entry only" : "-", cl, al, h, m, s, ms,
             configured_root ? configured_root : "", root ? root : "UnknownDir", int(_files), (long long)_bytes);
  return ok;
}

bool dir_snapshot_c::_included(const std::string& rel, bool is_dir) const {
  if (!_root_dir) return true;
  bool in = _root_dir->is_path_included(rel.c_str(), is_dir, false);
  if (is_dir && _root_dir->is_auto_created()) {
    // Application roots made by the engine: SQL Server keeps every directory,
    // Hyper-V also those its directory-path filter names.
    if (_scenario_type == 4) in = true;
    const root_dir_c::filter_c* names = _root_dir->get_filter(root_dir_c::filter_c::dir_path);
    if (_scenario_type == 7 && names &&
        names->filt_match(rel.c_str(), _root_dir->is_case_sensitive(), true, false))
      in = true;
    if (in && !_never_replicated.empty()) {
      const std::string full = normalized(_walk_root + "/" + rel);
      for (const std::string& special : _never_replicated)
        if (utl_n::utf8_stricmp(full.c_str(), special.c_str()) == 0) return false;
    }
  }
  return in;
}

void dir_snapshot_c::_load_special_paths(const std::string& root) {
  _walk_root = strip_trailing_separator(root);
  _never_replicated.clear();
  const std::string volume = volume_root_of(root);
  if (volume.empty()) return;
  _never_replicated.push_back(normalized(volume + "$Extend/$RmMetadata"));
  string_list_c files, dirs;
  file_system_info_n::get_special_paths(root.c_str(), files, dirs);
  for (const char* d = dirs.first_string(); d; d = dirs.next_string()) _never_replicated.push_back(normalized(d));
}

void dir_snapshot_c::_use_volume_entry(const std::string& root) {
  on_new_found_dir(root.c_str(), true);
  repl_file_c rec;
  rec.mode.set_zkmode(file_mode_c::s_volume);
  rec.name << snap_n::volume_entry_name;
  const std::string full = root + (!root.empty() && root.back() == '/' ? "" : "/") + snap_n::volume_entry_name;
  on_new_found_file(full.c_str(), root.size(), &rec);
  rec.write_record(*_file, false, 0, 0);
  on_dir_files_written(1, _root_index);
}

void dir_snapshot_c::_use_single_pass(const std::string& root, int content_mode, int acl_mode, int stream_mode,
                                      const char* configured_root, bool exchange) {
  ZKTR_ENTRY("dir_snapshot_c::_use_single_pass");
  walk_s w;
  w.root = root;
  w.content_mode = content_mode;
  w.acl_mode = acl_mode;
  w.stream_mode = stream_mode;
  w.exchange = exchange;
  w.exchange_base = strip_trailing_separator(configured_root && *configured_root ? configured_root : root);
  _load_special_paths(root);
  if (cfg_value_c* v = cfg_find_value("DirSnapshotFileInMemery", nullptr)) w.limit = v->as_uint64();
  if (!w.limit) w.limit = default_in_memory_limit;
  if (_host_root_override.empty())
    host_of(root, &w.host_root);
  else
    w.host_root = _host_root_override;
  w.host_root = strip_trailing_separator(w.host_root);
  const std::string root_engine = strip_trailing_separator(root);
  w.root_engine = root_engine;
  const bool streams = stream_mode == 3;
  if (streams && sys_info_n::os_ver() <= 6) {
    ZKTR_PRINT(TR_ERROR, "We will not support the later windows version under windows 2003 to list NTFS ADS.");
  }
  const bool list_streams = streams && sys_info_n::os_ver() > 6;

  struct frame_s {
    named_repl_dir_c* dir;
    int fd;
    std::string rel;
  };
  int root_fd = ::open(w.host_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat rst{};
  if (root_fd < 0 || ::fstat(root_fd, &rst) != 0) {
    _set_error("Unable to find content of root directory " + root + ", err=" + errno_text(errno));
    if (root_fd >= 0) ::close(root_fd);
    return;
  }
  std::unique_ptr<walk_cache_c> cache = _open_walk_cache(root_fd, rst, w.host_root);
  auto root_dir = std::make_unique<named_repl_dir_c>();
  {
    file_prop_data_s p;
    const std::string parent = w.host_root.substr(0, w.host_root.find_last_of('/') + 1);
    if (path_n::is_volume_guid_path(root.c_str(), false) && !plat::volume_dir(root).empty()) {
      // The bare root of a volume: a directory, taken as such without reading it.
      p.mode.set_zkmode(0xB7801);
      p.loaded = true;
    } else {
      p.mode.set_hostmode(zk_attr_directory);
      p.mtime = int64_t(rst.st_mtim.tv_sec);
      p.mtime_ns = uint32_t(rst.st_mtim.tv_nsec);
      p.file_id = rst.st_ino;
      p.volume_serial = rst.st_dev;
      p.loaded = true;
      uint32_t raw = 0;
      if (::getxattr(w.host_root.c_str(), attr_xattr, &raw, sizeof raw) == ssize_t(sizeof raw)) {
        raw &= ~uint32_t(zk_attr_directory | zk_attr_normal | zk_attr_reparse_point | zk_attr_readonly);
        p.mode.set_hostmode(zk_attr_directory | raw);
      }
    }
    root_dir->set_from_properties(p, nullptr);
    (void)parent;
  }
  std::vector<frame_s> stack;
  stack.push_back({root_dir.get(), root_fd, ""});
  notification_on_new_files_required();
  bool first = true;

  auto release = [&] {
    for (auto& f : stack)
      if (f.fd >= 0) ::close(f.fd);
    stack.clear();
  };

  try {
    while (!stack.empty()) {
      frame_s& cur = stack.back();
      named_repl_dir_c* dir = cur.dir;
      if (stopped()) throw true;
      const std::string P = cur.rel.empty() ? root_engine : root_engine + "/" + cur.rel;
      w.host_dir = cur.rel.empty() ? w.host_root : w.host_root + "/" + plat::host_name(cur.rel);
      on_new_found_dir(P.c_str(), first);
      first = false;
      if (cache) {
        struct stat dst{};
        cache->enter(cur.rel, cur.fd >= 0 && ::fstat(cur.fd, &dst) == 0 ? uint64_t(dst.st_dev) : ~uint64_t(0));
      }
      dir->name.truncate(0);
      dir->name << (cur.rel.empty() ? "." : cur.rel.c_str());
      w.used = 0;
      w.ascending = true;
      w.order.clear();
      w.external.reset();
      bool listing = false;
      const bool dir_link = !cur.rel.empty() && dir->mode.is_reparse() &&
                            (dir->reparse_kind == file_prop_data_s::reparse_symlink ||
                             dir->reparse_kind == file_prop_data_s::reparse_junction);
      if (dir_link) {
        ZKTR_PRINT(TR_NOTE,
                   dir->reparse_kind == file_prop_data_s::reparse_symlink
                       ? "Directory %s, is symbolic link, skip contents\n"
                       : "Directory %s, is junction point, skip contents\n",
                   P.c_str());
        dir->flags |= snap_n::rf_not_listed;
        // Only a link whose target is not synchronised through it leaves something out.
        if (_host_index == 1 && !link_text_inside_root(dir->link_target.c_str(), cur.rel)) {
          std::string base = configured_root && *configured_root ? configured_root : root;
          if (!_skipped_links.empty()) _skipped_links += ",";
          _skipped_links += "\"" + base + (base.empty() || base.back() == '/' || base.back() == '\\' ? "" : "/") +
                            cur.rel + "\"";
        }
      } else {
        // Listed from the directory's own descriptor (opened by the walk, at
        // its start): a stream of its own cost a dup, a flag check, a status
        // and a close a directory.
        listing = cur.fd >= 0;
        if (!listing) {
          const int err = errno;
          const std::string text = "Unable to find content of directory " + P + ", err=" + errno_text(err);
          if (_error.empty()) _error = text;
          ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
          dir->flags |= snap_n::rf_not_listed;
        } else {
          dir->flags &= ~snap_n::rf_not_listed;
        }
      }
      if (acl_mode == 2) {
        const std::string saved = dir->name.c_str();
        dir->name.truncate(0);
        _calculate_file_md5(dir, false, true, w.host_dir);
        dir->name << saved.c_str();
      }
      dir->write_record(*_file, _keep_sparse, 0, acl_mode, _mtime_fractions);

      uint64_t records = 0;
      auto add_record = [&](const file_prop_data_s& p) {
        ++records;
        if (w.external) {
          w.external->append_record(p);
          return;
        }
        repl_file_c* r = w.take();
        r->set_from_properties(p, root.c_str());
        if (!w.order.empty() && repl_file_c::compare_names(*w.order.back(), *r) > 0) w.ascending = false;
        w.order.push_back(r);
        if (w.order.size() > w.limit) {
          ZKTR_PRINT(TR_NOTE, "directory snapshot for directory %s moved from memory sort\n", P.c_str());
          w.external = std::make_unique<file_list_sort_c>(_host_file);
          // The in-memory records carry their three-mark link text; the page
          // keeps the raw target, so take the properties again from the record.
          for (repl_file_c* q : w.order) {
            file_prop_data_s raw;
            raw.copy_filename(*q);
            raw.file_link = q->file_link;
            raw.link_target.truncate(0);
            raw.link_target << q->link_target.c_str();
            raw.reparse_kind = file_prop_data_s::reparse_none;
            raw.user_word = 1;  // link text already made
            w.external->append_record(raw);
          }
          w.order.clear();
          w.used = 0;
        }
      };
      auto add_streams = [&](const std::string& host_owner, const std::string& owner_name, bool of_file) {
        std::vector<plat::named_stream_s> list;
        if (!plat::list_named_streams(host_owner, &list)) return;
        for (const auto& s : list) {
          if (stopped()) break;
          const std::string sname = ":" + s.name + ":$DATA";
          ZKTR_PRINT(TR_NOTE, "Find ADS %s.", sname.c_str());
          const std::string owner_rel = cur.rel.empty() ? owner_name : (owner_name.empty() ? cur.rel : cur.rel + "/" + owner_name);
          if (!_included(owner_rel + sname, false)) continue;
          std::string data;
          struct stat sst{};
          if (!plat::named_stream_path(host_owner, s.name, false, &data) || ::stat(data.c_str(), &sst) != 0) {
            ZKTR_PRINT(TR_ERROR, "Unable to open file %s, err=%s\n", (host_owner + sname).c_str(),
                       system_error_text().c_str());
            continue;
          }
          file_prop_data_s sp;
          sp.mode.set_hostmode(zk_attr_normal);
          sp.mode.set_zkmode(sp.mode.mode() | (of_file ? snap_n::mode_stream_of_file : snap_n::mode_stream_of_dir));
          sp.size = uint64_t(sst.st_size);
          sp.mtime = int64_t(sst.st_mtim.tv_sec);
          sp.mtime_ns = uint32_t(sst.st_mtim.tv_nsec);
          if (_in_place_marks && in_place_mark_n::is_marked(data.c_str())) sp.mtime = in_place_mark_n::walk_mtime;
          sp.loaded = true;
          sp.name << (owner_name + sname).c_str();
          add_record(sp);
        }
      };

      if (listing) {
        const int dfd = cur.fd;
        entry_loader_c& loader = *w.loader;
        // Asked once for the directory: a look for the store per file was a
        // path resolved from the root for each of them.
        const bool file_streams = list_streams && plat::named_streams_stored();
        walk_n::dir_listing_c& names = w.listing;
        names.start(dfd);
        for (bool listed = true; listed;) {
          size_t count = 0;
          while (count < entry_loader_c::batch) {
            const char* n = names.next();
            if (!n) {
              listed = false;
              break;
            }
            if (_only && !_only->wants(cur.rel.empty() ? plat::engine_name(n) : cur.rel + "/" + plat::engine_name(n)))
              continue;
            loader.names[count++].assign(n);
          }
          // A directory the cache holds costs a status a name: two threads' wake-ups
          // and their contention on the directory's descriptor cost more than they
          // save there (large batches are still shared).
          const bool share_small = _share_small_dirs && !(cache && cache->earlier_entries() >= count / 2);
          loader.load(this, dfd, w.host_dir, cur.rel, root, _in_place_marks, cache.get(), count, share_small);
          if (cache)
            for (size_t i = 0; i < count; ++i)
              if (loader.loaded[i] && loader.seen[i].keep)
                cache->keep(loader.seen[i].st, loader.seen[i].facts, loader.seen[i].found);
          for (size_t i = 0; i < count; ++i) {
            if (!loader.loaded[i]) continue;
            const char* n = loader.names[i].c_str();
            const std::string& host_entry = loader.paths[i];
            const file_prop_data_s& props = *loader.props[i];
            if (props.mode.is_dir() && utl_n::is_disk_run_mode() && is_mount_point(host_entry)) {
              ZKTR_PRINT(TR_DEBUG, "For MSFC 2008, Skip mount point %s for scenario %u\n", n, _scenario_id);
              continue;
            }
            if (!loader.included[i]) continue;
            if (props.mode.is_dir()) {
              auto sub = std::make_unique<named_repl_dir_c>();
              sub->set_from_properties(props, root.c_str());
              dir->subdirs.push_back(std::move(sub));
              continue;
            }
            ++_files;
            _bytes += props.size;
            add_record(props);
            if (file_streams && !(props.mode.mode() & (file_mode_c::s_link | snap_n::mode_special_bits)))
              add_streams(host_entry, props.name.c_str(), true);
          }
          if (stopped()) throw true;
        }
        // The store's look of the directory's listing serves its own streams too.
        if (file_streams) add_streams(w.host_dir, "", false);
        std::sort(dir->subdirs.begin(), dir->subdirs.end(),
                  [](const auto& a, const auto& b) { return repl_file_c::compare_names(*a, *b) < 0; });
      }
      uint64_t written = 0;
      _write_file_records(w, P, &written);
      on_dir_files_written(written, _root_index);
      _publish_records(false);

      // Next directory: the first subdirectory still to walk, else climb.
      for (;;) {
        frame_s& top = stack.back();
        named_repl_dir_c* d = top.dir;
        if (d->next_subdir < d->subdirs.size()) {
          named_repl_dir_c* sub = d->subdirs[d->next_subdir++].get();
          const std::string nm = sub->name.c_str();
          int fd = -1;
          const bool link = sub->mode.is_reparse() && (sub->reparse_kind == file_prop_data_s::reparse_symlink ||
                                                       sub->reparse_kind == file_prop_data_s::reparse_junction);
          // Never through a link: below the root only real directories open.
          if (!link && top.fd >= 0)
            fd = ::openat(top.fd, plat::host_name(nm).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          stack.push_back({sub, fd, top.rel.empty() ? nm : top.rel + "/" + nm});
          break;
        }
        if (top.fd >= 0) ::close(top.fd);
        stack.pop_back();
        if (stack.empty()) break;
        // The finished subtree is released as the walk climbs.
        named_repl_dir_c* parent = stack.back().dir;
        parent->subdirs[parent->next_subdir - 1].reset();
      }
    }
  } catch (...) {
    release();
    throw;
  }
  if (cache) {
    const bool replaced = cache->finish();
    _walk_cache_found = cache->found();
    _walk_cache_read = cache->missed();
    ZKTR_PRINT(TR_NOTE, "The walk of %s took %llu entries' attributes from its cache and read %llu (%s)\n",
               root.c_str(), (unsigned long long)_walk_cache_found, (unsigned long long)_walk_cache_read,
               replaced ? "kept for the next walk" : "not kept");
  }
}

std::unique_ptr<walk_cache_c> dir_snapshot_c::_open_walk_cache(int root_fd, const struct stat& root_st,
                                                                const std::string& host_root) {
  _walk_cache_found = _walk_cache_read = 0;
  struct statfs sfs{};
  if (_walk_cache.empty() || ::fstatfs(root_fd, &sfs) != 0 || !walk_cache_c::supported_fs(int64_t(sfs.f_type)))
    return nullptr;
  // Taken before any entry's status: an entry changed after it is read again next time.
  const int64_t start_ns = plat::clock().wall_ms() * 1'000'000;
  auto cache = std::make_unique<walk_cache_c>(_walk_cache, host_root, _in_place_marks, start_ns);
  // A walk of some names only keeps the earlier walk's file.
  cache->open(root_st, !_only);
  return cache;
}

void dir_snapshot_c::_write_file_records(walk_s& w, const std::string& dir_path, uint64_t* written) {
  ZKTR_ENTRY("dir_snapshot_c::_write_file_records");
  // Each record's full path in one buffer: a string made for each was an allocation a record.
  std::string& full = w.full;
  auto handle = [&](repl_file_c* r) {
    full.assign(dir_path);
    if (r->name.char_at(0) != ':') full += '/';
    full.append(r->name.c_str(), r->name.length());
    const bool exchange_log = _is_exchange_log(r->name.c_str());
    if (exchange_log && w.exchange) {
      const std::string rel = dir_path.size() > w.root_engine.size() ? dir_path.substr(w.root_engine.size()) : "";
      _save_exchange_prop(w.exchange_base + rel, r->name.c_str());
    }
    // Content digests are taken after the walk (build); descriptors' here.
    if (!exchange_log && w.acl_mode == 2) {
      if (stopped()) throw true;
      _calculate_file_md5(r, false, true, w.host_dir);
    }
    if (_walk_digests && !exchange_log && !_is_dir_record(*r)) _walk_digests->add(_digest_source(*r, w.host_dir));
    on_new_found_file(full.c_str(), w.root.size(), r);
    r->write_record(*_file, _keep_sparse, w.content_mode, w.acl_mode, _mtime_fractions);
    ++*written;
  };
  if (!w.external) {
    if (!w.ascending) walk_n::sort_by_name(w.order, w.keys);
    for (repl_file_c* r : w.order) handle(r);
    return;
  }
  if (!w.external->sort_all_records()) {
    ZKTR_PRINT(TR_ERROR, "Unable to sort the listing of %s\n", dir_path.c_str());
    return;
  }
  file_prop_data_s p;
  repl_file_c& r = w.scratch;
  for (bool ok = w.external->get_first_record(&p); ok; ok = w.external->get_next_record(&p)) {
    const bool made = p.user_word == 1;
    r.set_from_properties(p, made ? nullptr : w.root.c_str());
    if (made) {
      r.link_target.truncate(0);
      r.link_target << p.link_target.c_str();
    }
    handle(&r);
  }
  w.external.reset();
}

// ---------------------------------------------------------------- MD5 pass

bool dir_snapshot_c::add_md5(const char* root, bool content, bool acl) {
  ZKTR_ENTRY("dir_snapshot_c::add_md5");
  if (!_open_outp_file(2)) return false;
  stopwatch_s watch;
  _error.clear();
  bool ok = true;
  const std::string root_path = root ? root : "";
  try {
    std::string host_root;
    host_of(root_path, &host_root);
    if (content || acl) _add_md5(strip_trailing_separator(host_root), content, acl);
    ok = _close_written();
  } catch (bool stop) {
    ok = false;
    _report_failure(stop, "Add MD5", "Unexpected error during calculation of MD5: ");
  }
  _file.reset();
  int h, m, s, ms;
  watch.split(&h, &m, &s, &ms);
  ZKTR_PRINT(TR_DEBUG, "\nDir. Snapshot md5[%c%c] time=%2d:%2d:%2d.%3d for %s, #files=%d, #bytes=%lld\n",
             content ? 'f' : '-', acl ? 'a' : '-', h, m, s, ms, root ? root : "UnknownDir", int(_files),
             (long long)_bytes);
  return ok;
}

bool dir_snapshot_c::_is_dir_record(const repl_file_c& rec) {
  return rec.is_dir() && !(rec.mode.mode() & (snap_n::mode_stream_of_dir | snap_n::mode_stream_of_file));
}

void dir_snapshot_c::_add_md5(const std::string& host_root, bool content, bool acl, digests_ahead_c* prepared) {
  ZKTR_ENTRY("dir_snapshot_c::_add_md5");
  // Walks the records: for each one its name relative to the root and whether
  // its content and descriptor get digests; write says whether the digest
  // fields are written (the second pass) or read over (the first).
  repl_file_c rec;
  auto pass = [&](auto&& each) {
    _file->rewind();
    _load_header();
    if (_file->is_bad()) throw false;
    std::string dir_path, name;
    for (;;) {
      if (stopped()) throw true;
      bool none = false;
      if (!_file->read_text(snap_n::max_name, &name, &none)) throw false;
      if (name == "\xFF") break;
      if (name == ".") name.clear();
      if (rec._read_uptil_acl(*_file) < 0) throw false;
      const bool is_dir = _is_dir_record(rec);
      std::string rel;
      if (is_dir) {
        if (!snap_n::is_safe_record_path(name)) throw false;
        dir_path = name;
        rel = name;
      } else {
        if (name.empty() || snap_n::find_separator(name) != std::string::npos) throw false;
        rel = dir_path.empty() ? name : (name[0] == ':' ? dir_path + name : dir_path + "/" + name);
        if (!snap_n::is_safe_record_path(rel)) throw false;
      }
      rec.name.truncate(0);
      rec.name << rel.c_str();
      const bool exchange_log = !is_dir && _is_exchange_log(name.c_str());
      const bool want_content = content && !is_dir && !exchange_log;
      const bool want_acl = acl && !exchange_log;
      const bool write = each(want_content, want_acl);
      // Only the 8-byte digest fields change; the rest is read over.
      if (rec.flags & snap_n::rf_content_digest) {
        if (write && want_content) {
          _file->append_uint64(rec.content_digest);
        } else {
          _file->extract_uint64();
        }
      }
      if (rec.flags & snap_n::rf_acl_digest) {
        if (write && want_acl) {
          _file->append_uint64(rec.acl_digest);
        } else {
          _file->extract_uint64();
        }
      }
      if (_file->is_bad() || rec._read_rest(*_file) < 0) throw false;
    }
  };
  // The first pass names the files whose content digests are computed ahead;
  // an empty name leaves a record to the inline computation (links, special
  // files, names without a data path).
  // Digests the walk prepared name their files in the records' order; each
  // is taken only for the record whose file it read.
  std::unique_ptr<digests_ahead_c> own;
  digests_ahead_c* ahead = prepared;
  if (content && !ahead) {
    // The threads digest while this pass still reads the records.
    own = std::make_unique<digests_ahead_c>(this, digests_ahead_c::window);
    ahead = own.get();
    pass([&](bool want_content, bool) {
      if (want_content) ahead->add(_digest_source(rec, host_root));
      return false;
    });
    ahead->close();
  }
  size_t next = 0;
  pass([&](bool want_content, bool want_acl) {
    if (!want_content) {
      if (want_acl) _calculate_file_md5(&rec, false, true, host_root);
      return true;
    }
    const size_t i = next++;
    const std::string source = ahead && i < ahead->size() ? ahead->path(i) : std::string();
    if (!source.empty() && (!prepared || source == _digest_source(rec, host_root)))
      _take_content_digest(*ahead, i, &rec, want_acl, host_root);
    else
      _calculate_file_md5(&rec, true, want_acl, host_root);
    return true;
  });
}

// ---------------------------------------------------------------- print

bool dir_snapshot_c::print(bool debug, const char* root, bool master, bool file_level) {
  ZKTR_ENTRY("dir_snapshot_c::print");
  if (!_open_outp_file(0)) return false;
  const unsigned level = debug ? TR_DEBUG : TR_USER3;
  // Nothing to print at a level the trace leaves out: the records are not read.
  if (!ZKTR_IS_SET(level)) {
    _file.reset();
    return true;
  }
  ZKTR_PRINT(level, "%s%s snapshot for directory %s\n", file_level ? "FileSynch: " : "BlockSynch: ",
             master ? "Master" : "Replica", root ? root : "Undefined");
  bool ok = true;
  try {
    _file->rewind();
    _load_header();
    repl_file_c rec;
    std::string dir;
    while (_retrieve_repl_item(&rec, &dir)) {
      if (stopped()) throw true;
      utl_stream_c mode_text;
      file_mode_c::get_as_string(mode_text, rec.mode.mode());
      std::string line;
      const bool is_dir = rec.is_dir() && !(rec.mode.mode() & (snap_n::mode_stream_of_dir | snap_n::mode_stream_of_file));
      if (is_dir) {
        line = rec.name.is_not_empty() ? std::string("Directory ") + rec.name.c_str() : "Directory . ";
      } else {
        line = std::string("File ") + rec.name.c_str() + " of size " + std::to_string(rec.size) + " fl_md5 " +
               std::to_string(rec.content_digest);
      }
      line += " acl_md5 " + std::to_string(rec.acl_digest) + " mod " + mode_text.c_str() + " (" +
              std::to_string(int32_t(rec.mode.mode())) + ") mtime " + std::to_string(rec.mtime);
      ZKTR_PRINT(level, "%s\n", line.c_str());
    }
  } catch (bool stop) {
    ok = false;
    if (stop) {
      ZKTR_PRINT(TR_DEBUG, "Synchronisation process has been stopped\n");
    } else if (!_error.empty()) {
      ZKTR_PRINT(TR_ERROR, "Print, %s\n", _error.c_str());
    } else {
      ZKTR_PRINT(TR_DEBUG, "Failed read data from SnapShot file %s\n", _path.c_str());
    }
  }
  _file.reset();
  return ok;
}
