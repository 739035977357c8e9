// An application family for tests (application_services/ha_resource.h): it
// carries its steps out and is an application with its own services, none of
// the special kinds; a test's family says otherwise where it needs to and
// carries out the steps it looks at.
//
//   class recording_family_c : public ha_family_double_c { ...the steps... };
#pragma once
#include <cstdint>

#include "application_services/ha_resource.h"

class ha_family_double_c : public ha_resource_i {
 public:
  bool carries_steps() const override { return true; }
  bool own_services() const override { return true; }
  bool virtual_machine() const override { return false; }
  bool whole_machine() const override { return false; }
  bool file_shares() const override { return false; }
  bool known_application() const override { return true; }
  bool checked_without_tree() const override { return false; }
  bool run_checks_peer_names(scenario_conf_c&) const override { return false; }
  void release_principal_names(uint32_t) const override {}
  bool counts_split_brain() const override { return false; }
  bool starts_as_after_failover_on_reboot() const override { return false; }
  bool starts_at_restart_on_reboot() const override { return false; }
  const char* start_notice() const override { return nullptr; }
};
