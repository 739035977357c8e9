#include "network_services/service_mng.h"

#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/thread_id.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace scm = plat::scm;

namespace {

void svc_error(utl_stream_c& err, const char* what, const char* name) {
  const uint32_t code = plat::last_error();
  err << what << " \"" << name << "\" failed (" << static_cast<unsigned long>(code) << ")";
  plat::set_last_error(code);
}

}  // namespace

bool service_mng_c::get_service_state(const char* name, uint32_t* state, utl_stream_c& err) {
  scm::service_status_s s;
  if (!name || !scm::query_service_status(name, &s)) {
    svc_error(err, "Querying", name ? name : "");
    return false;
  }
  if (state) *state = s.current_state;
  return true;
}

bool service_mng_c::_wait_for(const char* name, uint32_t wanted, uint32_t timeout_ms, utl_stream_c& err) {
  for (uint32_t waited = 0;; waited += poll_ms) {
    uint32_t state = 0;
    if (!get_service_state(name, &state, err)) return false;
    if (state == wanted) return true;
    if (timeout_ms != no_limit && waited >= timeout_ms) {
      plat::set_last_error(plat::ERROR_SERVICE_REQUEST_TIMEOUT);
      svc_error(err, wanted == scm::SERVICE_RUNNING ? "Starting" : "Stopping", name);
      return false;
    }
    plat::sleep_ms(poll_ms);
  }
}

bool service_mng_c::start_service(const char* name, utl_stream_c& err, uint32_t timeout_ms, bool) {
  ZKTR_ENTRY("service_mng_c::start_service");
  uint32_t state = 0;
  if (!get_service_state(name, &state, err)) return false;
  if (state == scm::SERVICE_RUNNING) return true;
  if (state == scm::SERVICE_STOPPED && !scm::start_service(name, {})) {
    svc_error(err, "Starting", name);
    return false;
  }
  return _wait_for(name, scm::SERVICE_RUNNING, timeout_ms, err);
}

bool service_mng_c::stop_service(const char* name, utl_stream_c& err, bool, uint32_t timeout_ms) {
  ZKTR_ENTRY("service_mng_c::stop_service");
  uint32_t state = 0;
  if (!get_service_state(name, &state, err)) return false;
  if (state == scm::SERVICE_STOPPED) return true;
  std::vector<scm::service_entry_info_s> dependents;
  if (!scm::enum_dependent_services(name, scm::SERVICE_ACTIVE, &dependents) &&
      plat::last_error() != plat::ERROR_NOT_SUPPORTED) {
    svc_error(err, "Listing the dependents of", name);
    return false;
  }
  for (const auto& d : dependents) {
    if (!_stop_one(d.config.name.c_str(), err, timeout_ms)) return false;
  }
  return _stop_one(name, err, timeout_ms);
}

bool service_mng_c::_stop_one(const char* name, utl_stream_c& err, uint32_t timeout_ms) {
  uint32_t state = 0;
  if (!get_service_state(name, &state, err)) return false;
  if (state == scm::SERVICE_STOPPED) return true;
  scm::service_status_s s;
  if (!scm::control_service(name, scm::SERVICE_CONTROL_STOP, &s) && plat::last_error() != scm::ERROR_SERVICE_NOT_ACTIVE) {
    svc_error(err, "Stopping", name);
    return false;
  }
  return _wait_for(name, scm::SERVICE_STOPPED, timeout_ms, err);
}

bool service_mng_c::restart_service_list(const std::vector<std::string>& names, utl_stream_c& err,
                                         uint32_t timeout_ms) {
  for (const auto& n : names)
    if (!stop_service(n.c_str(), err, false, timeout_ms)) return false;
  for (const auto& n : names)
    if (!start_service(n.c_str(), err, timeout_ms)) return false;
  return true;
}

bool service_mng_c::restart_service(utl_stream_c& err, uint32_t pause_ms, bool) {
  ZKTR_ENTRY("service_mng_c::restart_service");
  std::vector<std::string> running;
  for (const char* n : {"wuauserv", "browser", "lanmanserver"}) {
    uint32_t state = 0;
    utl_stream_c ignored;
    if (get_service_state(n, &state, ignored) && state != scm::SERVICE_STOPPED) running.push_back(n);
  }
  for (const auto& n : running)
    if (!stop_service(n.c_str(), err)) return false;
  plat::sleep_ms(pause_ms);
  // lanmanserver first: the others need it.
  if (!start_service("lanmanserver", err)) return false;
  for (auto it = running.rbegin(); it != running.rend(); ++it)
    if (*it != "lanmanserver" && !start_service(it->c_str(), err)) return false;
  return true;
}

bool service_mng_c::stop_lanmanserver(utl_stream_c& err, bool) {
  ZKTR_ENTRY("service_mng_c::stop_lanmanserver");
  uint32_t seconds = 1800;
  if (cfg_value_c* v = cfg_find_value("StopServiceTimeout", nullptr)) seconds = v->as_uint();
  const uint32_t ms = seconds >= no_limit / 1000 ? no_limit : seconds * 1000;
  for (const char* n : {"wuauserv", "browser", "lanmanserver"}) {
    uint32_t state = 0;
    utl_stream_c absent;
    if (!get_service_state(n, &state, absent)) continue;  // not installed here
    if (!stop_service(n, err, false, ms)) return false;
  }
  return true;
}
