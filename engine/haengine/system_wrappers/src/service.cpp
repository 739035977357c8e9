#include "system_wrappers/service.h"

#include <algorithm>

#include "platform/scm.h"
#include "platform/thread_id.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32::service {

struct sc_object {
  std::string name;  // UTF-8; empty for the manager
};

service_state_t state_of(uint32_t current_state) {
  switch (current_state) {
    case plat::scm::SERVICE_START_PENDING:
    case plat::scm::SERVICE_RUNNING:
    case plat::scm::SERVICE_CONTINUE_PENDING:
      return service_running;
    case plat::scm::SERVICE_STOPPED:
    case plat::scm::SERVICE_STOP_PENDING:
      return service_stopped;
    default:
      return service_paused;
  }
}

service_start_t start_of(uint32_t start_type) {
  switch (start_type) {
    case plat::scm::SERVICE_AUTO_START: return start_automatic;
    case plat::scm::SERVICE_DEMAND_START: return start_manual;
    case plat::scm::SERVICE_DISABLED: return start_disabled;
    default: return start_other;
  }
}

// ---- manager ---------------------------------------------------------------------

manager::manager() {
  ZKTR_ENTRY("win32::service::manager::manager");
  // The local manager always answers; a host without one is a host root
  // without services, which lists nothing.
  _handle = std::make_shared<sc_object>();
}

std::vector<service_record_s> manager::enum_services() const {
  ZKTR_ENTRY("win32::service::manager::enum_services");
  std::vector<service_record_s> list;
  if (!_handle) return list;
  std::vector<plat::scm::service_entry_info_s> entries;
  if (!plat::scm::enum_services(&entries, plat::scm::SERVICE_WIN32)) {
    ZKTR_PRINT(TR_ERROR, "EnumServicesStatusExW failed!");
    return list;
  }
  for (const auto& e : entries) {
    const uint32_t type = e.config.service_type;
    if (type == plat::scm::SERVICE_KERNEL_DRIVER || type == plat::scm::SERVICE_FILE_SYSTEM_DRIVER) continue;
    const std::u16string name = utf8_to_wstring(e.config.name);
    instance query(*this, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (!query.handle()) continue;
    service_record_s r;
    r.name = name;
    r.state = state_of(e.current_state);
    r.display_name = query.display_name();
    r.logon_account = query.logon_account();
    r.description = query.description();
    r.start_type = start_of(query.start_type());
    r.can_access = instance(*this, name, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE).handle() != nullptr;
    list.push_back(std::move(r));
  }
  // std::u16string compares by code units.
  std::sort(list.begin(), list.end(),
            [](const service_record_s& a, const service_record_s& b) { return a.name < b.name; });
  return list;
}

// ---- instance --------------------------------------------------------------------

instance::instance(manager m, std::u16string name, uint32_t desired_access)
    : _name(std::move(name)), _manager(std::move(m)) {
  ZKTR_ENTRY("win32::service::instance::instance");
  const std::string utf8 = wstring_to_utf8(_name);
  if (_manager.handle() && plat::scm::open_service(utf8, desired_access))
    _handle = std::make_shared<sc_object>(sc_object{utf8});
  else
    ZKTR_PRINT(TR_ERROR, "OpenServiceW failed!");
}

void instance::query_config() {
  ZKTR_ENTRY("win32::service::instance::query_config");
  plat::scm::service_config_s c;
  if (!_handle || !plat::scm::query_service_config(_handle->name, &c)) {
    ZKTR_PRINT(TR_ERROR, "QueryServiceConfigW failed!");
  } else {
    _config.service_type = c.service_type;
    _config.start_type = c.start_type;
    _config.error_control = c.error_control;
    _config.display_name = utf8_to_wstring(c.display_name);
    _config.logon_account = utf8_to_wstring(c.account);
  }
  _config_loaded = true;
}

std::u16string instance::display_name() {
  if (!_config_loaded) query_config();
  return _config.display_name;
}

uint32_t instance::service_type() {
  if (!_config_loaded) query_config();
  return _config.service_type;
}

uint32_t instance::start_type() {
  if (!_config_loaded) query_config();
  return _config.start_type;
}

uint32_t instance::error_control() {
  if (!_config_loaded) query_config();
  return _config.error_control;
}

std::u16string instance::logon_account() {
  if (!_config_loaded) query_config();
  return _config.logon_account;
}

const char16_t* instance::description() {
  ZKTR_ENTRY("win32::service::instance::description");
  _description.clear();
  plat::scm::service_config_s c;
  if (!_handle || !plat::scm::query_service_config(_handle->name, &c))
    ZKTR_PRINT(TR_ERROR, "QueryServiceConfig2W failed!");
  else
    _description = utf8_to_wstring(c.description);
  return _description.c_str();
}

SERVICE_STATUS instance::current_status() {
  ZKTR_ENTRY("win32::service::instance::current_status");
  SERVICE_STATUS out;
  plat::scm::service_status_s s;
  if (!_handle || !plat::scm::query_service_status(_handle->name, &s)) {
    ZKTR_PRINT(TR_ERROR, "QueryServiceStatus failed!");
    return out;
  }
  out.dwServiceType = s.service_type;
  out.dwCurrentState = s.current_state;
  out.dwControlsAccepted = s.controls_accepted;
  out.dwWin32ExitCode = s.win32_exit_code;
  out.dwServiceSpecificExitCode = s.service_specific_exit_code;
  out.dwCheckPoint = s.check_point;
  out.dwWaitHint = s.wait_hint;
  return out;
}

bool instance::start() {
  ZKTR_ENTRY("win32::service::instance::start");
  if (current_status().dwCurrentState == SERVICE_RUNNING) return true;
  if (!_handle || !plat::scm::start_service(_handle->name, {})) return false;
  uint32_t state = current_status().dwCurrentState;
  // A service that never leaves start-pending is given up after the bound.
  for (uint32_t polls = 0; state == SERVICE_START_PENDING; ++polls) {
    if (polls == _max_start_polls) {
      ZKTR_PRINT(TR_ERROR, "The service %s is still starting after %u seconds", wstring_to_utf8(_name).c_str(),
                 polls);
      return false;
    }
    plat::sleep_ms(1000);
    state = current_status().dwCurrentState;
  }
  return state == SERVICE_RUNNING;
}

}  // namespace win32::service
