// The values of ReleaseHAResources (61) and AddHAResources (62) as their
// handlers read them: the scenario and host the resources are for, and the
// host that takes over. A request without its scenario or host is refused
// (what is missing is said), and so is a host index the spool's file names
// cannot carry.
//
//   ha_resources_request_s r = read_ha_resources_request(*command.data());
//   if (!r.valid) ZKTR_PRINT(TR_ERROR, "%s\n", r.error.c_str());
#pragma once
#include <cstdint>
#include <string>

class z_data_c;

struct ha_resources_request_s {
  bool valid = false;
  uint32_t scenario_id = 0;
  uint64_t host_index = 0;
  uint64_t switchover_index = 0;  // 0 when the command carries none
  std::string error;
};

ha_resources_request_s read_ha_resources_request(z_data_c& values, const char* command_name);
