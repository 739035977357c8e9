// The subsystems a running scenario calls that live outside the scenario
// runtime: change capture with the master's journal receiver,
// synchronisation, out-of-band synchronisation, the journal executor, replica
// tasks, scheduled replication, the HA core and the application-service
// layer. Each is a narrow interface with only the calls the scenario object
// makes.
//
// They are reached through one provider, the engine environment's
// "subsystems" (engine_env.h). The program's (engine_subsystems.h) has change
// capture, the journal receiver, synchronisation and the journal executor;
// every other look-up gives null and the caller fails with its own message or
// with the not-available notification; tests set doubles.
//
//   fsmon_c* capture = fsmon_c::get_instance();   // null: no change capture
//   if (!capture) { notify("CR00009"); return false; }
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fsmon/fsmon.h"
#include "journal_svc/fsmon_journal_receiver.h"
#include "journal_svc/rep_journal_executor_i.h"

class journal_stats_i;
class ha_stats_i;
class replicator_c;
class scenario_conf_c;
struct service_entry_s;
class sync_stats_c;
class xml_item_c;
class z_command_c;
class z_spool_file_c;

// ----- change capture

// A scenario's captured journals go towards its router through its journal
// receiver (journal_svc/fsmon_journal_receiver.h), made by the provider; the
// scenario object calls it as journal_receiver_i.

// The change capture itself is fsmon_c (fsmon/fsmon.h): fsmon_c::get_instance
// is the provider's monitor.

// ----- synchronisation

// The synchronisation driver (sync/rep_sync_manager.h).
class rep_sync_manager_c;
// The program's driver for a scenario; null without synchronisation statistics.
rep_sync_manager_c* new_scenario_sync_manager(replicator_c& scenario, scenario_conf_c& conf, uint64_t host_index,
                                              sync_stats_c* stats);

class out_of_band_c {
 public:
  virtual ~out_of_band_c() = default;
  virtual bool sync_begin(bool is_master) = 0;
  virtual void sync_end(bool is_master, z_command_c& command) = 0;
  virtual void stop(bool is_master) = 0;
};

// ----- journal executor of a replica

// rep_journal_executor_i (journal_svc/rep_journal_executor_i.h); the program's
// provider makes the real one (journal_svc/rep_journal_executor.h).

class journal_observer_c;
// The user-event observer of a replica run (the executor takes it over).
journal_observer_c* new_user_event_observer(uint32_t scenario_id, uint64_t host_index);

// ----- replica tasks

class rep_backup_task_obs_c {
 public:
  virtual ~rep_backup_task_obs_c() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual bool approve_task(z_command_c& command) = 0;
  virtual void execute_task(z_command_c& command) = 0;
  virtual void suspend_tasks(bool flag) = 0;
  virtual void resume_tasks(bool flag) = 0;
};

// ----- scheduled replication

class scheduled_replication_c {
 public:
  virtual ~scheduled_replication_c() = default;
  // Starts a pass of scheduled replication now (its snapshot dispatcher).
  virtual void wake_up(int32_t reason, bool flag) = 0;
};

// ----- HA core

class zkha_c {
 public:
  virtual ~zkha_c() = default;
  // The environment's HA core; null when there is none.
  static zkha_c* get_instance();
  virtual bool add_running_scenario(scenario_conf_c& conf, uint64_t host_index, uint32_t ha_timestamp) = 0;
  virtual bool can_run_scenario(scenario_conf_c& conf, uint64_t host_index, bool check_net_res,
                                uint32_t ha_timestamp) = 0;
  virtual void release_net_resource(const char* config_path) = 0;
  virtual void remove_running_scenario(uint32_t scenario_id, ha_stats_i* ha_stats) = 0;
  virtual bool clear_txf(uint32_t scenario_id, uint64_t host_index) = 0;
  // 0 when the core holds none.
  virtual uint32_t get_scenario_timestamp(uint32_t scenario_id) = 0;
};

// ----- application-service layer

namespace rep_db_mng_n {

// Told when the layer restarted an application service, so that the scenario
// list records it.
class cfg_list_updater_c {
 public:
  virtual ~cfg_list_updater_c() = default;
  virtual void update_cfg_list() = 0;
};

class service_layer_c {
 public:
  virtual ~service_layer_c() = default;
  // Reads the "Service" elements of the scenario list at path.
  virtual bool set_services_in_cfg(const char* list_path) = 0;
  // Empties the process-wide registry of service objects.
  virtual void clear_service_objects() = 0;
  virtual bool switch_to_auto(scenario_conf_c& conf, uint64_t host_index, bool is_ha) = 0;
  virtual bool switch_to_manual(scenario_conf_c& conf, uint64_t host_index, bool is_ha) = 0;
  virtual bool start_service(scenario_conf_c& conf, uint64_t host_index, const char* address) = 0;
  virtual bool stop_services(scenario_conf_c& conf, uint64_t host_index, const char* address) = 0;
  virtual bool start_services() = 0;
  // The "Services" element of the scenario list, from the layer's own
  // records and the monitored services the scenarios list.
  virtual bool to_xml(xml_item_c* services, const std::vector<service_entry_s>& entries) = 0;
  virtual bool from_xml(xml_item_c* services) = 0;
  virtual void set_cfg_list_updater(cfg_list_updater_c* updater) = 0;
};

// The environment's layer; null when there is none.
service_layer_c* get_instance();

}  // namespace rep_db_mng_n

// ----- the provider

// Every member gives null by default: a provider overrides what it has.
// Objects made by the new_ members belong to the caller.
class scenario_subsystems_c {
 public:
  virtual ~scenario_subsystems_c() = default;

  // The process's file-system monitor, made on first use; null when it cannot be.
  virtual fsmon_c* fsmon() { return nullptr; }
  virtual journal_receiver_i* new_journal_receiver(uint32_t scenario_id, uint64_t host_index,
                                                   replicator_c& scenario) {
    return nullptr;
  }
  virtual zkha_c* zkha() { return nullptr; }
  virtual rep_db_mng_n::service_layer_c* db_services() { return nullptr; }

  virtual rep_sync_manager_c* new_sync_manager(replicator_c& scenario, scenario_conf_c& conf, uint64_t host_index,
                                               sync_stats_c* stats);
  virtual out_of_band_c* new_out_of_band(replicator_c& scenario, rep_sync_manager_c* sync_manager);
  // The real executor by default.
  virtual rep_journal_executor_i* new_journal_executor(replicator_c& scenario, scenario_conf_c& conf,
                                                       uint64_t host_index, journal_stats_i* stats);
  virtual rep_backup_task_obs_c* new_backup_tasks(scenario_conf_c& conf, uint64_t host_index,
                                                  replicator_c& scenario);
  virtual scheduled_replication_c* new_scheduled_replication(replicator_c& scenario);
};
