// The commands through which the HA core starts and stops a scenario: built
// here once, so that every HA start and stop carries the same values.
//
//   z_command_c stop = ha_commands_n::stop(true, 2);   // "ForSwitch", towards host 2
//   scenario.send_command(stop);
#pragma once
#include <cstdint>

#include "transport/z_command.h"

namespace ha_commands_n {
// Run (type 1) with "HATimestamp".
z_command_c run(uint32_t ha_timestamp);
// Stop (type 2): "Reason" "ForSwitch" for a switch-over, else "AutoStop";
// "disconn_with_parent_when_stopping_ha" true; "switchover_index".
z_command_c stop(bool for_switchover, uint64_t switchover_index);
}  // namespace ha_commands_n
