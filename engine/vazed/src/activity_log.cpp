/*
 * Keeps two logs on disk that name the files under change, so that after a stop of the host the
 * next open can tell which files may have changed without a durable record. A change takes an
 * entry with enter, which syncs the name first, and the entry's destructor counts the change out
 * again. begin_pass starts a new period, sends new entries to the other log and waits for the
 * changes of the ended one; end_pass then says whether that period's entries are still needed. _mu
 * guards the periods, sizes and counts these calls share, and open has to succeed first.
 */
#include "vazed/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/host_root.h"

namespace vazed {
namespace {

// Bounds a path read back: the longest name a journal record takes.
constexpr size_t max_path = 32 * 1024;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string kernel_boot_id() {
  std::string id;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
  return id;
}

}  // namespace

// "<group> <length> <path>\n": a name may hold any byte but NUL.
std::string activity_line(uint16_t group, const std::string& path) {
  // The length goes before the path, so a space or newline in a name cannot end the record early:
  // group 7 and "/a b" give "7 4 /a b\n".
  return std::to_string(group) + " " + std::to_string(path.size()) + " " + path + "\n";
}

std::map<uint16_t, std::set<std::string>> parse_activity(const std::string& text) {
  std::map<uint16_t, std::set<std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    // Takes at most six digits, enough for both limits and too few to overflow. The space after
    // them must lie within the text, so at never passes text.size().
    const auto number = [&](uint64_t limit, uint64_t* v) {
      size_t end = at;
      while (end < text.size() && end - at < 6 && text[end] >= '0' && text[end] <= '9') ++end;
      if (end == at || end >= text.size() || text[end] != ' ') return false;
      *v = std::strtoull(text.substr(at, end - at).c_str(), nullptr, 10);
      at = end + 1;
      return *v <= limit;
    };
    uint64_t group = 0, length = 0;
    if (!number(UINT16_MAX, &group) || !number(max_path, &length)) break;
    // The subtraction cannot wrap, as at is at most text.size(). A record cut short or without its
    // newline ends the reading, and what was parsed before it is kept.
    if (text.size() - at < length + 1 || text[at + length] != '\n') break;
    std::string path = text.substr(at, length);
    at += length + 1;
    if (path.empty() || path.find('\0') != std::string::npos) continue;
    out[static_cast<uint16_t>(group)].insert(std::move(path));
  }
  return out;
}

activity_log_c::activity_log_c(std::string dir, std::string boot_id)
    : _dir(std::move(dir)), _boot_id(boot_id.empty() ? kernel_boot_id() : std::move(boot_id)) {}

activity_log_c::~activity_log_c() {
  for (int& fd : _fd)
    if (fd >= 0) ::close(fd);
}

std::string activity_log_c::log_path(uint64_t period) const {
  return _dir + "/activity." + std::to_string(period % 2);
}

bool activity_log_c::open(std::string* why) {
  plat::fs_c& f = plat::fs();
  if (!plat::make_dirs(_dir)) {
    *why = "cannot create " + _dir + ": " + std::strerror(errno);
    return false;
  }
  // The mark stands from a successful open until close_clean. Its boot id tells a stop of the
  // daemon alone from one of the host, and an empty mark still counts as one.
  const std::string mark = _dir + "/running";
  std::string before;
  const bool marked = (std::ifstream(mark) >> before).good() || ::access(mark.c_str(), F_OK) == 0;
  // What a stop of the host left unsynced is the logs' files; an earlier stop
  // of that kind not yet cleared stays until a clean stop.
  // Each file read on its own: a torn log hides nothing of another.
  const auto take = [&](const std::string& path) {
    for (auto& [group, files] : parse_activity(read_text(path))) _left_over[group].merge(files);
  };
  take(_dir + "/left_over");
  if (marked && before != _boot_id) {
    _unclean_host = true;
    take(log_path(0));
    take(log_path(1));
  } else if (marked) {
    // The daemon alone stopped: the page cache holds what it wrote; on the disk now.
    const int root = plat::fs().open(_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // The logs are emptied below, so the changes their entries name have to reach the disk first.
    const bool synced = root >= 0 && f.sync_fs(root) == 0;
    if (root >= 0) ::close(root);
    if (!synced) {
      *why = "cannot sync what the daemon before wrote: " + std::string(std::strerror(errno));
      return false;
    }
  }
  std::string left;
  for (const auto& [group, files] : _left_over)
    for (const std::string& file : files) left += activity_line(group, file);
  _unclean_host = _unclean_host || !left.empty();
  // Kept before the logs are emptied: a stop in between still leaves the names in one place or the
  // other.
  if (!left.empty() && !plat::write_file_atomic(_dir + "/left_over", left, 0600)) {
    *why = "cannot keep the files left over in " + _dir;
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    _fd[i] = f.open(log_path(i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_fd[i] < 0 || f.ftruncate(_fd[i], 0) != 0 || f.sync(_fd[i], true) != 0) {
      *why = "cannot open " + log_path(i) + ": " + std::strerror(errno);
      return false;
    }
  }
  // The logs' own entries, or a power loss takes them with what they name.
  if (!plat::sync_parent_dir(f, log_path(0))) {
    *why = "cannot sync " + _dir + ": " + std::strerror(errno);
    return false;
  }
  // Written last, once the logs are empty and synced, so this boot's id never stands beside
  // entries of an earlier boot.
  if (!plat::write_file_atomic(mark, _boot_id + "\n", 0600)) {
    *why = "cannot write " + mark + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::set<std::string> activity_log_c::left_over_any() const {
  std::set<std::string> all;
  for (const auto& [group, files] : _left_over) all.insert(files.begin(), files.end());
  return all;
}

std::set<std::string> activity_log_c::left_over(uint16_t group) const {
  auto it = _left_over.find(group);
  return it == _left_over.end() ? std::set<std::string>{} : it->second;
}

void activity_log_c::close_clean() {
  std::lock_guard<std::mutex> l(_mu);
  plat::fs().unlinkat(AT_FDCWD, (_dir + "/running").c_str(), 0);
  // open reads left_over whether or not the mark is there, so it has to go as well.
  plat::fs().unlinkat(AT_FDCWD, (_dir + "/left_over").c_str(), 0);
  plat::sync_parent_dir(plat::fs(), _dir + "/running");
}

activity_log_c::entry_c::~entry_c() {
  if (_log) _log->leave(_period);
}

void activity_log_c::leave(uint64_t period) {
  std::lock_guard<std::mutex> l(_mu);
  auto it = _changing.find(period);
  if (it != _changing.end() && --it->second == 0) {
    _changing.erase(it);
    _cv.notify_all();
  }
}

// The map holds false while a file's line is being written and true once it is synced. Later
// changes of the file in the same period only count themselves in, so a thousand of them cost one
// sync.
activity_log_c::entry_c activity_log_c::enter(uint16_t group, const std::string& path) {
  std::unique_lock<std::mutex> l(_mu);
  const auto key = std::make_pair(group, path);
  _cv.wait(l, [&] { return !_emptying; });
  for (;;) {
    const uint64_t period = _period;
    auto it = _entries.find(key);
    if (it == _entries.end()) break;
    if (it->second) {
      ++_changing[period];
      return entry_c(this, period, true);
    }
    // Another change of the file writes its entry: this one waits for it.
    _cv.wait(l, [&] {
      // A new period, a failed write that dropped the entry or a synced line ends the wait. The
      // loop then looks again, and after a failure one of the waiters writes the line itself.
      auto e = _entries.find(key);
      return _period != period || e == _entries.end() || e->second;
    });
    _cv.wait(l, [&] { return !_emptying; });
  }
  const uint64_t period = _period;
  const int fd = _fd[period % 2];
  const std::string line = activity_line(group, path);
  // The range is reserved under the lock, so writers running at once never share bytes: with 100
  // bytes in the log a 12-byte line goes to 100 and the next to 112.
  const int64_t at = _size[period % 2];
  _size[period % 2] += static_cast<int64_t>(line.size());
  _entries[key] = false;
  ++_changing[period];
  l.unlock();
  plat::fs_c& f = plat::fs();
  const bool ok = fd >= 0 && plat::write_all_at(f, fd, line.data(), line.size(), at) && f.sync(fd, true) == 0;
  l.lock();
  // begin_pass may have cleared the entries meanwhile; setting the key then would claim a line
  // that the new period's log does not hold.
  if (_period == period) {
    if (ok)
      _entries[key] = true;
    else
      _entries.erase(key);
  }
  _cv.notify_all();
  // A failed entry is counted in _changing too, and its destructor counts it out.
  return entry_c(this, period, ok);
}

// With period 4 current, this makes 5 current and log 1 takes the new entries, while log 0 keeps
// those of period 4. The next call, which makes 6 current, empties log 0 only if it is marked
// covered by then.
void activity_log_c::begin_pass() {
  std::unique_lock<std::mutex> l(_mu);
  const uint64_t ended = _period++;
  _entries.clear();
  const int next = static_cast<int>(_period % 2);
  // The log's last period ended two passes ago; a failed pass leaves its entries.
  if (_covered[next] && _fd[next] >= 0 && _size[next] > 0) {
    // enter is held back until the truncation is done, as a line written before it would be cut
    // off.
    _emptying = true;
    l.unlock();
    const bool emptied = plat::fs().ftruncate(_fd[next], 0) == 0;
    l.lock();
    if (emptied) _size[next] = 0;
    _emptying = false;
  }
  _cv.notify_all();
  // A thread that still holds an entry of the ended period must not call this, or it waits for
  // itself.
  _cv.wait(l, [&] { return _changing.find(ended) == _changing.end(); });
}

bool activity_log_c::has_entries() {
  std::lock_guard<std::mutex> l(_mu);
  return !_entries.empty();
}

void activity_log_c::end_pass(bool ok) {
  std::lock_guard<std::mutex> l(_mu);
  // Follows begin_pass, so _period - 1 is the period that call ended.
  _covered[(_period - 1) % 2] = ok;
}

}  // namespace vazed
