#include "recoverywizard/tdx_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <thread>

#include "devinject/dr_log.h"
#include "platform/dynlib.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace DREXTERNAL {

namespace {

constexpr uint32_t error_generic = 10, error_bad_argument = 87;
constexpr char16_t init_name[] = u"DREXTERNAL::TDXHandler::Init";
constexpr char16_t connector_path[] = u".\\TDX\\recoverylink.dll";

// The connector's imports, loaded from its folder before it, in this order.
const char* const companions[] = {"mtk.dll", "libeay32.dll", "tlog.dll", "txnshim.dll", "ssleay32.dll"};

struct lookup_s {
  const char* name;
  const char16_t* missing;
};
const lookup_s lookups[] = {
    {"disable_firewall", u"%s: Cannot get proc disable_firewall"},
    {"launch_engine", u"%s: Cannot get proc launch_engine"},
    {"terminate_engine", u"%s: Cannot get proc terminate_engine"},
    {"pull_progress_status", u"%s: Cannot get proc pull_status"},
    {"destroy_scenario_stats", u"%s: Cannot get proc destroy_status"},
    {"get_tdx_engine_version", u"%s: Cannot get tdx engine version"},
};

// The handler's process-wide state: the singleton, the preloads kept across
// handlers, the restore status, and where the libraries live.
TDXHandler* singleton = nullptr;
std::deque<void*>& preloads() {
  static std::deque<void*> list;
  return list;
}
std::string& folder_setting() {
  static std::string folder;
  return folder;
}
std::u16string& engine_setting() {
  static std::u16string path = engine_program_path;
  return path;
}

std::string executable_folder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, size_t(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// A library of the "TDX" folder under its Linux name: only a plain name,
// only that folder, only a file that is there (a link to the build's own
// file is accepted; nothing is searched for).
void* load_from_tdx(const char* windows_name, bool keep_mapped = false) {
  const std::string so = plat::shared_object_name(windows_name);
  const std::string folder = TDXHandler::program_folder();
  if (so.empty() || so == plat::program_itself || so.find('/') != std::string::npos || so == "." || so == ".." ||
      folder.empty()) {
    plat::set_last_error(plat::ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const std::string path = folder + "/TDX/" + so;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    plat::set_last_error(plat::ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return plat::load_library_file(path, keep_mapped);
}

void copy_name(char16_t (&into)[tdx_name_chars], const char16_t* from) {
  size_t n = 0;
  while (n < tdx_name_chars - 1 && from[n]) {
    into[n] = from[n];
    ++n;
  }
  into[n] = u'\0';
}

}  // namespace

TDXRestoreStatus_s& TDXRestoreStatus() {
  static TDXRestoreStatus_s status;
  return status;
}

void apply_scenario_stats(const ScenarioStats* answer, TDXRestoreStatus_s& status) {
  if (!answer) return;
  switch (answer->State) {
    case 1: {
      // The counts come from the engine's peer: none below 0, never more done than to
      // do in an entry, and sums that stop at the largest count instead of wrapping.
      int64_t total = 0, done = 0;
      if (answer->RootDirs)
        for (uint32_t i = 0; i < answer->RootDirCount; ++i) {
          const int64_t t = std::max<int64_t>(answer->RootDirs[i].TotalBytes, 0);
          const int64_t d = std::clamp<int64_t>(answer->RootDirs[i].DoneBytes, 0, t);
          total = t > INT64_MAX - total ? INT64_MAX : total + t;
          done = d > INT64_MAX - done ? INT64_MAX : done + d;
        }
      status.TotalBytes = total;
      status.DoneBytes = done;
      if (answer->ScenarioName) copy_name(status.ScenarioName, answer->ScenarioName);
      if (answer->MasterHostName) copy_name(status.MasterHost, answer->MasterHostName);
      status.Code = done != 0 && done == total ? TDX_STATUS_DATA_DONE : TDX_STATUS_RUNNING;
      break;
    }
    case 2:
      status.Code = TDX_STATUS_FINISHED;
      break;
    case 3:
      status.Code = TDX_STATUS_STOPPED;
      break;
    default:
      break;
  }
}

bool engine_path_acceptable(const std::u16string& path) {
  if (path.empty()) return false;
  return std::none_of(path.begin(), path.end(), [](char16_t c) { return c < 0x20 || c == 0x7F || c == u'"'; });
}

void TDXHandler::set_program_folder(std::string host_folder) { folder_setting() = std::move(host_folder); }
std::string TDXHandler::program_folder() {
  return folder_setting().empty() ? executable_folder() : folder_setting();
}
void TDXHandler::set_engine_path(std::u16string path) { engine_setting() = std::move(path); }
size_t TDXHandler::preload_count() { return preloads().size(); }
TDXHandler* TDXHandler::current() { return singleton; }

template <class... A>
void TDXHandler::_line(uint32_t code, int level, const char16_t* format, const A&... a) {
  if (!_log || !_log->output()) return;
  _log->WriteCoded(code, level, format, a...);
}

TDXHandler* TDXHandler::Acquire(devinject::CDRLog* log) {
  if (singleton) {
    ++singleton->_count;
    return singleton;
  }
  singleton = new TDXHandler(log);
  const uint32_t error = singleton->_init();
  if (error != 0) {
    singleton->_unload();
    delete singleton;
    singleton = nullptr;
    plat::set_last_error(error);
    return nullptr;
  }
  singleton->_count = 1;
  return singleton;
}

uint32_t TDXHandler::_init() {
  for (const char* name : companions) {
    void* h = load_from_tdx(name);
    if (!h) {
      const uint32_t error = plat::last_error();
      _line(error, 0, u"%s: Fail to load %s", init_name, connector_path);
      return error;
    }
    preloads().push_back(h);
  }
  // The connector's statics (its command sender's pools) outlive uninitialize:
  // unloaded, its code stays mapped, and the next handler finds the same copy.
  _module = load_from_tdx("recoverylink.dll", true);
  if (!_module) {
    const uint32_t error = plat::last_error();
    _line(error, 0, u"%s: Fail to load %s", init_name, connector_path);
    return error;
  }
  if (auto init = reinterpret_cast<bool (*)()>(plat::get_proc_address(_module, "initialize"))) init();
  void* found[std::size(lookups)] = {};
  for (size_t i = 0; i < std::size(lookups); ++i) {
    found[i] = plat::get_proc_address(_module, lookups[i].name);
    if (!found[i]) {
      const uint32_t error = plat::last_error();
      _line(error, 0, lookups[i].missing, init_name);
      // The connector was initialised: it is told before it goes.
      if (auto un = reinterpret_cast<bool (*)()>(plat::get_proc_address(_module, "uninitialize"))) un();
      plat::free_library(_module);
      _module = nullptr;
      return error;
    }
  }
  _disable_firewall = reinterpret_cast<disable_firewall_f>(found[0]);
  _launch_engine = reinterpret_cast<launch_engine_f>(found[1]);
  _terminate_engine = reinterpret_cast<terminate_engine_f>(found[2]);
  _pull_progress_status = reinterpret_cast<pull_progress_status_f>(found[3]);
  _destroy_scenario_stats = reinterpret_cast<destroy_scenario_stats_f>(found[4]);
  get_tdx_engine_version = reinterpret_cast<get_tdx_engine_version_f>(found[5]);
  return 0;
}

void TDXHandler::_unload() {
  if (_module) {
    if (auto un = reinterpret_cast<bool (*)()>(plat::get_proc_address(_module, "uninitialize"))) un();
    plat::free_library(_module);
    FreePreloads();
    _module = nullptr;
  }
}

void TDXHandler::Release() {
  if (--_count > 0) return;
  _unload();
  _started = 0;
  // The engine keeps running; its handle is the process's no longer.
  if (_process > 0) ::close(int(_process));
  singleton = nullptr;
  delete this;
}

bool TDXHandler::FreePreloads() {
  auto& list = preloads();
  while (!list.empty()) {
    // dlclose's failure is the only one: a handle it does not know.
    plat::free_library(list.back());
    list.pop_back();
  }
  return true;
}

uint32_t TDXHandler::_start_proc(TDXHandler* self) {
  if (!self) return error_bad_argument;
  const uint32_t fw = self->_disable_firewall(false, -1);
  if (fw != 0) self->_line(fw, 0, u"%s: Fail to disablefirewall", u"DREXTERNAL::TDXHandler::StartEngineProc");
  const std::u16string& path = engine_setting();
  uint32_t launched = error_bad_argument;
  if (engine_path_acceptable(path)) launched = self->_launch_engine(false, path.c_str(), &self->_process);
  if (launched != 0) {
    self->_process = 0;
    self->_line(launched, 0, u"%s: Fail to launch engine", u"DREXTERNAL::TDXHandler::StartEngineProc");
    return launched;
  }
  self->_line(0, 2, u"%s: Succeed to start TDX Engine", u"DREXTERNAL::TDXHandler::StartEngineProc");
  self->_started = 1;
  return 0;
}

uint32_t TDXHandler::StartEngine() {
  if (_thread_held) return 0;
  _thread_held = true;
  uint32_t code = error_generic;
  try {
    std::thread start([&] { code = _start_proc(this); });
    start.join();
  } catch (const std::system_error& e) {
    _thread_held = false;
    const uint32_t error = uint32_t(e.code().value());
    _line(error, 0, u"%s: Fail to start thread to launch engine", u"DREXTERNAL::TDXHandler::StartEngine");
    return error;
  }
  if (code != 0) _thread_held = false;
  return code;
}

void TDXHandler::StopEngine() {
  if (_process > 0) {
    _terminate_engine(_process);
    ::close(int(_process));
    _process = 0;
  }
  _thread_held = false;
  _started = 0;
}

// The record's type is the connector's own declaration of the same layout:
// the sanitizer's check of the callee's type does not apply across it (clang's
// check; GCC has none).
#if defined(__clang__)
#define TDX_NO_FUNCTION_CHECK __attribute__((no_sanitize("function")))
#else
#define TDX_NO_FUNCTION_CHECK
#endif
TDX_NO_FUNCTION_CHECK uint32_t TDXHandler::QueryStatus() {
  ScenarioStats* answer = _pull_progress_status();
  if (!answer) {
    _line(error_generic, 0, u"%s: Fail to pull status from engine", u"DREXTERNAL::TDXHandler::QueryStatus");
    return error_generic;
  }
  apply_scenario_stats(answer, TDXRestoreStatus());
  _destroy_scenario_stats(&answer);
  return 0;
}

}  // namespace DREXTERNAL
