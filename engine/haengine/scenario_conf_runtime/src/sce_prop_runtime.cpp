/*
 * Gives the property actions their way into other engine parts through one installed object.
 * Notifier registration and bandwidth limits are passed on to the notifier and the link, while the
 * journal move and the host information lookup log an error and return false.
 */
#include "scenario_conf_runtime/sce_prop_runtime.h"

#include "replication/rep_connections.h"
#include "haengine_notifier/notifier.h"
#include "service/engine_env.h"
#include "tlog/zktr.h"
#include "utl/installed.h"

bool sce_prop_runtime_c::change_journal_directory(uint32_t scenario_id, const char* directory) {
  ZKTR_ENTRY("sce_prop_runtime_c::change_journal_directory");
  ZKTR_PRINT(TR_ERROR, "No change capture to move the journals of scenario %u to %s", scenario_id,
             directory ? directory : "");
  return false;
}

// The result goes back unchanged; on false, notifier_sce_prop_action_c::update() fails the
// property with ER09004.
bool sce_prop_runtime_c::add_scenario_notifier(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("sce_prop_runtime_c::add_scenario_notifier");
  return notifier_c::_inst().add_scenario(conf, host_index);
}

bool sce_prop_runtime_c::get_platform_host_ha_info(scenario_conf_c&, uint64_t host_index, bool, p2v::host_ha_info_s&) {
  ZKTR_ENTRY("sce_prop_runtime_c::get_platform_host_ha_info");
  ZKTR_PRINT(TR_ERROR, "No full-system controller for the host of host index %llu",
             static_cast<unsigned long long>(host_index));
  return false;
}

void sce_prop_runtime_c::update_bandwidth_limit(rep_duplex_c& link, uint64_t, const bandwidth_throttler_c& limits) {
  link.update_bandwidth_limit(&limits);
}

sce_prop_runtime_c& sce_prop_runtime_c::instance() { return installed_ct<sce_prop_runtime_c>::get(); }

// Stores the bare pointer, so the object has to outlive its use through instance().
void sce_prop_runtime_c::install(sce_prop_runtime_c* runtime) {
  installed_ct<sce_prop_runtime_c>::slot().store(runtime);
}
