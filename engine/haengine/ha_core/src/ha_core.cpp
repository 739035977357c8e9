#include "ha_core/ha_commands.h"
#include "ha_core/ha_module.h"
#include "ha_core/ha_scenario.h"
#include "ha_core/zkha.h"
#include "replication/scenario_stats.h"
#include "transport/z_command_types.h"
#include "utl/utl_n.h"

// The faces' one home of their virtual tables.
ha_repository_i::~ha_repository_i() = default;
ha_module_i::~ha_module_i() = default;
ha_scenario_i::~ha_scenario_i() = default;

namespace ha_commands_n {

z_command_c run(uint32_t ha_timestamp) {
  z_command_c command(z_cmd::run, 'P', 0);
  command.set_id(utl_n::sequential_number());
  command.data()->add_generic_value("HATimestamp", ha_timestamp);
  return command;
}

z_command_c stop(bool for_switchover, uint64_t switchover_index) {
  z_command_c command(z_cmd::stop, 'P', 0);
  command.set_id(utl_n::sequential_number());
  const int32_t reason = for_switchover ? scenario_stats_c::sr_for_switch : scenario_stats_c::sr_auto_stop;
  command.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(reason));
  command.data()->add_generic_value("disconn_with_parent_when_stopping_ha", true);
  command.data()->add_generic_value("switchover_index", switchover_index);
  return command;
}

}  // namespace ha_commands_n
