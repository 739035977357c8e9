// The synchronisation driver's hooks of a full-system scenario with the
// bare-metal restore's part: on the machine being restored, the spool's new
// volume, the restored system made bootable and the host's restart. The
// program installs it in place of p2v_sync_hooks_c.
//
//   bmr_sync_hooks_c hooks;
//   engine_env().p2v_sync_hooks = &hooks;
#pragma once
#include <string>

#include "full_system/p2v_sync_hooks_impl.h"

class bmr_sync_hooks_c : public p2v_sync_hooks_c {
 public:
  std::string bmr_spool_path(scenario_conf_c& conf, uint64_t host) override;
  bool bmr_make_bootable(scenario_conf_c& conf, uint64_t host) override;
  bool restart_host() override;
};
