// The families' common ground: a family says only what it is and carries no
// step out on this host until a family that does takes its place.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "application_services/ha_resource.h"

class ha_resource_kind_c : public ha_resource_i {
 public:
  bool carries_steps() const override { return false; }
  bool own_services() const override { return false; }
  bool virtual_machine() const override { return false; }
  bool whole_machine() const override { return false; }
  bool file_shares() const override { return false; }
  bool known_application() const override { return false; }
  bool checked_without_tree() const override { return false; }
  bool run_checks_peer_names(scenario_conf_c&) const override { return false; }
  void release_principal_names(uint32_t) const override {}
  bool counts_split_brain() const override { return false; }
  bool starts_as_after_failover_on_reboot() const override { return false; }
  bool starts_at_restart_on_reboot() const override { return false; }
  const char* start_notice() const override { return nullptr; }
  bool start(const ha_app_s&, const char*, bool) override { return false; }
  bool stop(const ha_app_s&, const char*, bool) override { return false; }
  bool switch_to_manual(const ha_app_s&, const char*) override { return false; }
  bool start_after_failover(scenario_conf_c&, bool&, bool, bool, bool) override { return false; }
  bool is_alive(const ha_app_s& app, const char*, bool, std::string* out) override {
    return ha_service_entries_alive(app, out);
  }
};

// The file server's family (ha_resources.cpp).
std::shared_ptr<ha_resource_i> make_file_server_ha_resource();
