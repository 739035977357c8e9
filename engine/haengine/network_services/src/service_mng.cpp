#include "network_services/service_mng.h"

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "network_services/service_install.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "service_wait.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace scm = plat::scm;
namespace wait = service_wait_n;

namespace {

bool same_name(const char* a, const char* b);

// Start-type changes of all threads one at a time, and the names of the
// services being stopped.
struct service_serial_s {
  std::mutex lock;
  std::condition_variable released;  // a name left `stopping`
  std::vector<std::string> stopping;
};

service_serial_s& serial() {
  static service_serial_s s;
  return s;
}

std::mutex& service_lock() { return serial().lock; }

// A stop claims its service's name under the service lock and waits for the
// service without it: another service's stop or a start-type change goes on
// meanwhile, a second stop of the same service waits for the first.
class stop_claim_c {
 public:
  explicit stop_claim_c(const char* name) : _name(name) {
    service_serial_s& s = serial();
    std::unique_lock<std::mutex> l(s.lock);
    s.released.wait(l, [&] {
      return std::none_of(s.stopping.begin(), s.stopping.end(),
                          [&](const std::string& n) { return same_name(n.c_str(), name); });
    });
    s.stopping.push_back(_name);
  }
  ~stop_claim_c() {
    service_serial_s& s = serial();
    {
      std::lock_guard<std::mutex> l(s.lock);
      s.stopping.erase(std::find(s.stopping.begin(), s.stopping.end(), _name));
    }
    s.released.notify_all();
  }
  stop_claim_c(const stop_claim_c&) = delete;
  stop_claim_c& operator=(const stop_claim_c&) = delete;

 private:
  std::string _name;
};

std::string error_text(uint32_t code) {
  plat::set_last_error(code);
  char buffer[service_install_c::error_text_size];
  return service_install_c::_get_last_error_text(buffer);
}

void append_message(utl_stream_c& err, const char* id, std::initializer_list<std::string> params) {
  message_c m(id);
  for (const std::string& p : params) m << p.c_str();
  err << m.text();
}

bool same_name(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool starts_nocase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

const char* start_word(uint32_t start_type) {
  switch (start_type) {
    case scm::SERVICE_AUTO_START: return "Automatic";
    case scm::SERVICE_DEMAND_START: return "Manual";
    case scm::SERVICE_DISABLED: return "Disabled";
    default: return "Unknown";
  }
}

void add_stopped(std::vector<std::string>& stopped, const char* name) {
  if (std::find(stopped.begin(), stopped.end(), name) == stopped.end()) stopped.emplace_back(name);
}

}  // namespace

service_mng_c::service_mng_c() = default;
service_mng_c::~service_mng_c() = default;

const char* service_mng_c::service_state_str(uint32_t state) {
  switch (state) {
    case scm::SERVICE_STOPPED: return "\"SERVICE_STOPPED\"";
    case scm::SERVICE_START_PENDING: return "\"SERVICE_START_PENDING\"";
    case scm::SERVICE_STOP_PENDING: return "\"SERVICE_STOP_PENDING\"";
    case scm::SERVICE_RUNNING: return "\"SERVICE_RUNNING\"";
    case scm::SERVICE_CONTINUE_PENDING: return "\"SERVICE_CONTINUE_PENDING\"";
    case scm::SERVICE_PAUSE_PENDING: return "\"SERVICE_PAUSE_PENDING\"";
    case scm::SERVICE_PAUSED: return "\"SERVICE_PAUSED\"";
    default: return "\"Unknown\"";
  }
}

const char* service_mng_c::service_status(uint32_t state) {
  switch (state) {
    case scm::SERVICE_STOPPED: return "Stopped";
    case scm::SERVICE_START_PENDING: return "Starting";
    case scm::SERVICE_STOP_PENDING: return "Stopping";
    case scm::SERVICE_RUNNING: return "Started";
    case scm::SERVICE_CONTINUE_PENDING: return "Continuing";
    case scm::SERVICE_PAUSE_PENDING: return "Pausing";
    case scm::SERVICE_PAUSED: return "Paused";
    default: return "Unknown";
  }
}

const char* service_mng_c::service_start_type_str(uint32_t start_type) {
  switch (start_type) {
    case scm::SERVICE_BOOT_START: return "\"SERVICE_BOOT_START\"";
    case scm::SERVICE_SYSTEM_START: return "\"SERVICE_SYSTEM_START\"";
    case scm::SERVICE_AUTO_START: return "\"SERVICE_AUTO_START\"";
    case scm::SERVICE_DEMAND_START: return "\"SERVICE_DEMAND_START\"";
    case scm::SERVICE_DISABLED: return "\"SERVICE_DISABLED\"";
    default: {
      ZKTR_ENTRY("service_mng_c::service_start_type_str");
      ZKTR_PRINT(TR_WARNING, "Unknown start type %d\n", static_cast<int>(start_type));
      return "\"Unknown\"";
    }
  }
}

bool service_mng_c::_usable(const char* name, utl_stream_c& err) {
  if (!_sc_manager) {
    err << _last_error;
    return false;
  }
  if (wait::name_ok(name)) return true;
  append_message(err, "SF00116", {"OpenService", name ? name : "", error_text(plat::ERROR_INVALID_NAME)});
  plat::set_last_error(plat::ERROR_INVALID_NAME);
  return false;
}

void service_mng_c::_report_call(utl_stream_c& err, const char* call, const char* name, uint32_t code) {
  ZKTR_ENTRY("service_mng_c");
  const std::string text = error_text(code);
  ZKTR_PRINT(TR_ERROR, "%s \"%s\" failed - %s\n", call, name, text.c_str());
  append_message(err, "SF00116", {call, name, text});
  plat::set_last_error(code);
}

bool service_mng_c::_open_service(const char* name, utl_stream_c& err) {
  ZKTR_ENTRY("service_mng_c::_open_service");
  if (!_usable(name, err)) return false;
  if (scm::open_service(name, scm::GENERIC_READ | scm::GENERIC_WRITE | scm::GENERIC_EXECUTE)) return true;
  const uint32_t code = plat::last_error();
  const std::string text = error_text(code);
  ZKTR_PRINT(TR_NOTE, "OpenService '%s' failed - %s", name, text.c_str());
  // The absence of that service reports nothing.
  if (same_name(name, "MSExchangeKMS"))
    err.truncate(0);
  else
    append_message(err, "SF00116", {"OpenService", name, text});
  plat::set_last_error(code);
  return false;
}

bool service_mng_c::start_service(const char* name, utl_stream_c& err, int64_t deadline, bool* timed_out) {
  ZKTR_ENTRY("service_mng_c::start_service");
  err.truncate(0);
  if (!_open_service(name, err)) return false;
  if (deadline == default_deadline) deadline = wait::now_s() + cfg_get_uint("StartServiceTimeout", 600);
  ZKTR_PRINT(TR_DEBUG, "Starting service \"%s\".\n", name);
  if (!scm::start_service(name, {})) {
    const uint32_t code = plat::last_error();
    const std::string text = error_text(code);
    switch (code) {
      case plat::ERROR_PATH_NOT_FOUND:
      case plat::ERROR_SERVICE_DISABLED:
      case plat::ERROR_SERVICE_DOES_NOT_EXIST:
      case plat::ERROR_SERVICE_NOT_ACTIVE:
        append_message(err, "SF00118", {name, text});
        ZKTR_PRINT(TR_ERROR, "Unable to run service '%s'. %s", name, text.c_str());
        plat::set_last_error(code);
        return false;
      case plat::ERROR_SERVICE_ALREADY_RUNNING: {
        int state = 0;
        utl_stream_c state_err;
        if (!get_service_state(name, &state, state_err)) {
          ZKTR_PRINT(TR_ERROR, "Failed to get state of service %s : %s\n", name, state_err.c_str());
          return false;
        }
        if (state != static_cast<int>(scm::SERVICE_PAUSE_PENDING) && state != static_cast<int>(scm::SERVICE_PAUSED))
          return true;
        ZKTR_PRINT(TR_DEBUG, "Service %s is paused, trying to resume it\n", name);
        scm::service_status_s s;
        if (!scm::control_service(name, scm::SERVICE_CONTROL_CONTINUE, &s)) {
          ZKTR_PRINT(TR_ERROR, "Failed to resume service %s\n", name);
          return false;
        }
        break;
      }
      default:
        append_message(err, "SF00116", {"StartServiceW", name, text});
        ZKTR_PRINT(TR_ERROR, "StartServiceW '%s'failed - %s", name, text.c_str());
        plat::set_last_error(code);
        return false;
    }
  }
  scm::service_status_s s;
  if (!scm::query_service_status(name, &s)) {
    _report_call(err, "QueryServiceStatus", name, plat::last_error());
    return false;
  }
  while (s.current_state == scm::SERVICE_START_PENDING || s.current_state == scm::SERVICE_CONTINUE_PENDING) {
    wait::pause_ms(wait::poll_ms(s.wait_hint));
    scm::service_status_s next;
    if (!scm::query_service_status(name, &next)) {
      _report_call(err, "QueryServiceStatus", name, plat::last_error());
      break;  // decided on the last state read
    }
    s = next;
    // The deadline holds for a start only; a continue is waited for.
    if (wait::now_s() > deadline && s.current_state == scm::SERVICE_START_PENDING) {
      if (timed_out) *timed_out = true;
      ZKTR_PRINT(TR_DEBUG, "Timeout is over in starting \"%s\" service. SERVICE_START_PENDING\n", name);
      return true;
    }
  }
  if (s.current_state == scm::SERVICE_RUNNING) {
    ZKTR_PRINT(TR_DEBUG, "Service \"%s\" started successfully.\n", name);
    return true;
  }
  const std::string text = error_text(plat::last_error());
  append_message(err, "SF00119", {name, service_state_str(s.current_state), text});
  ZKTR_PRINT(TR_NOTE,
             "Service '%s' not started.Current State: %s. \t\t\t\t\t   Exit Code:%d,Service Specific Exit Code:%d,"
             "\t\t\t\t\t   Check Point:%d,Wait Hint:%d. %s",
             name, service_state_str(s.current_state), static_cast<int>(s.win32_exit_code),
             static_cast<int>(s.service_specific_exit_code), static_cast<int>(s.check_point),
             static_cast<int>(s.wait_hint), text.c_str());
  if (std::strcmp(name, "MSExchangeES") == 0) err.truncate(0);
  return false;
}

bool service_mng_c::stop_service(const char* name, utl_stream_c& err, bool stop_dependents, uint32_t timeout_ms) {
  ZKTR_ENTRY("service_mng_c::stop_service");
  const stop_claim_c claim(name ? name : "");
  std::vector<std::string> stopped;
  return _stop_service_recurs(name, stop_dependents, err, stopped, timeout_ms);
}

void service_mng_c::_stop_timed_out(const char* name, uint32_t timeout_ms, utl_stream_c& err) {
  ZKTR_ENTRY("service_mng_c::_stop_service_recurs");
  const std::string minutes = std::to_string(timeout_ms / 60000);
  const std::string line = std::string("Unable to stop service \"") + name + "\" in " + minutes + "min. ";
  ZKTR_PRINT(TR_ERROR, "%s", line.c_str());
  append_message(err, "SF00120", {name, minutes});
  plat::set_last_error(plat::ERROR_SERVICE_REQUEST_TIMEOUT);
}

bool service_mng_c::_stop_service_recurs(const char* name, bool stop_dependents, utl_stream_c& err,
                                         std::vector<std::string>& stopped, uint32_t timeout_ms) {
  ZKTR_ENTRY("service_mng_c::_stop_service_recurs");
  if (!_open_service(name, err)) return false;
  const uint32_t t0 = wait::tick_ms();
  scm::service_status_s s;
  if (!scm::query_service_status(name, &s)) {
    _report_call(err, "QueryServiceStatus", name, plat::last_error());
    return false;
  }
  if (s.current_state == scm::SERVICE_STOPPED) return true;
  ZKTR_PRINT(TR_DEBUG, "Attempt to stop service \"%s\". Current state = %d\n", name, static_cast<int>(s.current_state));
  while (s.current_state == scm::SERVICE_STOP_PENDING) {
    wait::pause_ms(wait::poll_ms(s.wait_hint));
    if (!scm::query_service_status(name, &s)) {
      _report_call(err, "QueryServiceStatus", name, plat::last_error());
      return false;
    }
    if (s.current_state == scm::SERVICE_STOPPED) {
      add_stopped(stopped, name);
      ZKTR_PRINT(TR_DEBUG, "Service \"%s\" stopped successfully. Service was in SERVICE_STOP_PENDING\n", name);
      return true;
    }
    if (wait::tick_ms() - t0 > timeout_ms) {
      _stop_timed_out(name, timeout_ms, err);
      return false;
    }
  }
  if (stop_dependents) {
    std::vector<scm::service_entry_info_s> dependents;
    if (!scm::enum_dependent_services(name, scm::SERVICE_ACTIVE, &dependents)) {
      // systemd orders its own units' stops; nothing to enumerate there.
      if (plat::last_error() != plat::ERROR_NOT_SUPPORTED) {
        _report_call(err, "EnumDependentServices", name, plat::last_error());
        return false;
      }
      dependents.clear();
    }
    for (const auto& d : dependents)
      if (!_stop_service_recurs(d.config.name.c_str(), stop_dependents, err, stopped, timeout_ms)) return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Send STOP to service \"%s\".\n", name);
  const uint32_t t1 = wait::tick_ms();
  // A service process still there at the time-out is killed; the query after it says so.
  if (!scm::control_service(name, scm::SERVICE_CONTROL_STOP, &s, timeout_ms)) {
    _report_call(err, "ControlService", name, plat::last_error());
    return false;
  }
  bool seen = false;
  uint32_t last_state = 0, last_check_point = 0, changed_at = t1;
  for (;;) {
    wait::pause_ms(wait::poll_ms(s.wait_hint));
    if (!scm::query_service_status(name, &s)) {
      _report_call(err, "QueryServiceStatus", name, plat::last_error());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Wait for the service \"%s\" to stop. Current state = %d\n", name,
               static_cast<int>(s.current_state));
    if (s.current_state == scm::SERVICE_STOPPED) {
      add_stopped(stopped, name);
      ZKTR_PRINT(TR_DEBUG, "Service \"%s\" stopped successfully.\n", name);
      return true;
    }
    const uint32_t now = wait::tick_ms();
    if (now - t1 > timeout_ms) {
      if (scm::query_service_status(name, &s) && s.current_state == scm::SERVICE_STOPPED) {
        add_stopped(stopped, name);
        ZKTR_PRINT(TR_DEBUG, "Service \"%s\" killed at its stop time-out.\n", name);
        return true;
      }
      _stop_timed_out(name, timeout_ms, err);
      return false;
    }
    if (!seen || s.current_state != last_state) {
      seen = true;
      last_state = s.current_state;
      last_check_point = s.check_point;
      changed_at = now;
      continue;
    }
    bool invalid = false;
    if (s.check_point < last_check_point) {
      ZKTR_PRINT(TR_ERROR, "detect service %s invalid check point %d and last check point is %d.\n", name,
                 static_cast<int>(s.check_point), static_cast<int>(last_check_point));
      invalid = true;
    } else {
      last_check_point = s.check_point;
      invalid = s.current_state == scm::SERVICE_RUNNING && now - changed_at > 15000;
    }
    if (invalid) {
      ZKTR_PRINT(TR_ERROR, "detect invalid service state, when stopping service %s, current WaitHint %d \n", name,
                 static_cast<int>(s.wait_hint));
      append_message(err, "ER00310", {name});
      return false;
    }
  }
}

bool service_mng_c::restart_service(const char* name, utl_stream_c& err, uint32_t stop_timeout_ms,
                                    uint32_t pause_ms) {
  ZKTR_ENTRY("service_mng_c::restart_service");
  std::vector<std::string> stopped;
  if (!_stop_service_recurs(name, true, err, stopped, stop_timeout_ms)) return false;
  wait::pause_ms(pause_ms);
  // What a service needs starts before it: the reverse of the stopping order.
  for (auto it = stopped.rbegin(); it != stopped.rend(); ++it) {
    utl_stream_c one;
    if (!start_service(it->c_str(), one)) err << one;
  }
  return true;
}

bool service_mng_c::restart_service_list(const std::vector<std::string>& names, utl_stream_c& err,
                                         uint32_t stop_timeout_ms) {
  ZKTR_ENTRY("service_mng_c::restart_service_list");
  std::vector<std::string> stopped;
  for (const std::string& n : names)
    if (!_stop_service_recurs(n.c_str(), true, err, stopped, stop_timeout_ms)) return false;
  wait::pause_ms(50);
  // In the order they stopped: the callers' lists name what is needed first.
  for (const std::string& n : stopped) {
    utl_stream_c one;
    if (!start_service(n.c_str(), one)) err << one << " ";
  }
  return true;
}

bool service_mng_c::restart_service(utl_stream_c& err, uint32_t pause_ms, bool keep_browser) {
  ZKTR_ENTRY("service_mng_c::restart_service");
  const uint32_t stop_ms = wait::stop_timeout_ms();
  service_install_c server("lanmanserver");
  bool removed = false, browser_stopped = false, wuauserv_stopped = false;
  utl_stream_c quiet;
  if (keep_browser) {
    int state = 0;
    if (get_service_state("browser", &state, quiet) &&
        (state == static_cast<int>(scm::SERVICE_START_PENDING) || state == static_cast<int>(scm::SERVICE_RUNNING))) {
      removed = server._change_dependence_on_me("browser", false) == 1;
      if (!removed) ZKTR_PRINT(TR_WARNING, "fail to remove browser for lanmanserver\n");
    }
  } else {
    bool failed = false;
    int state = 0;
    if (is_service_active("browser", &failed, quiet) && get_service_state("wuauserv", &state, quiet) &&
        (state == static_cast<int>(scm::SERVICE_START_PENDING) || state == static_cast<int>(scm::SERVICE_RUNNING))) {
      wuauserv_stopped = stop_service("wuauserv", quiet, true, stop_ms);
      if (!wuauserv_stopped) ZKTR_PRINT(TR_WARNING, "fail to stop wuauserv\n");
    }
    browser_stopped = stop_service("browser", quiet, true, stop_ms);
    if (!browser_stopped) ZKTR_PRINT(TR_WARNING, "fail to stop browser\n");
  }
  const bool result = restart_service("lanmanserver", err, stop_ms, pause_ms);
  if (removed) {
    if (server._change_dependence_on_me("browser", true) != 1)
      ZKTR_PRINT(TR_WARNING, "fail to add browser for lanmanserver\n");
  } else {
    if (keep_browser || browser_stopped) start_service("browser", quiet);
    if (wuauserv_stopped) start_service("wuauserv", quiet);
  }
  return result;
}

bool service_mng_c::stop_lanmanserver(utl_stream_c& err, bool keep_browser) {
  ZKTR_ENTRY("service_mng_c::stop_lanmanserver");
  const uint32_t stop_ms = wait::stop_timeout_ms();
  service_install_c server("lanmanserver");
  bool removed = false;
  utl_stream_c quiet;
  bool failed = false;
  if (keep_browser) {
    if (is_service_active("browser", &failed, quiet)) {
      removed = server._change_dependence_on_me("browser", false) == 1;
      if (!removed) ZKTR_PRINT(TR_WARNING, "fail to remove browser for lanmanserver\n");
    }
  } else {
    if (is_service_active("browser", &failed, quiet) && is_service_active("wuauserv", &failed, quiet) &&
        !stop_service("wuauserv", quiet, true, stop_ms))
      ZKTR_PRINT(TR_WARNING, "fail to stop wuauserv\n");
    if (!stop_service("browser", quiet, true, stop_ms)) ZKTR_PRINT(TR_WARNING, "fail to stop browser\n");
  }
  const bool result = stop_service("lanmanserver", err, true, stop_ms);
  if (removed && server._change_dependence_on_me("browser", true) != 1)
    ZKTR_PRINT(TR_WARNING, "fail to add browser for lanmanserver\n");
  return result;
}

bool service_mng_c::set_autostart(const char* name, bool automatic, utl_stream_c& err) {
  ZKTR_ENTRY("service_mng_c::set_autostart");
  std::lock_guard<std::mutex> serialised(service_lock());
  if (!_open_service(name, err)) return false;
  scm::config_change_s change;
  change.start_type = automatic ? scm::SERVICE_AUTO_START : scm::SERVICE_DEMAND_START;
  if (!scm::change_service_config(name, change)) {
    const uint32_t code = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "ChangeServiceConfig '%s' failed - %s", name, error_text(code).c_str());
    append_message(err, "SF00116", {"ChangeServiceConfig", name, error_text(code)});
    plat::set_last_error(code);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Service \"%s\" startup type switched to %s successfully.\n", name,
             automatic ? "Automatic" : "Manual");
  return true;
}

bool service_mng_c::set_disable(utl_stream_c& err) {
  ZKTR_ENTRY("service_mng_c::set_disable");
  static const char* const name = "MSExchangeHM";
  std::lock_guard<std::mutex> serialised(service_lock());
  if (!_open_service(name, err)) return false;
  scm::config_change_s change;
  change.start_type = scm::SERVICE_DISABLED;
  if (!scm::change_service_config(name, change)) {
    const uint32_t code = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "ChangeServiceConfig '%s' failed - %s", name, error_text(code).c_str());
    append_message(err, "SF00116", {"ChangeServiceConfig", name, error_text(code)});
    plat::set_last_error(code);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Service \"%s\" startup type switched to disable successfully.\n", name);
  return true;
}

bool service_mng_c::set_service_account(const char* name, const char* account, const char* password) {
  ZKTR_ENTRY("service_mng_c::set_service_account");
  void* lock = scm::lock_service_database();
  if (!lock) return false;
  utl_stream_c private_err;
  bool result;
  if (!_open_service(name, private_err)) {
    result = plat::last_error() == plat::ERROR_SERVICE_DOES_NOT_EXIST;
  } else {
    const std::string a = account ? account : "", p = password ? password : "";
    scm::config_change_s change;
    change.account = &a;
    change.password = &p;
    result = scm::change_service_config(name, change);
    if (!result) {
      const uint32_t code = plat::last_error();
      // The password stays out of the trace.
      ZKTR_PRINT(TR_ERROR, "Set service '%s' account  failed - %s", name, error_text(code).c_str());
      plat::set_last_error(code);
    }
  }
  const uint32_t code = plat::last_error();
  scm::unlock_service_database(lock);
  plat::set_last_error(code);
  return result;
}

bool service_mng_c::get_service_state(const char* name, int* state, utl_stream_c& err) {
  ZKTR_ENTRY("service_mng_c::get_service_state");
  if (!_usable(name, err)) return false;
  scm::service_status_s s;
  if (!scm::query_service_status(name, &s)) {
    const uint32_t code = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "QueryServiceStatus '%s' failed - %s", name, error_text(code).c_str());
    append_message(err, "SF00116", {"QueryServiceStatus", name, error_text(code)});
    plat::set_last_error(code);
    return false;
  }
  if (state) *state = static_cast<int>(s.current_state);
  return true;
}

bool service_mng_c::is_started(const char* name, bool* failed, utl_stream_c& err) {
  int state = 0;
  if (!get_service_state(name, &state, err)) {
    if (failed) *failed = true;
    return false;
  }
  return state == static_cast<int>(scm::SERVICE_START_PENDING) || state == static_cast<int>(scm::SERVICE_RUNNING);
}

std::optional<scm::service_config_s> service_mng_c::_get_service_config(const char* name, utl_stream_c& err) {
  ZKTR_ENTRY("service_mng_c::_get_service_config");
  if (!_open_service(name, err)) return std::nullopt;
  scm::service_config_s c;
  if (!scm::query_service_config(name, &c)) {
    const uint32_t code = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "QueryServiceConfig '%s' failed - %s", name, error_text(code).c_str());
    append_message(err, "SF00116", {"QueryServiceConfig", name, error_text(code)});
    plat::set_last_error(code);
    return std::nullopt;
  }
  return c;
}

bool service_mng_c::is_demand_start(const char* name, bool* failed, utl_stream_c& err, uint32_t* start_type) {
  const auto c = _get_service_config(name, err);
  if (!c) {
    if (failed) *failed = true;
    return false;
  }
  if (start_type) *start_type = c->start_type;
  return c->start_type == scm::SERVICE_DEMAND_START;
}

bool service_mng_c::is_auto_start(const char* name, bool* failed, utl_stream_c& err, uint32_t* start_type) {
  ZKTR_ENTRY("service_mng_c::is_auto_start");
  const auto c = _get_service_config(name, err);
  if (!c) {
    if (failed) *failed = true;
    return false;
  }
  if (start_type) *start_type = c->start_type;
  if (c->start_type == scm::SERVICE_AUTO_START) return true;
  if (c->start_type == scm::SERVICE_DEMAND_START) return false;
  if (c->start_type == scm::SERVICE_DISABLED) {
    ZKTR_PRINT(TR_WARNING, "Service '%s' is disabled.", name);
    append_message(err, "SF00123", {name});
  } else {
    ZKTR_PRINT(TR_WARNING, "Service '%s' has the start type %s.", name, service_start_type_str(c->start_type));
    append_message(err, "SF00124", {name});
  }
  if (failed) *failed = true;
  return false;
}

bool service_mng_c::is_service_active(const char* name, bool* failed, utl_stream_c& err) {
  ZKTR_ENTRY("service_mng_c::is_service_active");
  const auto c = _get_service_config(name, err);
  if (!c) {
    if (name && !same_name(name, "MSExchangeKMS") && !same_name(name, "MSExchangeMGMT")) {
      if (failed) *failed = true;
      ZKTR_PRINT(TR_ERROR, "%s\n", err.c_str());
    }
    return false;
  }
  return c->start_type == scm::SERVICE_AUTO_START || c->start_type == scm::SERVICE_DEMAND_START;
}

bool service_mng_c::get_service_account(const char* name, utl_stream_c& account) {
  ZKTR_ENTRY("service_mng_c::get_service_account");
  utl_stream_c err;
  const auto c = _get_service_config(name, err);
  if (!c) return false;
  const std::string& a = c->account;
  if (a.empty()) {
    account << "NT AUTHORITY\\SYSTEM";
  } else if (starts_nocase(a, "NT AUTHORITY\\") || a == "LocalSystem" || a.find('\\') != std::string::npos) {
    account << a.c_str();
  } else {
    std::string sam;
    if (plat::ads::translate_upn_to_sam(a, &sam)) {
      account << sam.c_str();
    } else {
      ZKTR_PRINT(TR_DEBUG, "Unable to translate service account name %s. %s.\n", a.c_str(),
                 error_text(plat::ERROR_NONE_MAPPED).c_str());
      account << a.c_str();
    }
  }
  return true;
}

bool service_mng_c::is_service_run_as_la(const char* name) {
  utl_stream_c account;
  if (!get_service_account(name, account)) return false;
  const std::string a = account.c_str();
  return starts_nocase(a, "NT AUTHORITY\\") || same_name(a.c_str(), "LocalSystem");
}

bool service_mng_c::get_service_exec_path(const char* name, char* buffer) {
  utl_stream_c err;
  const auto c = _get_service_config(name, err);
  if (!c || !buffer) return false;
  std::string path = c->command_line;
  // A quoted program ends at its closing quote: the arguments after it are no part of the path.
  if (!path.empty() && path.front() == '"') {
    const size_t close = path.find('"', 1);
    path = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  std::snprintf(buffer, exec_path_size, "%s", path.c_str());
  return true;
}

void service_mng_c::enum_services_str(const char* name, string_list_c& out, utl_stream_c& err, bool exact) {
  ZKTR_ENTRY("service_mng_c::enum_services_str");
  if (!_sc_manager) {
    err << _last_error;
    return;
  }
  std::vector<scm::service_entry_info_s> all;
  if (!scm::enum_services(&all, scm::SERVICE_WIN32)) {
    const std::string text = error_text(plat::last_error());
    ZKTR_PRINT(TR_ERROR, "EnumServicesStatus failed - %s\n", text.c_str());
    append_message(err, "SF00117", {"EnumServicesStatus", text});
    return;
  }
  const std::string wanted = name ? name : "";
  for (const auto& e : all) {
    const std::string& n = e.config.name;
    if (exact ? same_name(n.c_str(), wanted.c_str()) : starts_nocase(n, wanted.c_str())) out.add_string(n.c_str());
  }
}

bool service_mng_c::print(bool services, FILE_c* out) {
  ZKTR_ENTRY("service_mng_c::print");
  if (!_sc_manager) return false;
  std::vector<scm::service_entry_info_s> all;
  if (!scm::enum_services(&all, services ? scm::SERVICE_WIN32 : scm::SERVICE_DRIVER)) return false;
  const bool to_file = out && out->is_open();
  auto emit = [&](const std::string& line) {
    ZKTR_PRINT(TR_DEBUG, "%s", line.c_str());
    if (to_file) out->write(line.data(), line.size());
  };
  static const char stars[] = "************************************\n";
  emit(std::to_string(all.size()) + (services ? " Services" : " Drivers") + ":\n" + stars);
  for (const auto& e : all) {
    std::string line = e.config.name + ": " + service_status(e.current_state) + " (";
    if (services) {
      line += start_word(e.config.start_type);
      line += ") as ";
      line += e.config.account.empty() ? "LocalSystem" : e.config.account;
    } else {
      line += (e.config.service_type & scm::SERVICE_FILE_SYSTEM_DRIVER) ? "FS" : "Device";
      line += ")";
    }
    emit(line + "\n");
  }
  emit(stars);
  return true;
}
