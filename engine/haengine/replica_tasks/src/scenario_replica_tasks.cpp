/*
 * Ties the scheduled replica tasks to a running scenario: it takes host index and spool paths from
 * the scenario context, passes the task calls on to the base class and sends answers through the
 * scenario.
 */
#include "replica_tasks/scenario_replica_tasks.h"

#include <string>

#include "replication/scenario_context.h"
#include "transport/z_command.h"
#include "utl/path.h"

// The null runner makes the base class use the shared one from the scenario environment.
scenario_replica_tasks_c::scenario_replica_tasks_c(scenario_context_i& scenario,
                                                   std::unique_ptr<replica_tasks_delegate_i> delegate,
                                                   scenario_conf_c& conf, volume_snapshot_c* snapshot)
    : rep_scheduled_tasks_c(&conf, scenario.host_index(), nullptr, snapshot),
      _scenario(scenario),
      _delegate(std::move(delegate)) {
  char file[path_n::max_path] = "";
  // The file name has to be built before set_cdp_params, which is given both the spool directory
  // and this name.
  _scenario.create_spool_file_name(0, _scenario.scenario_id(), _scenario.host_index(), file, 0);
  set_cdp_params(_scenario.spool_dir().c_str(), file);
}

// Shuts down here because _scenario and _delegate are still usable; the base class destructor runs
// only after they are gone.
scenario_replica_tasks_c::~scenario_replica_tasks_c() { shut_down(); }

// The class name in front of the call is needed, since a bare start() would call itself without
// end.
bool scenario_replica_tasks_c::start() { return rep_scheduled_tasks_c::start(); }
void scenario_replica_tasks_c::stop() { rep_scheduled_tasks_c::stop(); }
bool scenario_replica_tasks_c::approve_task(z_command_c& command) { return rep_scheduled_tasks_c::approve_task(&command); }
void scenario_replica_tasks_c::execute_task(z_command_c& command) { rep_scheduled_tasks_c::execute_task(&command); }
void scenario_replica_tasks_c::suspend_tasks(bool notify) { rep_scheduled_tasks_c::suspend_tasks(notify); }
void scenario_replica_tasks_c::resume_tasks(bool notify) { rep_scheduled_tasks_c::resume_tasks(notify); }

// A null answer is ignored. The answer is not deleted here; rep_suspend_c::run, for one, keeps its
// own in a unique_ptr.
void scenario_replica_tasks_c::send_answer(z_command_c* answer) {
  if (answer) _scenario.send_command(*answer);
}
