#include "network_services/service_install.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/win_error.h"
#include "service_wait.h"
#include "tlog/zktr.h"

namespace scm = plat::scm;

namespace {

// The error of the call that just failed, traced with its text.
uint32_t traced_failure(const char* format) {
  const uint32_t code = plat::last_error();
  char text[service_install_c::error_text_size];
  ZKTR_ENTRY("service_install_c");
  ZKTR_PRINT(TR_DEBUG, format, service_install_c::_get_last_error_text(text));
  plat::set_last_error(code);
  return code;
}

}  // namespace

service_install_c::service_install_c(const char* service_name, const char* display_name, const char* command_line)
    : _name(service_name ? service_name : ""),
      _display_name(display_name ? display_name : ""),
      _command_line(command_line ? command_line : "") {}

char* service_install_c::_get_last_error_text(char* buffer) {
  const uint32_t code = plat::last_error();
  const std::string text = plat::win_error_text(code);
  buffer[0] = 0;
  if (text.size() + 14 <= error_text_size) std::snprintf(buffer, error_text_size, "%s (0x%x)", text.c_str(), code);
  plat::set_last_error(code);
  return buffer;
}

uint32_t service_install_c::install_service() {
  ZKTR_ENTRY("service_install_c::install_service");
  if (!service_wait_n::name_ok(_name.c_str())) return traced_failure("CreateService failed - %s\n");
  scm::service_config_s c;
  c.name = _name;
  c.display_name = _display_name.empty() ? _name : _display_name;
  c.command_line = _command_line;
  c.service_type = scm::SERVICE_WIN32_OWN_PROCESS;
  c.start_type = scm::SERVICE_AUTO_START;
  c.error_control = scm::SERVICE_ERROR_NORMAL;
  if (!scm::create_service(c)) return traced_failure("CreateService failed - %s\n");
  ZKTR_PRINT(TR_DEBUG, "%s installed.\n", c.display_name.c_str());
  return 0;
}

uint32_t service_install_c::start_service() {
  ZKTR_ENTRY("service_install_c::start_service");
  if (!service_wait_n::name_ok(_name.c_str()) || !scm::open_service(_name, scm::SERVICE_ALL_ACCESS))
    return traced_failure("OpenService failed - %s\n");
  if (!scm::start_service(_name, {})) return traced_failure("StartServiceW failed - %s\n");
  ZKTR_PRINT(TR_DEBUG, "%s started.\n", (_display_name.empty() ? _name : _display_name).c_str());
  return 0;
}

uint32_t service_install_c::delete_service(bool report_open) {
  ZKTR_ENTRY("service_install_c::delete_service");
  if (!service_wait_n::name_ok(_name.c_str()) || !scm::open_service(_name, scm::SERVICE_ALL_ACCESS)) {
    const uint32_t code = plat::last_error();
    if (report_open) traced_failure("OpenService failed - %s\n");
    return code;
  }
  const char* shown = (_display_name.empty() ? _name : _display_name).c_str();
  scm::service_status_s s;
  if (scm::control_service(_name, scm::SERVICE_CONTROL_STOP, &s)) {
    // Bounded: a service that stays stop pending is reported, not waited for forever.
    const uint32_t limit = service_wait_n::stop_timeout_ms();
    const uint32_t t0 = service_wait_n::tick_ms();
    ZKTR_PRINT(TR_DEBUG, "Stopping %s.", shown);
    service_wait_n::pause_ms(1000);
    bool known = scm::query_service_status(_name, &s);
    while (known && s.current_state == scm::SERVICE_STOP_PENDING && service_wait_n::tick_ms() - t0 <= limit) {
      ZKTR_PRINT(TR_DEBUG, ".");
      service_wait_n::pause_ms(1000);
      known = scm::query_service_status(_name, &s);
    }
    if (known && s.current_state == scm::SERVICE_STOPPED) {
      ZKTR_PRINT(TR_DEBUG, "\n%s stopped.\n", shown);
    } else {
      ZKTR_PRINT(TR_DEBUG, "\n%s failed to stop.\n", shown);
      if (known && s.current_state == scm::SERVICE_STOP_PENDING) {
        ZKTR_PRINT(TR_DEBUG, "Service %s is still stopping after %u ms; last state %u\n", shown, limit,
                   s.current_state);
        plat::set_last_error(plat::ERROR_SERVICE_REQUEST_TIMEOUT);
        return plat::ERROR_SERVICE_REQUEST_TIMEOUT;
      }
    }
  }
  if (!scm::delete_service(_name)) return traced_failure("DeleteService failed - %s\n");
  ZKTR_PRINT(TR_DEBUG, "%s removed from service list.\n", shown);
  return 0;
}

int service_install_c::_change_dependence_on_me(const char* other, bool add) {
  ZKTR_ENTRY("service_install_c::_change_dependence_on_me");
  if (!service_wait_n::name_ok(other) || !service_wait_n::name_ok(_name.c_str())) return 0;
  scm::service_config_s config;
  if (!scm::open_service(other, scm::SERVICE_ALL_ACCESS) || !scm::query_service_config(other, &config)) return 0;
  std::vector<std::string> deps = config.dependencies;
  auto it = deps.begin();
  while (it != deps.end() && strcasecmp(it->c_str(), _name.c_str()) != 0) ++it;
  if (add == (it != deps.end())) return 0;  // nothing to change
  if (add)
    deps.push_back(_name);
  else
    deps.erase(it);
  scm::config_change_s change;
  change.dependencies = &deps;
  if (!scm::change_service_config(other, change)) return 0;
  ZKTR_PRINT(TR_DEBUG, "%s \"%s\" %s the dependencies of \"%s\".\n", add ? "Added" : "Removed", _name.c_str(),
             add ? "to" : "from", other);
  return 1;
}
