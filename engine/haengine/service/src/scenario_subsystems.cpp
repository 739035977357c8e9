#include "service/scenario_subsystems.h"

#include "fsmon/fsmon.h"
#include "replication/out_of_band_procedure.h"
#include "replication/scheduled_replicator.h"
#include "service/engine_env.h"
#include "sync/rep_sync_manager.h"

// The program has its synchronisation driver.
rep_sync_manager_c* scenario_subsystems_c::new_sync_manager(scenario_context_i& scenario,
                                                            std::unique_ptr<sync_scenario_i> view, scenario_conf_c& conf,
                                                            sync_stats_c* stats) {
  return new_scenario_sync_manager(scenario, std::move(view), conf, stats);
}
out_of_band_c* scenario_subsystems_c::new_out_of_band(scenario_context_i&, std::unique_ptr<oob_delegate_i>) {
  return nullptr;
}
scheduled_replication_c* scenario_subsystems_c::new_scheduled_replication(scenario_context_i&,
                                                                          std::unique_ptr<scheduled_delegate_i>) {
  return nullptr;
}

fsmon_c* fsmon_c::get_instance() {
  scenario_subsystems_c* p = engine_env().subsystems;
  return p ? p->fsmon() : nullptr;
}

zkha_c* environment_ha_core() {
  scenario_subsystems_c* p = engine_env().subsystems;
  return p ? p->zkha() : nullptr;
}

rep_db_mng_n::service_layer_c* environment_db_services() {
  scenario_subsystems_c* p = engine_env().subsystems;
  return p ? p->db_services() : nullptr;
}
