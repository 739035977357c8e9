// The registry of the HA resource families, the check of an application's
// service entries, and the file-server family: its services on the host's
// service manager, its computer's name moving with it.
#include "application_services/ha_resource.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network_services/service_mng.h"
#include "platform/scm.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "ha_resource_kind.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

namespace {

std::string dotted(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

// The scenario's own service entries: its monitored services in start order.
std::vector<service_entry_s> own_entries(scenario_conf_c& conf) {
  ptr_list_ct<service_entry_s> listed;
  conf.get_monitor_service_list(listed);
  std::vector<service_entry_s> out;
  for (service_entry_s* e = listed.first(); e; e = listed.next(e)) out.push_back(*e);
  listed.remove_all();
  return out;
}

class file_server_resource_c : public ha_resource_kind_c {
 public:
  bool carries_steps() const override { return true; }
  bool file_shares() const override { return true; }
  bool start(const ha_app_s& app, const char* address, bool with_mount) override {
    ZKTR_ENTRY("file_server_resource_c::start");
    (void)with_mount;  // a file server's storage is the host's own
    bool ok = true;
    for (const service_entry_s& e : app.services) {
      service_mng_c scm;
      utl_stream_c err;
      if (!scm.start_service(e.name.c_str(), err)) {
        ZKTR_PRINT(TR_ERROR, "Unable to start service %s (%s): %s\n", e.name.c_str(), address ? address : "",
                   err.c_str());
        ok = false;
      }
    }
    return ok;
  }
  bool stop(const ha_app_s& app, const char* address, bool flag) override {
    ZKTR_ENTRY("file_server_resource_c::stop");
    (void)flag;
    bool ok = true;
    // What started last depends on what started before it: stopped first.
    for (auto e = app.services.rbegin(); e != app.services.rend(); ++e) {
      service_mng_c scm;
      utl_stream_c err;
      if (!scm.stop_service(e->name.c_str(), err, true, 60'000)) {
        ZKTR_PRINT(TR_ERROR, "Unable to stop service %s (%s): %s\n", e->name.c_str(), address ? address : "",
                   err.c_str());
        ok = false;
      }
    }
    return ok;
  }
  bool switch_to_manual(const ha_app_s& app, const char* address) override {
    ZKTR_ENTRY("file_server_resource_c::switch_to_manual");
    (void)address;
    bool ok = true;
    for (const service_entry_s& e : app.services) {
      service_mng_c scm;
      utl_stream_c err;
      if (!scm.set_autostart(e.name.c_str(), false, err)) {
        ZKTR_PRINT(TR_ERROR, "Unable to set service %s to manual start: %s\n", e.name.c_str(), err.c_str());
        ok = false;
      }
    }
    return ok;
  }
  bool start_after_failover(scenario_conf_c& conf, bool& out, bool, bool, bool) override {
    ZKTR_ENTRY("file_server_resource_c::start_after_failover");
    vkf_value_c v;
    ha_app_s app;
    app.scenario_id = conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
    app.host_index = 1;
    app.app_type = static_cast<int32_t>(conf.application());
    app.address = conf.get_host_data_ip_address(1);
    app.services = own_entries(conf);
    out = start(app, dotted(app.address).c_str(), false);
    return out;
  }
  bool is_alive(const ha_app_s& app, const char*, bool, std::string* out) override {
    return ha_service_entries_alive(app, out);
  }
};

}  // namespace

ha_resource_i::~ha_resource_i() = default;

void ha_resources_c::add(int32_t app_type, std::shared_ptr<ha_resource_i> family) {
  std::lock_guard<std::mutex> l(_lock);
  _families[app_type] = std::move(family);
}

std::shared_ptr<ha_resource_i> ha_resources_c::find(int32_t app_type) const {
  std::lock_guard<std::mutex> l(_lock);
  const auto it = _families.find(app_type);
  return it == _families.end() ? nullptr : it->second;
}

bool ha_service_entries_alive(const ha_app_s& app, std::string* out) {
  ZKTR_ENTRY("ha_service_entries_alive");
  auto failed = [&](const message_c& m) {
    ZKTR_PRINT(TR_ERROR, "DB %s is down: %s\n", app.name.c_str(), m.text());
    if (out) *out = m.text();
    return false;
  };
  // Through the service wrapper only: it refuses names with a path
  // separator or a control character (the names may come from the peer).
  std::vector<int> states(app.services.size(), -1);
  for (size_t i = 0; i < app.services.size(); ++i) {
    service_mng_c scm;
    utl_stream_c err;
    if (!scm.get_service_state(app.services[i].name.c_str(), &states[i], err)) {
      ZKTR_PRINT(TR_ERROR, "Unable to check \"%s\" service status. %s\n", app.services[i].name.c_str(), err.c_str());
      states[i] = -1;
    }
    // A service that is starting: the application is on its way up.
    if (states[i] == static_cast<int>(plat::scm::SERVICE_START_PENDING)) return true;
  }
  for (size_t i = 0; i < app.services.size(); ++i) {
    if (app.services[i].start_type == plat::scm::SERVICE_DISABLED) continue;
    if (states[i] != static_cast<int>(plat::scm::SERVICE_RUNNING))
      return failed(message_c("SF00151") << app.services[i].name.c_str());
  }
  // The application's own database check belongs to its family: never read as alive here.
  if (app.app_type != static_cast<int32_t>(VKF_APP_CUSTOM) || app.db_tree)
    return failed(message_c("ER09902") << std::to_string(app.app_type).c_str());
  return true;
}

std::shared_ptr<ha_resource_i> make_file_server_ha_resource() { return std::make_shared<file_server_resource_c>(); }
