#include "platform/fault_fs.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace plat {

namespace {

bool matches(const std::string& pattern, const std::string& path) {
  return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// The errors a rule may name.
struct error_name_s {
  const char* name;
  int error;
};
constexpr error_name_s error_names[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EDQUOT", EDQUOT},
                                        {"EROFS", EROFS},   {"EACCES", EACCES}, {"ENOMEM", ENOMEM},
                                        {"SHORT", fs_short_write}};

bool step_of(const std::string& name, fs_step_e* out) {
  for (fs_step_e s : {fs_step_e::write, fs_step_e::sync, fs_step_e::sync_dir, fs_step_e::rename, fs_step_e::change,
                      fs_step_e::writeback})
    if (name == fs_step_name(s)) return *out = s, true;
  return false;
}

// The path a name of dirfd stands for, for matching only.
std::string path_at(int dirfd, const char* name) {
  if (name && *name == '/') return name;
  std::string dir = dirfd == AT_FDCWD ? std::string(".") : path_of_fd(dirfd);
  return dir + "/" + (name ? name : "");
}

void append_hit(const std::string& file, fs_step_e step, const std::string& path) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::string(fs_step_name(step)) + " " + path + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

const char* fs_step_name(fs_step_e step) {
  switch (step) {
    case fs_step_e::write:
      return "write";
    case fs_step_e::sync:
      return "sync";
    case fs_step_e::sync_dir:
      return "sync_dir";
    case fs_step_e::rename:
      return "rename";
    case fs_step_e::change:
      return "change";
    case fs_step_e::writeback:
      return "writeback";
  }
  return "?";
}

std::string path_of_fd(int fd) {
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

void fault_fs_c::add(const fs_fault_s& fault) {
  std::lock_guard<std::mutex> l(_m);
  _rules.push_back({fault, 0});
}

void fault_fs_c::crash_after(uint64_t nth, const std::string& pattern, crash_on_e on) {
  std::lock_guard<std::mutex> l(_m);
  _crashes.push_back({pattern, nth, on, 0});
}

void fault_fs_c::slow(int64_t ms, const std::string& pattern) {
  std::lock_guard<std::mutex> l(_m);
  _slow.push_back({pattern, ms});
}

void fault_fs_c::clear() {
  std::lock_guard<std::mutex> l(_m);
  _rules.clear();
  _crashes.clear();
  _slow.clear();
}

bool fault_fs_c::load(const std::string& text, std::string* why) {
  std::vector<rule_s> rules;
  std::vector<crash_s> crashes;
  std::vector<slow_s> slow;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::string kind;
    if (!(in >> kind)) continue;
    bool ok = false;
    if (kind == "fail") {
      std::string step, error;
      rule_s r;
      ok = in >> step >> error >> r.fault.from >> r.fault.count >> r.fault.pattern && step_of(step, &r.fault.step) &&
           r.fault.from > 0;
      bool named = false;
      for (const error_name_s& e : error_names)
        if (error == e.name) r.fault.error = e.error, named = true;
      ok = ok && named;
      if (ok) rules.push_back(r);
    } else if (kind == "crash" || kind == "crash_write") {
      crash_s c;
      c.on = kind == "crash" ? crash_on_e::durable : crash_on_e::write;
      ok = in >> c.nth >> c.pattern && c.nth > 0;
      if (ok) crashes.push_back(c);
    } else if (kind == "slow") {
      slow_s s;
      ok = in >> s.ms >> s.pattern && s.ms >= 0 && s.ms <= 60000;
      if (ok) slow.push_back(s);
    }
    std::string rest;
    if (!ok || in >> rest) {
      if (why) *why = line;
      return false;
    }
  }
  std::lock_guard<std::mutex> l(_m);
  _rules = std::move(rules);
  _crashes = std::move(crashes);
  _slow = std::move(slow);
  return true;
}

void fault_fs_c::watch_file(const std::string& path) {
  {
    std::lock_guard<std::mutex> l(_m);
    _watched = watched_s{path};
  }
  reload_if_changed();
}

void fault_fs_c::reload_if_changed() {
  std::string path;
  struct stat st {};
  {
    std::lock_guard<std::mutex> l(_m);
    if (_watched.path.empty()) return;
    path = _watched.path;
  }
  const bool present = ::stat(path.c_str(), &st) == 0;
  const int64_t mtime_ns = present ? int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
  {
    std::lock_guard<std::mutex> l(_m);
    if (present == _watched.present &&
        (!present || (uint64_t(st.st_ino) == _watched.ino && uint64_t(st.st_size) == _watched.size &&
                      mtime_ns == _watched.mtime_ns)))
      return;
    _watched.present = present;
    _watched.ino = present ? st.st_ino : 0;
    _watched.size = present ? uint64_t(st.st_size) : 0;
    _watched.mtime_ns = mtime_ns;
  }
  std::string text;
  if (present) {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A file the test is still writing is read again at its next change.
  if (!load(text)) load("");
}

uint64_t fault_fs_c::failures() const {
  std::lock_guard<std::mutex> l(_m);
  return _failures;
}

uint64_t fault_fs_c::crash_steps() const {
  std::lock_guard<std::mutex> l(_m);
  return _crash_steps;
}

void fault_fs_c::on_step(fs_step_e, const std::string&) {}

int fault_fs_c::before(fs_step_e step, const std::string& path) {
  reload_if_changed();
  on_step(step, path);
  int error = 0;
  int64_t delay_ms = 0;
  std::string hits;
  {
    std::lock_guard<std::mutex> l(_m);
    for (rule_s& r : _rules) {
      if (r.fault.step != step || !matches(r.fault.pattern, path)) continue;
      const uint64_t n = ++r.seen;
      if (!error && n >= r.fault.from && (r.fault.count == 0 || n < r.fault.from + r.fault.count))
        error = r.fault.error;
    }
    if (step != fs_step_e::rename && step != fs_step_e::change && step != fs_step_e::writeback)
      for (const slow_s& s : _slow)
        if (matches(s.pattern, path)) delay_ms += s.ms;
    if (error) {
      ++_failures;
      if (!_watched.path.empty()) hits = _watched.path + ".hits";
    }
  }
  if (!hits.empty()) append_hit(hits, step, path);
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return error;
}

void fault_fs_c::after(fs_step_e step, const std::string& path) {
  // Crash rules count writes and durable steps.
  if (step == fs_step_e::change || step == fs_step_e::writeback) return;
  const crash_on_e kind = fs_step_durable(step) ? crash_on_e::durable : crash_on_e::write;
  bool end = false;
  {
    std::lock_guard<std::mutex> l(_m);
    for (crash_s& c : _crashes)
      if (c.on == kind && matches(c.pattern, path)) {
        ++_crash_steps;
        if (++c.seen == c.nth) end = true;
      }
  }
  // Ends like a power cut would find it: no destructor, no flush of buffers.
  if (end) ::kill(::getpid(), SIGKILL);
}

template <class F>
auto fault_fs_c::step_on_fd(fs_step_e step, int fd, F&& call) -> decltype(call()) {
  const std::string path = path_of_fd(fd);
  if (const int error = before(step, path)) {
    errno = error == fs_short_write ? EIO : error;
    return -1;
  }
  auto rc = call();
  if (fs_step_durable(step) ? rc == 0 : rc >= 0) after(step, path);
  return rc;
}

int fault_fs_c::open_beneath(int dirfd, const char* rel, int flags, unsigned mode) {
  return _below.open_beneath(dirfd, rel, flags, mode);
}

int fault_fs_c::open(const char* path, int flags, unsigned mode) { return _below.open(path, flags, mode); }

ssize_t fault_fs_c::pread(int fd, void* buf, size_t n, off_t at) { return _below.pread(fd, buf, n, at); }

template <class F>
ssize_t fault_fs_c::write_on_fd(int fd, size_t n, F&& call) {
  const std::string path = path_of_fd(fd);
  const int error = before(fs_step_e::write, path);
  if (error && error != fs_short_write) {
    errno = error;
    return -1;
  }
  if (error && n / 2 == 0) return 0;
  const ssize_t rc = call(error ? n / 2 : n);
  if (rc >= 0) after(fs_step_e::write, path);
  return rc;
}

template <class F>
int fault_fs_c::change_at(int dirfd, const char* rel, F&& call) {
  if (const int error = before(fs_step_e::change, path_at(dirfd, rel))) {
    errno = error == fs_short_write ? EIO : error;
    return -1;
  }
  return call();
}

ssize_t fault_fs_c::pwrite(int fd, const void* buf, size_t n, off_t at) {
  return write_on_fd(fd, n, [&](size_t take) { return _below.pwrite(fd, buf, take, at); });
}

ssize_t fault_fs_c::write(int fd, const void* buf, size_t n) {
  return write_on_fd(fd, n, [&](size_t take) { return _below.write(fd, buf, take); });
}

int fault_fs_c::ftruncate(int fd, off_t length) {
  return step_on_fd(fs_step_e::write, fd, [&] { return _below.ftruncate(fd, length); });
}

int fault_fs_c::fallocate(int fd, int mode, off_t at, off_t length) {
  return step_on_fd(fs_step_e::write, fd, [&] { return _below.fallocate(fd, mode, at, length); });
}

int fault_fs_c::sync(int fd, bool data_only) {
  return step_on_fd(fs_step_e::sync, fd, [&] { return _below.sync(fd, data_only); });
}

int fault_fs_c::start_writeback(int fd) {
  return step_on_fd(fs_step_e::writeback, fd, [&] { return _below.start_writeback(fd); });
}

int fault_fs_c::sync_dir(int dirfd) {
  return step_on_fd(fs_step_e::sync_dir, dirfd, [&] { return _below.sync_dir(dirfd); });
}

int fault_fs_c::sync_fs(int fd) {
  return step_on_fd(fs_step_e::sync_dir, fd, [&] { return _below.sync_fs(fd); });
}

int fault_fs_c::rename_durable(int from_dir, const char* from, int to_dir, const char* to) {
  const std::string path = path_at(to_dir, to);
  if (const int error = before(fs_step_e::rename, path)) {
    errno = error;
    return -1;
  }
  const int rc = _below.rename_durable(from_dir, from, to_dir, to);
  if (rc == 0) after(fs_step_e::rename, path);
  return rc;
}

int fault_fs_c::statvfs(const char* path, struct ::statvfs* out) { return _below.statvfs(path, out); }

bool fault_fs_c::list_dir(const char* path, std::vector<std::string>* names) { return _below.list_dir(path, names); }

int fault_fs_c::openat(int dirfd, const char* rel, int flags, unsigned mode) {
  return _below.openat(dirfd, rel, flags, mode);
}

ssize_t fault_fs_c::read(int fd, void* buf, size_t n) { return _below.read(fd, buf, n); }

off_t fault_fs_c::lseek(int fd, off_t at, int whence) { return _below.lseek(fd, at, whence); }

int fault_fs_c::fstat(int fd, struct ::stat* out) { return _below.fstat(fd, out); }

int fault_fs_c::fstatat(int dirfd, const char* rel, struct ::stat* out, int flags) {
  return _below.fstatat(dirfd, rel, out, flags);
}

ssize_t fault_fs_c::readlinkat(int dirfd, const char* rel, char* buf, size_t n) {
  return _below.readlinkat(dirfd, rel, buf, n);
}

int fault_fs_c::mknodat(int dirfd, const char* rel, unsigned mode, dev_t dev) {
  return change_at(dirfd, rel, [&] { return _below.mknodat(dirfd, rel, mode, dev); });
}

int fault_fs_c::fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return step_on_fd(fs_step_e::change, fd, [&] { return _below.fsetxattr(fd, name, value, size, flags); });
}

int fault_fs_c::fremovexattr(int fd, const char* name) {
  return step_on_fd(fs_step_e::change, fd, [&] { return _below.fremovexattr(fd, name); });
}

int fault_fs_c::mkdirat(int dirfd, const char* rel, unsigned mode) {
  return change_at(dirfd, rel, [&] { return _below.mkdirat(dirfd, rel, mode); });
}

int fault_fs_c::unlinkat(int dirfd, const char* rel, int flags) {
  return change_at(dirfd, rel, [&] { return _below.unlinkat(dirfd, rel, flags); });
}

int fault_fs_c::renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return change_at(to_dir, to, [&] { return _below.renameat(from_dir, from, to_dir, to, flags); });
}

int fault_fs_c::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return change_at(to_dir, to, [&] { return _below.linkat(from_dir, from, to_dir, to, flags); });
}

int fault_fs_c::symlinkat(const char* target, int dirfd, const char* rel) {
  return change_at(dirfd, rel, [&] { return _below.symlinkat(target, dirfd, rel); });
}

int fault_fs_c::fchmod(int fd, unsigned mode) {
  return step_on_fd(fs_step_e::change, fd, [&] { return _below.fchmod(fd, mode); });
}

int fault_fs_c::fchmodat(int dirfd, const char* rel, unsigned mode, int flags) {
  return change_at(dirfd, rel, [&] { return _below.fchmodat(dirfd, rel, mode, flags); });
}

int fault_fs_c::fchown(int fd, uid_t uid, gid_t gid) {
  return step_on_fd(fs_step_e::change, fd, [&] { return _below.fchown(fd, uid, gid); });
}

int fault_fs_c::fchownat(int dirfd, const char* rel, uid_t uid, gid_t gid, int flags) {
  return change_at(dirfd, rel, [&] { return _below.fchownat(dirfd, rel, uid, gid, flags); });
}

int fault_fs_c::futimens(int fd, const struct timespec times[2]) {
  return step_on_fd(fs_step_e::change, fd, [&] { return _below.futimens(fd, times); });
}

int fault_fs_c::utimensat(int dirfd, const char* rel, const struct timespec times[2], int flags) {
  return change_at(dirfd, rel, [&] { return _below.utimensat(dirfd, rel, times, flags); });
}

}  // namespace plat
