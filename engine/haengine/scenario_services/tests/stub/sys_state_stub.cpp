// A stand-in for the outside system-state library, for tests only: the three
// entry points with their argument lists, each call recorded as one line of
// $HA_HOST_ROOT/sysstate/calls.log, and the behaviour read at each call from
// $HA_HOST_ROOT/sysstate/script.cfg, "key=value" lines; "<n>:key=value"
// applies to the n-th job only (backups and restores counted from 1):
//   start=0         the start call's result
//   status=0        the final status the callback reports
//   delay_ms=0      before the callback (an abort cuts it short)
//   abort_status=.. the status after an abort (default: status)
//   callback=thread a thread of its own; "never": no callback; "on_abort":
//                   only once the job is aborted
//   bytes=...       written into the system-state file of a backup
//   copy=<path>     that file's bytes written there instead
//   log=...         appended to both logs
// Built without the abort entry when HA_STUB_NO_ABORT is defined.
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using callback_t = int32_t (*)(int32_t);

std::mutex g_lock;
std::condition_variable g_cv;
bool g_aborted = false;
int g_jobs = 0;

std::string root() {
  const char* r = std::getenv("HA_HOST_ROOT");
  return r ? r : ".";
}

std::string utf8(const char16_t* w) {
  if (!w) return "(null)";
  std::string out;
  for (; *w; ++w) {
    const uint32_t c = *w;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::map<std::string, std::string> script(int job) {
  std::map<std::string, std::string> all;
  std::ifstream in(root() + "/sysstate/script.cfg");
  std::string line;
  const std::string mine = std::to_string(job) + ":";
  std::map<std::string, std::string> own;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key.rfind(mine, 0) == 0)
      own[key.substr(mine.size())] = value;
    else if (key.find(':') == std::string::npos)
      all[key] = value;
  }
  for (auto& [k, v] : own) all[k] = v;
  return all;
}

int number(const std::map<std::string, std::string>& s, const char* key, int fallback) {
  auto it = s.find(key);
  return it == s.end() ? fallback : std::atoi(it->second.c_str());
}

void record(const std::string& line) {
  ::mkdir((root() + "/sysstate").c_str(), 0755);
  std::ofstream(root() + "/sysstate/calls.log", std::ios::app) << line << "\n" << std::flush;
}

void append(const std::string& path, const std::string& text) {
  if (!text.empty()) std::ofstream(path, std::ios::app) << text << "\n";
}

int32_t start_job(const std::string& what, const std::string& target, const char16_t* detail, const char16_t* log,
                  callback_t done, bool backup) {
  std::unique_lock<std::mutex> l(g_lock);
  const int job = ++g_jobs;
  const auto s = script(job);
  record(what);
  const int start = number(s, "start", 0);
  if (start != 0) return start;
  if (backup && s.count("copy"))
    std::ofstream(target, std::ios::binary | std::ios::trunc) << std::ifstream(s.at("copy"), std::ios::binary).rdbuf();
  else if (backup && s.count("bytes"))
    std::ofstream(target, std::ios::binary | std::ios::trunc) << s.at("bytes");
  if (s.count("log")) {
    append(utf8(detail), s.at("log"));
    append(utf8(log), s.at("log"));
  }
  auto cb = s.find("callback");
  if (cb != s.end() && cb->second == "never") return 0;
  const bool on_abort = cb != s.end() && cb->second == "on_abort";
  const int status = number(s, "status", 0), delay = on_abort ? INT32_MAX : number(s, "delay_ms", 0);
  const int aborted_status = number(s, "abort_status", status);
  g_aborted = false;
  // Detached: the library stays loaded until the process ends.
  std::thread([=] {
    std::unique_lock<std::mutex> w(g_lock);
    const bool cut = g_cv.wait_for(w, std::chrono::milliseconds(delay), [] { return g_aborted; });
    w.unlock();
    done(cut ? aborted_status : status);
  }).detach();
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t KDBackupSystemState(const char16_t* path, void* a, void* b, int32_t c,
                                                                   int32_t d, int32_t e, const char16_t* detail,
                                                                   const char16_t* log, void* f, void* g, int32_t h,
                                                                   callback_t done) {
  std::ostringstream line;
  line << "backup path=" << utf8(path) << " detail=" << utf8(detail) << " log=" << utf8(log) << " args=" << a << ","
       << b << "," << c << "," << d << "," << e << "," << f << "," << g << "," << h;
  return start_job(line.str(), utf8(path), detail, log, done, true);
}

__attribute__((visibility("default"))) int32_t KDRestoreSystemState(const char16_t* path, void* a, void* b,
                                                                    const char16_t* location, int32_t c, int32_t d,
                                                                    const char16_t* detail, const char16_t* log,
                                                                    int32_t e, void* f, void* g, int32_t h,
                                                                    callback_t done) {
  std::ostringstream line;
  line << "restore path=" << utf8(path) << " location=" << utf8(location) << " detail=" << utf8(detail)
       << " log=" << utf8(log) << " args=" << a << "," << b << "," << c << "," << d << "," << e << "," << f << ","
       << g << "," << h;
  return start_job(line.str(), utf8(path), detail, log, done, false);
}

#ifndef HA_STUB_NO_ABORT
__attribute__((visibility("default"))) int32_t KDAbortBackupRestoreJob() {
  std::lock_guard<std::mutex> l(g_lock);
  record("abort");
  g_aborted = true;
  g_cv.notify_all();
  return 0;
}
#endif

}  // extern "C"
