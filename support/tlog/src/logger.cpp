/*
 * Writes trace lines to a current log file and rotates it by renaming it with a rising number.
 * Settings fix the directory, base name and optional process id, from which the current name is
 * built; opening that file takes an exclusive lock and writes a header. When enough bytes are
 * written, the next open moves the full file away and trims the oldest rotated ones. A directory
 * scan takes over files left by earlier runs, using the lock to tell them from live ones. Rotated
 * names are kept newest first, and the highest number used so far is shared by scanning and
 * rotation.
 */
#include "logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "tlog_path.h"
#include "tlog_version.h"
#include "tr_stream.h"

namespace {

struct si_list_s {
  std::string name;
  uint32_t number;
};

// Failures are reported with Windows error codes, so errno values are translated before they reach
// a message.
int win_errno(int e) { return static_cast<int>(plat::win_error_from_errno(e)); }

// True when another open description holds the file's lock: the file is the
// live log of some logger and must not be moved or deleted under it.
bool locked_elsewhere(const std::string& path) {
  // A file that cannot be opened counts as not locked. If the test itself gets the lock, closing
  // the descriptor releases it again.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// Fallback of _move across file systems. It returns true only once the copy is complete and
// synced, because the caller then deletes the source; a partial target is removed.
bool copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (ok && ::fsync(out) != 0) ok = false;
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Classifies name against the base: B.log / B_P.log (current, number -1) or
// B.log.n / B_P.log.n (rotated, number n).
bool classify(const std::string& name, const std::string& base, int64_t* number) {
  if (base.empty() || name.compare(0, base.size(), base) != 0) return false;
  size_t pos = base.size();
  if (pos < name.size() && name[pos] == '_') {
    size_t start = ++pos;
    while (pos < name.size() && name[pos] >= '0' && name[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  // With base "app", "app.log" and "app_12.log" give -1 and "app_12.log.3" gives 3, while
  // "app_.log", "app.log." and "app.logs" are refused.
  if (name.compare(pos, 4, ".log") != 0) return false;
  pos += 4;
  if (pos == name.size()) {
    *number = -1;
    return true;
  }
  if (name[pos] != '.' || ++pos == name.size()) return false;
  uint64_t n = 0;
  for (; pos < name.size(); ++pos) {
    if (name[pos] < '0' || name[pos] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(name[pos] - '0');
    // Checked after each digit, so n cannot overflow 64 bits however long the suffix is, and the
    // result fits the 32-bit counter.
    if (n > 0xFFFFFFFFull) return false;
  }
  *number = static_cast<int64_t>(n);
  return true;
}

// Cuts at the first dot, so "tool.v2.bin" becomes "tool"; a name without a dot stays whole.
std::string program_base_name() {
  std::string name = plat::program_file_name();
  return name.substr(0, name.find('.'));
}

}  // namespace

logger_c::logger_c() : _pid(static_cast<uint32_t>(::getpid())) {}

logger_c::~logger_c() { close(); }

// The trailing slash is needed because make_current_name joins directory and base name without
// adding one.
std::string logger_c::default_directory() { return plat::host_path("log") + "/"; }

// Leaves _in_use set, so a later open still rotates the file that was closed here. Calling it
// twice is harmless.
void logger_c::close() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

void logger_c::reset() {
  close();
  _in_use = false;
  _pid = static_cast<uint32_t>(::getpid());
  _add_pid = false;
  _size_limit = 5242880;
  _files_to_keep = 5;
  _highest = 0;
  _bytes = 0;
  _base.clear();
  _current.clear();
  _dir.clear();
  _rotated.clear_strings();
}

// The directory and base name must be settled before the current name is built from them. Trimming
// follows at once, so a lower files_to_keep takes effect without waiting for a rotation. Without
// reopen_always, only a logger already in use is reopened, and only if its name changed.
void logger_c::apply_settings(bool add_pid, uint64_t size_limit, uint64_t files_to_keep,
                              const char* dir, const char* base_name, bool no_scan, reopen_t rule,
                              tr_stream_c* err) {
  bool pid_changed = add_pid != _add_pid;
  _add_pid = add_pid;
  _size_limit = size_limit;
  _files_to_keep = files_to_keep;
  bool dir_changed = set_directory(dir, base_name, no_scan);
  bool changed = pid_changed || dir_changed || _current.empty();
  if (changed) make_current_name();
  trim();
  if (rule == reopen_always || (changed && _in_use)) open(err);
}

// Returns true only if the directory changed; otherwise base_name is ignored and no scan runs. A
// null or empty dir keeps the present directory, or picks the default if there is none yet.
bool logger_c::set_directory(const char* dir, const char* base_name, bool no_scan) {
  if (dir && *dir) {
    std::string d = dir;
    if (d.back() != '/') d += '/';
    if (d == _dir) return false;
    _dir = d;
  } else if (!_dir.empty()) {
    return false;
  } else {
    _dir = default_directory();
  }
  tlog_path_n::create_directory(_dir);
  if (base_name && *base_name)
    _base.assign(base_name, strnlen(base_name, 4095));
  else if (_base.empty())
    _base = program_base_name();
  if (!no_scan) scan_directory();
  return true;
}

void logger_c::_move_current_away() {
  close();
  // The number is used up even if the move fails; the name is listed only when the file really
  // moved.
  ++_highest;
  std::string to = _current + "." + std::to_string(_highest);
  if (_move(_current, to) && !_rotated.find(to.c_str(), true)) _rotated.insert_copy(to.c_str());
}

void logger_c::make_current_name() {
  // Must run while _current still holds the old name, since that is the file to be moved.
  if (_in_use && !_current.empty()) _move_current_away();
  if (_base.empty()) _base = program_base_name();
  if (_dir.empty()) _dir = default_directory();
  _current = _dir + _base;
  if (_add_pid) _current += "_" + std::to_string(_pid);
  _current += ".log";
}

bool logger_c::_move(const std::string& from, const std::string& to) {
  std::string f = tlog_path_n::normal_form(from), t = tlog_path_n::normal_form(to);
  // Without this test, the unlink of the target would delete the source when both names are the
  // same.
  if (::strcasecmp(f.c_str(), t.c_str()) == 0) return false;
  ::unlink(t.c_str());
  if (::rename(f.c_str(), t.c_str()) == 0) return true;
  if (errno != EXDEV || !copy_file(f, t)) return false;
  ::unlink(f.c_str());
  return true;
}

bool logger_c::open(tr_stream_c* err) {
  if (_current.empty()) make_current_name();
  if (_in_use) {
    _move_current_away();
    trim();
  }
  _bytes = 0;
  close();
  // Opened without O_TRUNC, because the lock is tested only afterwards: truncating here would wipe
  // a file another logger is writing. The lock lasts as long as the descriptor, which is what
  // locked_elsewhere relies on.
  int fd = ::open(_current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int code = 0;
  if (fd < 0) {
    code = win_errno(errno);
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another logger writes this file: the system's sharing violation.
    code = 32;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    if (err)
      *err << "Unable to open logfile " << _current.c_str() << ", err=" << code;
    else
      std::fprintf(stderr, "Unable to open logfile %s! Error code=%d\n", _current.c_str(), code);
    return false;
  }
  _fd = fd;
  // Set before the header is written, so after a failed header the next open moves this file away
  // first.
  _in_use = true;

  char stamp[64] = "";
  time_t now = ::time(nullptr);
  ::ctime_r(&now, stamp);
  tr_stream_c header;
  header << "\xEF\xBB\xBF" << stamp << " TLOG Log File #" << _highest << ", Version = "
         << tlog_version::major << "." << tlog_version::minor << "."
         << tlog_version::service_pack << "." << tlog_version::build << "\r\n";
  ssize_t n = ::write(_fd, header.c_str(), header.length());
  if (n != static_cast<ssize_t>(header.length())) {
    code = n < 0 ? win_errno(errno) : 112;
    if (err)
      *err << "Unable to write to file " << _current.c_str() << "! Error code= " << code;
    else
      std::fprintf(stderr, "Unable to write to file %s! Error code=%d\n", _current.c_str(), code);
    close();
    return false;
  }
  // The three bytes of the UTF-8 byte order mark are not counted.
  _bytes = header.length() - 3;
  return true;
}

void logger_c::write(const char* a, size_t na, const char* b, size_t nb) {
  if (_fd < 0) return;
  // Prefix and text in one call: one system call a line, and the line's two
  // parts never apart in a file other writers share.
  struct iovec parts[2] = {{const_cast<char*>(a), na}, {const_cast<char*>(b), nb}};
  int first = 0;
  while (first < 2) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    // A result of 0 does not set errno, so a stale value would otherwise be reported as the cause.
    errno = 0;
    const ssize_t w = ::writev(_fd, parts + first, 2 - first);
    if (w > 0) {
      // Resumes after a partial write. With parts of 10 and 20 bytes and 15 written, the first
      // part is finished and the second continues at offset 5 with 15 bytes left.
      size_t done = static_cast<size_t>(w);
      while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
      if (first < 2) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    int code = errno ? win_errno(errno) : 112;
    std::fprintf(stderr, "Unable to write to file %s! Error code=%d\n", _current.c_str(), code);
    close();
    return;
  }
  _bytes += na + nb;
  // Checked after the whole line is out, so a line is never split between files and a file may
  // pass the limit by its last line.
  if (_bytes >= _size_limit) open(nullptr);
}

void logger_c::trim() {
  while (_rotated.num() > _files_to_keep) {
    // New names go to the front, so the last entry is the oldest. The pointer comes from the list,
    // hence the file is deleted before its entry is removed.
    const char* oldest = static_cast<const char*>(_rotated.last());
    ::unlink(tlog_path_n::normal_form(oldest).c_str());
    _rotated.remove_string(oldest);
  }
}

void logger_c::scan_directory() {
  std::string dir = tlog_path_n::normal_form(_dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are collected first, so the renames and deletions below cannot disturb the directory
  // reading.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(d);

  std::vector<si_list_s> rotated;
  std::string leftover;
  std::string plain = _base + ".log";
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    int64_t number = 0;
    if (!classify(*it, _base, &number)) continue;
    std::string full = dir + "/" + *it;
    if (number >= 0) {
      rotated.push_back({full, static_cast<uint32_t>(number)});
      continue;
    }
    // A current file of an earlier run; a live logger's file is left alone.
    if (locked_elsewhere(full)) continue;
    // At most one leftover is kept: the plain name wins over those with a process id, and the
    // others are deleted.
    if (*it == plain) {
      if (!leftover.empty()) ::unlink(leftover.c_str());
      leftover = full;
    } else if (leftover.empty()) {
      leftover = full;
    } else {
      ::unlink(full.c_str());
    }
  }

  // Sorted by number, not by name, as text order would put ".10" before ".9".
  std::sort(rotated.begin(), rotated.end(),
            [](const si_list_s& a, const si_list_s& b) { return a.number < b.number; });
  uint32_t h = rotated.empty() ? 0 : rotated.back().number;
  // Lowest first, each to the front: the list ends highest first.
  for (const auto& r : rotated)
    if (!_rotated.find(r.name.c_str(), true)) _rotated.insert_copy(r.name.c_str());
  if (!leftover.empty()) {
    // With rotated files 3 and 7 present, a leftover "app.log" becomes "app.log.8" and h ends at
    // 8.
    std::string to = leftover + "." + std::to_string(h + 1);
    if (_move(leftover, to) && !_rotated.find(to.c_str(), true)) _rotated.insert_copy(to.c_str());
    ++h;
  }
  // Never lowers the counter when a newly chosen directory holds only smaller numbers.
  _highest = std::max(_highest, h);
}

// A pid of 0 stands for the calling process. The file is switched only if the pid is part of its
// name and the logger is in use.
void logger_c::change_pid(uint32_t pid) {
  if (pid == 0) pid = static_cast<uint32_t>(::getpid());
  if (pid == _pid) return;
  _pid = pid;
  if (_add_pid && _in_use) {
    make_current_name();
    open(nullptr);
  }
}
