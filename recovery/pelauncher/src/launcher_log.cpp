#include "pelauncher/launcher_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "devinject/sys_utils.h"
#include "platform/thread_id.h"

namespace pelauncher {
namespace {

// The classic locale's narrowing: what is no 8-bit character becomes "?".
std::string narrow(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) out.push_back(c < 0x100 ? char(c) : '?');
  return out;
}

}  // namespace

CLauncherLog::~CLauncherLog() { Close(); }

std::string CLauncherLog::time_stamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::localtime_r(&ts.tv_sec, &t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%4d/%02d/%02d %02d:%02d:%02d:%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, int(ts.tv_nsec / 1000000));
  return buf;
}

std::string CLauncherLog::prefix(DWORD code, int level) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "[%s      %03d      %04ld      %04ld      %08ld] ", time_stamp().c_str(), level,
                long(plat::current_process_id()), long(plat::current_thread_id()), long(int32_t(code)));
  return buf;
}

void CLauncherLog::Open(const std::u16string& path) {
  if (path.empty()) return;
  path_ = path;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  good_ = false;
  std::string host;
  if (!devinject::host_path_of(path, &host)) return;
  fd_ = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) return;
  good_ = true;
  char pid_line[160];
  std::snprintf(pid_line, sizeof pid_line, "Entered pelauncher.exe (%s) with pid : (%d), threadid : (%d)\r\n",
                time_stamp().c_str(), int(plat::current_process_id()), int(plat::current_thread_id()));
  std::string banner = std::string(51, '*') + "\r\n";
  banner += "Recovery tools of the replication engine\r\n";
  banner += "QV Disaster Recovery: pelauncher Log\r\n";
  banner += "All rights reserved.\r\n";
  banner += pid_line;
  put(banner + "[Time                         LogLvevl PID       TID       ErrorCode] .......\r\n");
}

void CLauncherLog::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  good_ = false;
  path_.clear();
}

bool CLauncherLog::put(const std::string& bytes) {
  size_t at = 0;
  while (good_ && at < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) good_ = false;  // later lines are dropped
    else at += size_t(n);
  }
  return good_;
}

void CLauncherLog::line(DWORD code, int level, std::u16string_view text) {
  if (text.size() > launcher_text_max) text = text.substr(0, launcher_text_max);
  const std::string l = prefix(code, level) + narrow(text) + "\r\n";
  if (fd_ < 0 || !good_) return;
  put(l);
}

}  // namespace pelauncher
