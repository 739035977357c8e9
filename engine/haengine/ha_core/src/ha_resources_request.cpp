#include "ha_core/ha_resources_request.h"

#include <limits>

#include "transport/z_command.h"

ha_resources_request_s read_ha_resources_request(z_data_c& values, const char* command_name) {
  ha_resources_request_s r;
  const std::string name = command_name ? command_name : "";
  if (!values.get_generic_value("ScenarioID", r.scenario_id)) {
    r.error = "No value ScenarioID in command " + name;
    return r;
  }
  if (!values.get_generic_value("HostIndex", r.host_index)) {
    r.error = "No value HostIndex in command " + name;
    return r;
  }
  // Host 0 is no host; the spool names a scenario's files with 32 bits of the index.
  if (r.host_index == 0 || r.host_index > std::numeric_limits<uint32_t>::max()) {
    r.error = "HostIndex " + std::to_string(r.host_index) + " of command " + name + " names no host";
    return r;
  }
  if (!values.get_generic_value("switchover_index", r.switchover_index)) r.switchover_index = 0;
  r.valid = true;
  return r;
}
