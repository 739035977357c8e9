// The engine handler: the one owner of the loaded recovery connector. It
// loads the connector's companion libraries and the connector from the
// program folder's "TDX" folder (never the current folder or a search
// path), starts the engine on a thread of its own, turns the engine's
// restore statistics into the process's restore status and stops the engine.
// Reference counted; its user is the restore page.
#pragma once
#include <cstdint>
#include <string>

namespace devinject {
class CDRLog;
}

namespace DREXTERNAL {

// The connector's records as it hands them over (it owns and frees them).
struct RootDirStats {
  char16_t* Name;
  int64_t TotalBytes;
  int64_t DoneBytes;
};
struct ScenarioStats {
  uint32_t ScenarioId;
  char16_t* ScenarioName;  // may be null
  uint32_t State;          // 1 running, 2 synchronised, 3 no running restore
  char16_t* MasterHostName;
  uint32_t RootDirCount;
  RootDirStats* RootDirs;
};
// The process handle the connector gives out (its pidfd); 0 is none.
using engine_process_t = intptr_t;

inline constexpr uint32_t TDX_STATUS_RUNNING = 4, TDX_STATUS_DATA_DONE = 8, TDX_STATUS_FINISHED = 16,
                          TDX_STATUS_STOPPED = 64;
inline constexpr size_t tdx_name_chars = 260;

struct TDXRestoreStatus_s {
  uint32_t Code = 0;
  int64_t TotalBytes = 0, DoneBytes = 0;
  char16_t ScenarioName[tdx_name_chars] = {};
  char16_t MasterHost[tdx_name_chars] = {};
};
// The process's one restore status, all zero at the start; written by
// QueryStatus, read by the status panel, both on the window thread.
TDXRestoreStatus_s& TDXRestoreStatus();
// One answer into the record: the State rules of QueryStatus (a null record
// or an unknown State leaves it as it is).
void apply_scenario_stats(const ScenarioStats* answer, TDXRestoreStatus_s& status);

inline constexpr char16_t engine_program_path[] = u"X:\\windows\\system32\\dr\\TDX\\haengine.exe";

class TDXHandler {
 public:
  using disable_firewall_f = uint32_t (*)(bool show, int32_t kill);
  using launch_engine_f = uint32_t (*)(bool show, const char16_t* path, engine_process_t* process);
  using terminate_engine_f = uint32_t (*)(engine_process_t process);
  using pull_progress_status_f = ScenarioStats* (*)();
  using destroy_scenario_stats_f = void (*)(ScenarioStats** record);
  using get_tdx_engine_version_f = bool (*)(int32_t*, int32_t*, int32_t*, int32_t*, char16_t* full);

  // The handler, +1 on its count; null with the thread's last error when the
  // libraries or a function cannot be had.
  static TDXHandler* Acquire(devinject::CDRLog* log);
  // -1; the last one unloads the connector and the companions (a running
  // engine is left running).
  void Release();
  // 0 once an engine runs (a second call while one is held starts none).
  uint32_t StartEngine();
  void StopEngine();
  // 0 when an answer was evaluated into TDXRestoreStatus, 10 without one.
  uint32_t QueryStatus();
  // The companions unloaded from the last; false (the rest listed) when one
  // will not unload.
  static bool FreePreloads();

  // Called by the restore page after a start; may block for minutes.
  get_tdx_engine_version_f get_tdx_engine_version = nullptr;

  // Where the libraries are looked for: "<folder>/TDX/"; the executable's
  // folder unless set (tests). The engine program may be replaced likewise.
  static void set_program_folder(std::string host_folder);
  static std::string program_folder();
  static void set_engine_path(std::u16string path);

  int ref_count() const { return _count; }
  bool started() const { return _started != 0; }
  engine_process_t engine_process() const { return _process; }
  static size_t preload_count();
  static TDXHandler* current();

 private:
  explicit TDXHandler(devinject::CDRLog* log) : _log(log) {}
  ~TDXHandler() = default;
  uint32_t _init();
  void _unload();
  static uint32_t _start_proc(TDXHandler* self);
  template <class... A>
  void _line(uint32_t code, int level, const char16_t* format, const A&... a);

  devinject::CDRLog* _log;
  disable_firewall_f _disable_firewall = nullptr;
  launch_engine_f _launch_engine = nullptr;
  terminate_engine_f _terminate_engine = nullptr;
  pull_progress_status_f _pull_progress_status = nullptr;
  destroy_scenario_stats_f _destroy_scenario_stats = nullptr;
  int _count = 0;
  void* _module = nullptr;
  engine_process_t _process = 0;
  bool _thread_held = false;
  int _started = 0;
};

// False for an engine path with quotes or control characters (the path is
// the connector's command line) or an empty one: refused before the call.
bool engine_path_acceptable(const std::u16string& path);

}  // namespace DREXTERNAL
