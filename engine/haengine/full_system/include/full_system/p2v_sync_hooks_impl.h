// The full-system controller behind the synchronisation driver's hooks
// (sync/p2v_sync_hooks.h): each call builds the scenario's controller afresh
// from the scenario's configuration, as the driver asks at that point. The
// program installs one (engine_env_c::p2v_sync_hooks).
#pragma once
#include "sync/p2v_sync_hooks.h"

class p2v_sync_hooks_c : public p2v_sync_hooks_i {
 public:
  find_e find_volume(scenario_conf_c& conf, const std::string& master_root, volume_s& out) override;
  format_e format_volume(const volume_s& volume) override;
  bool save_sync_start(scenario_conf_c& conf, uint32_t type_code) override;
  bool save_sync_finishing(scenario_conf_c& conf, uint64_t host, bool& loaded) override;
  bool update_mount_points(scenario_conf_c& conf, uint64_t host) override;
};
