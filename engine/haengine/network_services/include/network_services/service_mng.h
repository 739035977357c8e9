// The engine's wrapper of the host's service control manager (platform/scm):
// every subsystem that starts, stops, restarts or reconfigures a service goes
// through it. Made on the stack, used, dropped. Failures answer false and
// append a message text to the caller's error stream.
//
// Every wait between two status polls goes through one pause (a sleep on the one clock,
// which a test replaces); time-outs read the clock seam (platform/clock.h).
// Names with a path separator or a control character are refused with
// ERROR_INVALID_NAME (123) before the manager is asked anything.
//
//   service_mng_c scm;
//   utl_stream_c err;
//   if (!scm.restart_service("Dhcp", err, 300000, 50)) report(err.c_str());
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "utl/stream.h"

class FILE_c;
class string_list_c;

class service_mng_c {
 public:
  // The deadline that stands for now plus "StartServiceTimeout" (600 s).
  static constexpr int64_t default_deadline = 0x7FFFFFFF;

  service_mng_c();
  virtual ~service_mng_c();
  service_mng_c(const service_mng_c&) = delete;
  service_mng_c& operator=(const service_mng_c&) = delete;

  // Starts it (a paused one is continued) and waits while it is start or
  // continue pending. Still start pending past the deadline (seconds since
  // 1970): true with *timed_out set, so the caller may look again later.
  bool start_service(const char* name, utl_stream_c& err, int64_t deadline = default_deadline,
                     bool* timed_out = nullptr);
  // _stop_service_recurs into a list of its own. Its name is claimed under the
  // service lock, the wait made without it: a second stop of the same service
  // waits for this one, other services' calls go on.
  bool stop_service(const char* name, utl_stream_c& err, bool stop_dependents, uint32_t timeout_ms);
  // Stops it with its dependents; after pause_ms starts what was stopped in
  // the reverse order (it first, then its dependents). A failed stop starts nothing.
  bool restart_service(const char* name, utl_stream_c& err, uint32_t stop_timeout_ms, uint32_t pause_ms);
  // The Server service ("lanmanserver"). keep_browser: "browser" runs on,
  // freed of its dependency on the Server service for the while.
  bool restart_service(utl_stream_c& err, uint32_t pause_ms, bool keep_browser);
  bool stop_lanmanserver(utl_stream_c& err, bool keep_browser);
  // Stops each in order (one shared stopped list), then starts every stopped
  // service in the order it stopped (a dependent before what it needs, which
  // its start brings up); start failures are appended, each with a blank.
  bool restart_service_list(const std::vector<std::string>& names, utl_stream_c& err, uint32_t stop_timeout_ms);

  // Start type automatic (2) or demand (3), under the service lock.
  bool set_autostart(const char* name, bool automatic, utl_stream_c& err);
  // "MSExchangeHM" disabled, under the service lock.
  bool set_disable(utl_stream_c& err);
  // The log-on account and password, with the database locked. A service
  // that does not exist (1060) is no failure. The password is never traced.
  bool set_service_account(const char* name, const char* account, const char* password);

  bool get_service_state(const char* name, int* state, utl_stream_c& err);
  // Start pending or running. The failed-flags are only ever set.
  bool is_started(const char* name, bool* failed, utl_stream_c& err);
  bool is_demand_start(const char* name, bool* failed, utl_stream_c& err, uint32_t* start_type = nullptr);
  bool is_auto_start(const char* name, bool* failed, utl_stream_c& err, uint32_t* start_type = nullptr);
  // Installed and not disabled (automatic or demand), whatever its state.
  bool is_service_active(const char* name, bool* failed, utl_stream_c& err);
  // "NT AUTHORITY\\SYSTEM" for none; a principal name as the SAM form where known.
  bool get_service_account(const char* name, utl_stream_c& account);
  bool is_service_run_as_la(const char* name);
  // The program's path, its quotes dropped, into a buffer of exec_path_size bytes.
  static constexpr size_t exec_path_size = 4096;
  bool get_service_exec_path(const char* name, char* buffer);
  // Appends the services whose name equals (exact) or begins with name, without regard to case.
  void enum_services_str(const char* name, string_list_c& out, utl_stream_c& err, bool exact);
  // The host description's list of services (or drivers), to the trace and the file.
  bool print(bool services, FILE_c* out = nullptr);

  static const char* service_state_str(uint32_t state);
  static const char* service_status(uint32_t state);
  static const char* service_start_type_str(uint32_t start_type);

 protected:
  bool _open_service(const char* name, utl_stream_c& err);
  // Stops it (its active dependents first when asked) and appends each
  // service it stopped to `stopped`; a service already stopped is not listed.
  bool _stop_service_recurs(const char* name, bool stop_dependents, utl_stream_c& err,
                            std::vector<std::string>& stopped, uint32_t timeout_ms);
  std::optional<plat::scm::service_config_s> _get_service_config(const char* name, utl_stream_c& err);

 private:
  bool _usable(const char* name, utl_stream_c& err);
  void _report_call(utl_stream_c& err, const char* call, const char* name, uint32_t code);
  void _stop_timed_out(const char* name, uint32_t timeout_ms, utl_stream_c& err);

  bool _sc_manager = true;
  utl_stream_c _last_error;
};
