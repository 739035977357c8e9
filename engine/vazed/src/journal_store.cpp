#include "vazed/journal_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <vector>

#include "journal/journal_event.h"
#include "journal/journal_writer.h"
#include "platform/atomic_file.h"
#include "platform/capture_protocol.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/host_root.h"
#include "platform/wall_clock.h"
#include "platform/win_error.h"
#include "vazed/activity_log.h"
#include "vazed/event_queue.h"

namespace vazed {
namespace {

// Journal numbers kept on disk a block at a time (a restart skips what is
// left of it): a block of journals cut at 4 MiB is 4 GiB of records.
constexpr uint64_t sequence_block = 1024;
// While earlier journals wait for their sync the open one may grow to this
// many times the cut size: a disk busy with syncs makes fewer, larger
// journals (a sync costs about as much for 4 MiB as for 16 here), and its
// records would wait behind those syncs anyway.
constexpr int64_t busy_cut_factor = 4;
// An announced journal's file keeps a second name (held_name) in the journal
// directory's held_dir, until a later journal is written over it: at most
// this many per group. A directory of its own: no sync of the journals'
// directory makes those names durable, and a power loss takes them.
constexpr size_t max_held = 4;
constexpr const char* held_dir = "held/";

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// A journal's held name within held_dir: no longer a journal's (nothing that
// looks for raw journals counts it).
std::string held_name(const std::string& journal) {
  const size_t dot = journal.rfind('.');
  return held_dir + journal.substr(0, dot) + ".blocks";
}

// The held names go, then their directories once empty.
void drop_held(const std::deque<std::string>& held) {
  std::set<std::string> dirs;
  for (const std::string& h : held) {
    plat::fs().unlinkat(AT_FDCWD, h.c_str(), 0);
    dirs.insert(parent_of(h));
  }
  for (const std::string& d : dirs) plat::fs().unlinkat(AT_FDCWD, d.c_str(), AT_REMOVEDIR);
}

int open_dir(const std::string& dir) { return plat::fs().open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0); }

std::string sequence_file(uint16_t group) { return plat::host_path("vazed/seq/" + std::to_string(group)); }

std::string journal_name(uint16_t group, uint64_t seq) {
  char name[64];
  std::snprintf(name, sizeof(name), "vaze_%u_%010llu.jnl", unsigned(group), static_cast<unsigned long long>(seq));
  return name;
}

uint64_t read_sequence(uint16_t group) {
  std::ifstream in(sequence_file(group));
  uint64_t v = 0;
  in >> v;
  return v;
}

}  // namespace

// A journal not known durable yet: the durer's. Its descriptor outlives the
// writer's, so a journal the engine already took and deleted syncs harmlessly.
struct journal_store_c::file_s {
  ~file_s() {
    if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
  }
  uint16_t group = 0;
  int fd = -1;
  int dir_fd = -1;  // its directory, opened with it: no path is resolved again
  std::string path, name;
  std::atomic<int64_t> size{0};  // what its records reach
  std::atomic<bool> closed{false};  // no record comes any more
  int64_t synced = 0;     // the durer's alone
  int64_t started = 0;    // its disk writes begun up to here: the starter's alone
  bool dir_synced = false;  // its entry: the durer's alone
};

// The engine read the journal and deleted its name, which is gone for good (a
// journal's name is never made again): no name is left, or only its held one
// (a journal the engine moved elsewhere keeps that name, and is synced).
bool journal_store_c::gone(const file_s& file) {
  struct ::stat st {}, held {};
  if (plat::fs().fstat(file.fd, &st) != 0) return false;
  if (st.st_nlink != 1) return st.st_nlink == 0;
  return plat::fs().fstatat(file.dir_fd, held_name(file.name).c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_ino == st.st_ino && held.st_dev == st.st_dev;
}

struct journal_store_c::group_s {
  uint16_t id = 0;
  std::mutex mu;  // everything below
  std::string host_dir;
  std::unique_ptr<journal_writer_c> writer;
  std::shared_ptr<file_s> file;  // the open journal's
  std::string journal_name;
  uint64_t journal_stamp = 0;
  uint64_t newest_stamp = 0;  // header and user events of the open journal
  uint64_t floor = 0;         // the next journal's stamp is at least this
  uint64_t closed_stamp = 0;  // T of the last journal closed
  uint64_t sequence = 0;
  uint64_t reserved = 0;  // the highest number kept on disk
  uint32_t records = 0;
  bool user_events = false;  // in the open journal
  // A directory change no journal could carry yet: the engine learns a new
  // directory only with a journal closed in the old one, so the group stays
  // in the old directory until a journal holding a record announces it.
  std::string pending_dir, pending_host_dir;
  std::chrono::steady_clock::time_point first_record;  // of the open journal
  // The next journal's file, made ahead by the cutter: its number (0: none)
  // and path; not ready while the cutter makes it.
  uint64_t spare_seq = 0;
  std::string spare_path;
  bool spare_ready = false;
  bool spare_over = false;  // a held file: the journal is written over its bytes
  // Announced journals' held names, oldest first. Once the engine deleted a
  // journal and nobody has its file open, the cutter renames the file into
  // the next journal's, which keeps its blocks: deleting it would free them
  // (a discard on a disk mounted so) and the next journal allocate them again.
  std::deque<std::string> held;
  bool left = false;  // removed from the store: makes no spare any more
};

// A journal closed by a rotation, waiting for the syncer.
struct journal_store_c::closed_s {
  uint16_t group = 0;
  std::unique_ptr<journal_writer_c> writer;
  std::string name, path;
  std::string dir;  // announced as the group's new directory
  uint32_t records = 0;
  int error = 0;  // errno of the failed step
  uint32_t rc = 0;  // read once _synced reached its ticket
};

journal_store_c::journal_store_c(event_queue_c& events,
                                 std::function<std::string(const std::string&)> backing, journal_cut_s cut,
                                 activity_log_c* activity, std::function<bool()> sync_volumes)
    : _events(events),
      _backing(std::move(backing)),
      _cut(cut),
      _activity(activity),
      _sync_volumes(std::move(sync_volumes)) {
  _syncer = std::thread([this] { announce_loop(); });
  _durer = std::thread([this] { durable_loop(); });
  if (_cut.bytes > 0 || _cut.after.count() > 0) _cutter = std::thread([this] { cut_loop(); });
  _starter = std::thread([this] { start_loop(); });
}

journal_store_c::~journal_store_c() {
  {
    std::lock_guard<std::mutex> l(_start_mu);
    _start_stop = true;
  }
  _start_work.notify_all();
  _starter.join();
  {
    std::lock_guard<std::mutex> l(_cut_mu);
    _cut_stop = true;
  }
  _cut_cv.notify_all();
  if (_cutter.joinable()) _cutter.join();
  clear();
  {
    std::lock_guard<std::mutex> l(_sync_mu);
    _sync_stop = true;
  }
  _sync_work.notify_all();
  _syncer.join();
  // What was announced is on the disk before the daemon's stop counts as clean.
  make_durable();
  {
    std::lock_guard<std::mutex> l(_dur_mu);
    _dur_stop = true;
  }
  _dur_work.notify_all();
  _durer.join();
}

// Takes every journal queued so far as one batch: each closed, then the
// batch announced in order. Its syncs are the durer's.
void journal_store_c::announce_loop() {
  for (;;) {
    std::vector<std::shared_ptr<closed_s>> batch;
    {
      std::unique_lock<std::mutex> l(_sync_mu);
      _sync_work.wait(l, [&] { return _sync_stop || !_closed.empty(); });
      if (_closed.empty()) return;
      batch.assign(_closed.begin(), _closed.end());
      _closed.clear();
      _syncing = batch.size();
    }
    announce_batch(batch);
    bool idle;
    {
      std::lock_guard<std::mutex> l(_sync_mu);
      _synced += batch.size();
      _syncing = 0;
      _unsynced = _closed.size();
      idle = _closed.empty();
    }
    _sync_done.notify_all();
    // A journal that passed the cut size while the disk was busy leaves now.
    if (idle && _cutter.joinable()) kick_cutter();
  }
}

void journal_store_c::announce_batch(const std::vector<std::shared_ptr<closed_s>>& batch) {
  bool wake = false;
  for (auto& c : batch) {
    const bool closed = c->writer->close();
    c->writer.reset();
    if (c->records == 0) {
      plat::fs().unlinkat(AT_FDCWD, c->path.c_str(), 0);
    } else if (!closed) {
      c->error = errno;
      _events.changes_lost(c->group, "cannot close journal " + c->name + ": " + std::strerror(c->error));
      c->rc = plat::ERROR_IO_DEVICE;
    } else if (!c->dir.empty()) {
      _events.push_general(plat::capture::general_journal_dir_changed, c->group, {c->name, c->dir});
      wake = true;
      hold(*c);
    } else {
      _events.push_general(plat::capture::general_journal_done, c->group, {c->name});
      wake = true;
      hold(*c);
    }
  }
  // Without an interval each journal is synced as it leaves.
  if (wake && _cut.durable_within.count() == 0) {
    std::lock_guard<std::mutex> l(_dur_mu);
    ++_dur_asked;
    _dur_work.notify_one();
  }
}

// After the announcement: the engine may have deleted the journal already
// (no second name then, and nothing kept).
void journal_store_c::hold(const closed_s& c) {
  plat::fs_c& f = plat::fs();
  const std::string dir = parent_of(c.path) + held_dir;
  const std::string held = parent_of(c.path) + held_name(c.name);
  int rc = f.linkat(AT_FDCWD, c.path.c_str(), AT_FDCWD, held.c_str(), 0);
  if (rc != 0 && errno == ENOENT && f.mkdirat(AT_FDCWD, dir.c_str(), 0700) == 0)
    rc = f.linkat(AT_FDCWD, c.path.c_str(), AT_FDCWD, held.c_str(), 0);
  if (rc != 0) return;
  std::string dropped = held;
  if (auto g = find(c.group)) {
    std::lock_guard<std::mutex> lock(g->mu);
    if (!g->left) {
      g->held.push_back(held);
      dropped.clear();
      if (g->held.size() > max_held) {
        dropped = std::move(g->held.front());
        g->held.pop_front();
      }
    }
  }
  if (!dropped.empty()) f.unlinkat(AT_FDCWD, dropped.c_str(), 0);
}

// At most this many head starts wait for the starter; the writers' own syncs
// do the work of any more.
constexpr size_t max_start_fds = 64;

void journal_store_c::start_writeback(int fd) {
  const int copy = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  bool wake;
  {
    std::lock_guard<std::mutex> l(_start_mu);
    if (copy >= 0 && _start_fds.size() < max_start_fds) {
      _start_fds.push_back(copy);
    } else if (copy >= 0) {
      ::close(copy);
    }
    wake = !_start_journals;
    _start_journals = true;
  }
  if (wake) _start_work.notify_one();
}

void journal_store_c::start_loop() {
  for (;;) {
    std::vector<int> fds;
    bool stop;
    {
      std::unique_lock<std::mutex> l(_start_mu);
      _start_work.wait(l, [&] { return _start_stop || _start_journals; });
      fds.swap(_start_fds);
      _start_journals = false;
      stop = _start_stop;
    }
    // Outside the lock: beginning a write may wait for room in the disk's queue.
    for (int fd : fds) {
      if (!stop) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(fd);
    }
    if (stop) return;
    std::vector<std::shared_ptr<file_s>> files;
    {
      std::lock_guard<std::mutex> l(_dur_mu);
      files.assign(_files.begin(), _files.end());
    }
    for (auto& file : files) {
      const int64_t size = file->size.load();
      if (size <= file->started || gone(*file)) continue;
      (void)::sync_file_range(file->fd, file->started, size - file->started, SYNC_FILE_RANGE_WRITE);
      file->started = size;
    }
  }
}

uint64_t journal_store_c::ask_durable() {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> l(_dur_mu);
    ticket = ++_dur_asked;
  }
  _dur_work.notify_one();
  return ticket;
}

bool journal_store_c::wait_durable(uint64_t ticket) {
  std::unique_lock<std::mutex> l(_dur_mu);
  _dur_done_cv.wait(l, [&] { return _dur_done >= ticket; });
  return _dur_failed < ticket;
}

// Passes on request, at most durable_within after a record came while
// journals wait to be made durable, and at the end of each activity period.
void journal_store_c::durable_loop() {
  using clock = std::chrono::steady_clock;
  auto period_end = clock::now() + _cut.activity_period;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(_dur_mu);
      const auto asked = [&] { return _dur_stop || _dur_asked > _dur_done; };
      auto until = clock::time_point::max();
      if (_cut.durable_within.count() > 0 && !_files.empty()) until = clock::now() + _cut.durable_within;
      if (_activity) until = std::min(until, period_end);
      if (until == clock::time_point::max())
        _dur_work.wait(l, [&] { return asked() || (_cut.durable_within.count() > 0 && !_files.empty()); });
      else
        _dur_work.wait_until(l, until, asked);
      if (_dur_stop && _dur_asked <= _dur_done) return;
    }
    // A period in which nothing was written ends without a pass: its last one covered it.
    const bool period_over = _activity && clock::now() >= period_end;
    const bool ends_period = period_over && _activity->has_entries();
    durable_pass(ends_period);
    if (period_over) period_end = clock::now() + _cut.activity_period;
  }
}

bool journal_store_c::durable_pass(bool ends_period) {
  // Every change entered in the period that ends has its record appended and
  // its data written below by now: this pass and the volumes' sync cover both.
  if (ends_period) _activity->begin_pass();
  std::vector<std::shared_ptr<file_s>> files;
  uint64_t served;
  {
    std::lock_guard<std::mutex> l(_dur_mu);
    served = _dur_asked;
    files.assign(_files.begin(), _files.end());
  }
  // In the order opened: a journal is never durable before the ones before it.
  plat::fs_c& f = plat::fs();
  bool ok = true;
  std::map<std::string, int> dirs;  // path -> descriptor
  for (auto& file : files) {
    const int64_t size = file->size.load();
    if (size > file->synced && gone(*file)) {
      // The engine took it and deleted it: no crash can bring it back, so its
      // pages are never written (they go with the last descriptor).
      file->synced = size;
      file->dir_synced = true;
      continue;
    }
    if (size > file->synced) {
      if (f.sync(file->fd, true) != 0) {
        ok = false;
        _events.changes_lost(file->group, "cannot sync journal " + file->name + ": " + std::strerror(errno));
        continue;
      }
      file->synced = size;
    }
    if (!file->dir_synced) dirs.emplace(file->path.substr(0, file->path.rfind('/') + 1), file->dir_fd);
  }
  for (const auto& [dir, dir_fd] : dirs) {
    const bool synced = f.sync_dir(dir_fd) == 0;
    for (auto& file : files)
      if (!file->dir_synced && file->path.compare(0, dir.size(), dir) == 0 && file->path.find('/', dir.size()) == std::string::npos) {
        if (synced) {
          file->dir_synced = true;
        } else {
          ok = false;
          _events.changes_lost(file->group, "cannot sync the directory of journal " + file->name + ": " +
                                                std::strerror(errno));
        }
      }
  }
  if (ends_period) _activity->end_pass(ok && (!_sync_volumes || _sync_volumes()));
  {
    std::lock_guard<std::mutex> l(_dur_mu);
    std::erase_if(_files, [](const std::shared_ptr<file_s>& file) {
      return file->closed.load() && file->dir_synced && file->synced >= file->size.load();
    });
    _dur_done = std::max(_dur_done, served);
    if (!ok) _dur_failed = std::max(_dur_failed, served);
  }
  _dur_done_cv.notify_all();
  return ok;
}

void journal_store_c::wait_synced(uint64_t ticket) {
  std::unique_lock<std::mutex> l(_sync_mu);
  _sync_done.wait(l, [&] { return _synced >= ticket; });
}

// A writer faster than the disk waits here, holding no lock, rather than
// piling up journals closed but not yet durable.
void journal_store_c::wait_for_syncer_room() {
  if (_unsynced.load(std::memory_order_relaxed) < max_unsynced) return;
  std::unique_lock<std::mutex> l(_sync_mu);
  _sync_done.wait(l, [&] { return _closed.size() + _syncing < max_unsynced; });
}

void journal_store_c::kick_cutter() {
  {
    std::lock_guard<std::mutex> l(_cut_mu);
    _cut_kick = true;
  }
  _cut_cv.notify_one();
}

// Woken by an append that opened a journal's first record or filled it; sleeps
// until the oldest open journal comes of age otherwise.
void journal_store_c::cut_loop() {
  using clock = std::chrono::steady_clock;
  auto wake = clock::time_point::max();
  for (;;) {
    {
      std::unique_lock<std::mutex> l(_cut_mu);
      const auto woken = [&] { return _cut_stop || _cut_kick; };
      if (wake == clock::time_point::max())
        _cut_cv.wait(l, woken);
      else
        _cut_cv.wait_until(l, wake, woken);
      if (_cut_stop) return;
      _cut_kick = false;
    }
    std::vector<std::shared_ptr<group_s>> groups;
    {
      std::lock_guard<std::mutex> g(_mu);
      for (auto& [id, g] : _groups) groups.push_back(g);
    }
    wake = clock::time_point::max();
    for (auto& g : groups) {
      std::unique_lock<std::mutex> lock(g->mu);
      if (!g->writer || g->records == 0) continue;
      const auto now = clock::now();
      const int64_t size = cut_size();
      const bool full = size > 0 && g->writer->size() >= size;
      const bool half = size > 0 && g->writer->size() >= size / 2;
      const bool old = _cut.after.count() > 0 && now - g->first_record >= _cut.after;
      if (full || old)
        finish(*g, lock, nullptr, {}, {}, true);
      else if (_cut.after.count() > 0)
        wake = std::min(wake, g->first_record + _cut.after);
      // A stream's next journal, made while this one fills: not for a few
      // records (a spare a killed daemon leaves is one file more to doubt).
      if (half) make_spare(*g, lock);
    }
  }
}

int64_t journal_store_c::cut_size() const {
  if (_cut.bytes <= 0) return 0;
  return _unsynced.load(std::memory_order_relaxed) == 0 ? _cut.bytes : _cut.bytes * busy_cut_factor;
}

uint64_t journal_store_c::now() const { return static_cast<uint64_t>(plat::wall_time_s()); }

std::shared_ptr<journal_store_c::group_s> journal_store_c::find(uint16_t id) {
  std::lock_guard<std::mutex> g(_mu);
  auto it = _groups.find(id);
  return it == _groups.end() ? nullptr : it->second;
}

void journal_store_c::add_group(uint16_t id, const std::string& host_dir) {
  auto g = std::make_shared<group_s>();
  g->id = id;
  g->host_dir = host_dir;
  g->sequence = g->reserved = read_sequence(id);
  // The first block is kept now, with the group's creation: otherwise the
  // group's first journal waits for a synced write and rename, under its lock,
  // in the middle of an application's write (30 to 150 ms on a busy disk).
  if (plat::write_file_atomic(sequence_file(id), std::to_string(g->sequence + sequence_block) + "\n", 0600))
    g->reserved = g->sequence + sequence_block;
  {
    std::lock_guard<std::mutex> lock(_mu);
    _groups[id] = std::move(g);
  }
  // What the files were when the host went down may not be what the
  // replicas applied: they are synchronised again. Every group hears of all
  // of them, as a group's number need not be the one it had before the
  // stop; the engine keeps those below the group's roots.
  if (!_activity) return;
  const std::set<std::string> files = _activity->left_over_any();
  if (files.empty()) return;
  std::string names;
  for (const std::string& f : files) {
    if (names.size() > 1000) {
      names += ", ...";
      break;
    }
    names += (names.empty() ? "" : ", ") + f;
  }
  const std::string text =
      "the host stopped uncleanly while " + std::to_string(files.size()) + " file(s) were written: " + names;
  // The names go with it when the event holds them all: the engine then
  // compares those files only; otherwise every file.
  std::vector<std::string> named;
  size_t room = plat::capture::event_buffer_size - plat::capture::general_event_header - text.size() - 1;
  for (const std::string& f : files) {
    const std::string name = plat::engine_name(f);
    if (name.size() + 1 > room) {
      named.clear();
      break;
    }
    room -= name.size() + 1;
    named.push_back(name);
  }
  _events.changes_lost(id, text, named);
}

uint32_t journal_store_c::remove_group(uint16_t id) {
  auto g = find(id);
  if (!g) return plat::ERROR_NOT_FOUND;
  std::unique_lock<std::mutex> lock(g->mu);
  const uint32_t rc = finish(*g, lock, nullptr, {}, {});
  if (rc) return rc;
  g->left = true;
  const std::string spare = take_spare(*g);
  std::deque<std::string> held;
  held.swap(g->held);
  lock.unlock();
  if (!spare.empty()) plat::fs().unlinkat(AT_FDCWD, spare.c_str(), 0);
  drop_held(held);
  std::lock_guard<std::mutex> m(_mu);
  auto it = _groups.find(id);
  if (it != _groups.end() && it->second == g) _groups.erase(it);
  return 0;
}

void journal_store_c::clear() {
  std::map<uint16_t, std::shared_ptr<group_s>> groups;
  {
    std::lock_guard<std::mutex> g(_mu);
    groups.swap(_groups);
  }
  for (auto& [id, g] : groups) {
    std::unique_ptr<journal_writer_c> w;
    std::string spare;
    std::deque<std::string> held;
    {
      std::lock_guard<std::mutex> lock(g->mu);
      w.swap(g->writer);
      if (g->file) g->file->closed = true;
      g->file.reset();
      g->left = true;
      spare = take_spare(*g);
      held.swap(g->held);
    }
    if (w) w->close();
    if (!spare.empty()) plat::fs().unlinkat(AT_FDCWD, spare.c_str(), 0);
    drop_held(held);
  }
  // Nothing closed before is announced after the daemon detached.
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> l(_sync_mu);
    ticket = _queued;
  }
  wait_synced(ticket);
}

uint32_t journal_store_c::rotate(uint16_t id, uint64_t* stamp, const std::string& new_dir,
                                 const std::string& new_host_dir) {
  auto g = find(id);
  if (!g) return plat::ERROR_NOT_FOUND;
  std::unique_lock<std::mutex> lock(g->mu);
  return finish(*g, lock, stamp, new_dir, new_host_dir);
}

// Called and returns with g.mu held; the old journal is queued for the syncer
// under it, so journals are announced in the order they were closed. A
// rotation on request drops the lock while it waits for its journal; one by
// the cutter does not wait.
uint32_t journal_store_c::finish(group_s& g, std::unique_lock<std::mutex>& lock, uint64_t* stamp,
                                 const std::string& new_dir, const std::string& new_host_dir, bool by_cutter) {
  // Never below a journal closed before: one the cutter closed may be stamped above the clock.
  const uint64_t t = std::max({now(), g.floor ? g.floor - 1 : 0, g.newest_stamp, g.closed_stamp});
  std::unique_ptr<journal_writer_c> writer = std::move(g.writer);
  if (g.file) g.file->closed = true;
  g.file.reset();
  const std::string name = g.journal_name;
  const std::string path = writer ? _backing(g.host_dir + "/" + name) : std::string();
  const uint32_t records = g.records;
  g.records = 0;
  if (writer) g.closed_stamp = t;
  // A user event's stamp stays below the next journal's, whoever cuts.
  if (!by_cutter || g.user_events) g.floor = t + 1;
  g.newest_stamp = 0;
  g.user_events = false;
  std::string announced_dir = new_dir;
  if (!new_host_dir.empty()) {
    g.pending_dir = new_dir;
    g.pending_host_dir = new_host_dir;
  }
  if (!writer || records == 0) {
    announced_dir.clear();
  } else if (!g.pending_host_dir.empty()) {
    announced_dir = g.pending_dir;
    g.host_dir = g.pending_host_dir;
    g.pending_dir.clear();
    g.pending_host_dir.clear();
  }
  if (stamp) *stamp = t;
  if (!writer) {
    // Records the cutter closed before are announced by the time T is.
    if (by_cutter) return 0;
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> l(_sync_mu);
      ticket = _queued;
    }
    lock.unlock();
    wait_synced(ticket);
    lock.lock();
    return 0;
  }
  auto c = std::make_shared<closed_s>();
  c->group = g.id;
  c->writer = std::move(writer);
  c->name = name;
  c->path = path;
  c->dir = announced_dir;
  c->records = records;
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> l(_sync_mu);
    _closed.push_back(c);
    ticket = ++_queued;
    _unsynced = _closed.size() + _syncing;
  }
  _sync_work.notify_one();
  if (by_cutter) return 0;
  lock.unlock();
  wait_synced(ticket);
  lock.lock();
  return c->rc;
}

bool journal_store_c::ensure(uint16_t id) {
  auto g = find(id);
  if (!g) return false;
  std::lock_guard<std::mutex> lock(g->mu);
  return ensure_locked(*g);
}

bool journal_store_c::ensure_locked(group_s& g) {
  if (g.writer) return true;
  const std::string dir = _backing(g.host_dir);
  if (!plat::make_dirs(dir)) {
    _events.driver_error(g.id, "cannot create journal directory " + g.host_dir + ": " + std::strerror(errno));
    return false;
  }
  uint64_t seq = g.sequence + 1;
  // The cutter is making this number's file right now: the journal takes the
  // next number (numbers only rise; a restart skips some too).
  if (g.spare_seq == seq && !g.spare_ready) {
    g.spare_seq = 0;
    g.spare_path.clear();
    ++seq;
  }
  // The number goes to disk first: ids keep rising across restarts. Numbers
  // are taken a block at a time, so that journals cut every few MiB do not
  // each wait for a synced write under the group's lock (a restart skips
  // what is left of the block).
  if (seq > g.reserved) {
    const uint64_t reserve = seq + sequence_block - 1;
    if (!plat::write_file_atomic(sequence_file(g.id), std::to_string(reserve) + "\n", 0600)) {
      _events.driver_error(g.id, "cannot keep the journal number of group " + std::to_string(g.id));
      return false;
    }
    g.reserved = reserve;
  }
  const std::string name = journal_name(g.id, seq);
  // The spare is this very file (the open below finds it empty); one for
  // another name cannot be used.
  const bool over = g.spare_ready && g.spare_over;
  const std::string spare = take_spare(g);
  if (!spare.empty() && spare != dir + "/" + name) plat::fs().unlinkat(AT_FDCWD, spare.c_str(), 0);
  const uint64_t ts = std::max(now(), g.floor);
  auto w = std::make_unique<journal_writer_c>();
  w->grow_ahead(journal_writer_c::max_step);
  const std::string path = dir + "/" + name;
  if (!(over && spare == path && w->open_over(path.c_str(), ts, plat::capture::raw_journal_flags)) &&
      !w->open(path.c_str(), ts, plat::capture::raw_journal_flags)) {
    _events.driver_error(g.id, "cannot create journal " + name + " in " + g.host_dir);
    return false;
  }
  auto file = std::make_shared<file_s>();
  file->group = g.id;
  file->fd = ::fcntl(static_cast<int>(w->fd()), F_DUPFD_CLOEXEC, 0);
  file->path = dir + "/" + name;
  file->name = name;
  file->size = w->size();
  file->dir_fd = open_dir(dir);
  if (file->fd < 0 || file->dir_fd < 0) {
    _events.driver_error(g.id, "cannot keep journal " + name + ": " + std::strerror(errno));
    return false;
  }
  {
    std::lock_guard<std::mutex> l(_dur_mu);
    _files.push_back(file);
  }
  _dur_work.notify_one();
  g.file = std::move(file);
  g.sequence = seq;
  g.writer = std::move(w);
  g.journal_name = name;
  g.journal_stamp = ts;
  g.newest_stamp = ts;
  g.records = 0;
  return true;
}

std::string journal_store_c::take_spare(group_s& g) {
  std::string path;
  if (g.spare_seq && g.spare_ready) path.swap(g.spare_path);
  if (g.spare_ready) g.spare_seq = 0;
  g.spare_ready = false;
  g.spare_over = false;
  return path;
}

void journal_store_c::make_spare(group_s& g, std::unique_lock<std::mutex>& lock) {
  const uint64_t seq = g.sequence + 1;
  // Its number is kept on disk already, or the file waits for nothing.
  if (g.left || g.spare_seq || seq > g.reserved) return;
  const std::string dir = _backing(g.host_dir) + "/";
  const std::string path = dir + journal_name(g.id, seq);
  g.spare_seq = seq;
  g.spare_path = path;
  g.spare_ready = false;
  std::string held;
  if (!g.held.empty()) {
    held = std::move(g.held.front());
    g.held.pop_front();
  }
  lock.unlock();
  bool over = false;
  bool keep = false;  // the held file is not free yet: it stays held
  if (!held.empty()) {
    const std::string here = dir + held_dir;
    const bool ours = held.compare(0, here.size(), here) == 0 && held.find('/', here.size()) == std::string::npos;
    if (ours) let_go(held);
    const held_e state = ours ? free_to_reuse(held) : held_e::drop;
    over = state == held_e::free &&
           plat::fs().renameat(AT_FDCWD, held.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    keep = state == held_e::busy;
    if (state == held_e::drop || (state == held_e::free && !over)) plat::fs().unlinkat(AT_FDCWD, held.c_str(), 0);
  }
  int fd = -1;
  if (!over) {
    fd = plat::fs().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  lock.lock();
  if (keep && !g.left) {
    g.held.push_front(std::move(held));
    keep = false;
  }
  if (keep) {
    lock.unlock();
    plat::fs().unlinkat(AT_FDCWD, held.c_str(), 0);
    lock.lock();
  }
  if ((over || fd >= 0) && g.spare_seq == seq && !g.left) {
    g.spare_ready = true;
    g.spare_over = over;
    return;
  }
  if (g.spare_seq == seq) {
    g.spare_seq = 0;
    g.spare_path.clear();
  }
  if (fd < 0 && !over) return;
  // The group went on without it (a journal opened meanwhile took the next
  // number) or left: nothing will ever open it.
  lock.unlock();
  plat::fs().unlinkat(AT_FDCWD, path.c_str(), 0);
  lock.lock();
}

// The durer keeps a journal's descriptor until its next pass (up to
// durable_within), which no lease is granted past: one the engine already
// deleted needs no sync, and goes now.
void journal_store_c::let_go(const std::string& held) {
  std::shared_ptr<file_s> file;
  {
    std::lock_guard<std::mutex> l(_dur_mu);
    for (const auto& f : _files)
      if (f->closed.load() && parent_of(f->path) + held_name(f->name) == held) {
        file = f;
        break;
      }
  }
  if (!file || !gone(*file)) return;
  std::lock_guard<std::mutex> l(_dur_mu);
  std::erase(_files, file);
}

// Free: its journal's own name is gone (the engine is done with it) and no
// process has the file open (a write lease is only granted then), so nothing
// reads its bytes any more. Busy: the engine has not finished with it yet.
journal_store_c::held_e journal_store_c::free_to_reuse(const std::string& held) {
  const int fd = plat::fs().open(held.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return held_e::drop;
  struct ::stat st {};
  held_e state = held_e::drop;
  if (plat::fs().fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    state = held_e::busy;
    if (st.st_nlink == 1 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
      state = held_e::free;
    }
  }
  ::close(fd);
  return state;
}

bool journal_store_c::append_locked(group_s& g, journal_event_c* e) {
  e->event_id = (g.sequence << 32) | (g.records + 1);
  if (!g.writer || !g.writer->append(e)) {
    _events.changes_lost(g.id, std::string("cannot write the record of ") + e->get_name() + " to journal " +
                                   g.journal_name);
    return false;
  }
  ++g.records;
  g.file->size = g.writer->size();
  return true;
}

uint32_t journal_store_c::append(uint16_t id, journal_event_c* e, stamp_e stamp) {
  auto g = find(id);
  if (!g) return plat::ERROR_NOT_FOUND;
  wait_for_syncer_room();
  bool kick = false;
  {
    std::unique_lock<std::mutex> lock(g->mu);
    // A journal full before the cutter came to it (a busy machine) is closed
    // here as the cutter would, so no journal grows far past its size.
    const int64_t size = cut_size();
    if (size > 0 && g->writer && g->records > 0 && g->writer->size() >= size) finish(*g, lock, nullptr, {}, {}, true);
    if (!ensure_locked(*g)) return plat::ERROR_IO_DEVICE;
    if (stamp != stamp_e::own) e->time = stamp == stamp_e::now ? now() : std::max(now(), g->journal_stamp);
    const uint64_t t = e->time;
    const int64_t before = g->writer->size();
    if (!append_locked(*g, e)) return plat::ERROR_IO_DEVICE;
    if (stamp == stamp_e::user_event) {
      g->newest_stamp = std::max(g->newest_stamp, t);
      g->user_events = true;
    }
    if (g->records == 1) g->first_record = std::chrono::steady_clock::now();
    // The cutter hears of a journal's first record and of its filling up to
    // half the size (for the next one's file) and to either size, once each.
    const auto crossed = [&](int64_t limit) { return limit > 0 && before < limit && g->writer->size() >= limit; };
    kick = _cutter.joinable() && (g->records == 1 || crossed(_cut.bytes / 2) || crossed(_cut.bytes) ||
                                  crossed(_cut.bytes * busy_cut_factor));
  }
  if (kick) kick_cutter();
  return 0;
}

}  // namespace vazed
