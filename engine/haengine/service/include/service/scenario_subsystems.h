// The provider of the subsystems a running scenario calls that live outside
// the scenario runtime: change capture (fsmon/fsmon.h) with the master's
// journal receiver (journal_svc/fsmon_journal_receiver.h), synchronisation
// (sync/rep_sync_manager.h), out-of-band synchronisation (sync/out_of_band.h),
// the journal executor (journal_svc/rep_journal_executor_i.h), replica tasks
// (scenario_services/rep_backup_task_obs.h), scheduled replication
// (replication/scheduled_replication.h), the HA core (ha_core/zkha.h) and the
// application-service layer (application_db/service_layer.h). Each interface
// lives with its subsystem and has only the calls the scenario object makes.
//
// They are reached through one provider, the engine environment's
// "subsystems" (engine_env.h). The program's (engine_subsystems.h) has change
// capture, the journal receiver, synchronisation and the journal executor;
// every other look-up gives null and the caller fails with its own message or
// with the not-available notification; tests set doubles.
//
//   fsmon_c* capture = fsmon_c::get_instance();   // null: no change capture
//   if (!capture) { notify("CR00009"); return false; }
//   zkha_c* core = environment_ha_core();          // null: no HA core
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "application_db/service_layer.h"
#include "ha_core/zkha.h"
#include "journal_svc/rep_journal_executor.h"
#include "replication/scheduled_replication.h"
#include "scenario_services/rep_backup_task_obs.h"
#include "sync/out_of_band.h"

class fsmon_c;
class journal_observer_c;
class journal_marks_i;
class journal_receiver_i;
class journal_stats_i;
class oob_delegate_i;
class rep_journal_executor_i;
class rep_sync_manager_c;
class replica_tasks_delegate_i;
class replicator_c;
class scenario_conf_c;
class scenario_context_i;
class scheduled_delegate_i;
class sync_scenario_i;
class sync_stats_c;
class system_state_c;
class system_state_runtime_i;

// The scenario object as its synchronisation driver sees it (replicator_sync.cpp).
std::unique_ptr<sync_scenario_i> new_scenario_sync_scenario(replicator_c& scenario);
// The program's synchronisation driver (sync/rep_sync_manager.h) for the
// context's host over that view (taken); null without synchronisation
// statistics.
rep_sync_manager_c* new_scenario_sync_manager(scenario_context_i& scenario, std::unique_ptr<sync_scenario_i> view,
                                              scenario_conf_c& conf, sync_stats_c* stats);

// The scenario object's delegate of its out-of-band procedure, over this
// capture (null: none; a replica needs none).
std::unique_ptr<oob_delegate_i> new_scenario_oob_delegate(replicator_c& scenario, fsmon_c* capture);

// The scenario object's delegate of its scheduled cycles, over this capture
// (null: none).
std::unique_ptr<scheduled_delegate_i> new_scenario_scheduled_delegate(replicator_c& scenario, fsmon_c* capture);

// The scenario object's delegate of its replica tasks.
std::unique_ptr<replica_tasks_delegate_i> new_scenario_replica_tasks_delegate(replicator_c& scenario);

// The scenario object's delegate of its journal executor.
std::unique_ptr<rep_journal_executor_c::owner_i> new_scenario_executor_delegate(replicator_c& scenario);

// The user-event observer of a replica run (the executor takes it over).
// Its messages go to the scenario's context.
journal_observer_c* new_user_event_observer(scenario_context_i& scenario);

// The environment's HA core and application-service layer (its provider's
// zkha() and db_services()); null without a provider or without the unit.
zkha_c* environment_ha_core();
rep_db_mng_n::service_layer_c* environment_db_services();

// ----- the provider

// Every member gives null by default: a provider overrides what it has.
// Objects made by the new_ members belong to the caller.
class scenario_subsystems_c {
 public:
  scenario_subsystems_c();
  virtual ~scenario_subsystems_c();

  // The process's file-system monitor, made on first use; null when it cannot be.
  virtual fsmon_c* fsmon() { return nullptr; }
  // Over the scenario's context and what its journals mark for the scenario object.
  virtual journal_receiver_i* new_journal_receiver(scenario_context_i& scenario, journal_marks_i& marks) {
    return nullptr;
  }
  virtual zkha_c* zkha() { return nullptr; }
  virtual rep_db_mng_n::service_layer_c* db_services() { return nullptr; }

  // Over the scenario's context and the scenario object's view (taken); the
  // program's driver by default.
  virtual rep_sync_manager_c* new_sync_manager(scenario_context_i& scenario, std::unique_ptr<sync_scenario_i> view,
                                               scenario_conf_c& conf, sync_stats_c* stats);
  // Over the scenario's context and the scenario object's delegate (taken).
  virtual out_of_band_c* new_out_of_band(scenario_context_i& scenario, std::unique_ptr<oob_delegate_i> delegate);
  // Over the scenario's context and the scenario object's delegate (taken);
  // the real executor by default.
  virtual rep_journal_executor_i* new_journal_executor(scenario_context_i& scenario,
                                                       std::unique_ptr<rep_journal_executor_c::owner_i> delegate,
                                                       scenario_conf_c& conf, uint64_t host_index,
                                                       journal_stats_i* stats);
  // For the context's host, over the scenario object's delegate (taken); the
  // program's on replicas only.
  virtual rep_backup_task_obs_c* new_backup_tasks(scenario_context_i& scenario, scenario_conf_c& conf,
                                                  std::unique_ptr<replica_tasks_delegate_i> delegate);
  // Over the scenario's context and the scenario object's delegate (taken).
  virtual scheduled_replication_c* new_scheduled_replication(scenario_context_i& scenario,
                                                             std::unique_ptr<scheduled_delegate_i> delegate);
  // The process's system-state worker over the scenario repository, made on
  // first use and kept by this provider (replicator_system_state.cpp).
  virtual system_state_c* system_state();

 private:
  std::mutex _system_state_lock;
  std::unique_ptr<system_state_runtime_i> _system_state_runtime;
  std::unique_ptr<system_state_c> _system_state;
};
