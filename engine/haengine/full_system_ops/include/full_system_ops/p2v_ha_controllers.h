// The full-system controllers as the HA core makes them (ha_core/full_system.h):
// a switch-over's controller is a p2v_ha_controller over the replica's stored
// platform settings.
//
//   p2v_ha_controllers_c controllers;
//   auto c = controllers.ha_controller("12", 2, folder, controllers.platform(conf, 2));
//   if (c && !c->do_switchover(params)) fail(c->last_error());
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "full_system_ops/p2v_ha_controller.h"
#include "ha_core/full_system.h"

// A replica's controller over the platform settings it stored when its disks
// were deployed (the server, port and TLS the scenario names now, when given),
// logged in with the stored log-in of that server: credentials are never in
// the settings file.
class p2v_stored_controller_c {
 public:
  p2v_stored_controller_c(const std::string& id, uint64_t host_index, const std::string& folder,
                          const p2v_platform_s* platform);
  p2v_stored_controller_c(const p2v_stored_controller_c&) = delete;
  p2v_stored_controller_c& operator=(const p2v_stored_controller_c&) = delete;
  bool connected() const { return _controller.is_initialized() && _connected; }
  // No settings of the scenario are stored here: no machine of it either.
  bool nothing_deployed() const { return _nothing_deployed; }
  p2v_ha_controller& controller() { return _controller; }

 private:
  p2v_platform_info_s _settings;
  p2v_ha_controller _controller;
  bool _connected = false;
  bool _nothing_deployed = false;
};

// The HA core's adapter settings as the networks a machine's adapters join.
std::vector<vm_network_mapping_s> p2v_network_mappings(const std::vector<ip_settings_s>& adapters);

class p2v_ha_controllers_c : public p2v_ha_controllers_i {
 public:
  bool vm_folder(scenario_conf_c& conf, std::string& out) override;
  p2v_platform_s platform(scenario_conf_c& conf, uint64_t host_index) override;
  std::unique_ptr<p2v_ha_controller_i> ha_controller(const std::string& scenario_id, uint64_t host_index,
                                                     const std::string& folder, const p2v_platform_s& platform) override;
  // Not on this host yet: null.
  std::unique_ptr<p2v_bmr_restore_controller_i> bmr_controller(const std::string& original_id,
                                                               const std::string& scenario_id, uint64_t host_index,
                                                               const std::string& folder) override;
};
