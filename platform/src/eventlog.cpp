#include "platform/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/signal_stack.h"
#include "platform/utf.h"
#include "platform/wall_clock.h"
#include "platform/win_error.h"

namespace plat {

struct evlog_s {
  std::string path;
  std::string source;  // writers: the registered source
  bool writer = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool cursor_set = false;
  uint64_t cursor = 0;
};

struct msglib_s {
  std::map<uint32_t, std::u16string> texts;
};

namespace {

constexpr char kMagic[8] = {'H', 'A', 'E', 'V', 'T', 'L', 'G', '1'};
constexpr uint64_t kHeader = 16;
constexpr uint32_t kSignature = 0x654c664c;  // "LfLe"
constexpr size_t kMaxEventString = 31839;      // characters of one insert string
constexpr uint32_t kMaxEventData = 0x3FF67;    // bytes of raw data
constexpr uint64_t kMaxEventRecord = 1 << 20;  // inserts and data of one record together

std::string to_utf8(const std::u16string& s) { return utf16_to_utf8(s); }
std::u16string to_utf16(const std::string& s) { return utf8_to_utf16(s); }

// A log name becomes one file name: no directories, nothing hidden.
bool log_file(const char16_t* name, std::string* path) {
  if (!name || !*name) return false;
  std::string n = to_utf8(name);
  if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos || n[0] == '.') return false;
  std::string dir = host_path("eventlog");
  if (!make_dirs(dir)) return false;
  *path = dir + "/" + n + ".evt";
  return true;
}

uint32_t errno_error() { return win_error_from_errno(errno); }

bool write_all(int fd, const void* p, size_t n, off_t at) { return write_all_at(real_fs(), fd, p, n, at); }

bool read_at(int fd, void* p, size_t n, uint64_t at) { return read_all_at(real_fs(), fd, p, n, off_t(at)); }

// A new empty log file put in place at once (replacing any old one).
uint32_t make_log_file(const std::string& path, bool replace) {
  // A name of its own: another thread's temporary may already be the live
  // log (linked, not yet unlinked), and opening that one would empty it.
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno_error();
  if (::fchmod(fd, 0644) != 0) {
    const uint32_t e = errno_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  char head[kHeader];
  std::memcpy(head, kMagic, 8);
  uint64_t gen = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint64_t(::getpid());
  std::memcpy(head + 8, &gen, 8);
  bool ok = write_all(fd, head, sizeof head, 0) && ::fsync(fd) == 0;
  ::close(fd);
  int rc = !ok ? -1 : replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
  uint32_t err = (rc != 0 && (replace || errno != EEXIST)) ? errno_error() : 0;
  ::unlink(tmp.c_str());
  return err;
}

// The end of the last whole record; a torn tail left by a crash is not part
// of the log.
uint64_t valid_end(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) <= kHeader) return kHeader;
  uint64_t size = uint64_t(st.st_size);
  uint32_t len = 0, head = 0;
  if (read_at(fd, &len, 4, size - 4) && len >= sizeof(eventlog_record_s) + 4 && len <= size - kHeader &&
      read_at(fd, &head, 4, size - len) && head == len)
    return size;
  uint64_t pos = kHeader;
  while (pos + 4 <= size && read_at(fd, &len, 4, pos) && len >= sizeof(eventlog_record_s) + 4 && pos + len <= size) {
    uint32_t tail = 0;
    if (!read_at(fd, &tail, 4, pos + len - 4) || tail != len) break;
    pos += len;
  }
  return pos;
}

// ---- change notification -----------------------------------------------------

// A registration; its callback is called without the watch lock held, so it
// may use the event log itself, and a slow one holds up no registration.
struct watch_s {
  void (*signal)(void*);
  void* context;
  std::string path;  // fixed once made: read without the lock
  struct stat seen{};
  bool ended = false;
  std::vector<std::thread::id> callers;  // threads inside the callback now
};
typedef std::shared_ptr<watch_s> watch_ptr;

std::mutex g_watch_mutex;
std::condition_variable g_watch_cv;
std::condition_variable g_calls_cv;  // a callback returned
std::map<const evlog_s*, watch_ptr> g_watches;
std::thread* g_poller = nullptr;  // never destroyed: a handle left open at exit must not abort
uint64_t g_poller_gen = 0;         // a poller runs while the generation it started with lasts

bool changed(const struct stat& a, const struct stat& b) {
  return a.st_ino != b.st_ino || a.st_size != b.st_size || a.st_mtim.tv_sec != b.st_mtim.tv_sec ||
         a.st_mtim.tv_nsec != b.st_mtim.tv_nsec;
}

// Calls w's callback with g released; an ended registration is not called.
void call_watch(std::unique_lock<std::mutex>& g, const watch_ptr& w) {
  if (w->ended) return;
  const std::thread::id self = std::this_thread::get_id();
  w->callers.push_back(self);
  g.unlock();
  w->signal(w->context);
  g.lock();
  w->callers.erase(std::find(w->callers.begin(), w->callers.end(), self));
  g_calls_cv.notify_all();
}

// Under g: w is called no more once this returns, except by a callback of
// this thread that is still on the stack (it ends itself from inside).
void retire_watch(std::unique_lock<std::mutex>& g, const watch_ptr& w) {
  w->ended = true;
  const std::thread::id self = std::this_thread::get_id();
  g_calls_cv.wait(g, [&] {
    return std::all_of(w->callers.begin(), w->callers.end(), [&](std::thread::id t) { return t == self; });
  });
}

void fire(const std::string& path) {
  struct stat st{};
  const bool have = ::stat(path.c_str(), &st) == 0;
  std::unique_lock<std::mutex> g(g_watch_mutex);
  std::vector<watch_ptr> due;
  for (auto& [h, w] : g_watches)
    if (w->path == path) {
      if (have) w->seen = st;
      due.push_back(w);
    }
  for (const watch_ptr& w : due) call_watch(g, w);
}

// Sees the writes of other processes.
void poll_loop(uint64_t gen) {
  plat::signal_stack_c signal_stack;
  std::unique_lock<std::mutex> g(g_watch_mutex);
  while (gen == g_poller_gen) {
    g_watch_cv.wait_for(g, std::chrono::milliseconds(250));
    if (gen != g_poller_gen) break;
    struct look_s {
      watch_ptr w;
      struct stat st{};
      bool ok = false;
    };
    std::vector<look_s> now;
    for (auto& [h, w] : g_watches) now.push_back({w});
    g.unlock();  // no disk access under the lock
    for (look_s& l : now) l.ok = ::stat(l.w->path.c_str(), &l.st) == 0;
    g.lock();
    for (look_s& l : now) {
      if (gen != g_poller_gen) break;
      if (l.ok && !l.w->ended && changed(l.st, l.w->seen)) {
        l.w->seen = l.st;
        call_watch(g, l.w);
      }
    }
  }
}

void end_watch(const evlog_s* h) {
  std::thread* stopping = nullptr;
  {
    std::unique_lock<std::mutex> g(g_watch_mutex);
    auto it = g_watches.find(h);
    if (it == g_watches.end()) return;
    const watch_ptr w = it->second;
    g_watches.erase(it);
    retire_watch(g, w);
    if (!g_watches.empty() || !g_poller) return;
    ++g_poller_gen;
    stopping = g_poller;
    g_poller = nullptr;
  }
  g_watch_cv.notify_all();
  if (stopping->get_id() == std::this_thread::get_id()) {
    stopping->detach();  // closed from its own callback: it leaves once that returns
  } else {
    stopping->join();
  }
  delete stopping;
}

uint32_t open_log(const std::string& path, bool writer, hevlog_t* out) {
  if (uint32_t e = make_log_file(path, false)) return e;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno_error();
  auto* h = new evlog_s;
  h->path = path;
  h->writer = writer;
  h->dev = st.st_dev;
  h->ino = st.st_ino;
  *out = h;
  return 0;
}

// The log that holds the source's registration, else "Application".
std::u16string log_of_source(const char16_t* source) {
  hkey_t services = nullptr;
  std::u16string result = u"Application";
  if (reg_open_key(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog", KEY_READ, &services) != 0)
    return result;
  char16_t name[256];
  for (uint32_t i = 0;; ++i) {
    uint32_t len = 256;
    if (reg_enum_key(services, i, name, &len) != 0) break;
    hkey_t src = nullptr;
    std::u16string sub = std::u16string(name) + u"\\" + source;
    if (reg_open_key(services, sub.c_str(), KEY_READ, &src) == 0) {
      reg_close_key(src);
      result = name;
      break;
    }
  }
  reg_close_key(services);
  return result;
}

}  // namespace

uint32_t evlog_open(const char16_t* log_name, hevlog_t* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string path;
  if (!log_file(log_name, &path)) return ERROR_INVALID_PARAMETER;
  return open_log(path, false, out);
}

uint32_t evlog_register_source(const char16_t* source_name, hevlog_t* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (!source_name || !*source_name) return ERROR_INVALID_PARAMETER;
  std::string path;
  std::u16string log = log_of_source(source_name);
  if (!log_file(log.c_str(), &path)) return ERROR_INVALID_PARAMETER;
  uint32_t e = open_log(path, true, out);
  if (!e) (*out)->source = to_utf8(source_name);
  return e;
}

uint32_t evlog_close(hevlog_t log) {
  if (!log) return ERROR_INVALID_HANDLE;
  end_watch(log);
  delete log;
  return 0;
}

namespace {
const std::string& file_of(const evlog_s* h) { return h->path; }
const std::string& source_of(const evlog_s* h) { return h->source; }

// Opens the log's current file locked; 1503 when it is not the file the
// handle opened (for readers).
uint32_t lock_file(const evlog_s* h, bool exclusive, bool same_file, int* fd_out) {
  std::string path = file_of(h);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return same_file && errno == ENOENT ? ERROR_EVENTLOG_FILE_CHANGED : errno_error();
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
    struct stat a{}, b{};
    ::fstat(fd, &a);
    if (::stat(path.c_str(), &b) != 0 || a.st_ino != b.st_ino) {
      ::close(fd);  // replaced while waiting: take the new one
      if (same_file) return ERROR_EVENTLOG_FILE_CHANGED;
      continue;
    }
    if (same_file && (a.st_ino != h->ino || a.st_dev != h->dev)) {
      ::close(fd);
      return ERROR_EVENTLOG_FILE_CHANGED;
    }
    *fd_out = fd;
    return 0;
  }
  return ERROR_BUSY;
}
}  // namespace

uint32_t evlog_report(hevlog_t log, uint16_t type, uint16_t category, uint32_t event_id, uint16_t num_strings,
                      const char16_t* const* strings, const void* data, uint32_t data_size) {
  if (!log || !log->writer) return ERROR_INVALID_HANDLE;
  if (num_strings && !strings) return ERROR_INVALID_PARAMETER;
  // The system's own bounds: one insert string, the raw data and the whole
  // record; a bigger report is refused before anything is built.
  if (data && data_size > kMaxEventData) return ERROR_INVALID_PARAMETER;
  uint64_t text_bytes = 0;
  for (uint16_t i = 0; i < num_strings; ++i) {
    const size_t n = strings[i] ? std::char_traits<char16_t>::length(strings[i]) : 0;
    if (n > kMaxEventString) return ERROR_INVALID_PARAMETER;
    text_bytes += 2 * (n + 1);
  }
  if (text_bytes + (data ? data_size : 0) > kMaxEventRecord) return ERROR_INVALID_PARAMETER;
  std::u16string source = to_utf16(source_of(log));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::u16string computer = to_utf16(host);

  std::string body;
  auto put16 = [&](const std::u16string& s) {
    body.append(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * 2);
  };
  put16(source);
  put16(computer);
  uint32_t string_offset = uint32_t(sizeof(eventlog_record_s) + body.size());
  for (uint16_t i = 0; i < num_strings; ++i) put16(strings[i] ? std::u16string(strings[i]) : std::u16string());
  uint32_t data_offset = uint32_t(sizeof(eventlog_record_s) + body.size());
  if (data && data_size) body.append(static_cast<const char*>(data), data_size);
  while ((sizeof(eventlog_record_s) + body.size()) % 4) body += '\0';

  eventlog_record_s r{};
  r.length = uint32_t(sizeof r + body.size() + 4);
  r.reserved = kSignature;
  r.time_generated = r.time_written = uint32_t(wall_time_s());
  r.event_id = event_id;
  r.event_type = type;
  r.num_strings = num_strings;
  r.event_category = category;
  r.string_offset = string_offset;
  r.data_length = data ? data_size : 0;
  r.data_offset = data_offset;

  int fd = -1;
  if (uint32_t e = lock_file(log, true, false, &fd)) return e;
  uint64_t end = valid_end(fd);
  r.record_number = 1;
  if (end > kHeader) {
    uint32_t len = 0;
    eventlog_record_s last{};
    if (read_at(fd, &len, 4, end - 4) && read_at(fd, &last, sizeof last, end - len)) r.record_number = last.record_number + 1;
  }
  r.closing_record_number = r.record_number;
  std::string rec(reinterpret_cast<const char*>(&r), sizeof r);
  rec += body;
  rec.append(reinterpret_cast<const char*>(&r.length), 4);
  uint32_t err = 0;
  if (::ftruncate(fd, off_t(end)) != 0 || !write_all(fd, rec.data(), rec.size(), off_t(end)) || ::fdatasync(fd) != 0)
    err = errno_error();
  ::close(fd);
  if (!err) fire(file_of(log));
  return err;
}

uint32_t evlog_read(hevlog_t log, uint32_t flags, uint32_t, void* buffer, uint32_t size, uint32_t* bytes_read,
                    uint32_t* needed) {
  if (!log || log->writer) return ERROR_INVALID_HANDLE;
  if (!(flags & EVENTLOG_SEQUENTIAL_READ) || !(flags & (EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ)))
    return ERROR_INVALID_PARAMETER;
  if (bytes_read) *bytes_read = 0;
  if (needed) *needed = 0;
  int fd = -1;
  if (uint32_t e = lock_file(log, false, true, &fd)) return e;
  uint64_t end = valid_end(fd);
  bool forwards = flags & EVENTLOG_FORWARDS_READ;
  uint64_t pos = log->cursor_set ? log->cursor : (forwards ? kHeader : end);
  if (pos > end) pos = end;
  char* out = static_cast<char*>(buffer);
  uint32_t used = 0;
  uint32_t err = 0;
  while (true) {
    uint32_t len = 0;
    uint64_t start;
    if (forwards) {
      if (pos >= end || !read_at(fd, &len, 4, pos)) break;
    } else {
      if (pos <= kHeader || !read_at(fd, &len, 4, pos - 4)) break;
    }
    // A damaged length would stall the reader or reach outside the log.
    if (len < sizeof(eventlog_record_s) + 4 || len > (forwards ? end - pos : pos - kHeader)) {
      err = ERROR_EVENTLOG_FILE_CORRUPT;
      break;
    }
    start = forwards ? pos : pos - len;
    if (len > size - used) {
      if (used == 0) {
        err = ERROR_INSUFFICIENT_BUFFER;
        if (needed) *needed = len;
      }
      break;
    }
    if (!read_at(fd, out + used, len, start)) {
      err = ERROR_EVENTLOG_FILE_CORRUPT;
      break;
    }
    used += len;
    pos = forwards ? start + len : start;
  }
  ::close(fd);
  if (err) return err;
  if (used == 0) return ERROR_HANDLE_EOF;
  log->cursor = pos;
  log->cursor_set = true;
  if (bytes_read) *bytes_read = used;
  return 0;
}

uint32_t evlog_record_count(hevlog_t log, uint32_t* count) {
  if (!log || !count) return ERROR_INVALID_PARAMETER;
  int fd = -1;
  if (uint32_t e = lock_file(log, false, false, &fd)) return e;
  uint64_t end = valid_end(fd), pos = kHeader;
  uint32_t n = 0, len = 0;
  while (pos < end && read_at(fd, &len, 4, pos) && len >= sizeof(eventlog_record_s) + 4 && len <= end - pos) {
    pos += len;
    ++n;
  }
  ::close(fd);
  *count = n;
  return 0;
}

uint32_t evlog_clear(hevlog_t log) {
  if (!log) return ERROR_INVALID_HANDLE;
  int fd = -1;
  if (uint32_t e = lock_file(log, true, false, &fd)) return e;
  uint32_t err = make_log_file(file_of(log), true);
  ::close(fd);
  if (!err) fire(file_of(log));
  return err;
}

uint32_t evlog_notify_change(hevlog_t log, void (*signal)(void*), void* context) {
  if (!log || !signal) return ERROR_INVALID_PARAMETER;
  {
    auto w = std::make_shared<watch_s>();
    w->signal = signal;
    w->context = context;
    w->path = file_of(log);
    ::stat(w->path.c_str(), &w->seen);
    std::unique_lock<std::mutex> g(g_watch_mutex);
    watch_ptr& slot = g_watches[log];
    if (slot) retire_watch(g, slot);
    slot = w;
    if (!g_poller) g_poller = new std::thread(poll_loop, g_poller_gen);
  }
  return 0;
}

// ---- message libraries ------------------------------------------------------------

uint32_t msglib_load(const char16_t* path, hmsglib_t* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (!path || !*path) return ERROR_MOD_NOT_FOUND;
  FILE* f = std::fopen(to_utf8(path).c_str(), "rb");
  if (!f) return ERROR_MOD_NOT_FOUND;
  auto* lib = new msglib_s;
  char line[8192];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.empty() || s[0] == '#') continue;
    size_t sp = s.find(' ');
    if (sp == std::string::npos) continue;
    char* end = nullptr;
    std::string id_text = s.substr(0, sp);
    unsigned long id = std::strtoul(id_text.c_str(), &end, 0);
    if (!end || *end) continue;
    lib->texts[uint32_t(id)] = to_utf16(s.substr(sp + 1));
  }
  std::fclose(f);
  *out = lib;
  return 0;
}

void msglib_free(hmsglib_t lib) { delete lib; }

uint32_t msglib_format(hmsglib_t lib, uint32_t id, const char16_t* const* args, uint32_t nargs, char16_t* out,
                       uint32_t out_chars, uint32_t* written) {
  if (!lib || !out) return ERROR_INVALID_PARAMETER;
  auto it = lib->texts.find(id);
  if (it == lib->texts.end()) return ERROR_MR_MID_NOT_FOUND;
  const std::u16string& t = it->second;
  std::u16string r;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != u'%' || i + 1 >= t.size()) {
      r += t[i];
      continue;
    }
    char16_t c = t[i + 1];
    if (c >= u'1' && c <= u'9') {
      size_t j = i + 1;
      unsigned n = 0;
      while (j < t.size() && j < i + 3 && t[j] >= u'0' && t[j] <= u'9') n = n * 10 + unsigned(t[j++] - u'0');
      if (args && n <= nargs && args[n - 1])
        r += args[n - 1];
      else
        r += t.substr(i, j - i);  // no argument: the insert stays
      i = j - 1;
    } else if (c == u'n') {
      r += u"\r\n";
      ++i;
    } else {
      r += c;
      ++i;
    }
  }
  if (r.size() + 1 > out_chars) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out, r.c_str(), (r.size() + 1) * 2);
  if (written) *written = uint32_t(r.size());
  return 0;
}

}  // namespace plat
