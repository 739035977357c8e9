// root\cimv2's Win32_Service: the Win32 services of the host's service manager
// (platform/scm), computed on every call. A manager that cannot enumerate (the
// systemd backend) adds none, so the repository's own instances still answer.
#include "cim/cim.h"
#include "cim_storage.h"
#include "platform/scm.h"

namespace cim {
namespace {

namespace scm = plat::scm;

const char* state_text(uint32_t state) {
  switch (state) {
    case scm::SERVICE_STOPPED: return "Stopped";
    case scm::SERVICE_START_PENDING: return "Start Pending";
    case scm::SERVICE_STOP_PENDING: return "Stop Pending";
    case scm::SERVICE_RUNNING: return "Running";
    case scm::SERVICE_CONTINUE_PENDING: return "Continue Pending";
    case scm::SERVICE_PAUSE_PENDING: return "Pause Pending";
    case scm::SERVICE_PAUSED: return "Paused";
    default: return "Unknown";
  }
}

const char* start_mode_text(uint32_t start) {
  switch (start) {
    case scm::SERVICE_BOOT_START: return "Boot";
    case scm::SERVICE_SYSTEM_START: return "System";
    case scm::SERVICE_AUTO_START: return "Auto";
    case scm::SERVICE_DEMAND_START: return "Manual";
    case scm::SERVICE_DISABLED: return "Disabled";
    default: return "Unknown";
  }
}

const char* type_text(uint32_t type) {
  if (type & scm::SERVICE_WIN32_OWN_PROCESS) return "Own Process";
  if (type & scm::SERVICE_WIN32_SHARE_PROCESS) return "Share Process";
  return "Unknown";
}

class service_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    std::vector<scm::service_entry_info_s> services;
    if (!scm::enum_services(&services, scm::SERVICE_WIN32)) return S_OK;
    for (const auto& s : services) {
      auto o = std::make_shared<object>();
      o->class_name = "Win32_Service";
      o->set("Name", value::text(s.config.name));
      o->set("DisplayName", value::text(s.config.display_name));
      o->set("Caption", value::text(s.config.display_name));
      o->set("Description", s.config.description.empty() ? value::none(CIM_STRING) : value::text(s.config.description));
      o->set("State", value::text(state_text(s.current_state)));
      o->set("Started", value::boolean(s.current_state == scm::SERVICE_RUNNING));
      o->set("StartMode", value::text(start_mode_text(s.config.start_type)));
      o->set("StartName", value::text(s.config.account.empty() ? "LocalSystem" : s.config.account));
      o->set("PathName", value::text(s.config.command_line));
      o->set("ServiceType", value::text(type_text(s.config.service_type)));
      out->push_back(std::move(o));
    }
    return S_OK;
  }
};

}  // namespace

std::shared_ptr<provider> service_provider() {
  static const auto services = std::make_shared<service_provider_c>();
  return services;
}

}  // namespace cim
