#include "mediabuilder/sp_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "devinject/sys_utils.h"
#include "named_event/named_mutex.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/wall_clock.h"
#include "platform/win_wait.h"

namespace mediabuilder {

namespace {

struct local_s {
  int year, month, day, hour, minute, second, ms;
};

local_s local_now() {
  const int64_t ms = plat::wall_time_ms();
  const time_t s = time_t(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  struct tm t {};
  ::localtime_r(&s, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(ms - int64_t(s) * 1000)};
}

std::u16string cut(std::u16string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

std::string host_of(const std::u16string& path) {
  std::string host;
  return devinject::host_path_of(path, &host) ? host : std::string();
}

}  // namespace

std::u16string local_time_stamp() {
  const local_s t = local_now();
  char b[40];
  std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.ms);
  return plat::utf8_to_utf16(b);
}

SPLogger& SPLogger::Instance() {
  static SPLogger logger;
  return logger;
}

SPLogger::SPLogger() {
  szLogName = u"SPLogger_" + local_time_stamp();
  const char* temp = std::getenv("TEMP");
  if (!temp || !*temp) temp = std::getenv("TMPDIR");
  szLogDir = cut(plat::utf8_to_utf16(temp && *temp ? temp : "c:"), 259);
  szMutexName = szLogName;
  szLogFile = cut(szLogDir + u"\\" + szLogName + u".log", 259);
  plat::named_mutex_c m;
  if (!m.open(plat::utf16_to_utf8(szMutexName))) {
    std::fprintf(stderr, "Create SPLogger failed.\n");
    nLevel = 1;
  }
}

SPLogger::~SPLogger() = default;

void SPLogger::SetFolder(const std::u16string& folder) {
  if (folder.empty()) return;
  std::lock_guard<std::mutex> g(m_fields);
  szLogDir = cut(folder, 259);
  szLogFile = cut(szLogDir + u"\\" + szLogName + u".log", 259);
}

void SPLogger::SetName(const std::u16string& name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> g(m_fields);
  szLogName = cut(name, 127);
  szLogFile = cut(szLogDir + u"\\" + szLogName + u".log", 259);
}

void SPLogger::SetLevel(int level) {
  if (level < 0 || level > 4) return;
  std::lock_guard<std::mutex> g(m_fields);
  nLevel = level;
}

int SPLogger::Level() const {
  std::lock_guard<std::mutex> g(m_fields);
  return nLevel;
}

std::u16string SPLogger::LogFile() const {
  std::lock_guard<std::mutex> g(m_fields);
  return szLogFile;
}

void SPLogger::write_raw(const std::u16string& text, bool mark) {
  std::u16string dir, file;
  {
    std::lock_guard<std::mutex> g(m_fields);
    dir = szLogDir;
    file = szLogFile;
  }
  const std::string host_dir = host_of(dir), host = host_of(file);
  if (host.empty()) return;
  if (mark) {
    if (!host_dir.empty()) ::mkdir(host_dir.c_str(), 0755);
    struct stat st {};
    if (::stat(host.c_str(), &st) == 0 && uint64_t(st.st_size) > roll_over_bytes) {
      const std::string renamed =
          host.substr(0, host.size() - 4) + "_" + plat::utf16_to_utf8(local_time_stamp()) + ".log";
      if (::rename(host.c_str(), renamed.c_str()) == 0) {
        const int d = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
          ::fsync(d);
          ::close(d);
        }
      }
    }
  }
  const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  std::string bytes;
  bool at_start = false;
  if (mark && ::fstat(fd, &st) == 0 && st.st_size < 2) {
    bytes = "\xFF\xFE";
    at_start = true;
  }
  plat::append_utf16le(bytes, text);
  if (at_start)
    (void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
  else if (::lseek(fd, 0, SEEK_END) >= 0)
    (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

uint32_t SPLogger::write_args(int level, const char16_t* format, const devinject::log_arg_s* args, size_t count) {
  if (!format) return 0;
  const int have = Level();
  if ((level == 3 && have < 3) || (level == 1 && have < 1)) return 0;
  std::u16string mutex_name;
  {
    std::lock_guard<std::mutex> g(m_fields);
    mutex_name = szMutexName;
  }
  // Opened for each line as the file is: nothing of the log stays open between lines.
  plat::named_mutex_c mutex;
  if (!mutex.open(plat::utf16_to_utf8(mutex_name))) return plat::WAIT_FAILED;
  const uint32_t w = mutex.wait(mutex_wait_ms);
  if (w != plat::WAIT_OBJECT_0) return w;
  std::u16string message;
  devinject::format_log_text(format, args, count, max_message, &message);
  const local_s t = local_now();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d:%03d [%d] - ", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.ms, level);
  write_raw(plat::utf8_to_utf16(prefix) + message + u"\r\n", true);
  mutex.release();
  return 0;
}

void SPLogger::WriteBlankLine() { write_raw(u"\r\n", false); }

}  // namespace mediabuilder
