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

namespace {

constexpr const char* undo_suffix = ".ulog";

uint64_t host_uint(scenario_conf_c* conf, uint32_t row, uint64_t host) {
  vkf_value_c v;
  conf->get_host_data(row, host, v);
  return v.lookup_failed() ? 0 : v.as_uint64();
}

std::string host_of(const std::string& engine) {
  std::string host;
  return plat::map_engine_path(engine, &host, false) ? host : std::string();
}

// "<N>_<M>.ulog" with both numbers; false for any other name.
bool parse_undo_name(const std::string& name, uint64_t* n, uint64_t* m) {
  const size_t bar = name.find('_');
  const size_t suffix = name.size() >= 5 ? name.size() - 5 : std::string::npos;
  if (bar == std::string::npos || bar == 0 || suffix == std::string::npos || suffix <= bar + 1 ||
      name.compare(suffix, 5, undo_suffix) != 0)
    return false;
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  const std::string a = name.substr(0, bar), b = name.substr(bar + 1, suffix - bar - 1);
  if (!digits(a) || !digits(b)) return false;
  *n = std::strtoull(a.c_str(), nullptr, 10);
  *m = std::strtoull(b.c_str(), nullptr, 10);
  return true;
}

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

// Tells whether the break point it stands for ever answered "here or older".
class watched_break_point_c : public base_journal_manager_c::break_point_i {
 public:
  explicit watched_break_point_c(base_journal_manager_c::break_point_i* inner) : _inner(inner) {}
  int32_t compare_event(journal_event_c* event) override {
    const int32_t c = _inner ? _inner->compare_event(event) : 1;
    if (c <= 0) met = true;
    return c;
  }
  bool met = false;

 private:
  base_journal_manager_c::break_point_i* _inner;
};

}  // namespace

// ===== undo_journal_info_c

undo_journal_info_c::undo_journal_info_c(const std::string& path, undo_journal_stats_c* stats, int64_t size,
                                         int64_t timestamp, bool* valid, const char* data_dir)
    : stats(stats), path(path), size(size), timestamp(timestamp) {
  *valid = false;
  this->data_dir = data_dir ? data_dir : path.substr(0, path.size() >= 5 ? path.size() - 5 : 0);
  data_size = _undo_data_size();
  if (data_size == -1) return;
  *valid = true;
  if (stats) {
    mtk_lock_c l(&stats->stats_lock());
    stats->spool_size += static_cast<uint64_t>(data_size + size);
    if (stats->spool_begin_time == 0) stats->spool_begin_time = timestamp;
    since_previous = timestamp - stats->spool_end_time;
    stats->spool_end_time = timestamp;
  } else {
    since_previous = timestamp;
  }
}

undo_journal_info_c::~undo_journal_info_c() {
  if (!stats) return;
  std::error_code ec;
  if (fs::exists(host_of(data_dir), ec) || fs::exists(host_of(path), ec)) return;
  mtk_lock_c l(&stats->stats_lock());
  const uint64_t taken = static_cast<uint64_t>(std::max<int64_t>(0, data_size) + size);
  stats->spool_size = stats->spool_size > taken ? stats->spool_size - taken : 0;
}

int64_t undo_journal_info_c::_undo_data_size() {
  const std::string host = host_of(data_dir);
  return host.empty() ? -1 : tree_size(host);
}

int64_t undo_journal_info_c::_seq_number() const {
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  uint64_t n = 0, m = 0;
  if (!parse_undo_name(name, &n, &m) || m != 0) return -1;
  return static_cast<int64_t>(n);
}

// ===== rewind_process_status_c

rewind_process_status_c::rewind_process_status_c() : _start_time(plat::wall_time_s()) {}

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
  if (t < s)
    ratio = e < t ? 100 : (s - std::min(e, s)) * 100 / (s - t);
  else if (t > s)
    ratio = e > t ? 100 : (std::max(e, s) - s) * 100 / (t - s);
  _ratio = static_cast<uint8_t>(std::min<uint64_t>(ratio, 100));
  const int64_t spent = plat::wall_time_s() - _start_time;
  _remaining = _ratio == 0 ? 0 : (100 - _ratio) * spent / _ratio;
}

void rewind_process_status_c::finish() {
  mtk_plain_lock_c hold(_lock);
  _ratio = 100;
  _remaining = 0;
}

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
  const bool ok = !list.empty() && _get_first_event_id_from_undo_jounral(list.back().get(), &start);
  if (!ok) ZKTR_PRINT(TR_ERROR, "Fail to initialise break_point_rewind_process_status object.\n");
  status->initialise(ok ? start : 0, target_id);
  return ok;
}

// ===== break points

int32_t undo_journal_manager_c::std_break_point_c::compare_event(journal_event_c* event) {
  if (!event) return -1;
  if (event->event_id == target) return 0;
  return static_cast<int64_t>(event->event_id - target) < 0 ? -1 : 1;
}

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
  for (char& c : p)
    if (c == '\\') c = '/';
  for (char& c : dir)
    if (c == '\\') c = '/';
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir.empty() || p.size() <= dir.size() + 1 + 5 || p.compare(0, dir.size(), dir) != 0 || p[dir.size()] != '/' ||
      p.find('/', dir.size() + 1) != std::string::npos || p.compare(p.size() - 5, 5, undo_suffix) != 0 ||
      p.find("..") != std::string::npos) {
    ZKTR_PRINT(TR_ERROR, "Refused to remove %s outside the undo directory %s\n", path.c_str(), undo_dir.c_str());
    return false;
  }
  *file = host_of(p);
  *data = host_of(p.substr(0, p.size() - 5));
  return !file->empty() && !data->empty();
}

}  // namespace

bool undo_journal_manager_c::remove_journal(const std::string& path, const std::string& undo_dir) {
  std::string file, data;
  if (!journal_files(path, undo_dir, &file, &data)) return false;
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove_all(data, ec);
  return !ec;
}

bool undo_journal_manager_c::_retire_journal(const std::string& path) {
  std::string file, data;
  if (!journal_files(path, _undo_dir, &file, &data)) return false;
  const std::string folder = host_of(_undo_dir) + "/" + retired_folder;
  bool room = false;
  {
    mtk_plain_lock_c hold(_sweep_lock);
    room = _retired < max_retired;
  }
  std::error_code ec;
  fs::create_directory(folder, ec);
  // The journal first: a data directory left without it lists nothing.
  int moved = 0;
  bool whole = room && !ec && fs::is_directory(fs::symlink_status(folder, ec));
  for (const std::string* p : {&file, &data}) {
    if (!whole) break;
    const std::string to = folder + "/" + fs::path(*p).filename().string();
    if (::rename(p->c_str(), to.c_str()) == 0)
      ++moved;
    else if (errno != ENOENT)
      whole = false;
  }
  if (moved > 0) {
    // A sweeper of another undo directory's folder (the directory was read
    // again since) makes way for one of this one.
    if (_sweeper.joinable() && _swept != folder) _stop_sweeper();
    {
      mtk_plain_lock_c hold(_sweep_lock);
      _retired += static_cast<size_t>(moved);
      _unswept = true;
    }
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
        if (_retired > 0) --_retired;
      }
      batch.clear();
    };
    for (const fs::path& e : entries) {
      {
        mtk_plain_lock_c hold(_sweep_lock);
        if (_sweep_stop) return;
      }
      const int64_t size = _blank_out(e.string(), batch.size());
      if (size >= 0) {
        batch.emplace_back(e.string(), static_cast<uint64_t>(size));
        if (batch.size() >= blank_batch) settle();
        continue;
      }
      std::error_code ignored;
      fs::remove_all(e, ignored);
      mtk_plain_lock_c hold(_sweep_lock);
      if (_retired > 0) --_retired;
    }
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

int64_t undo_journal_manager_c::_blank_out(const std::string& file, size_t pending) {
  uint64_t n = 0, m = 0;
  if (!parse_undo_name(fs::path(file).filename().string(), &n, &m)) return -1;
  plat::fs_c& f = plat::fs();
  const int fd = f.open(file.c_str(), O_RDWR | O_NOFOLLOW, 0);
  if (fd < 0) return -1;
  struct stat st {};
  // A file with another link is someone else's too.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            st.st_size >= journal_header_s::size_on_disk && st.st_size <= max_blank_size;
  const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
  {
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
    const std::vector<unsigned char> zeros(std::min<uint64_t>(size, 64 << 10));
    ok = plat::write_all_at(f, fd, head, sizeof head, 0);
    for (uint64_t at = sizeof head; ok && at < size; at += zeros.size())
      ok = plat::write_all_at(f, fd, zeros.data(), std::min<uint64_t>(zeros.size(), size - at), static_cast<off_t>(at));
  }
  ::close(fd);
  return ok ? static_cast<int64_t>(size) : -1;
}

bool undo_journal_manager_c::_keep_blank(const std::string& file, uint64_t size, const std::string& blanks) {
  const std::string name = fs::path(file).filename().string();
  std::error_code ec;
  fs::create_directory(blanks, ec);
  const std::string to = blanks + "/" + name;
  if (!fs::is_directory(fs::symlink_status(blanks, ec)) ||
      ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return false;
  mtk_plain_lock_c hold(_sweep_lock);
  // Not read yet: the first take finds it there.
  if (_blanks_dir == blanks) {
    _blanks.push_back({to, size});
    _blank_bytes += size;
  }
  return true;
}

bool undo_journal_manager_c::_take_blank(const std::string& host) {
  const std::string blanks = host_of(_undo_dir) + "/" + blanks_folder;
  bool read = false;
  {
    mtk_plain_lock_c hold(_sweep_lock);
    if (_blanks_dir != blanks) {
      _blanks.clear();
      _blank_bytes = 0;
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
    if (::renameat2(AT_FDCWD, b.path.c_str(), AT_FDCWD, host.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Listed twice (read while the sweeper added it): the next one.
    if (errno == ENOENT) continue;
    mtk_plain_lock_c hold(_sweep_lock);
    _blank_bytes += b.size;
    _blanks.push_front(std::move(b));
    return false;
  }
}

void undo_journal_manager_c::_drop_blanks() {
  std::deque<blank_s> gone;
  {
    mtk_plain_lock_c hold(_sweep_lock);
    gone.swap(_blanks);
    _blank_bytes = 0;
  }
  for (const blank_s& b : gone) {
    std::error_code ec;
    fs::remove(b.path, ec);
  }
}

bool undo_journal_manager_c::_cut_to_records() {
  const int64_t end = _file.tell();
  const int fd = static_cast<int>(_file.get_file_handle());
  struct stat st {};
  if (end < journal_header_s::size_on_disk || fd < 0 || ::fstat(fd, &st) != 0) return false;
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
    for (fs::directory_iterator it(host_of(_undo_dir), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (it->is_directory(ec)) name += undo_suffix;
      uint64_t n = 0, m = 0;
      if (parse_undo_name(name, &n, &m)) largest = std::max(largest, n);
    }
    _numbered_dir = _undo_dir;
  }
  _last_number = std::min<uint64_t>(largest + 1, 0xFFFFFFFFull);
  return _last_number;
}

void undo_journal_manager_c::open_undo_journal() {
  ZKTR_ENTRY("undo_journal_manager_c::open_undo_journal");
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
    path = data_dir + undo_suffix;
    const std::string host = host_of(path);
    if (host.empty()) break;
    std::error_code ec;
    fs::create_directories(fs::path(host).parent_path(), ec);
    if (_take_blank(host)) {
      ok = reused = true;
      break;
    }
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
  if (!ok) {
    if (_file.is_open()) _file.close();
    _notify("ER00051", {path});
    return;
  }
  ZKTR_PRINT(TR_NOTE, "Created new undo journal %s%s\n", path.c_str(), reused ? " over a blank" : "");
  _reused = reused;
  _current_path = path;
  _current_data_dir = data_dir;
  _durable_size = -1;
  _data_dir_durable = false;
  _durable_copies.clear();
  _durable_entries = 0;
}

bool undo_journal_manager_c::make_durable() {
  ZKTR_ENTRY("undo_journal_manager_c::make_durable");
  if (!_file.is_open()) return true;
  const int fd = static_cast<int>(_file.get_file_handle());
  struct stat st {};
  if (!_file.flush() || fd < 0 || ::fstat(fd, &st) != 0) return false;
  // A blank written over ends where its records do, not at its size.
  const int64_t end = _reused ? _file.tell() : static_cast<int64_t>(st.st_size);
  // Nothing recorded since the last time: no step at all.
  if (end == _durable_size) return true;
  plat::fs_c& f = plat::fs();
  const std::string data = host_of(_current_data_dir);
  std::vector<std::string> names;
  const bool listed = !data.empty() && f.list_dir(data.c_str(), &names);
  bool ok = true;
  // Entries only come during an apply: the same count, nothing new to sync
  // (the sync before each event keeps this cheap).
  if (listed && names.size() != _durable_entries) {
    // Tail copies are written by the records' maker; entries moved in were
    // the replica's and keep what they had.
    for (const std::string& n : names) {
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
  if (ok && dir_first) ok = plat::sync_parent_dir(f, host_of(_current_path));
  if (ok && f.sync(fd, true) != 0) ok = false;
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Undo journal %s cannot be put on disk: %s\n", _current_path.c_str(), std::strerror(errno));
    return false;
  }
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

void undo_journal_manager_c::_close_undo_journal_locked() {
  ZKTR_ENTRY("undo_journal_manager_c::_close_undo_journal");
  if (!_file.is_open()) return;
  const std::string host = host_of(_current_path);
  // Durable before it is listed: a rewind relies on it.
  const bool durable = make_durable();
  if (durable && _reused && !_cut_to_records())
    ZKTR_PRINT(TR_WARNING, "Undo journal %s cannot be cut to its records: %s\n", _current_path.c_str(),
               std::strerror(errno));
  _file.close();
  _reused = false;
  struct stat st {};
  const bool sized = durable && !host.empty() && ::stat(host.c_str(), &st) == 0;
  if (!sized) {
    _notify("ER00064", {_current_path});
  } else {
    std::error_code ec;
    const std::string data = host_of(_current_data_dir);
    if (!data.empty() && fs::is_empty(data, ec)) fs::remove(data, ec);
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

std::vector<std::string> undo_journal_manager_c::listed_paths() const {
  mtk_plain_lock_c hold(_list_lock);
  std::vector<std::string> out;
  for (const auto& j : _journals) out.push_back(j->path);
  return out;
}

// ---- collection

namespace {

// Whether a whole record (its head's lengths and its trailer agree) starts at
// or after from: a crash tears only the last record.
bool whole_record_after(int fd, int64_t from, int64_t size) {
  constexpr size_t chunk = 1 << 20;
  std::vector<unsigned char> buf(chunk + 3);
  for (int64_t base = from; base < size; base += chunk) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - base, int64_t(chunk) + 3));
    if (::pread(fd, buf.data(), want, base) != static_cast<ssize_t>(want)) return false;
    for (size_t i = 0; i + 4 <= want; ++i) {
      if (std::memcmp(buf.data() + i, "APOZ", 4) != 0) continue;
      const int64_t end = base + int64_t(i) + 4;
      unsigned char trailer[4], head[7];
      if (end - 8 < from || ::pread(fd, trailer, 4, end - 8) != 4) continue;
      const int64_t start = end - int64_t(le_n::get32(trailer));
      if (start < from || ::pread(fd, head, sizeof head, start) != static_cast<ssize_t>(sizeof head)) continue;
      const int64_t length = static_cast<int64_t>(be_n::get16(head + 1)) + be_n::get32(head + 3) + 8;
      if (be_n::get16(head + 1) >= journal_event_c::fixed_header_size && start + length == end) return true;
    }
  }
  return false;
}

}  // namespace

bool undo_journal_manager_c::trim_torn_records(const std::string& path) {
  ZKTR_ENTRY("undo_journal_manager_c::trim_torn_records");
  const std::string host = host_of(path);
  const int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const int64_t size = st.st_size;
  int64_t at = journal_header_s::size_on_disk;
  unsigned char head[7], trailer[8];
  // Records are walked forward by their own lengths; the first one that
  // does not end in its trailer, and all after it, go.
  while (at < size) {
    if (::pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) break;
    const int64_t length = static_cast<int64_t>(be_n::get16(head + 1)) + be_n::get32(head + 3) + 8;
    if (be_n::get16(head + 1) < journal_event_c::fixed_header_size || at + length > size) break;
    if (::pread(fd, trailer, sizeof trailer, at + length - 8) != static_cast<ssize_t>(sizeof trailer) ||
        le_n::get32(trailer) != static_cast<uint32_t>(length) || std::memcmp(trailer + 4, "APOZ", 4) != 0)
      break;
    at += length;
  }
  bool ok = true;
  if (at < size && whole_record_after(fd, at, size)) {
    // Damage, not a crash's torn tail: cutting would drop the newest records.
    ZKTR_PRINT(TR_ERROR, "Undo journal %s: damaged record at %lld before whole ones\n", path.c_str(),
               static_cast<long long>(at));
    ok = false;
  } else if (at < size) {
    ZKTR_PRINT(TR_WARNING, "Undo journal %s: torn record at %lld cut off\n", path.c_str(), static_cast<long long>(at));
    ok = plat::fs().ftruncate(fd, at) == 0 && plat::fs().sync(fd, false) == 0;
  }
  ::close(fd);
  return ok;
}

bool undo_journal_manager_c::_collect_undo_journal(const std::string& name, const std::string& directory) {
  ZKTR_ENTRY("undo_journal_manager_c::_collect_undo_journal");
  uint64_t n = 0, m = 0;
  if (!parse_undo_name(name, &n, &m)) {
    ZKTR_PRINT(TR_ERROR, "Wrong format of undo journal name %s.\n", name.c_str());
    return false;
  }
  const std::string path = directory + "/" + name;
  const int64_t number = m == 0 ? static_cast<int64_t>(n) : -1;
  trim_torn_records(path);
  // A file no longer than a header (a crash while it was made) holds nothing to undo.
  struct stat before {};
  const bool holds_records = ::stat(host_of(path).c_str(), &before) != 0 ||
                             before.st_size > static_cast<off_t>(journal_header_s::size_on_disk);
  undo_journal_reader_c reader(path.c_str());
  if (reader.state() == journal_reader_c::st_failed) {
    if (reader.error()) _notify(reader.error()->id(), {reader.error()->text()});
    if (holds_records) _unreadable.push_back(number);
    return false;
  }
  struct stat st {};
  journal_header_s header;
  if (::stat(host_of(path).c_str(), &st) != 0 || !header.read(path.c_str())) {
    _notify("ER00049", {path});
    if (holds_records) _unreadable.push_back(number);
    return false;
  }
  if (st.st_size <= header.header_size) return true;
  bool valid = false;
  auto info = std::make_unique<undo_journal_info_c>(path, _stats, static_cast<int64_t>(st.st_size),
                                                    static_cast<int64_t>(header.timestamp), &valid, nullptr);
  if (!valid) {
    _notify("ER00049", {path});
    _unreadable.push_back(number);
    return true;
  }
  ZKTR_PRINT(TR_NOTE, "Journal is appended to the undo journals list %s.\n", path.c_str());
  _journals.push_back(std::move(info));
  return true;
}

bool undo_journal_manager_c::_collect_undo_journals(const char* directory) {
  mtk_plain_lock_c hold(_list_lock);
  return _collect_undo_journals_locked(directory);
}

bool undo_journal_manager_c::_collect_undo_journals_locked(const char* directory) {
  ZKTR_ENTRY("undo_journal_manager_c::_collect_undo_journals");
  if (!_journals.empty()) {
    _journals.clear();
    if (_stats) {
      mtk_lock_c l(&_stats->stats_lock());
      _stats->clear();
    }
  }
  _unreadable.clear();
  std::string dir;
  if (!directory) {
    if (!_reset_undo_dir_name()) return false;
    dir = _undo_dir;
  } else {
    dir = directory;
  }
  if (dir.empty()) return false;
  std::error_code ec;
  std::vector<std::pair<std::string, uint64_t>> names;
  for (fs::directory_iterator it(host_of(dir), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    names.emplace_back(it->path().filename().string(), 0);
  }
  if (ec) {
    _notify("ER00065", {dir});
  } else {
    // Oldest first, so that each record's time since the previous one is right.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
      uint64_t na = 0, ma = 0, nb = 0, mb = 0;
      const bool pa = parse_undo_name(a.first, &na, &ma), pb = parse_undo_name(b.first, &nb, &mb);
      const int64_t sa = pa && ma == 0 ? static_cast<int64_t>(na) : -1,
                    sb = pb && mb == 0 ? static_cast<int64_t>(nb) : -1;
      return sa < sb;
    });
    for (const auto& [name, size] : names) {
      if (dir.size() + 1 + name.size() >= 4096) {
        ZKTR_PRINT(TR_WARNING, "Skipping long journal name %s in directory %s (length %d)\n", name.c_str(), dir.c_str(),
                   static_cast<int>(dir.size() + 1 + name.size()));
        continue;
      }
      _collect_undo_journal(name, dir);
    }
  }
  _clean_old_undo_journals_locked(0);
  std::stable_sort(_journals.begin(), _journals.end(),
                   [](const auto& a, const auto& b) { return a->_seq_number() < b->_seq_number(); });
  return true;
}

// ---- retention

bool undo_journal_manager_c::_free_bytes(uint64_t* free) {
  if (_undo_dir.size() < 2 || _undo_dir[1] != ':') {
    // A host path: the file system's own figure.
    struct statvfs sv {};
    if (plat::fs().statvfs(host_of(_undo_dir).c_str(), &sv) != 0) return false;
    *free = static_cast<uint64_t>(sv.f_bavail) * (sv.f_frsize ? sv.f_frsize : sv.f_bsize);
    return true;
  }
  const std::string root = _undo_dir.substr(0, 2) + "\\";
  uint32_t spc = 0, bps = 0;
  uint64_t free_clusters = 0, total = 0;
  if (!plat::get_disk_free_space(root, &spc, &bps, &free_clusters, &total)) return false;
  *free = free_clusters * spc * bps;
  return true;
}

void undo_journal_manager_c::_clean_old_undo_journals(int64_t cutoff) {
  mtk_plain_lock_c hold(_list_lock);
  _clean_old_undo_journals_locked(cutoff);
}

void undo_journal_manager_c::_clean_old_undo_journals_locked(int64_t cutoff) {
  ZKTR_ENTRY("undo_journal_manager_c::_clean_old_undo_journals");
  if (cutoff != 0) {
    size_t n = 0;
    while (n < _journals.size() && _journals[n]->timestamp < cutoff) ++n;
    _remove_oldest(n);
    return;
  }
  if (!_conf || !_stats) return;
  auto span = [this] {
    mtk_lock_c l(&_stats->stats_lock());
    return _stats->spool_end_time - _stats->spool_begin_time;
  };
  auto size = [this] {
    mtk_lock_c l(&_stats->stats_lock());
    return _stats->spool_size;
  };
  // The oldest go while the span of the rest is over the interval: with the
  // first n gone, the span starts at the next one's time.
  const int64_t interval = static_cast<int64_t>(host_uint(_conf, host_row::recovery_interval, _host_index));
  if (interval > 0 && interval < span()) {
    const int64_t end = [this] {
      mtk_lock_c l(&_stats->stats_lock());
      return _stats->spool_end_time;
    }();
    size_t n = 1;
    while (n < _journals.size() && interval < end - _journals[n]->timestamp) ++n;
    _remove_oldest(n);
  }
  const uint64_t max_bytes = host_uint(_conf, host_row::max_disk_size, _host_index) << 20;
  if (max_bytes > 0 && max_bytes < size()) {
    // Each undo journal gone takes its files' size off.
    for (uint64_t before = 0; !_journals.empty() && max_bytes < size() && before != size();) {
      before = size();
      uint64_t left = before;
      size_t n = 0;
      while (n < _journals.size() && max_bytes < left) {
        const uint64_t taken = static_cast<uint64_t>(std::max<int64_t>(0, _journals[n]->data_size) + _journals[n]->size);
        left = left > taken ? left - taken : 0;
        ++n;
      }
      _remove_oldest(n);
    }
    _space_notice_sent = false;
  }
  const uint64_t threshold = host_uint(_conf, host_row::free_space_threshold, _host_index);
  uint64_t free = 0;
  const bool low = threshold != 0 && _free_bytes(&free) && free < threshold;
  {
    mtk_plain_lock_c hold(_sweep_lock);
    _low_space = low;
  }
  if (!low) return;
  // Blanks first: they hold nothing to undo.
  _drop_blanks();
  if (!_free_bytes(&free) || free >= threshold) return;
  ZKTR_PRINT(TR_WARNING, "Deleting undo journals: no space left on %s\n", _undo_dir.c_str());
  // Deleted at once: the space must be free before the next look.
  while (!_journals.empty() && free < threshold) {
    _remove_current_journal_info(0, true, true, true);
    if (!_free_bytes(&free)) break;
  }
  if (!_space_notice_sent) {
    _notify("ER00050", {});
    _space_notice_sent = true;
  }
}

void undo_journal_manager_c::_remove_oldest(size_t n) {
  ZKTR_ENTRY("undo_journal_manager_c::_remove_oldest");
  n = std::min(n, _journals.size());
  if (n == 0) return;
  // The history up to the newest of them at once: a cut takes every record
  // up to its id, so one cut leaves what a cut for each would.
  _remove_old_journal_history(n - 1);
  for (size_t i = 0; i < n; ++i) {
    _retire_journal(_journals[i]->path);
    _unlist_stats(i, true);
  }
  _journals.erase(_journals.begin(), _journals.begin() + static_cast<std::ptrdiff_t>(n));
}

void undo_journal_manager_c::_remove_current_journal_info(size_t index, bool remove_history, bool remove_files,
                                                          bool now) {
  ZKTR_ENTRY("undo_journal_manager_c::_remove_current_journal_info");
  if (index >= _journals.size()) return;
  undo_journal_info_c* j = _journals[index].get();
  if (remove_files) {
    if (remove_history) _remove_old_journal_history(index);
    if (now)
      remove_journal(j->path, _undo_dir);
    else
      _retire_journal(j->path);
  }
  _unlist_stats(index, index == 0);
  _journals.erase(_journals.begin() + static_cast<std::ptrdiff_t>(index));
}

void undo_journal_manager_c::_unlist_stats(size_t index, bool first) {
  if (!_stats) return;
  undo_journal_info_c* j = _journals[index].get();
  mtk_lock_c l(&_stats->stats_lock());
  if (index + 1 < _journals.size()) {
    undo_journal_info_c* next = _journals[index + 1].get();
    if (first) {
      next->since_previous = next->timestamp;
      _stats->spool_begin_time = next->timestamp;
    } else {
      next->since_previous = next->timestamp - _journals[index - 1]->timestamp;
    }
  } else {
    _stats->spool_end_time = j->timestamp - j->since_previous;
    if (_stats->spool_end_time == 0) _stats->spool_begin_time = 0;
  }
}

bool undo_journal_manager_c::_remove_old_journal_history(size_t newest) {
  ZKTR_ENTRY("undo_journal_manager_c::_remove_old_journal_history");
  if (!_history) {
    ZKTR_PRINT(TR_ERROR, "Journal history manager isn't initialized.\n");
    return false;
  }
  // An undo journal that cannot be read leaves the cut at the one before it.
  uint64_t id = 0;
  bool found = false;
  for (size_t k = std::min(newest + 1, _journals.size()); k > 0 && !found; --k) {
    const undo_journal_info_c* journal = _journals[k - 1].get();
    undo_journal_reader_c reader(journal->path.c_str());
    journal_event_c* e = reader.state() == journal_reader_c::st_failed ? nullptr : reader.read_event_header(false);
    if (!e) {
      ZKTR_PRINT(TR_ERROR, "Fail to get event id from undo journal file %s.\n", journal->path.c_str());
      continue;
    }
    id = e->event_id;
    found = true;
  }
  if (!found) return false;
  const bool ok = _history->remove_history_records_up_until(id);
  if (ok)
    ZKTR_PRINT(TR_NOTE, "Successfully remove history records up until event id %llu.\n",
               static_cast<unsigned long long>(id));
  else
    ZKTR_PRINT(TR_ERROR, "Fail to remove history records up until event id %llu.\n",
               static_cast<unsigned long long>(id));
  return ok;
}

void undo_journal_manager_c::_clean_undo_journals(bool remove_files) {
  while (!_journals.empty()) _remove_current_journal_info(0, false, remove_files, true);
  if (remove_files && !_undo_dir.empty()) {
    // Undo journals that were never listed go too.
    std::error_code ec;
    for (fs::directory_iterator it(host_of(_undo_dir), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

void undo_journal_manager_c::clear(bool remove_files) {
  mtk_plain_lock_c hold(_list_lock);
  _clear_locked(remove_files);
}

void undo_journal_manager_c::_clear_locked(bool remove_files) {
  ZKTR_ENTRY("undo_journal_manager_c::clear");
  if (_file.is_open()) _close_undo_journal_locked();
  _stop_sweeper();
  _clean_undo_journals(remove_files);
  _space_notice_sent = false;
  _undo_dir.clear();
  _numbered_dir.clear();
  _current_path.clear();
  _current_data_dir.clear();
  if (_own_stats) {
    mtk_lock_c l(&_own_stats->stats_lock());
    _own_stats->clear();
  }
}

void undo_journal_manager_c::_recount_stats() {
  if (!_stats) return;
  mtk_lock_c l(&_stats->stats_lock());
  _stats->clear();
  for (const auto& j : _journals) {
    _stats->spool_size += static_cast<uint64_t>(std::max<int64_t>(0, j->data_size) + j->size);
    if (_stats->spool_begin_time == 0) _stats->spool_begin_time = j->timestamp;
    j->since_previous = j->timestamp - _stats->spool_end_time;
    _stats->spool_end_time = j->timestamp;
  }
}

// ---- rewind

bool undo_journal_manager_c::_post_event_execution_step(journal_reader_c* reader, event_executor_c* executor) {
  ZKTR_ENTRY("undo_journal_manager_c::_post_event_execution_step");
  if (!reader) return true;
  reader->mark_curr_event_as_executed();
  journal_event_c* e = _applying;
  if (_rewind_point_time == 0 || !e || e->type == jtype::create || e->type == jtype::close ||
      e->type == jtype::change_attributes || !_conf || !executor)
    return true;
  const bool second = e->type == jtype::rename;
  std::string full;
  replica_place_c place;
  if (!executor->place_of(second ? e->get_second_name() : e->get_name(),
                          second ? e->get_second_root_index() : e->root_index, &full, &place)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get event root path\n");
    return true;
  }
  file_prop_data_s p;
  if (!reg_file_operator_c::load_props(place, &p)) {
    ZKTR_PRINT(TR_ERROR, "load_file_properties_from_disk %s failed with %d\n", full.c_str(), 0);
    return true;
  }
  // Windows file time of the rewind point.
  const uint64_t point = plat::filetime_of_seconds(_rewind_point_time);
  if (static_cast<uint64_t>(p.mtime) < point) {
    ZKTR_PRINT(TR_DEBUG, "file mtime is already smaller, %llu, skip setting\n",
               static_cast<unsigned long long>(p.mtime));
    return true;
  }
  std::string leaf;
  const int dir = file_operator_c::owner_of(place).open_parent(false, &leaf);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(_rewind_point_time), 0}};
  const bool set = dir >= 0 && ::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  if (dir >= 0) ::close(dir);
  if (set)
    executor->set_openfile_mtime(full.c_str(), point, second ? e->get_second_root_index() : e->root_index);
  else
    ZKTR_PRINT(TR_ERROR, "set_mtime_to_disk %s failed with %d\n", full.c_str(), 0);
  return true;
}

bool undo_journal_manager_c::_get_his_eventtime(break_point_i* break_point) {
  ZKTR_ENTRY("undo_journal_manager_c::_get_his_eventtime");
  if (!_history) {
    ZKTR_PRINT(TR_ERROR, "_history_mng NULL\n");
    return false;
  }
  _rewind_point_time = 0;
  for (const auto& j : _journals) {
    undo_journal_reader_c reader(j->path.c_str());
    while (journal_event_c* e = reader.read_event_header(false)) {
      if (break_point->compare_event(e) != 0) continue;
      int64_t t = 0;
      if (!_history->get_eventtime_by_id(e->event_id, &t)) {
        ZKTR_PRINT(TR_ERROR, "Failed to get history event\n");
        return false;
      }
      _rewind_point_time = t;
      ZKTR_PRINT(TR_NOTE, "get his event time %lld id %llu\n", static_cast<long long>(t),
                 static_cast<unsigned long long>(e->event_id));
      return true;
    }
  }
  return false;
}

bool undo_journal_manager_c::_execute_undo_journals(break_point_i* break_point, read_execute_events_c* executed) {
  ZKTR_ENTRY("undo_journal_manager_c::_execute_undo_journals");
  // The list's first id; each undo journal then goes on from the id the
  // one before stopped at.
  if (executed && executed->read_next() == 0 && !break_point) return true;
  std::unique_ptr<break_point_rewind_process_status> bound;
  if (break_point) bound = std::make_unique<break_point_rewind_process_status>(&_status);
  _rewind_point_time = 0;
  if (break_point && cfg_get_bool("RewindSetmtime", false)) _get_his_eventtime(break_point);
  event_executor_c executor(_conf, _host_index);
  executor.set_notification_mode(false);
  // Saved contents are named by full path inside this undo directory only.
  executor.set_undo_directory(_undo_dir);
  bool all_done = true;
  bool result = true;
  // Whether the rewind got to where it stops: its break point met an event
  // at or below it, or the list of ids ran out.
  watched_break_point_c watched(break_point);
  auto reached = [&] { return break_point ? watched.met : executed && executed->last_id() == 0; };
  // An unreadable undo journal newer than the next one to apply holds changes
  // this rewind cannot undo: going on past it would leave them in the tree.
  const std::vector<int64_t> unreadable = _unreadable;
  auto blocked = [&](int64_t next) {
    if (reached()) return false;
    for (int64_t u : unreadable)
      if (u > next) {
        ZKTR_PRINT(TR_ERROR, "Undo journal %lld cannot be read: the rewind cannot go past it.\n",
                   static_cast<long long>(u));
        return true;
      }
    return false;
  };
  size_t index = _journals.size();
  while (index > 0) {
    undo_journal_info_c* j = _journals[index - 1].get();
    if (blocked(j->_seq_number())) {
      result = false;
      break;
    }
    ZKTR_PRINT(TR_NOTE, "Undo journal %s\n", j->path.c_str());
    uint64_t first = 0;
    if (bound && break_point_rewind_process_status::_get_first_event_id_from_undo_jounral(j, &first))
      _status.update(first);
    auto reader = std::make_unique<undo_journal_reader_c>(j->path.c_str());
    if (reader->state() == journal_reader_c::st_failed) {
      if (reader->error()) _notify(reader->error()->id(), {reader->error()->text()});
      result = false;
      break;
    }
    result = _execute_journal(&executor, reader.get(), break_point ? &watched : nullptr, executed, 0, true);
    if (reader->state() == journal_reader_c::st_failed) result = false;
    if (result && reader->is_end() && reader->all_events_executed()) {
      reader.reset();
      _remove_current_journal_info(index - 1, false, true);
      index = _journals.size();
    } else {
      all_done = false;
      --index;
    }
    if (!result || _stop.load()) break;
  }
  if (result && index == 0 && blocked(INT64_MIN)) result = false;
  executor.close_all_open_files();
  _remove_finished(all_done && result);
  _recount_stats();
  return result;
}

void undo_journal_manager_c::_remove_finished(bool all_done) {
  if (_journals.empty() || !all_done) return;
  while (!_journals.empty()) _remove_current_journal_info(0, false, true);
}

bool undo_journal_manager_c::execute_untill(const uint64_t* target_id) {
  ZKTR_ENTRY("undo_journal_manager_c::execute_untill");
  _notify("SR00494", {_host_name()});
  bool result = false;
  {
    mtk_plain_lock_c hold(_list_lock);
    if (_collect_undo_journals_locked(nullptr)) {
      break_point_rewind_process_status bound(&_status);
      bound.initialise(_journals, target_id ? *target_id : 0);
      std::unique_ptr<std_break_point_c> bp;
      if (target_id) bp = std::make_unique<std_break_point_c>(*target_id);
      result = _execute_undo_journals(bp.get(), nullptr);
      if (result) {
        _status.finish();
        // Without a target the history stays as it is.
        if (target_id && (!_history || !_history->rewind_history_records_up_until(*target_id)))
          ZKTR_PRINT(TR_ERROR, "fail to remove history records up until event id %llu. \n",
                     static_cast<unsigned long long>(*target_id));
      }
    }
  }
  _notify(result ? "SR00488" : "SR00489", {});
  return result;
}

bool undo_journal_manager_c::rewind_to_last_consistent_point() {
  ZKTR_ENTRY("undo_journal_manager_c::rewind_to_last_consistent_point");
  const std::string host = _host_name();
  ZKTR_PRINT(TR_NOTE, "Start to rewind to last consistent point on host %s, %u, %d\n", host.c_str(), _scenario_id,
             static_cast<int>(_host_index));
  std::error_code ec;
  if (!_reset_undo_dir_name() || !fs::is_directory(host_of(_undo_dir), ec)) {
    ZKTR_PRINT(TR_NOTE, "Undo directory %s doesn't exist!\n", _undo_dir.c_str());
    return true;
  }
  mtk_plain_lock_c hold(_list_lock);
  consistency_bm_break_point_c bp;
  if (_collect_undo_journals_locked(nullptr) && _execute_undo_journals(&bp, nullptr)) {
    ZKTR_PRINT(TR_NOTE, "Rewind to last consistent point on host %s, %u, %d\n", host.c_str(), _scenario_id,
               static_cast<int>(_host_index));
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Failed to rewind to last consistent point on host %s, %u, %d\n", host.c_str(), _scenario_id,
             static_cast<int>(_host_index));
  return false;
}

bool undo_journal_manager_c::execute_by_list(const char* event_list_path) {
  ZKTR_ENTRY("undo_journal_manager_c::execute_by_list");
  _notify("SR00494", {_host_name()});
  bool result = false;
  {
    mtk_plain_lock_c hold(_list_lock);
    read_execute_events_c list;
    if (!_collect_undo_journals_locked(nullptr)) {
      result = false;
    } else if (!event_list_path || !list._init(event_list_path, true)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read event list file %s\n", event_list_path ? event_list_path : "");
    } else {
      result = _execute_undo_journals(nullptr, &list);
    }
  }
  _notify(result ? "SR00488" : "SR00489", {});
  return result;
}

bool undo_journal_manager_c::get_rewind_process_status(xml_item_c* tree) {
  if (!tree) return false;
  uint8_t ratio = 0;
  int64_t remaining = 0;
  _status.get(&ratio, &remaining);
  auto* item = new xml_item_c("rewind_process_status");
  generic_links_n::link_before(item, tree, nullptr);
  return item->set_attribute("ratio", static_cast<unsigned int>(ratio)) &&
         item->set_attribute("estimate_remaining_time", static_cast<long long>(remaining));
}

bool undo_journal_manager_c::_get_undo_headers_info(uint64_t request, xml_item_c* answer) {
  ZKTR_ENTRY("undo_journal_manager_c::_get_undo_headers_info");
  if (!answer) return false;
  uint64_t chunk = 1000;
  if (cfg_value_c* v = cfg_find_value("NumUndoPointsInList", nullptr)) chunk = v->as_uint();
  if (chunk == 0) chunk = 1000;
  if (request == 0) request = 1;
  // The journals are read outside the list lock: a journal removed meanwhile
  // only ends its walk early.
  std::vector<std::pair<std::string, std::string>> journals;
  {
    mtk_plain_lock_c hold(_list_lock);
    for (auto it = _journals.rbegin(); it != _journals.rend(); ++it) journals.emplace_back((*it)->path, (*it)->data_dir);
  }
  const uint64_t skip = (request - 1) > UINT64_MAX / chunk ? UINT64_MAX : (request - 1) * chunk;
  auto* list = new xml_item_c("EvLst");
  generic_links_n::link_before(list, answer, nullptr);
  uint64_t total = 0, sent = 0;
  for (const auto& [path, data_dir] : journals) {
    undo_journal_reader_c reader(path.c_str());
    while (journal_event_c* e = reader.read_event_header(false)) {
      auto view = std::make_unique<xml_item_c>("ev");
      if (!e->_to_xml_undo_event_in_rewind_view_format(view.get(), data_dir.c_str()) || !view->get_attribute("e")) {
        ZKTR_PRINT(TR_DEBUG, "No rewind view for event %llu of type %u\n", static_cast<unsigned long long>(e->event_id),
                   static_cast<unsigned>(e->type));
        continue;
      }
      ++total;
      if (total <= skip || sent >= chunk) continue;
      // Events without a path stand in no root directory.
      if (!view->get_attribute("r")) view->set_attribute("r", 255u);
      generic_links_n::link_before(view.release(), list, nullptr);
      ++sent;
    }
  }
  const uint64_t done = std::min(total, skip) + sent;
  list->set_attribute("Nm", static_cast<unsigned long long>(sent));
  list->set_attribute("Rc", static_cast<unsigned long long>(done < total ? request + 1 : 0));
  list->set_attribute("Nr", static_cast<unsigned long long>(done));
  list->set_attribute("Tn", static_cast<unsigned long long>(total));
  return true;
}

// ---- saved state, spool changes

bool undo_journal_manager_c::save_state(xml_item_c* item) {
  if (!item) return false;
  mtk_plain_lock_c hold(_list_lock);
  if (!item->set_attribute("dir", _undo_dir.c_str())) return false;
  for (const auto& j : _journals) {
    auto* child = new xml_item_c("J");
    generic_links_n::link_before(child, item, nullptr);
    if (!child->set_attribute("Nm", j->path.c_str()) ||
        !child->set_attribute("File_size", static_cast<long long>(j->size)))
      return false;
  }
  return true;
}

bool undo_journal_manager_c::restore_state(xml_item_c* item) {
  ZKTR_ENTRY("undo_journal_manager_c::restore_state");
  if (!item) return false;
  const char* dir = item->attribute_text("dir");
  if (!dir) return false;
  mtk_plain_lock_c hold(_list_lock);
  // The saved directory must be this scenario's own; the saved names only
  // its undo journals.
  std::string own;
  if (_conf && obtain_undo_dir_path(&own, _conf, _host_index) && own != dir) {
    ZKTR_PRINT(TR_ERROR, "Saved undo directory %s is not %s\n", dir, own.c_str());
    return false;
  }
  _undo_dir = dir;
  for (xml_item_c* c = xml_tree_find_child("J", item); c; c = c->next_sibling_item()) {
    if (!c->name() || std::strcmp(c->name(), "J") != 0) continue;
    const char* nm = c->attribute_text("Nm");
    labeled_value_c* size = c->find_attribute("File_size");
    if (!size) return false;
    std::string p = nm ? nm : "";
    const size_t slash = p.find_last_of('/');
    uint64_t n = 0, m = 0;
    if (slash == std::string::npos || p.substr(0, slash) != _undo_dir ||
        !parse_undo_name(p.substr(slash + 1), &n, &m)) {
      ZKTR_PRINT(TR_ERROR, "Saved undo journal %s is outside %s, refused\n", p.c_str(), _undo_dir.c_str());
      _journals.clear();
      return false;
    }
    journal_header_s header;
    if (!header.read(p.c_str())) continue;
    bool valid = false;
    auto info = std::make_unique<undo_journal_info_c>(p, _stats, static_cast<int64_t>(size->as_uint64()),
                                                      static_cast<int64_t>(header.timestamp), &valid, nullptr);
    if (valid) _journals.push_back(std::move(info));
  }
  return true;
}

bool undo_journal_manager_c::move_undo_journal_to_new_dir(scenario_conf_c* new_conf) {
  ZKTR_ENTRY("undo_journal_manager_c::move_undo_journal_to_new_dir");
  _stop_sweeper();
  std::string target;
  if (!obtain_undo_dir_path(&target, new_conf, _host_index)) return false;
  std::error_code ec;
  const std::string from = host_of(_undo_dir), to = host_of(target);
  if (from.empty() || to.empty()) return false;
  // Dropped undo journals and blanks are not carried along.
  fs::remove_all(from + "/" + retired_folder, ec);
  fs::remove_all(from + "/" + blanks_folder, ec);
  fs::create_directories(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    ZKTR_PRINT(TR_ERROR, "Can't copy the undo journals %s to the new dir %s", _undo_dir.c_str(), target.c_str());
    return false;
  }
  fs::remove_all(from, ec);
  return true;
}

bool undo_journal_manager_c::update_spool_dir(scenario_conf_c* new_conf) {
  ZKTR_ENTRY("undo_journal_manager_c::update_spool_dir");
  mtk_plain_lock_c hold(_list_lock);
  if (cfg_get_bool("KeepUndoJournal", false)) {
    if (!move_undo_journal_to_new_dir(new_conf)) return false;
    _journals.clear();
  } else {
    _clear_locked(true);
  }
  return obtain_undo_dir_path(&_undo_dir, new_conf, _host_index);
}
