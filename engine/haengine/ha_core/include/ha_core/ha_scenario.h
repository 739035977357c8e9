// What the HA core asks of one scenario object beyond its context
// (replication/scenario_context.h: notifications, commands, configuration):
// the scenario object implements it once. Run and stop go as the commands the
// scenario object takes from any sender (ha_commands.h), so an HA start or stop
// takes the scenario's own road; the rest are the switch-over's own steps.
//
//   if (!scenario.ha_stop(true, failover_index)) return false;   // not there any more
//   while (scenario.ha_state(&pending) != scenario_stats_c::st_stop || pending)
//     scenario.wait_ha_state_change(seen, deadline);
//   scenario.context().notify("ER09901", {"Switchover"});
#pragma once
#include <cstdint>

#include "replication/scenario_context.h"

class ha_stats_c;

class ha_scenario_i {
 public:
  virtual ~ha_scenario_i();

  // The scenario's context: its ids, notifications, commands and configuration.
  virtual scenario_context_i& context() = 0;

  // A Run with the switch-over's HA timestamp; false when it was not handed on.
  virtual bool ha_run(uint32_t ha_timestamp) = 0;
  // A Stop that disconnects from the parent: for a switch-over ("ForSwitch")
  // towards switchover_index (0: none), else "AutoStop".
  virtual bool ha_stop(bool for_switchover, uint64_t switchover_index) = 0;
  // The scenario's state (scenario_stats_c) and whether a change of it is
  // still pending: a start or stop of the core waits on both.
  virtual int32_t ha_state(bool* pending) = 0;
  // How many times that state changed so far, and a wait until the count
  // moves past seen or the installed clock's monotonic deadline_ms passes.
  virtual uint64_t ha_state_changes() = 0;
  virtual void wait_ha_state_change(uint64_t seen, int64_t deadline_ms) = 0;
  // Makes the backward scenario of this one (the reverse of a switch-over)
  // and registers it; false, with the scenario's own message, when it cannot.
  virtual bool reverse_scenario() = 0;
  // Ends the failover replica's is-alive checks of a running master.
  virtual void stop_is_alive() = 0;
  // The scenario's switch-over records (its HA statistics); null without.
  virtual ha_stats_c* switchover_records() = 0;
  // The flag of its statistics that has the pending HA work done again after
  // the engine restarts ("task_on_restart" of the scenario list).
  virtual void set_task_on_restart(bool flag) = 0;
  // Drops the replica's pending file transactions.
  virtual void clear_txf() = 0;
};
