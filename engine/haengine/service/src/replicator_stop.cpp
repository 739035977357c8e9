// Stopping a scenario: every road (Stop command, a failed run, the service
// stop, a replica's own stop) ends in _stop, which undoes a run in a fixed
// order and records the state.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fsmon/fsmon.h"
#include "ha_core/zkha.h"
#include "journal_svc/fsmon_journal_receiver.h"
#include "journal_svc/rep_journal_executor_i.h"
#include "platform/thread_id.h"
#include "platform/wall_clock.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "sync/rep_sync_manager.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

bool other_scenario_running(replicator_c* other, void* self) {
  return other != self && other->stats.get_state() == scenario_stats_c::st_running;
}

}  // namespace



std::string replicator_c::_host_address(uint64_t host) {
  mtk_lock_c l(&conf_lock());
  if (!conf()) return {};
  utl_stream_c s;
  const char* t = conf()->get_host_data_ip(host, s);
  return t ? t : "";
}

// Who stopped a scenario, when no user's name came with the stop.
std::string replicator_c::stopped_by(int32_t reason) {
  switch (reason) {
    case scenario_stats_c::sr_by_user: return "User";
    case scenario_stats_c::sr_by_cs: return "Control service";
    case scenario_stats_c::sr_by_error: return "Engine (on an error)";
    case scenario_stats_c::sr_for_switch: return "Engine (for a switch-over)";
    case scenario_stats_c::sr_cluster_disk_down: return "Engine (a cluster disk went down)";
    case scenario_stats_c::sr_auto_stop: return "Engine (automatic stop)";
    case scenario_stats_c::sr_reserved1: return "Engine (the engine's service stops)";
    default: return "Engine";
  }
}

void replicator_c::_on_command_stop(z_data_c& values, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_stop");
  int32_t reason = scenario_stats_c::sr_by_error;
  utl_stream_c text;
  if (values.get_generic_value("Reason", text)) reason = scenario_stats_c::stop_reason_by_name(text.c_str());
  bool self_command = false;
  values.get_generic_value("SelfCmd", self_command);
  unsigned int switchover = 0;
  if (values.get_generic_value("switchover_index", switchover))
    // The switch-over tasks of the HA core are not on this host.
    ZKTR_PRINT(TR_WARNING, "Switch-over host index %u of the stop is not kept: no HA tasks\n", switchover);
  bool disconnect = false;
  values.get_generic_value("disconn_with_parent_when_stopping_ha", disconnect);
  utl_stream_c user;
  apply_cmd_user_name(values, user);
  bool run_follows = false;
  values.get_generic_value("RunFollows", run_follows);
  _stop(reason, self_command && !is_master(), disconnect, user.c_str(), run_follows);
  if (answer) answer->data()->add_generic_value("Result", true);
}

bool replicator_c::on_service_stop() {
  if (!is_master() || stats.get_state() != scenario_stats_c::st_running) return true;
  _notify("SR06001", {});
  z_command_c stop(z_cmd::stop, 'P', 0);
  stop.set_id(utl_n::sequential_number());
  stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_reserved1));
  send_command(stop);
  return true;
}

void replicator_c::_on_pre_stop(uint32_t wait_ms) {
  ZKTR_ENTRY("replicator_c::_on_pre_stop");
  if (!wait_ms || !is_master()) return;
  sync_stats_c* sync = stats.get_sync_stats();
  if (!sync || !sync->is_sync_and_replicated()) return;
  fsmon_c* capture = fsmon_c::get_instance();
  if (!capture || !capture->add_user_event(scenario_id(), 0, "LastJournal")) return;
  ZKTR_PRINT(TR_DEBUG, "set ideal stop flag forcibly on master side for %u\n", scenario_id());
  if (journal_stats_i* journal = stats.journal_stats()) journal->set_ideal_stop(true);
  // The last journal reaches the replicas before the Stop runs.
  plat::sleep_ms(wait_ms);
}

void replicator_c::stop_failover_is_alive() {
  ZKTR_ENTRY("replicator_c::stop_failover_is_alive");
  if (!is_master() || stats.get_state() != scenario_stats_c::st_running) return;
  {
    mtk_lock_c l(&conf_lock());
    if (!conf() || conf()->product() != VKF_PRODUCT_HA || conf()->application() != VKF_APP_FULL_SYSTEM) return;
  }
  // The direct HA connection to the failover replica is not on this host;
  // the outcome of that command is never used, so the stop goes on.
  _notify(unavailable_message, {z_command_c::name_by_type(z_cmd::stop_is_alive)});
}

bool replicator_c::_clean_up_fsmon() {
  ZKTR_ENTRY("replicator_c::_clean_up_fsmon");
  // Capture ends with the scenario: what changes until its next run is in no journal.
  changed_files_incomplete("capture stops with the scenario");
  _fsmon_receiver.reset();
  fsmon_c* capture = fsmon_c::get_instance();
  if (!capture) {
    _notify("CR00018", {});
    return false;
  }
  if (!capture->stop_scenario(scenario_id(), true)) {
    _notify("ER00019", {});
    return false;
  }
  return true;
}

size_t replicator_c::stopped_kids_count() {
  mtk_lock_c l(&_stopped_kids_lock);
  return _stopped_kids.size();
}

void replicator_c::_stop(int32_t reason, bool report_to_parent, bool disconnect, const std::string& user_name,
                         bool run_follows) {
  ZKTR_ENTRY("replicator_c::_stop");
  // The state the Stop ends (the router's handling marked it stopping already).
  const int32_t ended = stats.get_prev_state();
  // Who stopped it no longer matters: the engine holds the scenario.
  stats.set_stop_reason(reason);
  stats.set_started_by("Engine");
  _set_started_by("Engine");

  // A scenario stopped already, or never set up, has nothing to end.
  bool pending = false;
  if (stats.get_state(&pending) == scenario_stats_c::st_stop && !pending) return;
  if (!conf()) {
    ZKTR_PRINT(TR_WARNING, "can not stop (%d) scenario, prev_state:%d, since it has not been initialized\n", reason,
               stats.get_prev_state());
    stats.set_state(scenario_stats_c::st_stop, false);
    return;
  }
  scenario_conf_c& c = *conf();
  const uint32_t product = c.product();
  const uint32_t application = c.application();
  const uint32_t mode = c.config_mode();
  const bool ha = product == VKF_PRODUCT_HA;
  vkf_value_c replication;
  c.get_scenario_data(scenario_row::replication_mode, replication);
  const uint32_t replication_mode = replication.lookup_failed() ? VKF_REPL_ONLINE : replication.as_replication_mode();

  // An out-of-band synchronisation ends with the run.
  // Taken out under its lock; a synchronisation thread that still holds it
  // lets go of it once done.
  if (const std::shared_ptr<out_of_band_c> oob = _set_out_of_band(nullptr)) oob->stop(is_master());

  // The master forgets its stopped kids and ends its own replication
  // schedule; a replica drops the journals it has not applied and goes back
  // to the last consistent point, or, taking over, applies them.
  if (is_master()) {
    {
      mtk_lock_c l(&_stopped_kids_lock);
      _stopped_kids.clear();
    }
    const char* name = c.get_scenario_name();
    _notify("SR00096", {name ? name : "", !user_name.empty() ? user_name : stopped_by(reason)});
    const bool own_schedule = mode != VKF_MODE_SYNCHRON && mode != VKF_MODE_VERIFIC && mode != VKF_MODE_RECOVERY;
    if (own_schedule && c.is_scheduling_replication_mode()) {
      // The process-wide runner of periodic tasks is not on this host, so no
      // schedule was ever registered under the id.
      if (_sync_scheduler_id)
        ZKTR_PRINT(TR_ERROR, "Couldn't remove synchronization in schedule mode id <%u> from scheduler, sc id: %u",
                   _sync_scheduler_id, scenario_id());
      _sync_scheduler_id = 0;
    } else if (own_schedule && c.is_scheduled_replication_mode()) {
      _set_scheduled(nullptr);
    }
  } else if (replication_mode != VKF_REPL_ONLINE && (mode == VKF_MODE_REGULAR || mode == VKF_MODE_BACKWARD) &&
             _journal_executor) {
    _journal_executor->clear(false, true);
    _journal_executor->rewind_to_last_consistent_point();
  } else if (reason == scenario_stats_c::sr_for_switch && _journal_executor) {
    // This replica takes over: what it acknowledged is applied, not dropped
    // with the executor (no synchronisation from the lost master follows).
    _journal_executor->apply_received();
  }

  _system_state_protection_terminate();
  _terminate_sps_iis_config_replication();

  // A disk that moves to another node is no reason to stop the replicas.
  clear_kids_connections(reason == scenario_stats_c::sr_cluster_disk_down ? scenario_stats_c::sr_unknown : reason);

  // No synchronisation outlives the run. Taken out under the lock that
  // change capture's marks take, and ended outside it: the end waits for
  // the synchronisation's threads.
  std::unique_ptr<rep_sync_manager_c> ended_sync;
  {
    mtk_lock_c l(&_lock);
    ended_sync = std::move(_sync_manager);
  }
  ended_sync.reset();

  // File-system monitoring, journal executors, backup tasks, registry
  // synchronisation, the event-log monitor and database bookmarks end.
  _stop_registry_synch();
  _stop_db_scheduler_bookmarks();
  if (is_master()) {
    _clean_up_fsmon();
    if (mode == VKF_MODE_RECOVERY) _set_journal_executor(nullptr);
  } else {
    _stop_smtp_queue_clean();
    _set_journal_executor(nullptr);
    if (_backup_tasks) {
      _backup_tasks->stop();
      _backup_tasks.reset();
    }
  }

  // The router lets go of its connections, spool and kids.
  clear_router(disconnect);
  if (application == VKF_APP_IIS) _terminate_iis_config_replication();

  // The HA core no longer counts the scenario as running.
  if (ha) {
    if (zkha_c* core = environment_ha_core())
      core->remove_running_scenario(scenario_id(), stats.get_ha_stats());
    else
      ZKTR_PRINT(TR_ERROR, "No HA core: scenario %u is not removed from its running list\n", scenario_id());
  }

  // Application services go back to automatic start; a recovery replica of
  // the control service starts it.
  const std::string address = _host_address(host_index());
  if (application == VKF_APP_HYPER_V) {
    ZKTR_PRINT(TR_DEBUG, "Hyper-V management is not on this host: VM startup action left\n");
  } else if (ha || !is_master()) {
    if (rep_db_mng_n::service_layer_c* services = environment_db_services())
      services->switch_to_auto(c, host_index(), ha);
    else if (!ha && application == VKF_APP_FILE_SERVER)
      // A file server's replica has no services to switch: nothing is missed.
      ZKTR_PRINT(TR_DEBUG, "No application-service layer: no services of scenario %u to switch\n", scenario_id());
    else
      ZKTR_PRINT(TR_ERROR, "No application-service layer: services of scenario %u left as they are\n",
                 scenario_id());
  }
  if (application != VKF_APP_HYPER_V && ha) _clear_set_exch_msExchOwningPFTree(false);
  if (mode == VKF_MODE_RECOVERY && !is_master() && application == VKF_APP_CONTROL_SERVICE) {
    if (rep_db_mng_n::service_layer_c* services = environment_db_services())
      services->start_service(c, host_index(), address.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "No application-service layer: services of scenario %u not started\n", scenario_id());
  }

  // The failover replica of a full system takes the master's root directories.
  if (ha && !is_master() && c.get_failover_replica_index() == host_index() && application == VKF_APP_FULL_SYSTEM) {
    const uint64_t count = c.master_root_dir_count();
    for (uint64_t i = 0; i < count; ++i) {
      root_dir_c dir;
      if (!c.copy_root_dir(i, 1, dir)) {
        ZKTR_PRINT(TR_ERROR, "Get root dir failed!\n");
        continue;
      }
      if (!c.set_root_dir(i, host_index(), dir)) ZKTR_PRINT(TR_ERROR, "Set root dir failed!\n");
    }
  }

  if (!_stop_p2v(reason, c)) ZKTR_PRINT(TR_ERROR, "Full-system stop of scenario %u failed\n", scenario_id());

  // Where the stop is reported, read before the configuration goes.
  const bool stop_scenario = c.get_stop_scenario();
  const uint64_t parent = is_master() ? 0 : c.parent_host_index(host_index());

  // The statistics start again from Stop.
  const bool keeps_list = _end_pending_stop(run_follows);
  stats.set_timestamp(plat::wall_time_ms() / 1000);

  // The scenario list records the stop, except when the service ends or the
  // cluster disk went away: then the scenario is to run again on return.
  // A running replica's entry restores as a stopped one (it has no AutoRun):
  // when its parent stops it only to run it again, the Run that follows
  // writes the list once, most often the text it holds already, and a kill
  // in between restores what the stop's write would have.
  const bool restores_as_stopped = !is_master() && !ha &&
                                   (ended == scenario_stats_c::st_running || ended == scenario_stats_c::st_ar);
  if (keeps_list && restores_as_stopped) {
    ZKTR_PRINT(TR_DEBUG, "The scenario list is kept: a Run follows the stop of scenario %u\n", scenario_id());
  } else if (reason != scenario_stats_c::sr_cluster_disk_down && reason != scenario_stats_c::sr_reserved1) {
    ZKTR_PRINT(TR_DEBUG, "Save scenario state to file, stop reason is %d", reason);
    if (!replicators_repository_c::save_state_to_file(cluster_drive()))
      ZKTR_PRINT(TR_ERROR, "The scenario list was not rewritten after the stop of scenario %u\n", scenario_id());
  }

  // A cloud replica may shut its instance down when nothing else runs; not
  // when the engine itself ends, which would hold its end for minutes.
  bool shutdown = false;
  std::string instance;
  if (!is_master() && mode == VKF_MODE_REGULAR && application == VKF_APP_FILE_SERVER &&
      reason != scenario_stats_c::sr_reserved1) {
    const bool stop_instance = c.host_flag(host_row::cloud_stop_instance, host_index());
    const std::string p = c.host_text(host_row::cloud_provider, host_index());
    const std::string i = c.host_text(host_row::cloud_instance_id, host_index());
    if (!p.empty() && !i.empty() && stop_instance) {
      replicators_repository_c* repository = engine_env().repository.load();
      replicators_repository_c local;
      shutdown = !(repository ? repository : &local)->find_if(&other_scenario_running, this);
      instance = p + "." + i;
    }
  }

  if (!is_master()) _publish_integration_state(false);

  // The configuration goes with the run.
  {
    mtk_lock_c l(&_lock);
    scenario_conf_c* old = conf();
    set_conf(nullptr);
    delete old;
  }

  // The parent, or the master when the whole scenario stops, learns that
  // this host stopped.
  if (report_to_parent) {
    uint64_t recipient = master_index;
    if (!stop_scenario) {
      stats.set_state(scenario_stats_c::st_replica_stop, false);
      recipient = parent;
    }
    z_command_c stopped(z_cmd::stopped_kid, 'R', recipient);
    stopped.set_id(utl_n::sequential_number());
    stopped.set_from_id(host_index());
    // What made a Run fail here goes up with the report, so the master can say why.
    {
      mtk_lock_c l(&_run_failure_lock);
      if (!_run_failure.empty()) stopped.data()->add_generic_value("Message", _run_failure.c_str());
    }
    send_command(stopped);
  }

  // The instance goes down a while after its last scenario stopped; the
  // wait ends early when the engine stops.
  if (shutdown) {
    zkha_c* core = environment_ha_core();
    if (core && !core->pause(30000)) return;
    _shutdown_local_host(instance);
  }
}
