// The HA core as the scenario object calls it: the running HA scenarios, and
// whether one may run. The engine environment's subsystems hand it out
// (service/scenario_subsystems.h); the program has none yet, and each caller
// then fails with its own message.
#pragma once
#include <cstdint>

class ha_stats_c;
class scenario_conf_c;

class zkha_c {
 public:
  virtual ~zkha_c();
  virtual bool add_running_scenario(scenario_conf_c& conf, uint64_t host_index, uint32_t ha_timestamp) = 0;
  virtual bool can_run_scenario(scenario_conf_c& conf, uint64_t host_index, bool check_net_res,
                                uint32_t ha_timestamp) = 0;
  virtual void release_net_resource(const char* config_path) = 0;
  virtual void remove_running_scenario(uint32_t scenario_id, ha_stats_c* ha_stats) = 0;
  virtual bool clear_txf(uint32_t scenario_id, uint64_t host_index) = 0;
  // 0 when the core holds none.
  virtual uint32_t get_scenario_timestamp(uint32_t scenario_id) = 0;
};
