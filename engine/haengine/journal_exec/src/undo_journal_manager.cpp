/*
 * Creates, syncs, lists and retires numbered undo journals, each a .ulog file with a data
 * directory of the same stem beside it, and holds the progress and stop-point logic of a rewind.
 * Opening a journal picks a free number and either renames a zeroed blank into place or creates a
 * file; closing it syncs it first and then adds it to the list. Retiring renames a journal into a
 * side folder, where a background thread deletes it or zeroes it as a blank for a later open.
 * _sweep_lock guards the retired count, the marks and the blank list shared with that thread,
 * while _list_lock guards the list of journals.
 */
#include "journal_exec/undo_journal_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>  // renameat2
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "executor_internal.h"
#include "journal/execute_events.h"
#include "journal/journal_event_types.h"
#include "journal/journal_header.h"
#include "journal/journal_reader.h"
#include "journal_exec/event_executor.h"
#include "journal_exec/file_operator.h"
#include "mtk/sync.h"
#include "platform/byte_order.h"
#include "platform/filetime.h"
#include "platform/fs.h"
#include "platform/signal_stack.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/journal_stats.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_mode.h"
#include "utl/file_prop_access.h"
#include "utl/program_dirs.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace fs = std::filesystem;
using executor_internal_n::now_s;


#include "undo_journal_names.h"

namespace {

// Adds up the sizes of the regular files below a host path. A path that does not exist counts as
// 0, since a journal may have no data directory, while an error on the way gives -1 so that a
// partial sum is not taken for the real size. Links are judged by their own status and not
// followed.
int64_t tree_size(const std::string& host) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(host, ec))) return 0;
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(host, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (!ec && fs::is_regular_file(st)) total += static_cast<int64_t>(it->file_size(ec));
  }
  return ec ? -1 : total;
}

}  // namespace


// ===== undo_journal_info_c

undo_journal_info_c::undo_journal_info_c(const std::string& path, undo_journal_stats_c* stats, int64_t size,
                                         int64_t timestamp, bool* valid, const char* data_dir)
    : stats(stats), path(path), size(size), timestamp(timestamp) {
  *valid = false;
  // Without a given directory the name is the path less its five-character suffix: "/u/7_0.ulog"
  // gives "/u/7_0". A path shorter than that gives an empty name.
  this->data_dir = data_dir ? data_dir : path.substr(0, path.size() >= 5 ? path.size() - 5 : 0);
  data_size = _undo_data_size();
  if (data_size == -1) return;
  *valid = true;
  if (stats) {
    // The totals are shared by the journals of one stats object, so they change under its lock.
    // since_previous must be taken before spool_end_time moves on to this journal's timestamp.
    mtk_lock_c l(&stats->stats_lock());
    stats->spool_size += static_cast<uint64_t>(data_size + size);
    if (stats->spool_begin_time == 0) stats->spool_begin_time = timestamp;
    since_previous = timestamp - stats->spool_end_time;
    stats->spool_end_time = timestamp;
  } else {
    since_previous = timestamp;
  }
}

// Gives the space back only when both the journal and its data directory have left their places,
// whether deleted or renamed away. Dropping the object while either is still there, as when a list
// is merely emptied, leaves the total as it was.
undo_journal_info_c::~undo_journal_info_c() {
  if (!stats) return;
  std::error_code ec;
  if (fs::exists(undo_names_n::host_of(data_dir), ec) || fs::exists(undo_names_n::host_of(path), ec)) return;
  mtk_lock_c l(&stats->stats_lock());
  // A data size of -1 counts as 0 here, and the subtraction stops at 0 because the unsigned total
  // would otherwise wrap to a huge value.
  const uint64_t taken = static_cast<uint64_t>(std::max<int64_t>(0, data_size) + size);
  stats->spool_size = stats->spool_size > taken ? stats->spool_size - taken : 0;
}

// An engine path that maps to no host path gives -1, as a failed walk does, and the constructor
// then reports the object as not valid.
int64_t undo_journal_info_c::_undo_data_size() {
  const std::string host = undo_names_n::host_of(data_dir);
  return host.empty() ? -1 : tree_size(host);
}

// Only names whose second number is 0 have a sequence number: "7_0.ulog" gives 7, while "7_1.ulog"
// and names of any other form give -1.
int64_t undo_journal_info_c::_seq_number() const {
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  uint64_t n = 0, m = 0;
  if (!undo_names_n::parse_undo_name(name, &n, &m) || m != 0) return -1;
  return static_cast<int64_t>(n);
}

// ===== rewind_process_status_c

rewind_process_status_c::rewind_process_status_c() : _start_time(plat::wall_time_s()) {}

// Event ids may run either way, since a rewind has a target below its start. The clock restarts
// here too, because the remaining time is worked out from the time spent since this call.
void rewind_process_status_c::initialise(uint64_t start_id, uint64_t target_id) {
  mtk_plain_lock_c hold(_lock);
  _start_id = start_id;
  _target_id = target_id;
  _ratio = 0;
  _remaining = 0;
  _start_time = plat::wall_time_s();
}

void rewind_process_status_c::update(uint64_t e) {
  mtk_plain_lock_c hold(_lock);
  const uint64_t s = _start_id, t = _target_id;
  uint64_t ratio = 0;
  // The ratio is the share of the id distance covered. From 200 down to 100, event 175 gives 25 *
  // 100 / 100 = 25. Ids before the start are clamped to it and ids past the target give 100, so
  // the unsigned subtractions cannot wrap. Equal start and target leave the ratio at 0, which also
  // avoids a division by zero.
  if (t < s)
    ratio = e < t ? 100 : (s - std::min(e, s)) * 100 / (s - t);
  else if (t > s)
    ratio = e > t ? 100 : (std::max(e, s) - s) * 100 / (t - s);
  _ratio = static_cast<uint8_t>(std::min<uint64_t>(ratio, 100));
  const int64_t spent = plat::wall_time_s() - _start_time;
  // The rest is assumed to go at the pace so far: 25 percent after 30 seconds gives 75 * 30 / 25 =
  // 90 seconds. At 0 percent there is no pace to go by, so 0 is reported.
  _remaining = _ratio == 0 ? 0 : (100 - _ratio) * spent / _ratio;
}

void rewind_process_status_c::finish() {
  mtk_plain_lock_c hold(_lock);
  _ratio = 100;
  _remaining = 0;
}

// Both values are read under one lock, so a caller does not see the ratio of one update with the
// remaining time of another.
void rewind_process_status_c::get(uint8_t* ratio, int64_t* remaining) {
  mtk_plain_lock_c hold(_lock);
  *ratio = _ratio;
  *remaining = _remaining;
}

bool break_point_rewind_process_status::_get_first_event_id_from_undo_jounral(const undo_journal_info_c* journal,
                                                                              uint64_t* id) {
  if (!journal) return false;
  undo_journal_reader_c reader(journal->path.c_str());
  journal_event_c* e = reader.read_event_header(false);
  if (!e) return false;
  *id = e->event_id;
  return true;
}

bool break_point_rewind_process_status::initialise(const std::vector<std::unique_ptr<undo_journal_info_c>>& list,
                                                   uint64_t target_id) {
  ZKTR_ENTRY("break_point_rewind_process_status::initialise");
  uint64_t start = 0;
  // Progress starts from the first event of the last journal in the list. An empty list or an
  // unreadable journal still resets the status, with start 0, so that the figures of an earlier
  // rewind do not linger.
  const bool ok = !list.empty() && _get_first_event_id_from_undo_jounral(list.back().get(), &start);
  if (!ok) ZKTR_PRINT(TR_ERROR, "Fail to initialise break_point_rewind_process_status object.\n");
  status->initialise(ok ? start : 0, target_id);
  return ok;
}

// ===== break points

int32_t undo_journal_manager_c::std_break_point_c::compare_event(journal_event_c* event) {
  if (!event) return -1;
  if (event->event_id == target) return 0;
  // The sign of the wrapped difference gives the order: event 90 against target 100 gives -10 and
  // so -1. This holds as long as the two ids are less than 2^63 apart.
  return static_cast<int64_t>(event->event_id - target) < 0 ? -1 : 1;
}

// This comparison has state. While bookmark_id is 0 it looks for a user event of the wanted type,
// answering 1 for the others; the first match stores its id, and from then on events are ordered
// against that id alone.
int32_t undo_journal_manager_c::consistency_bm_break_point_c::compare_event(journal_event_c* event) {
  if (!event) return -1;
  if (bookmark_id != 0) {
    if (event->event_id == bookmark_id) return 0;
    return static_cast<int64_t>(event->event_id - bookmark_id) < 0 ? -1 : 1;
  }
  if (event->type == jtype::user && static_cast<usr_event_c*>(event)->user_type == snapshot_user_type) {
    bookmark_id = event->event_id;
    return 0;
  }
  return 1;
}

// ===== undo_journal_manager_c

undo_journal_manager_c::undo_journal_manager_c(scenario_conf_c* conf, uint64_t host_index, undo_journal_stats_c* stats,
                                               journal_history_i* history)
    : base_journal_manager_c(conf, host_index), _stats(stats), _history(history) {
  ZKTR_ENTRY("undo_journal_manager_c::undo_journal_manager_c");
  if (conf && host_index != 0) {
    _reset_undo_dir_name();
    // A caller that passes no stats gets a private object, so with a valid configuration _stats is
    // not null.
    if (!_stats) {
      _own_stats = std::make_unique<undo_journal_stats_c>();
      _stats = _own_stats.get();
    }
  } else {
    ZKTR_PRINT(TR_ERROR, "Configuration is not set.\n");
  }
}

undo_journal_manager_c::~undo_journal_manager_c() { clear(false); }

bool undo_journal_manager_c::_pre_event_execution_step(journal_reader_c*) { return true; }

bool undo_journal_manager_c::obtain_undo_dir_path(std::string* out, scenario_conf_c* conf, uint64_t host_index) {
  ZKTR_ENTRY("undo_journal_manager_c::obtain_undo_dir_path");
  if (!out || !conf || host_index == 0) {
    ZKTR_PRINT(TR_ERROR, "missing/invalid input parameters for function\n");
    return false;
  }
  // Read into a local first, so a failed lookup leaves the caller's string, here often _undo_dir,
  // unchanged.
  std::string dir;
  if (!conf->get_undo_directory(dir, host_index)) return false;
  *out = dir;
  return true;
}

bool undo_journal_manager_c::_reset_undo_dir_name() { return obtain_undo_dir_path(&_undo_dir, _conf, _host_index); }

std::string undo_journal_manager_c::_host_name() {
  return _conf ? _conf->host_text(host_row::host, _host_index) : std::string();
}

namespace {

// The host paths of an undo journal and its data directory: only
// "<undo dir>/<name>.ulog", nothing else.
bool journal_files(const std::string& path, const std::string& undo_dir, std::string* file, std::string* data) {
  ZKTR_ENTRY("undo_journal_manager_c::journal_files");
  std::string p = path, dir = undo_dir;
  // Both spellings of the separator are made one, as the prefix comparison below works byte by
  // byte.
  for (char& c : p)
    if (c == '\\') c = '/';
  for (char& c : dir)
    if (c == '\\') c = '/';
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // These paths end in a recursive delete, so the form is strict. With the directory "/u",
  // "/u/7_0.ulog" passes and gives the data directory "/u/7_0", while "/u/a/7_0.ulog" fails on the
  // second slash and "/u/.ulog" for its empty stem. An empty directory is refused too, since every
  // path would match it as a prefix.
  if (dir.empty() || p.size() <= dir.size() + 1 + 5 || p.compare(0, dir.size(), dir) != 0 || p[dir.size()] != '/' ||
      p.find('/', dir.size() + 1) != std::string::npos || p.compare(p.size() - 5, 5, undo_names_n::undo_suffix) != 0 ||
      p.find("..") != std::string::npos) {
    ZKTR_PRINT(TR_ERROR, "Refused to remove %s outside the undo directory %s\n", path.c_str(), undo_dir.c_str());
    return false;
  }
  *file = undo_names_n::host_of(p);
  *data = undo_names_n::host_of(p.substr(0, p.size() - 5));
  return !file->empty() && !data->empty();
}

}  // namespace

// The path is checked before anything is touched, as the recursive removal would take whatever the
// derived data path names.
bool undo_journal_manager_c::remove_journal(const std::string& path, const std::string& undo_dir) {
  std::string file, data;
  if (!journal_files(path, undo_dir, &file, &data)) return false;
  std::error_code ec;
  if (plat::fs().unlinkat(AT_FDCWD, file.c_str(), 0) != 0 && errno != ENOENT)
    ec = std::error_code(errno, std::generic_category());
  fs::remove_all(data, ec);
  return !ec;
}

// A rename costs little whatever the size of the journal, so the caller does not wait for a large
// delete. The slow part is left to the sweeper, and when the rename cannot be done the journal is
// removed on the spot.
bool undo_journal_manager_c::_retire_journal(const std::string& path) {
  std::string file, data;
  if (!journal_files(path, _undo_dir, &file, &data)) return false;
  const std::string folder = undo_names_n::host_of(_undo_dir) + "/" + retired_folder;
  bool room = false;
  {
    // The count of entries waiting is bounded: once it has reached max_retired, journals are
    // deleted directly until the sweeper has caught up.
    mtk_plain_lock_c hold(_sweep_lock);
    room = _retired < max_retired;
  }
  std::error_code ec;
  if (plat::fs().mkdirat(AT_FDCWD, folder.c_str(), 0777) != 0 && errno != EEXIST)
    ec = std::error_code(errno, std::generic_category());
  // The journal first: a data directory left without it lists nothing.
  int moved = 0;
  bool whole = room && !ec && fs::is_directory(fs::symlink_status(folder, ec));
  for (const std::string* p : {&file, &data}) {
    if (!whole) break;
    const std::string to = folder + "/" + fs::path(*p).filename().string();
    // A missing entry is no failure, because a journal without data has no directory to move. Any
    // other error ends the moves, and the direct removal below takes what is left.
    if (plat::fs().renameat(AT_FDCWD, p->c_str(), AT_FDCWD, to.c_str(), 0) == 0)
      ++moved;
    else if (errno != ENOENT)
      whole = false;
  }
  if (moved > 0) {
    // A sweeper of another undo directory's folder (the directory was read
    // again since) makes way for one of this one.
    if (_sweeper.joinable() && _swept != folder) _stop_sweeper();
    {
      // Count and mark are set before the thread is started or woken, so its wait finds the mark
      // even if the notification came before it was waiting.
      mtk_plain_lock_c hold(_sweep_lock);
      _retired += static_cast<size_t>(moved);
      _unswept = true;
    }
    // The thread starts with the first journal retired. It gets its own copy of the folder name,
    // since _undo_dir may change while it runs.
    if (!_sweeper.joinable()) {
      _swept = folder;
      _sweeper = std::thread([this, folder] {
        plat::signal_stack_c signal_stack;
        pthread_setname_np(pthread_self(), "UndoSweeper");
        _sweep(folder);
      });
    }
    _sweep_wake.notify_all();
  }
  // Whatever could not be moved goes now.
  return whole || remove_journal(path, _undo_dir);
}

void undo_journal_manager_c::_sweep(const std::string& folder) {
  ZKTR_ENTRY("undo_journal_manager_c::_sweep");
  // The first round takes what a stop or a crash left behind too. A round
  // lists the folder after it took the mark: an entry moved in after the
  // listing marks it again.
  const std::string blanks = fs::path(folder).parent_path().string() + "/" + blanks_folder;
  for (;;) {
    {
      mtk_plain_lock_c hold(_sweep_lock);
      // The wait gives up _sweep_lock while it sleeps. A stop goes before pending work; entries
      // not yet handled stay in the folder for the first round of a later sweeper.
      _sweep_wake.wait(_sweep_lock, [&]() REQUIRES(_sweep_lock) { return _sweep_stop || _unswept; });
      if (_sweep_stop) return;
      _unswept = false;
    }
    std::vector<fs::path> entries;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder, ec)))
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // Blanks are put on disk a batch at a time, one sync for the batch:
    // a sync each would double the syncs the apply waits beside.
    std::vector<std::pair<std::string, uint64_t>> batch;
    // Order matters here: the zeros are synced first, and only then is a file renamed among the
    // blanks, so being in that folder means its content reached the disk. If the sync fails the
    // batch is deleted instead.
    auto settle = [&] {
      if (batch.empty()) return;
      plat::fs_c& f = plat::fs();
      const int dir = f.open(folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
      const bool durable = dir >= 0 && f.sync_fs(dir) == 0;
      if (dir >= 0) ::close(dir);
      for (const auto& [file, size] : batch) {
        std::error_code ignored;
        if (!durable || !_keep_blank(file, size, blanks)) fs::remove_all(file, ignored);
        mtk_plain_lock_c hold(_sweep_lock);
        // Entries left by an earlier run were not counted in _retired, so the count may reach 0
        // before the folder is empty and must not go below it.
        if (_retired > 0) --_retired;
      }
      batch.clear();
    };
    for (const fs::path& e : entries) {
      {
        mtk_plain_lock_c hold(_sweep_lock);
        // Files already zeroed but not yet settled stay in the retired folder and are gone through
        // again by the next sweeper.
        if (_sweep_stop) return;
      }
      // The batch size is passed along because its files are not in _blanks yet but will take up
      // room there.
      const int64_t size = _blank_out(e.string(), batch.size());
      if (size >= 0) {
        batch.emplace_back(e.string(), static_cast<uint64_t>(size));
        if (batch.size() >= blank_batch) settle();
        continue;
      }
      // Whatever cannot become a blank ends here: data directories, names of another form, files
      // outside the size limits and those for which there is no room.
      std::error_code ignored;
      fs::remove_all(e, ignored);
      mtk_plain_lock_c hold(_sweep_lock);
      if (_retired > 0) --_retired;
    }
    // The last batch is usually smaller than blank_batch and would otherwise stay unsettled.
    settle();
  }
}

void undo_journal_manager_c::_stop_sweeper() {
  if (!_sweeper.joinable()) return;
  {
    mtk_plain_lock_c hold(_sweep_lock);
    _sweep_stop = true;
  }
  _sweep_wake.notify_all();
  // Joined without _sweep_lock held, as the thread needs that lock to see the stop. The flag is
  // cleared only after the join, so that the next sweeper does not end at once.
  _sweeper.join();
  mtk_plain_lock_c hold(_sweep_lock);
  _sweep_stop = false;
  _retired = 0;
  _unswept = false;
  // Read again at the next take: the directory may be cleared or another.
  _blanks.clear();
  _blank_bytes = 0;
  _blanks_dir.clear();
}

// Overwrites a retired journal in place with a fresh header and zeros, keeping its size, and
// returns that size. With -1 the file may be untouched or half overwritten; the caller deletes it
// either way.
int64_t undo_journal_manager_c::_blank_out(const std::string& file, size_t pending) {
  uint64_t n = 0, m = 0;
  if (!undo_names_n::parse_undo_name(fs::path(file).filename().string(), &n, &m)) return -1;
  plat::fs_c& f = plat::fs();
  const int fd = f.open(file.c_str(), O_RDWR | O_NOFOLLOW, 0);
  if (fd < 0) return -1;
  struct stat st {};
  // A file with another link is someone else's too.
  bool ok = plat::fs().fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            st.st_size >= journal_header_s::size_on_disk && st.st_size <= max_blank_size;
  const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
  {
    // The files pending in the batch are reckoned at this file's size: with 2 pending and a size
    // of 1 MiB, there must be room for 3 MiB under max_blank_bytes.
    mtk_plain_lock_c hold(_sweep_lock);
    ok = ok && !_low_space && _blanks.size() + pending < max_blanks &&
         _blank_bytes + size * (pending + 1) <= max_blank_bytes;
  }
  if (ok) {
    journal_header_s header;
    header.timestamp = static_cast<uint64_t>(now_s());
    header.flags = header_flags;
    unsigned char head[journal_header_s::size_on_disk];
    header.to_bytes(head);
    // The zeros go out in pieces of at most 64 KiB. A file of 150 KiB gets its header, two full
    // pieces and a last one of 22 KiB less the header, so the file does not grow.
    const std::vector<unsigned char> zeros(std::min<uint64_t>(size, 64 << 10));
    ok = plat::write_all_at(f, fd, head, sizeof head, 0);
    for (uint64_t at = sizeof head; ok && at < size; at += zeros.size())
      ok = plat::write_all_at(f, fd, zeros.data(), std::min<uint64_t>(zeros.size(), size - at), static_cast<off_t>(at));
  }
  ::close(fd);
  return ok ? static_cast<int64_t>(size) : -1;
}

// Moves a synced blank to the blanks folder. RENAME_NOREPLACE keeps a blank that already has the
// name; the move then fails and the caller deletes this file.
bool undo_journal_manager_c::_keep_blank(const std::string& file, uint64_t size, const std::string& blanks) {
  const std::string name = fs::path(file).filename().string();
  std::error_code ec;
  plat::fs().mkdirat(AT_FDCWD, blanks.c_str(), 0777);
  const std::string to = blanks + "/" + name;
  if (!fs::is_directory(fs::symlink_status(blanks, ec)) ||
      plat::fs().renameat(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return false;
  mtk_plain_lock_c hold(_sweep_lock);
  // Not read yet: the first take finds it there.
  if (_blanks_dir == blanks) {
    _blanks.push_back({to, size});
    _blank_bytes += size;
  }
  return true;
}

// Renames a blank to the wanted host path, which must still be free. The folder is listed once for
// each undo directory, and after that the list in memory is relied on. False means that the caller
// has to create a file.
bool undo_journal_manager_c::_take_blank(const std::string& host) {
  const std::string blanks = undo_names_n::host_of(_undo_dir) + "/" + blanks_folder;
  bool read = false;
  {
    mtk_plain_lock_c hold(_sweep_lock);
    if (_blanks_dir != blanks) {
      _blanks.clear();
      _blank_bytes = 0;
      // Set before the folder is read, so blanks the sweeper adds meanwhile go on the list as
      // well. One of them may then be listed twice, which the loop below copes with.
      _blanks_dir = blanks;
      read = true;
    }
  }
  if (read) {
    // A name there was given after the zeros were on disk, in this run or an
    // earlier one.
    std::vector<blank_s> found;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(blanks, ec)))
      for (fs::directory_iterator it(blanks, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code one;
        const bool file = fs::is_regular_file(it->symlink_status(one));
        const uintmax_t size = file ? it->file_size(one) : 0;
        if (file && !one && size >= journal_header_s::size_on_disk && size <= uintmax_t(max_blank_size))
          found.push_back({it->path().string(), size});
      }
    mtk_plain_lock_c hold(_sweep_lock);
    for (blank_s& b : found) {
      _blank_bytes += b.size;
      _blanks.push_back(std::move(b));
    }
  }
  for (;;) {
    blank_s b;
    {
      mtk_plain_lock_c hold(_sweep_lock);
      if (_blanks.empty()) return false;
      b = std::move(_blanks.front());
      _blanks.pop_front();
      _blank_bytes -= std::min(_blank_bytes, b.size);
    }
    // The rename runs outside the lock, the blank being off the list already. Any failure but a
    // missing blank, such as a taken target name, puts it back at the front, since it is still
    // usable.
    if (plat::fs().renameat(AT_FDCWD, b.path.c_str(), AT_FDCWD, host.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Listed twice (read while the sweeper added it): the next one.
    if (errno == ENOENT) continue;
    mtk_plain_lock_c hold(_sweep_lock);
    _blank_bytes += b.size;
    _blanks.push_front(std::move(b));
    return false;
  }
}

// The list is swapped out under the lock and the files are unlinked after it, so neither a take
// nor the sweeper waits for the deletes, and no take can pick a blank that is about to go.
void undo_journal_manager_c::_drop_blanks() {
  std::deque<blank_s> gone;
  {
    mtk_plain_lock_c hold(_sweep_lock);
    gone.swap(_blanks);
    _blank_bytes = 0;
  }
  for (const blank_s& b : gone) plat::fs().unlinkat(AT_FDCWD, b.path.c_str(), 0);
}

// The end of the records is the current position of the file, so this must run before the close
// and without a seek in between. A position inside the header is refused, as the cut would damage
// the header.
bool undo_journal_manager_c::_cut_to_records() {
  const int64_t end = _file.tell();
  const int fd = static_cast<int>(_file.get_file_handle());
  struct stat st {};
  if (end < journal_header_s::size_on_disk || fd < 0 || plat::fs().fstat(fd, &st) != 0) return false;
  // No sync: a crash before the cut is on disk leaves the zeros after the
  // records, a torn tail to a collection.
  return st.st_size <= end || plat::fs().ftruncate(fd, end) == 0;
}

uint64_t undo_journal_manager_c::_next_number(bool rescan) {
  // Past every number present, so that no undo journal of an earlier run is
  // ever written over. The directory is read when this manager first numbers
  // in it (or when a number turned out taken): afterwards only this manager
  // adds to it, and reading it for every journal made each apply cost as much
  // as the undo journals kept.
  uint64_t largest = _last_number;
  if (rescan || _numbered_dir != _undo_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(undo_names_n::host_of(_undo_dir), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // A data directory has no suffix, so one is added for the parser. Its number counts even
      // when its journal is gone: with "3_0.ulog" and a directory "12_0" present, the next number
      // is 13.
      if (it->is_directory(ec)) name += undo_names_n::undo_suffix;
      uint64_t n = 0, m = 0;
      if (undo_names_n::parse_undo_name(name, &n, &m)) largest = std::max(largest, n);
    }
    _numbered_dir = _undo_dir;
  }
  _last_number = std::min<uint64_t>(largest + 1, 0xFFFFFFFFull);
  return _last_number;
}

void undo_journal_manager_c::open_undo_journal() {
  ZKTR_ENTRY("undo_journal_manager_c::open_undo_journal");
  // A journal still open is synced and listed first, because the fields below are about to
  // describe the new one.
  if (_file.is_open()) _close_undo_journal();
  if (_undo_dir.empty()) _reset_undo_dir_name();
  _current_path.clear();
  _current_data_dir.clear();
  if (_undo_dir.empty()) {
    _notify("ER00051", {""});
    return;
  }
  std::string data_dir, path;
  bool ok = false, reused = false;
  _reused = false;
  // Created, never emptied: an existing file is someone's undo journal, and
  // the directory is read again for a free number. A blank takes the name
  // when there is one.
  for (bool rescan : {false, true}) {
    const uint64_t n = _next_number(rescan);
    data_dir = _undo_dir + "/" + std::to_string(n) + "_0";
    path = data_dir + undo_names_n::undo_suffix;
    const std::string host = undo_names_n::host_of(path);
    if (host.empty()) break;
    (void)plat::make_path(plat::fs(), fs::path(host).parent_path().string(), 0777);
    if (_take_blank(host)) {
      ok = reused = true;
      break;
    }
    // O_EXCL makes the creation itself the test for a free name. When the name is taken, the
    // second pass reads the directory again and tries the number after the largest found; any
    // other error ends the attempt.
    const int fd = plat::fs().open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ok = true;
      break;
    }
    if (errno != EEXIST) break;
  }
  const uint64_t flags = header_flags | (_written_on_windows ? journal_header_s::flag_windows : 0);
  if (reused) {
    // Written over from its start, never truncated: what follows this
    // journal's own bytes is the blank's zeros.
    journal_header_s header;
    header.timestamp = static_cast<uint64_t>(now_s());
    header.flags = flags;
    ok = _file.open(path.c_str(), "r+") && header.write(&_file);
  } else {
    ok = ok && create_empty_journal(path.c_str(), static_cast<uint64_t>(now_s()), flags) &&
         _file.open(path.c_str(), "r+") && _file.seek(journal_header_s::size_on_disk);
  }
  // _current_path was cleared above and is set only on success, so after a failure no journal
  // counts as current.
  if (!ok) {
    if (_file.is_open()) _file.close();
    _notify("ER00051", {path});
    return;
  }
  ZKTR_PRINT(TR_NOTE, "Created new undo journal %s%s\n", path.c_str(), reused ? " over a blank" : "");
  _reused = reused;
  _current_path = path;
  _current_data_dir = data_dir;
  // -1 matches no file end, so the first make_durable does the full round of syncs even for a
  // journal that holds only its header.
  _durable_size = -1;
  _data_dir_durable = false;
  _durable_copies.clear();
  _durable_entries = 0;
}

// Puts on disk the copies in the data directory, then the directory entries, then the journal, so
// a true result covers all that the records rely on. It is cheap to call repeatedly, as an
// unchanged end of file returns early. With no journal open there is nothing to do and the result
// is true.
bool undo_journal_manager_c::make_durable() {
  ZKTR_ENTRY("undo_journal_manager_c::make_durable");
  if (!_file.is_open()) return true;
  const int fd = static_cast<int>(_file.get_file_handle());
  struct stat st {};
  if (!_file.flush() || fd < 0 || plat::fs().fstat(fd, &st) != 0) return false;
  // A blank written over ends where its records do, not at its size.
  const int64_t end = _reused ? _file.tell() : static_cast<int64_t>(st.st_size);
  // Nothing recorded since the last time: no step at all.
  if (end == _durable_size) return true;
  plat::fs_c& f = plat::fs();
  const std::string data = undo_names_n::host_of(_current_data_dir);
  std::vector<std::string> names;
  const bool listed = !data.empty() && f.list_dir(data.c_str(), &names);
  bool ok = true;
  // Entries only come during an apply: the same count, nothing new to sync
  // (the sync before each event keeps this cheap).
  if (listed && names.size() != _durable_entries) {
    // Tail copies are written by the records' maker; entries moved in were
    // the replica's and keep what they had.
    for (const std::string& n : names) {
      // Each copy is synced once and remembered by name, so with 50 copies on disk and one new,
      // only the new one costs a sync.
      if (n.rfind("trunc_", 0) != 0 ||
          std::find(_durable_copies.begin(), _durable_copies.end(), n) != _durable_copies.end())
        continue;
      if (!(ok = plat::sync_path(f, data + "/" + n, true))) break;
      _durable_copies.push_back(n);
    }
    if (ok) {
      const int dir = f.open(data.c_str(), O_RDONLY | O_DIRECTORY, 0);
      ok = dir >= 0 && f.sync_dir(dir) == 0;
      if (dir >= 0) ::close(dir);
    }
  }
  // The undo directory holds the journal's entry and, once made, its data
  // directory's.
  const bool dir_first = _durable_size < 0 || (listed && !_data_dir_durable);
  if (ok && dir_first) ok = plat::sync_parent_dir(f, undo_names_n::host_of(_current_path));
  if (ok && f.sync(fd, true) != 0) ok = false;
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Undo journal %s cannot be put on disk: %s\n", _current_path.c_str(), std::strerror(errno));
    return false;
  }
  // Updated only when every step has worked, so after a failure the next call does not take the
  // early return on the strength of this one.
  _durable_size = end;
  if (listed) {
    _data_dir_durable = true;
    _durable_entries = names.size();
  }
  return true;
}

void undo_journal_manager_c::_close_undo_journal() {
  mtk_plain_lock_c hold(_list_lock);
  _close_undo_journal_locked();
}

// The caller must hold _list_lock, since this adds to _journals and cleans old ones from it.
void undo_journal_manager_c::_close_undo_journal_locked() {
  ZKTR_ENTRY("undo_journal_manager_c::_close_undo_journal");
  if (!_file.is_open()) return;
  const std::string host = undo_names_n::host_of(_current_path);
  // Durable before it is listed: a rewind relies on it.
  const bool durable = make_durable();
  // The cut comes before the close, which loses the position, and before the size is taken.
  // Otherwise a 1 MiB blank with 4 KiB of records would be counted as 1 MiB in the spool size.
  if (durable && _reused && !_cut_to_records())
    ZKTR_PRINT(TR_WARNING, "Undo journal %s cannot be cut to its records: %s\n", _current_path.c_str(),
               std::strerror(errno));
  _file.close();
  _reused = false;
  struct stat st {};
  // A journal that could not be synced is reported and not listed, though its file stays where it
  // is.
  const bool sized = durable && !host.empty() && plat::fs().fstatat(AT_FDCWD, host.c_str(), &st, 0) == 0;
  if (!sized) {
    _notify("ER00064", {_current_path});
  } else {
    std::error_code ec;
    const std::string data = undo_names_n::host_of(_current_data_dir);
    // A data directory that stayed empty is removed before the info object measures it. If the
    // emptiness check fails it answers false, and the directory stays.
    if (!data.empty() && fs::is_empty(data, ec)) plat::fs().unlinkat(AT_FDCWD, data.c_str(), AT_REMOVEDIR);
    // The header is read back from the file to get its size and timestamp. A journal no longer
    // than its header holds no events and is not added to the list.
    journal_header_s header;
    if (!header.read(_current_path.c_str())) {
      _notify("ER00049", {_current_path});
    } else if (st.st_size > header.header_size) {
      bool valid = false;
      auto info = std::make_unique<undo_journal_info_c>(_current_path, _stats, static_cast<int64_t>(st.st_size),
                                                        static_cast<int64_t>(header.timestamp), &valid,
                                                        _current_data_dir.c_str());
      if (valid) {
        _journals.push_back(std::move(info));
        // Runs after the new journal is on the list, so that its size counts too, and in the
        // variant for a caller that already holds _list_lock.
        _clean_old_undo_journals_locked(0);
      } else {
        _notify("ER00049", {_current_path});
      }
    }
  }
  _current_path.clear();
  _current_data_dir.clear();
}

size_t undo_journal_manager_c::listed() const {
  mtk_plain_lock_c hold(_list_lock);
  return _journals.size();
}

// Returns copies of the paths, as the info objects may be dropped from the list once the lock is
// released.
std::vector<std::string> undo_journal_manager_c::listed_paths() const {
  mtk_plain_lock_c hold(_list_lock);
  std::vector<std::string> out;
  for (const auto& j : _journals) out.push_back(j->path);
  return out;
}

