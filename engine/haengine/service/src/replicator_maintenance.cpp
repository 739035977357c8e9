// The host's maintenance reboot as one scenario takes it: ReplicatorReboot
// brings the scenario into SuspendOnReboot (a master through its replicas'
// confirmations of a reboot event, a replica by suspending itself), and
// CancelHostMaintenance gives a file-server master its file sharing back.
// The Server service and the cloud instance's shutdown are the HA core's.
#include <memory>
#include <string>

#include "fsmon/fsmon.h"
#include "ha_core/host_maintenance.h"
#include "ha_core/zkha.h"
#include "journal_svc/rep_journal_executor_i.h"
#include "ms_cluster/ms_cluster.h"
#include "platform/clock.h"
#include "replication/scenario_stats.h"
#include "replication/scheduled_replication.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_services/rep_backup_task_obs.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Takes one scenario through a planned reboot of its host and ends the file-sharing part of it
// afterwards. The reboot command is refused while a synchronisation is active or, on a cluster,
// while the rest of the cluster has not taken over; otherwise the state is set and the road splits
// by role. A master stops its services and lets a user event run through replication, while a
// replica tells its parent, waits for its journals and suspends itself. Outcomes travel through
// the optional answer and through the saved state. Configuration values are copied under
// conf_lock, so that the slower calls mostly run without it.
void maintenance_result(z_command_c* answer, bool result) {
  if (answer) answer->data()->add_generic_value("Result", result);
}

// The cluster facade of the program; null off a cluster.
ms_cluster_c* maintenance_cluster() {
  // One load serves both the test and the returned pointer, so a change of the shared pointer in
  // between cannot make them disagree.
  ms_cluster_c* cluster = engine_env().cluster.load();
  return cluster && cluster->is_cluster() ? cluster : nullptr;
}

// A replica waits this long at most for its journals to be applied.
constexpr int64_t journals_wait_ms = 60000;

}  // namespace

void replicator_c::_on_command_replicator_reboot(z_command_c* command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_replicator_reboot");
  if (!command) return;
  // The host's prepare waits for the end of this, on every road out.
  struct ended_s {
    // A local object rather than a call at the end: its destructor runs on each return below,
    // including the refusals, so a new early return needs no extra code.
    scenario_stats_c& stats;
    ~ended_s() { stats.reboot_prepared(); }
  } ended{stats};
  // The refusal comes before any state is changed, so the scenario goes on as it was. The reason
  // goes out twice, as a notification and in the answer, because the answer may be null.
  if (sync_stats_c* sync = stats.get_sync_stats(); sync && sync->is_active()) {
    message_c m("ER00114");
    const char* state = sync_stats_c::state_text(sync->get_state());
    m << z_command_c::name_by_type(command->get_type()) << (state ? state : "");
    _notify("ER00114", {z_command_c::name_by_type(command->get_type()), state ? state : ""});
    if (answer) answer->data()->add_generic_value("Reason", m.text());
    maintenance_result(answer, false);
    return;
  }
  std::string address;
  bool master = is_master();
  {
    // The address is copied into a string that outlives ip, the buffer local to this block, and
    // the lock is released before the cluster is asked. A missing address is passed on as an empty
    // string.
    mtk_lock_c l(&conf_lock());
    if (!conf()) return;
    utl_stream_c ip;
    const char* text = conf()->get_host_data_ip(host_index(), ip);
    address = text ? text : "";
  }
  if (ms_cluster_c* cluster = maintenance_cluster()) {
    std::string why;
    if (!host_maintenance_n::cluster_rest_taken_over(*cluster, address, &why)) {
      _notify(unavailable_message, {z_command_c::name_by_type(command->get_type())});
      if (answer) answer->data()->add_generic_value("Reason", why.c_str());
      maintenance_result(answer, false);
      return;
    }
  }
  utl_stream_c user;
  if (command->data()) apply_cmd_user_name(*command->data(), user);
  _notify("SR00393", {user.c_str()});
  // The state is set before the roles part; the failure roads of both helpers replace it with
  // st_not_ready_to_reboot.
  stats.set_state(scenario_stats_c::st_suspend_on_reboot, true);
  if (master) {
    check_on_opened_transactions(true, nullptr);
    _suspend_master_for_reboot(answer);
    return;
  }
  // Only the replica passes a flag to learn of open transactions. If there is one, it warns and
  // returns before the backup tasks, the parent or the file processing are touched.
  bool open = false;
  check_on_opened_transactions(false, &open);
  if (open) {
    _notify("WR02031", {host_name(host_index())});
    return;
  }
  if (_backup_tasks) _backup_tasks->suspend_tasks(true);
  _suspend_replica_for_reboot(*command, answer);
}

// Acts only on a master that is in SuspendOnReboot; in another state it logs and leaves everything
// alone. It does not change the state itself, it only has the Server service brought back when the
// application serves file shares.
void replicator_c::_on_cancel_hm() {
  ZKTR_ENTRY("replicator_c::_on_cancel_hm");
  if (!is_master()) return;
  const int32_t state = stats.get_state();
  if (state != scenario_stats_c::st_suspend_on_reboot) {
    ZKTR_PRINT(TR_WARNING, "can not cancel HM since current state is %d\n", state);
    return;
  }
  zkha_c* core = environment_ha_core();
  uint32_t application = 0;
  {
    mtk_lock_c l(&conf_lock());
    if (!conf()) return;
    application = conf()->application();
  }
  if (core && host_maintenance_n::serves_file_shares(*core, application)) host_maintenance_n::server_service_back(*this);
}

// Stops what must be down on the master and then starts the wait for the replicas. Each refusal
// that follows the configuration block saves st_not_ready_to_reboot, so the state set by the
// caller does not stay behind.
void replicator_c::_suspend_master_for_reboot(z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_suspend_master_for_reboot");
  zkha_c* core = environment_ha_core();
  uint32_t application = 0, mode = 0;
  bool ha = false;
  uint64_t failover = 0;
  std::string name;
  {
    // Everything needed later is copied here, the name as a string, because the lock is not held
    // during the service stops and notifications.
    mtk_lock_c l(&conf_lock());
    scenario_conf_c* c = conf();
    if (!c) return;
    application = c->application();
    mode = c->replication_mode();
    ha = c->product() == VKF_PRODUCT_HA;
    failover = c->get_failover_replica_index();
    const char* n = c->get_scenario_name();
    name = n ? n : "";
  }
  if (!maintenance_cluster()) {
    // What stops before the reboot is the application family's to say.
    if (!core) {
      _notify(unavailable_message, {z_command_c::name_by_type(z_cmd::replicator_reboot)});
      maintenance_result(answer, false);
      _save_state(scenario_stats_c::st_not_ready_to_reboot);
      return;
    }
    // The configuration is freed only by a stop, which runs on this thread too.
    if (!host_maintenance_n::master_services_down(*this, *core, conf(), application, scenario_id(), host_index(),
                                                  name)) {
      _save_state(scenario_stats_c::st_not_ready_to_reboot);
      return;
    }
  }
  // Sent before the event is queued and only for an HA scenario with a failover replica; index 0
  // means there is none.
  if (ha && failover) _send_own_command(z_cmd::stop_is_alive, 'R', failover, true);
  _stop_registry_synch();
  _notify("IR00572", {});
  // In this mode no event is sent and no confirmation awaited: the state is saved at once and the
  // count of confirmations goes back to zero.
  if (mode == VKF_REPL_SCHEDULING) {
    _save_state(scenario_stats_c::st_suspend_on_reboot);
    _user_event_count = 0;
    _notify("IR00556", {});
  } else {
    // The replicas confirm the event (ReplicaOnUserEvent); the last one
    // brings the master into SuspendOnReboot.
    fsmon_c* capture = fsmon_c::get_instance();
    // A process without a capture counts as a failed event, since without the event no replica
    // would confirm and the master would wait in vain.
    if (!capture || !capture->add_user_event(scenario_id(), 3, "")) {
      _notify("ER00213", {z_command_c::name_by_type(z_cmd::replicator_reboot)});
      maintenance_result(answer, false);
      _save_state(scenario_stats_c::st_not_ready_to_reboot);
      return;
    }
  }
  // This is a different mode from VKF_REPL_SCHEDULING above, so the event is already in the
  // capture when the scheduled replication is woken; waking it earlier could run it without the
  // event.
  if (mode == VKF_REPL_SCHEDULED && _scheduled_replication) _scheduled_replication->wake_up(1, true);
}

// Suspends the replica in a fixed order: the parent is told, waiting journals are applied, file
// processing stops, and only then is the state saved. The answer gets its true Result at the very
// end.
void replicator_c::_suspend_replica_for_reboot(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_suspend_replica_for_reboot");
  bool ha = false;
  uint64_t failover = 0, parent = 0;
  {
    mtk_lock_c l(&conf_lock());
    scenario_conf_c* c = conf();
    if (!c) return;
    ha = c->product() == VKF_PRODUCT_HA;
    failover = c->get_failover_replica_index();
    parent = c->parent_host_index(host_index());
  }
  bool automatic = false;
  if (!command.data() || !command.data()->get_generic_value("Auto", automatic))
    ZKTR_PRINT(TR_WARNING, "Command %s has no parameter Auto; assumed false\n",
               z_command_c::name_by_type(command.get_type()));
  z_command_c suspend(z_cmd::suspend_replica, 'R', 1);
  suspend.set_id(utl_n::sequential_number());
  suspend.set_from_id(host_index());
  z_receiver_c* to_parent = receiver();
  zknet_duplex_c* link = to_parent ? to_parent->duplex() : nullptr;
  // With a live link the parent's reply is awaited, and a failure returns while this replica still
  // processes files. Without one the command is only queued and the suspension goes on.
  if (link && link->is_connected()) {
    z_command_c reply;
    if (to_parent->send_command_sync(suspend, &reply) != zknet_ok) {
      _notify("ER00097", {host_name(host_index()), "SuspendReplica", host_name(parent)});
      stats.set_state(scenario_stats_c::st_not_ready_to_reboot, false);
      maintenance_result(answer, false);
      return;
    }
  } else {
    // Queued towards the master until the parent is reached again.
    send_command(suspend);
  }
  // Must come before file processing is suspended, or the waiting journals could not drain. The
  // wait is bounded and its outcome is not looked at, so after 60000 ms the suspension goes ahead
  // with journals still waiting.
  if (_journal_executor) _journal_executor->await_no_waiting_journals(journals_wait_ms);
  suspend_file_processing();
  _save_suspend_state();
  stats.set_automatic(automatic);
  _save_state(scenario_stats_c::st_suspend_on_reboot);
  _notify("IR00556", {});
  if (ha && failover) _send_own_command(z_cmd::stop_is_alive, 'R', failover, true);
  maintenance_result(answer, true);
}

// Without an HA core there is nobody to carry out the shutdown, so the call ends in a
// notification.
void replicator_c::_shutdown_local_host(const std::string& instance) {
  ZKTR_ENTRY("replicator_c::_shutdown_local_host");
  zkha_c* core = environment_ha_core();
  if (!core) {
    _notify(unavailable_message, {"ShutdownLocalHost"});
    return;
  }
  host_maintenance_n::shutdown_cloud_instance(*core, scenario_id(), host_index(), instance);
}
