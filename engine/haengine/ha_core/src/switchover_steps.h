// What the switch-over tasks read of a scenario and send to the peer, once
// for the three of them (start-move-resources, stop-scenario, start-scenario).
#pragma once
#include <cstdint>
#include <string>

#include "ha_core/zkha.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "transport/z_command.h"
#include "utl/utl_n.h"

namespace switchover_steps {

// A script object of the scenario: on, with its path and arguments.
struct script_s {
  bool on = false;
  std::string path, args;
};

inline script_s script(scenario_conf_c& conf, uint32_t status_row, uint32_t path_row, uint32_t args_row) {
  script_s s;
  s.on = conf.scenario_flag(status_row);
  if (s.on) {
    s.path = conf.scenario_text(path_row);
    s.args = conf.scenario_text(args_row);
  }
  return s;
}

// A bool row with its schema default when the row is absent.
inline bool flag_or(scenario_conf_c& conf, uint32_t row, bool fallback) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  return v.lookup_failed() ? fallback : v.as_bool();
}

inline uint32_t scenario_id_of(scenario_conf_c& conf) {
  vkf_value_c v;
  return conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
}


// The application type's name of the enumeration "Application" ("" beyond it).
inline std::string app_name(int32_t type) {
  const char* n = vkf_enum_value_name(vkf_enum_index_of("Application"), static_cast<uint64_t>(type));
  return n ? n : "";
}

// An HA command with a fresh number; its time-out is its type's.
inline z_command_c command(int32_t type) {
  z_command_c c(type, 'P', 1);
  c.set_id(utl_n::sequential_number());
  return c;
}

}  // namespace switchover_steps
