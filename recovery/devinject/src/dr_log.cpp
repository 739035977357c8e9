#include "devinject/dr_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "devinject/sys_utils.h"
#include "named_event/named_mutex.h"
#include "platform/engine_version.h"
#include "platform/host_facts.h"
#include "platform/registry.h"
#include "platform/thread_id.h"
#include "platform/utf.h"

namespace devinject {

struct log_time_s {
  int year, month, day, hour, minute, second, ms;
};

namespace {

constexpr uint32_t mutex_wait_ms = 5000;

log_time_s now_local() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::localtime_r(&ts.tv_sec, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
          static_cast<int>(ts.tv_nsec / 1000000)};
}

std::u16string u16(const char* s) { return plat::utf8_to_utf16(s); }

uint64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t size_at(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The 8-bit text of a line: the host's code page is UTF-8; a text that does
// not convert back and forth, or is longer than 1023 bytes, is empty.
std::string narrow_of(std::u16string_view w) {
  std::string n = plat::utf16_to_utf8(w);
  if (n.size() > log_text_max || plat::utf8_to_utf16(n) != w) return {};
  return n;
}
std::u16string wide_of(std::string_view n) {
  std::u16string w = plat::utf8_to_utf16(n);
  if (w.size() > log_text_max || plat::utf16_to_utf8(w) != n) return {};
  return w;
}

// A platform name for the mutex: characters a state file name may hold, the
// rest escaped; a long one keeps its start and a digest of the whole.
std::string platform_mutex_name(std::u16string_view windows_name) {
  const std::string full = plat::utf16_to_utf8(windows_name.substr(7));  // after "Global\"
  std::string enc;
  for (unsigned char c : full) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-' || c == ' ') {
      enc += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      enc += b;
    }
  }
  if (enc.size() > 180) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : full) h = (h ^ c) * 1099511628211ull;
    char b[20];
    std::snprintf(b, sizeof b, "~%016llx", static_cast<unsigned long long>(h));
    enc = enc.substr(0, 150) + b;
  }
  return "Global\\DRLOG_" + enc;
}

}  // namespace

// ---- CFileOutput ----------------------------------------------------------------------

CFileOutput::CFileOutput(const char16_t* moduleName, const char16_t* logFileName) {
  const std::u16string m = moduleName ? moduleName : u"";
  const std::u16string f = logFileName ? logFileName : u"";
  if (m.size() < 259) m_module = m;
  if (f.size() < 259) m_logFile = f;
}

CFileOutput::~CFileOutput() {
  close_file();
}

void CFileOutput::Release() { delete this; }

void CFileOutput::OutputA(int level, DWORD errorCode, const char* text) {
  write_line(level, errorCode, {}, text ? text : "", false);
}

void CFileOutput::OutputW(int level, DWORD errorCode, const char16_t* text) {
  write_line(level, errorCode, text ? text : u"", {}, true);
}

std::u16string CFileOutput::current_path() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_path;
}

int CFileOutput::threshold() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_threshold;
}

std::u16string CFileOutput::mutex_name(std::u16string_view path) {
  std::u16string p;
  for (char16_t c : path) p += c == u'\\' ? u'/' : c;
  std::u16string n = u"Global\\" + ascii_upper(p);
  if (n.size() > max_path) n.resize(max_path);
  return n;
}

void CFileOutput::close_file() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  delete m_mutex;
  m_mutex = nullptr;
}

bool CFileOutput::open_or_rotate() {
  if (m_fd >= 0 && file_size(m_fd) < log_rotate_size) return true;
  close_file();
  std::u16string folder;
  if (GetLogFolder(folder, m_module) != 0) return false;
  RemoveTrailingSlash(folder);
  folder += u'\\';
  CreateFolderTree(folder.substr(0, folder.size() - 1));
  SetNtfsCompression(folder.substr(0, folder.size() - 1));
  std::u16string path;
  if (m_logFile.empty()) {
    std::u16string file;
    if (!module_file(m_module, &file, nullptr)) return false;
    std::u16string name = file.substr(file.find_last_of(u"\\/") + 1);
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return false;
    path = folder + name.substr(0, dot) + u".Log";
  } else if (m_logFile.find(u'\\') == std::u16string::npos) {
    std::u16string name = m_logFile;
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || !iequals(name.substr(dot), u".Log")) name += u".Log";
    path = folder + name;
  } else {
    path = m_logFile;
  }
  // A path that does not fit the system's buffers is refused, never cut and used.
  if (path.size() >= max_path) return false;
  std::string host;
  if (!host_path_of(path, &host)) return false;
  if (size_at(host) >= log_rotate_size) {
    const size_t sep = path.find_last_of(u"\\/");
    const std::u16string dir = path.substr(0, sep + 1);
    std::u16string base = path.substr(sep + 1);
    const size_t dot = base.rfind(u'.');
    if (dot != std::u16string::npos) base.resize(dot);
    for (int i = 1; i <= 9999; ++i) {
      char num[16];
      std::snprintf(num, sizeof num, "%08d.log", i);
      const std::u16string next = dir + base + u16(num);
      if (next.size() >= max_path) return false;
      std::string next_host;
      if (!host_path_of(next, &next_host)) return false;
      path = next;
      host = next_host;
      if (size_at(host) < log_rotate_size) break;
    }
  }
  const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  m_fd = fd;
  m_path = path;
  return true;
}

bool CFileOutput::ensure_mutex() {
  if (m_mutex) return true;
  auto* m = new plat::named_mutex_c;
  if (!m->open(platform_mutex_name(mutex_name(m_path)))) {
    delete m;
    return false;
  }
  m_mutex = m;
  return true;
}

void CFileOutput::determine_threshold() {
  if (m_default == -1) {
    int level = 2;
    CRegistry reg;
    const std::u16string key = std::u16string(product_key) + u"\\Debug";
    DWORD value = 0, type = 0;
    if (reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ) == 0 &&
        reg.QueryDword(m_module.empty() ? nullptr : m_module.c_str(), &value, &type) == 0 &&
        static_cast<int32_t>(value) >= 0)
      level = static_cast<int32_t>(value);
    m_default = level;
  }
  // An installed configuration's level holds from this line on; its -1 keeps
  // what held before; without one the output's own default holds.
  if (!log_config_installed()) {
    m_threshold = m_default;
    return;
  }
  const int configured = configured_log_level();
  if (configured != -1) m_threshold = configured;
  else if (m_threshold == -1) m_threshold = m_default;
}

std::u16string CFileOutput::prefix(int level, DWORD code, const log_time_s& t) const {
  char buf[128];
  const unsigned long pid = plat::current_process_id(), tid = plat::current_thread_id();
  if (code)
    std::snprintf(buf, sizeof buf, "[%4d/%02d/%02d %02d:%02d:%02d:%03d   %02d   %04lu   %04lu   0X%08x] ", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, t.ms, level, pid, tid, code);
  else
    std::snprintf(buf, sizeof buf, "[%4d/%02d/%02d %02d:%02d:%02d:%03d   %02d   %04lu   %04lu             ] ", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, t.ms, level, pid, tid);
  return u16(buf);
}

void CFileOutput::append(std::u16string_view pre, std::u16string_view text) {
  std::string bytes;
  if (m_unicode) {
    plat::append_utf16le(bytes, pre);
    plat::append_utf16le(bytes, text);
    plat::append_utf16le(bytes, u"\r\n");
  } else {
    bytes = narrow_of(pre) + narrow_of(text) + "\r\n";
  }
  if (::lseek(m_fd, 0, SEEK_END) >= 0) write_all(m_fd, bytes);
}

void CFileOutput::write_header() {
  std::u16string file;
  std::string host;
  if (!module_file(m_module, &file, &host)) return;
  const std::u16string name = file.substr(file.find_last_of(u"\\/") + 1);
  const log_time_s t = now_local();
  const std::u16string pre = prefix(m_threshold, 0, t);
  unsigned v[4] = {0, 0, 0, 0};
  std::sscanf(plat::engine_version().c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
  char buf[512];
  // The module file's birth, as the system records it (its change time where
  // the file system keeps none).
  struct statx sx {};
  int64_t secs = 0;
  uint32_t nsec = 0;
  if (::statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    const bool born = sx.stx_mask & STATX_BTIME;
    secs = born ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    nsec = born ? sx.stx_btime.tv_nsec : sx.stx_mtime.tv_nsec;
  }
  const time_t tt = static_cast<time_t>(secs);
  tm c{};
  ::gmtime_r(&tt, &c);
  char created[64];
  std::snprintf(created, sizeof created, "%d/%d/%d %d:%d:%d:%d", c.tm_year + 1900, c.tm_mon + 1, c.tm_mday, c.tm_hour,
                c.tm_min, c.tm_sec, static_cast<int>(nsec / 1000000));
  CWinVer ver;
  CSysInfo sys;
  sys.Load();
  const int major = ver.ok() ? static_cast<int>(ver.info.major) : -1;
  const int minor = ver.ok() ? static_cast<int>(ver.info.minor) : -1;
  const std::u16string title = u"=============== " + name + u" SUMMARY LOG ===============";
  append({}, u"[Time    LogLvevl    PID    TID    ErrorCode] .......");
  append(pre, title);
  std::snprintf(buf, sizeof buf, "Product Info: [QV Inc.] [Keldrane TDX] Ver[r%u.%u]", v[0] & 0xFFFF, v[1] & 0xFFFF);
  append(pre, u16(buf));
  std::snprintf(buf, sizeof buf, " Info: Build[%u.%u] Created Time[%s]", v[2] & 0xFFFF, v[3] & 0xFFFF, created);
  append(pre, name + u16(buf));
  std::snprintf(buf, sizeof buf, "OS      Info: Version[%d.%d] Platform[", major, minor);
  append(pre, u16(buf) + architecture_name(sys.wProcessorArchitecture) + u"]");
  std::snprintf(buf, sizeof buf, "Current Log Level is %d", m_threshold);
  append(pre, u16(buf));
  append(pre, u"Log level can be controlled by below registry value:");
  append(pre, u"[" + std::u16string(product_key) + u"\\Debug\\" + m_module + u":DWORD]");
  append(pre, std::u16string(title.size(), u'='));
}

void CFileOutput::write_line(int level, DWORD code, std::u16string_view wide, std::string_view narrow,
                             bool is_wide) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!open_or_rotate() || !ensure_mutex()) {
    close_file();
    return;
  }
  determine_threshold();
  const uint32_t w = m_mutex->wait(mutex_wait_ms);
  if (w != plat::WAIT_OBJECT_0) {
    if (w == plat::WAIT_ABANDONED) m_mutex->release();
    return;
  }
  if (level <= m_threshold && m_fd >= 0) {
    const uint64_t size = file_size(m_fd);
    if (size > 2) {
      unsigned char bom[2] = {0, 0};
      m_unicode = ::pread(m_fd, bom, 2, 0) == 2 && bom[0] == 0xFF && bom[1] == 0xFE ? 1 : 0;
    } else if (m_unicode) {
      static const char mark[2] = {'\xFF', '\xFE'};
      if (::pwrite(m_fd, mark, 2, 0) == 2) ::fdatasync(m_fd);
    }
    if (file_size(m_fd) <= 2) write_header();
    const log_time_s t = now_local();
    std::u16string text = is_wide ? std::u16string(wide) : wide_of(narrow);
    if (!is_wide && !m_unicode) {
      // Narrow text continues a narrow file as it is.
      std::string bytes = narrow_of(prefix(level, code, t));
      bytes.append(narrow.size() > log_text_max ? std::string_view() : narrow);
      bytes += "\r\n";
      if (::lseek(m_fd, 0, SEEK_END) >= 0) write_all(m_fd, bytes);
    } else {
      append(prefix(level, code, t), text);
    }
  }
  m_mutex->release();
}

// ---- CDRLog -------------------------------------------------------------------------

CDRLog::CDRLog() : m_pOutput(new CFileOutput(u"", u"")) {}
CDRLog::CDRLog(const char16_t* moduleName, const char16_t* logFileName)
    : m_pOutput(new CFileOutput(moduleName, logFileName)) {}
CDRLog::CDRLog(ILogOutput* output) : m_pOutput(output) {}
CDRLog::~CDRLog() {
  if (m_pOutput) m_pOutput->Release();
  m_pOutput = nullptr;
}

void CDRLog::write_args(int level, DWORD errorCode, const char16_t* format, const log_arg_s* args, size_t count,
                        bool with_code) {
  if (!m_pOutput || !format) return;
  std::u16string text;
  if (!format_log_text(format, args, count, log_text_max, &text)) {
    m_pOutput->OutputW(level, errorCode, log_exception_line);
    m_pOutput->OutputW(level, errorCode, format);
    return;
  }
  if (with_code && errorCode) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "   ERRORCODE : [%d], LEVEL : [%d]", static_cast<int>(errorCode), level);
    text += u16(buf);
    if (text.size() > log_text_max) text.resize(log_text_max);
  }
  m_pOutput->OutputW(level, errorCode, text.c_str());
}

}  // namespace devinject
