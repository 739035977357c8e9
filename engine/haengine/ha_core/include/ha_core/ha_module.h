// The engine's HA module, in the two shapes its callers need: start-up
// initialises it, and a run-time change of a running HA scenario refreshes the
// module's record. The program has none yet (service/engine_env.h).
#pragma once

class scenario_conf_c;

class rep_zkha_c {
 public:
  virtual ~rep_zkha_c();
  virtual bool init() = 0;
};

class ha_scenario_updater_c {
 public:
  virtual ~ha_scenario_updater_c();
  virtual void update_ha_scenario(scenario_conf_c& received) = 0;
};
