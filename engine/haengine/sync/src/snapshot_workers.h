// The walk's helpers on threads of their own: the entry loader, which reads a
// batch of a directory's entries on a few threads, and the digests computed
// ahead of the records that take them.
#pragma once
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
#include "snapshot_reads.h"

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
    // Made as a batch first needs them: a walk of a few names in small
    // directories never fills one (a record's properties hold buffers of their own).
    props.resize(batch);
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
    for (; _made < n && _made < batch; ++_made) props[_made] = std::make_unique<file_prop_data_s>();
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
        loaded[i] = snap_read_n::load_entry(_fd, names[i].c_str(), path, *_root, _marks, _cache, &seen[i], props[i].get());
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
  size_t _made = 0;  // props made: the first _made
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
// of digests wait unread. Once a lane's worth of files waits (or at the
// close) a waiting thread is woken, and another started (up to the most)
// while the waiting and starting ones have more than a lane's worth each: a
// wake-up and a thread a file cost a walk of a few named files more than
// their digests, each thread digesting one file in its eight lanes.
class dir_snapshot_c::digests_ahead_c {
 public:
  static constexpr size_t window = 256;
  static constexpr size_t batch = md5_lanes_c::lanes;

  // Files come through add(); close() says there are no more. A walk, whose
  // records take their digests only once it ends, gives no window.
  explicit digests_ahead_c(const dir_snapshot_c* snap, size_t window_size = SIZE_MAX)
      : _snap(snap), _window(window_size), _most(std::min(plat::usable_cpus(), 4u)) {}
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
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(_lock);
      _paths.push_back(std::move(path));
      _digests.push_back(0);
      _state.push_back(pending);
      if (_paths.size() - _next >= batch) wake = _hand_over();
    }
    if (wake) _wake.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> hold(_lock);
      _closed = true;
      _hand_over();
    }
    _wake.notify_all();
  }
  // Threads started so far.
  size_t threads() {
    std::lock_guard<std::mutex> hold(_lock);
    return _threads.size();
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
    // Asked before the close: the file's batch may not have woken anyone.
    if (_state[i] == pending && _hand_over()) _wake.notify_one();
    _done.wait(hold, [&] { return _state[i] != pending; });
    _taken = i + 1;
    *ok = _state[i] == succeeded;
    const uint64_t digest = _digests[i];
    // Room in the window: the files it lets in get their hands.
    _hand_over();
    hold.unlock();
    _wake.notify_all();
    return digest;
  }

 private:
  enum : uint8_t { pending, succeeded, failed };

  // Under _lock. A thread that cannot start leaves the files to those that run;
  // without any the files are failed, so that no record waits for them.
  void _start_one() {
    ++_starting;
    try {
      _threads.emplace_back([this] { _work(); });
    } catch (const std::system_error&) {
      --_starting;
      if (!_threads.empty()) return;
      ZKTR_ENTRY("digests_ahead_c::_start_one");
      ZKTR_PRINT(TR_ERROR, "No thread to digest %zu files: they have no digest\n", _paths.size() - _next);
      for (size_t i = _next; i < _paths.size(); ++i) _state[i] = failed;
      _next = _paths.size();
      _done.notify_all();
    }
  }
  // Under _lock, when files wait: true when a thread waiting should take
  // them. One more is started (up to the most) while the files that may be
  // taken now are more than a lane's worth for each thread waiting or
  // starting: files the window keeps back need none, and a pass that hands
  // over all its files at once has every thread at work.
  bool _hand_over() {
    if (!_can_take()) return false;
    const size_t takeable = std::min(_paths.size() - _next, _window - (_next - _taken));
    const size_t hands = _idle + _starting;
    if (hands * batch < takeable && _threads.size() < _most) _start_one();
    return _idle > 0;
  }
  // Under _lock: a file to take now, or none will come.
  bool _can_take() const { return _next < _paths.size() && _next - _taken < _window; }
  bool _ended() const { return _quit || (_closed && _next >= _paths.size()); }
  // fresh: this thread has not looked for files yet (it counted as starting).
  void _wait_for_work(std::unique_lock<std::mutex>& hold, bool& fresh) {
    if (fresh) --_starting, fresh = false;
    ++_idle;
    _wake.wait(hold, [&] { return _ended() || _can_take(); });
    --_idle;
  }

  void _work() {
    struct fresh_s {
      digests_ahead_c* self;
      bool fresh = true;
      ~fresh_s() {
        if (!fresh) return;
        std::lock_guard<std::mutex> hold(self->_lock);
        --self->_starting;
      }
    } started{this};
    plat::signal_stack_c signal_stack;
    ZKTR_ENTRY("digests_ahead_c::_work");
    if (md5_lanes_c::available()) {
      _work_in_lanes(started.fresh);
      return;
    }
    std::unique_ptr<char[]> buffer;
    for (;;) {
      size_t i;
      std::string path;
      {
        std::unique_lock<std::mutex> hold(_lock);
        _wait_for_work(hold, started.fresh);
        if (_quit || !_can_take()) return;
        i = _next++;
        path = _paths[i];
      }
      bool ok = true;
      uint64_t digest = 0;
      if (!_snap->stopped()) {
        snap_read_n::digest_watch_c watch(_snap);
        try {
          if (!buffer) buffer.reset(new char[md5_file_chunk]);
          digest = snap_read_n::read_digest(path, buffer.get(), &ok, &watch);
        } catch (const std::exception&) {
          ok = false;  // out of memory: this file has no digest
        }
        // Traced here: the system's error text is this thread's.
        if (!ok && !_snap->stopped())
          ZKTR_PRINT(TR_ERROR, "Unable to get MD5 for file %s, err=%s\n", path.c_str(),
                     snap_read_n::system_error_text().c_str());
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
  void _work_in_lanes(bool& fresh) {
    // The files the lanes hold, ended here if the lanes give up.
    size_t held[md5_lanes_c::lanes];
    size_t holding = 0;
    auto next = [&](bool wait, file_md5_lanes_c::item_s* item) {
      std::unique_lock<std::mutex> hold(_lock);
      if (wait) _wait_for_work(hold, fresh);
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
                 snap_read_n::system_error_text().c_str());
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
  const size_t _most;  // threads at most
  size_t _idle = 0;    // threads waiting for files
  size_t _starting = 0;  // threads started that have not looked for files yet
  bool _closed = false;
  bool _quit = false;
  std::vector<std::thread> _threads;
};
