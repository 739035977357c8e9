// The service control manager, as the engine's service needs it. Two backends:
//
// - systemd (a host that runs it): install writes the unit
//   "/etc/systemd/system/<name>.service" (root only), enables and starts it; a
//   program started by systemd (NOTIFY_SOCKET set) sends its states through the
//   notify socket.
// - the per-host stand-in: "services/<name>.svc" under the host root records the
//   installed service, its state, exit codes and start parameters, and
//   "services/<name>.status" gets one line per reported status; "services/journal",
//   when present, a line "start <name>", "stop <name>", "pause <name>" or
//   "continue <name>" per control. "services/script", when present, fails calls:
//   a line "<call>:<service> <error> <count>" fails the next <count> calls of
//   that kind for that service with <error> (calls: start, stop, pause,
//   continue, query, config, change, open, create, delete, enum, lock). A
//   program runs as the stand-in's service when HA_SCM_SERVICE names it.
//   A service created with run_process is a real process: the start runs its
//   command line as an argument vector with HA_SCM_SERVICE set (the program
//   reports its states through the dispatcher below), the stop sends SIGTERM
//   and, once the stopping caller's time-out has passed, SIGKILL. The
//   record keeps the process's id, so another process (a restarted engine)
//   still sees and stops it.
//
// The host setting "services/backend" ("systemd" or "standin") chooses; without
// it systemd is used where it runs, else the stand-in.
//
//   plat::scm::service_config_s c{"Svc", "My Service", "\"/opt/x\" -s run"};
//   if (!plat::scm::create_service(c)) err = plat::get_last_error();
//
// Functions return bool and set the thread's last error on failure, with the
// Windows numbers below.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"
#include "platform/wintoken.h"

namespace plat::scm {

// The generic rights (platform/wintoken.h) and the service manager's error
// numbers (platform/win_error.h).
using plat::GENERIC_ALL;
using plat::GENERIC_EXECUTE;
using plat::GENERIC_READ;
using plat::GENERIC_WRITE;
using plat::ERROR_ACCESS_DENIED;
using plat::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
using plat::ERROR_SERVICE_ALREADY_RUNNING;
using plat::ERROR_SERVICE_DISABLED;
using plat::ERROR_SERVICE_DOES_NOT_EXIST;
using plat::ERROR_SERVICE_EXISTS;
using plat::ERROR_SERVICE_NOT_ACTIVE;
using plat::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
using plat::ERROR_SERVICE_DATABASE_LOCKED;

// Service types, start types, error control.
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 1;
inline constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 2;
inline constexpr uint32_t SERVICE_DRIVER = 0x0B;
inline constexpr uint32_t SERVICE_WIN32 = 0x30;
inline constexpr uint32_t SERVICE_TYPE_ALL = 0x13F;
inline constexpr uint32_t SERVICE_BOOT_START = 0;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Access rights of a service, which the generic rights above map to.
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
// The service rights a desired mask asks for, generic rights mapped.
uint32_t map_service_access(uint32_t desired);

// Controls.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;

// The environment variable that tells a program the stand-in started it.
inline constexpr const char* service_env = "HA_SCM_SERVICE";

enum backend_t { backend_standin = 0, backend_systemd = 1 };
backend_t backend();

struct service_config_s {
  std::string name;
  std::string display_name;
  std::string command_line;  // the program path quoted, then its arguments
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_AUTO_START;
  uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::string description = {};
  std::string account = {};  // the log-on account; empty: LocalSystem
  uint32_t granted_access = SERVICE_ALL_ACCESS;  // what open_service grants anyone
  // The services this one needs running (lpDependencies), in order.
  std::vector<std::string> dependencies = {};
  // The stand-in starts command_line as a real process (see above).
  bool run_process = false;
};

struct service_status_s {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

// ---- Managing services -------------------------------------------------------
// ERROR_SERVICE_EXISTS; systemd: ERROR_ACCESS_DENIED when not root.
bool create_service(const service_config_s& config);
// Records (stand-in) or asks systemd to start; args are the start parameters.
// ERROR_SERVICE_DISABLED for a disabled service (stand-in).
bool start_service(const std::string& name, const std::vector<std::string>& args);
// SERVICE_CONTROL_STOP: ERROR_SERVICE_NOT_ACTIVE when stopped. PAUSE (a
// running service) and CONTINUE (a paused one): ERROR_SERVICE_NOT_ACTIVE when
// stopped; systemd: ERROR_NOT_SUPPORTED. Any control but INTERROGATE to a
// service in a pending state: ERROR_SERVICE_CANNOT_ACCEPT_CTRL (stand-in).
// A stop of a real process (run_process) sends it SIGTERM; a status query
// once kill_after_ms have passed with the process still there kills its
// process group with SIGKILL and answers stopped when it has gone.
inline constexpr uint32_t default_stop_kill_ms = 30000;
bool control_service(const std::string& name, uint32_t control, service_status_s* status,
                     uint32_t kill_after_ms = default_stop_kill_ms);
bool query_service_status(const std::string& name, service_status_s* status);
bool query_service_config(const std::string& name, service_config_s* config);
// One installed service as the enumeration gives it.
struct service_entry_info_s {
  service_config_s config;
  uint32_t current_state = 0;
};
// The stand-in's services in name order whose type has a bit of type_mask;
// systemd: ERROR_NOT_SUPPORTED (50).
bool enum_services(std::vector<service_entry_info_s>* services, uint32_t type_mask = SERVICE_TYPE_ALL);
// OpenService's checks: the service exists (ERROR_SERVICE_DOES_NOT_EXIST) and
// grants every right asked for (ERROR_ACCESS_DENIED).
bool open_service(const std::string& name, uint32_t desired_access);
// ---- Dependencies (the stand-in) --------------------------------------------------
// A start first starts the stopped services the service needs
// (ERROR_SERVICE_DEPENDENCY_DELETED when one is not installed,
// ERROR_SERVICE_DEPENDENCY_FAIL when one does not start); a stop is refused
// with ERROR_DEPENDENT_SERVICES_RUNNING while a service that needs it is not
// stopped.
inline constexpr uint32_t SERVICE_ACTIVE = 1;
inline constexpr uint32_t SERVICE_INACTIVE = 2;
inline constexpr uint32_t SERVICE_STATE_ALL = 3;
// ChangeServiceConfig's lpDependencies. ERROR_CIRCULAR_DEPENDENCY when one of
// them is the service or needs it; ERROR_INVALID_PARAMETER for a bad name.
bool change_service_dependencies(const std::string& name, const std::vector<std::string>& dependencies);
// EnumDependentServices: the services that need this one, directly or through
// others, whose state the mask takes (active: not stopped), in the order they
// are to be stopped (each before the services it needs).
bool enum_dependent_services(const std::string& name, uint32_t state_mask,
                             std::vector<service_entry_info_s>* dependents);

// ChangeServiceConfig: what is set changes, the rest stays. The stand-in
// keeps no password; systemd changes only the start type (automatic enables
// the unit, demand and disabled disable it) and answers ERROR_NOT_SUPPORTED
// for the rest.
struct config_change_s {
  uint32_t start_type = SERVICE_NO_CHANGE;
  const std::string* command_line = nullptr;
  const std::string* account = nullptr;
  const std::string* password = nullptr;
  const std::vector<std::string>* dependencies = nullptr;
  // ChangeServiceConfig's display name and ChangeServiceConfig2's description
  // (the stand-in only).
  const std::string* display_name = nullptr;
  const std::string* description = nullptr;
};
bool change_service_config(const std::string& name, const config_change_s& change);

// LockServiceDatabase: one holder per host root at a time (the stand-in's
// "services/.dblock"); a second gets ERROR_SERVICE_DATABASE_LOCKED. Null on
// failure; unlock frees the handle. systemd: a handle that locks nothing.
void* lock_service_database();
bool unlock_service_database(void* lock);

// The stand-in's start: a start refused with `error`, or (error 0) start-pending
// for `pending_queries` status queries, then running.
struct start_script_s {
  uint32_t pending_queries = 0;
  uint32_t error = 0;
};
bool set_start_script(const std::string& name, const start_script_s& script);
// How many status queries a stop, pause or continue of the stand-in still
// answers pending (stop pending, pause pending, continue pending); each
// pending answer raises the check point. wait_hint is the hint those answers
// carry. A start's count is set_start_script's.
struct pending_script_s {
  uint32_t stop = 0;
  uint32_t pause = 0;
  uint32_t resume = 0;
  uint32_t wait_hint = 0;
};
bool set_pending_script(const std::string& name, const pending_script_s& script);

// "services/script", as it reads: a line "<call>:<service> <error> <count>"
// each; a malformed line reads as nothing.
struct call_script_s {
  std::string call;
  std::string service;
  uint32_t error = 0;
  uint32_t count = 0;
};
std::vector<call_script_s> parse_call_script(std::string_view text);
std::string format_call_script(const std::vector<call_script_s>& lines);

// The stand-in's record of one service, as "services/<name>.svc" holds it: a
// line "<key> <value>" each; unknown keys and malformed numbers read as nothing.
struct service_record_s {
  service_config_s config;
  service_status_s status;
  std::vector<std::string> params;
  // The running service's process: id and start time (a reused id differs in the latter).
  long pid = 0;
  unsigned long long pid_start = 0;
  bool scripted = false;
  start_script_s script;
  uint32_t pending_left = 0;  // status queries a scripted start still answers pending
  pending_script_s pending;
  // A stopping real process is killed at this monotonic time (ms; 0: none).
  int64_t kill_at = 0;
};
service_record_s parse_service_record(std::string_view text);
std::string format_service_record(const service_record_s& record);
bool delete_service(const std::string& name);

// A command line as CommandLineToArgvW splits it: blanks between words,
// double quotes group, 2n backslashes before a quote are n and the quote
// groups, 2n+1 are n and a literal quote; other backslashes are themselves.
std::vector<std::string> split_command_line(std::string_view command_line);

// The unit systemd gets for a service (ExecStart is the command line).
std::string systemd_unit_text(const service_config_s& config);
// Where units are written.
std::string systemd_unit_path(const std::string& name);

// ---- Running as a service ----------------------------------------------------
// argv[0] is the service name, the start parameters follow.
using service_main_t = void (*)(uint32_t argc, char16_t** argv);
using handler_t = void (*)(uint32_t control);

// Runs service_main on a thread of its own and turns SIGTERM into
// SERVICE_CONTROL_STOP for the handler registered meanwhile; returns when
// service_main has returned. ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when no
// service manager started this program. Call block_stop_signals() first.
bool start_service_ctrl_dispatcher(const std::string& name, service_main_t service_main);
// Null when name is not the dispatched service.
void* register_service_ctrl_handler(const std::string& name, handler_t handler);
bool set_service_status(void* handle, const service_status_s& status);
// One sd_notify datagram ("READY=1", ...) to $NOTIFY_SOCKET; false when it is unset
// or the send failed. set_service_status sends the states of a systemd service itself.
bool notify_systemd(const std::string& text);

// ---- Stop signals --------------------------------------------------------------
// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts
// later; call first thing in main.
void block_stop_signals();
// The first SIGTERM or SIGINT calls on_stop(signal) on the watcher's thread;
// a second one ends the process at once (it dies of that signal). One watcher
// per process; end_stop_signal_watcher joins it.
bool start_stop_signal_watcher(void (*on_stop)(int signal));
void end_stop_signal_watcher();

}  // namespace plat::scm
