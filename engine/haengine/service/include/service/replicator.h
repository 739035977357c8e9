// The scenario object: runs one scenario on this host in the role its host
// tree gives (master or replica). It is the scenario's router and fills the
// router's hooks: queued commands are dispatched by type, received files by
// kind. The scenario-operation registry keeps conflicting operations on one
// scenario apart.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ha_core/ha_scenario.h"
#include "ha_core/scenario_ops.h"
#include "journal_svc/fsmon_journal_receiver.h"
#include "mtk/mutex.h"
#include "mtk/sync.h"
#include "replication/rep_router.h"
#include "service/rep_bmr_monitor.h"
#include "transport/runtime_info.h"
#include "transport/z_command_types.h"
#include "utl/root_dir.h"

class replicator_c;
class xml_item_c;
class jour_trigger_file_c;
class journal_stats_i;
class out_of_band_c;
class rep_backup_task_obs_c;
class rep_system_state_manager_c;
class rep_iis_meta_mon_c;
class rep_sps_iis_config_scheduler_handler;
class iis_meta_delegate_i;
class rep_journal_executor_i;
class rep_sync_manager_c;
class scheduled_replication_c;
class scenario_conf_c;
class ptr_string_list_c;
class volume_snapshot_man_c;
namespace rep_db_mng_n {
class service_layer_c;
}
class evlog_mon_c;
class journal_observer_c;
class kid_start_subsystems_c;
class replication_report_slot_c;
class z_c;
class z_file_c;
namespace p2v {
class p2v_disks_info;
}

class replicator_c : public rep_router_c, public runtime_info_item_c, public ha_scenario_i, public journal_marks_i {
 public:
  // The message of a command this host cannot carry out yet.
  static constexpr const char* unavailable_message = "ER09901";

  replicator_c(uint32_t scenario_id, uint64_t host_index, char cluster_drive = 0);
  ~replicator_c() override;

  void on_new_command(uint64_t source, z_command_c* command) override;
  void on_new_file(uint64_t source, z_spool_file_c* file) override;
  void on_host_command(z_command_c& command, z_command_c** answer) override;
  void _get_config_dir(char* buffer) override;
  // Through the program's cloud account manager (engine_env_c::cloud_accounts).
  bool _combine_cloud_accounts(const char* path) override;
  void _notify(const char* id, const std::vector<std::string>& params) override;
  // A Run's first error or capture message becomes its answer's "Reason"; also for one
  // that another part of the engine notified already.
  void _record_run_failure(const char* id, const std::vector<std::string>& params);
  void _save_scenario_list() override;
  bool _get_vss_root_dir_path(uint32_t root, std::string* out) override;
  void print(zk_stream_c& out, bool short_format) override;

  // What the HA core asks of this scenario (ha_core/ha_scenario.h;
  // replicator_ha.cpp).
  scenario_context_i& context() override { return *this; }
  bool ha_run(uint32_t ha_timestamp) override;
  bool ha_stop(bool for_switchover, uint64_t switchover_index) override;
  int32_t ha_state(bool* pending) override;
  uint64_t ha_state_changes() override { return stats.changes(); }
  void wait_ha_state_change(uint64_t seen, int64_t deadline_ms) override { stats.wait_change(seen, deadline_ms); }
  bool reverse_scenario() override;
  void stop_is_alive() override { stop_failover_is_alive(); }
  ha_stats_c* switchover_records() override;
  // scenario_context_i: a folder of its own when this replica was the
  // master of the pair's other direction.
  std::string diverged_folder() override;
  void set_task_on_restart(bool flag) override { stats.set_task_on_restart(flag); }
  // Ends the current replication period (a scheduled master's cycle runs now).
  void end_replication_period();

  // ----- the scenario's group (replicator_groups.cpp)
  // The group manager's routine: the group command to the scenario of that id here.
  static bool scen_group_command_routine(uint32_t scenario_id, z_command_c& command, z_c& answer);
  // GroupStartSwitchover, GroupStartFailover and GroupIfFailoverReady; always true.
  bool on_scenario_group_command(z_command_c& command, z_c& answer);
  // A GroupConfig file: taken on the master and the failover replica only.
  void on_group_conf_file(z_spool_file_c* file);

  // Suspend or RunAr from the sibling backup product (a non-zero "ID"): no answer.
  static bool _is_qbk_integration_cmd(z_command_c& command);
  // Answers "Result" false and notifies that the command is not available here.
  void unavailable(z_command_c& command, z_command_c* answer);

  // The guards of switch-over and failover.
  bool _confirm_scenario_run_state(int32_t type);
  bool _confirm_ha_state_stable(int32_t type);
  // Whether a StartFailover handed on now passes those guards (the scenario
  // running or in an assured-recovery test, nothing pending, the HA state
  // stable); tells nothing.
  bool takes_failover();
  // Run-time property changes and actions: not on this host yet (false).
  bool on_change_property_command(z_command_c& command, z_command_c* answer);
  bool execute_action_command(z_command_c& command, z_command_c* answer);

  static bool is_sync_command(int32_t type);
  static bool is_system_state_command(int32_t type) {
    return type == z_cmd::save_system_state || type == z_cmd::restore_system_state;
  }

  char cluster_drive() const { return _cluster_drive; }
  void set_cluster_drive(char drive) { _cluster_drive = drive; }
  mtk_crit_section_c& lock() { return _lock; }
  // The progress of a replica's running rewind ("GetRewindProcessStatus"), asked
  // from the management side while the scenario's own thread rewinds: false
  // without a journal executor that keeps undo journals.
  bool rewind_process_status(xml_item_c* parent);

  // ----- marks in the master's captured journals
  // A captured journal carried a bookmark (its name, the journal's
  // timestamp); an internal "sync start" mark goes to on_internal_marker.
  void on_fsmon_bookmark(const char* name, uint64_t timestamp) override;
  // Capture lost changes: every replica is synchronised again.
  void on_capture_gap(const capture_gap_s& gap) override;
  // "sync start" of a synchronisation: the listed replicas' queues are
  // trimmed up to that journal (the first one's also turned to verification
  // when synchronisation verifies). Anything else is ignored.
  void on_internal_marker(const char* text, uint64_t journal_id) override;
  // A master's start: the automatic shadow copies its scenario left recorded
  // (synchronisation, scheduled, out-of-band, bookmark) go.
  void _clear_snapshots() override;
  // A changed "ReplicationInterval" reschedules the scheduled cycles.
  bool _apply_changed_property(scenario_conf_c* received, int32_t row) override;
  // The replicas of a "sync start" mark, in order; false for any other text.
  static bool read_sync_start_mark(const char* text, std::vector<uint64_t>* hosts);

  // ----- suspension and the suspended-state file "<id>_<host index>.3"
  // May this replica be suspended now (the command's "Auto" as automatic).
  bool _verify_suspend(z_command_c& command, bool automatic);
  // Asks the parent to stop sending to this replica; waits for its answer.
  bool _suspend_parent_file_sending(z_command_c& command);
  // Writes the router's and the journal executor's queues; false when either
  // cannot give them (no file is written then).
  bool _save_suspend_state();
  // Reads them back; the file stays.
  bool _restore_queues_for_suspend();
  std::string _suspend_state_path();
  // The journal executor's share of the suspended state; nothing to keep
  // without an executor.
  bool _save_journal_executor_state(xml_item_c* root);
  bool _restore_journal_executor_state(xml_item_c* root);
  void _suspend_journal_executor();

 private:
  void _dispatch(z_command_c& command, z_command_c* answer, bool* send);
  void _on_sync_command(z_command_c& command);
  // Both is-alive commands; false when the command does not apply here (said why).
  void _on_command_ping(z_command_c& command, z_command_c* answer, bool start);
  char _cluster_drive;
  // A StartIsAlive came before the configuration: the next run starts the checks.
  std::atomic<bool> _start_ping_pending{false};
  mtk_crit_section_c _lock;
  // Written by the scenario's own commands, read by the list's save.
  mutable mtk_crit_section_c _started_by_lock;
  std::string _started_by = "Engine";
  void _set_started_by(const std::string& who);
  // The first error or critical message a Run raises ("<id> <text>"), for
  // its answer's "Reason"; collected only while a Run is being carried out.
  mutable mtk_crit_section_c _run_failure_lock;
  bool _collect_run_failure = false;
  std::string _run_failure;
  void _collect_run_failures(bool on);
  // ----- running a scenario
 public:
  // The Run command (type 1).
  void _on_command_run(z_command_c& command, z_command_c* answer);
  // check_net_res: null when the command did not give one; it may be set false.
  bool _run(uint32_t ha_timestamp, bool suspend_mode, bool* check_net_res, uint32_t session_id,
            const std::string& user_name);
  void _take_disk_online(z_command_c& command);
  bool _load_conf(std::string& path);
  // Warns of each value or item of the scenario file under a label the format has not got.
  void _note_unknown_labels(const std::string& path);
  bool _check_can_run(uint32_t ha_timestamp, bool* check_net_res);
  void _write_run_info(const std::string& config_path);
  void _cluster_run_init(std::string& config_path);
  void _check_used_sockets();
  bool _init_ha_scenario();
  bool _init_backward_scenario();
  bool _init_master(journal_stats_i* journal_stats);
  bool _init_replica(journal_stats_i* journal_stats);
  bool _init_fsmon(journal_stats_i* journal_stats);
  void _init_backup_tasks();
  void _stop_backup_tasks();
  // System-state protection (replicator_system_state.cpp): the manager of
  // this run, made at the start and deleted at the stop.
  bool _init_system_state_protection();
  void _system_state_protection_terminate();
  std::shared_ptr<rep_system_state_manager_c> _system_state();
  // Commands 59 and 76; files of kinds 11, 12 and 13 (false: no manager took it).
  void _on_system_state_command(z_command_c& command);
  bool _on_system_state_file(z_spool_file_c* file);
  std::shared_ptr<system_state_snapshot_management_c> _sys_state_snapshots() override;
  // IIS configuration replication (replicator_iis.cpp): the monitor of this
  // run, made at the run of an IIS scenario and freed at its stop.
  bool _init_iis_config_replication();
  void _terminate_iis_config_replication();
  // Given to the journal executor, which owns it; deleted without one.
  void add_iis_meta_observer(journal_observer_c* observer);
  // The dump monitor's dump (mode 0: when changed, else the last one again).
  bool dump_iis_meta(int mode);
  // The meta file copied aside and applied at once.
  bool apply_iis_meta();
  std::shared_ptr<rep_iis_meta_mon_c> iis_meta_monitor();
  bool _is_iis_scenario();
  // Before a synchronisation from the master: an IIS scenario dumps its
  // configuration; a failed dump (ER01501) fails the synchronisation.
  bool _prepare_application_for_sync() override;
  // The synchronisation's state moved: a replica applies at its end.
  void _on_iis_sync_state(int32_t to);
  // SharePoint configuration replication (replicator_sps.cpp): the master's
  // handler of a SharePoint scenario, and the packages a replica keeps.
  bool _need_sps_config_rep();
  void _init_sps_iis_config_replication();
  void _terminate_sps_iis_config_replication();
  // A received file of kind 15 or 18; released here.
  void _on_config_package_file(z_spool_file_c* file);
  bool _manage_services_on_run(uint32_t ha_timestamp, const bool* check_net_res);
  bool _manage_ha_scenario_on_run(uint32_t ha_timestamp);
  // An HA scenario whose application services this host would have to manage.
  bool _needs_application_services();
  // The application's services at the run: manual start, stopped on a
  // replica that does not take over, started with their data on the master
  // when the run checks the network resources; then the database scripts.
  bool _manage_application_services(rep_db_mng_n::service_layer_c& layer, bool check_net_res);
  // A Hyper-V scenario's machine: stopped and unregistered with its files
  // kept on a replica that has it, its start with the host set to none
  // elsewhere (a failure of that only traced); false without a machine id.
  bool _manage_hyperv_vm_on_run();
  // A replication scenario's application: a replica asked to stop it on the
  // run switches it to manual start and stops it; a master back from a
  // maintenance reboot switches it to automatic start and starts it. The
  // layer's results are not checked: the run goes on.
  void _manage_replication_services(rep_db_mng_n::service_layer_c& layer);
  // The process-wide table of local accounts and their SIDs read again.
  void _init_local_sid_account_on_windows();
  // The owning public-folder tree of this host's Exchange stores cleared
  // (run) or set again (stop); only on the failover replica of an HA
  // Exchange scenario, and only when this host's address has a server name.
  void _clear_set_exch_msExchOwningPFTree(bool clear);
  // The SMTP queue clean-up of an Exchange replica on the runner of periodic
  // tasks, every "SMTPQueueCleanTimeout" seconds (3600); a second run
  // replaces the schedule. The stop removes it and waits for a pass in flight.
  void _start_smtp_queue_clean();
  void _stop_smtp_queue_clean();
  // On the runner's thread: the address read under the scenario lock, the
  // queues cleared outside it.
  static void _exchange_queue_cleaner_func(void* scenario);
  uint32_t _smtp_queue_clean_id = 0;
  // A scenario script of the database (StartDB, StopDB): true when it gave 1.
  bool _run_db_script(uint32_t path_row, uint32_t args_row);
  bool _apply_run_state(bool suspend_mode);
  void _verify_kids_time_settings();
  bool _is_delay_on_in_subtree(uint64_t host);

  // Values of the last Run command.
  int32_t sync_type() const { return _sync_type; }
  int64_t stat_cache() const { return _stat_cache; }
  void set_stat_cache(int64_t value) { _stat_cache = value; }
  // Who started the current run, as the scenario list records it.
  std::string started_by() const;
  // The managing host and its unique id, both or neither.
  std::string manager_host, manager_uuid;

  // Objects of a run; released by the stop.
  std::unique_ptr<rep_sync_manager_c> _sync_manager;
  // Set and released on the scenario's thread, under _journal_executor_lock so
  // that a progress query from another thread finds it whole.
  std::unique_ptr<rep_journal_executor_i> _journal_executor;
  mtk_plain_mutex_c _journal_executor_lock;
  void _set_journal_executor(rep_journal_executor_i* executor);
  std::unique_ptr<journal_receiver_i> _fsmon_receiver;
  // Change capture's trigger-file observer of this host; kept until the next
  // run's capture starts, since capture may still call it until it stops.
  std::unique_ptr<jour_trigger_file_c> _trigger_file;
  // The replication report as capture and the journal executor see it: made
  // once, like the trigger file, and holding the current report, if any.
  std::shared_ptr<replication_report_slot_c> _report_slot;
  // The slot, for capture's observers; null before the first Run.
  journal_observer_c* _report_observer();
  // An observer owned by the journal executor that feeds the report slot.
  journal_observer_c* _new_report_observer();
  std::unique_ptr<rep_backup_task_obs_c> _backup_tasks;
  mtk_crit_section_c _system_state_lock;
  std::shared_ptr<rep_system_state_manager_c> _system_state_manager;
  std::unique_ptr<rep_sps_iis_config_scheduler_handler> _sps_iis_config_handler;
  // The link outlives the monitor that calls it.
  std::unique_ptr<iis_meta_delegate_i> _iis_link;
  mtk_crit_section_c _iis_lock;
  std::shared_ptr<rep_iis_meta_mon_c> _iis_meta_app;
  // What the kids' connectors ask of the HA core; made with the first connector.
  std::unique_ptr<kid_start_subsystems_c> _kid_subsystems;
  // Set and reset by the Run and the Stop on the scenario's thread, read on
  // synchronisation, command and schedule threads: every change and every
  // read from another thread goes through _run_parts_lock, and a reader's copy
  // keeps the object alive while it uses it (a Stop meanwhile only lets go).
  // (Not annotated: the scenario's own thread reads them without the lock.)
  std::shared_ptr<scheduled_replication_c> _scheduled_replication;
  std::shared_ptr<out_of_band_c> _out_of_band;
  mutable mtk_plain_mutex_c _run_parts_lock;
  std::shared_ptr<out_of_band_c> out_of_band_now() const EXCLUDES(_run_parts_lock);
  std::shared_ptr<scheduled_replication_c> scheduled_now() const EXCLUDES(_run_parts_lock);
  // The previous one, for its owner to stop and let go of outside the lock.
  std::shared_ptr<out_of_band_c> _set_out_of_band(out_of_band_c* made) EXCLUDES(_run_parts_lock);
  std::shared_ptr<scheduled_replication_c> _set_scheduled(scheduled_replication_c* made) EXCLUDES(_run_parts_lock);
  uint32_t _sync_scheduler_id = 0;

 private:
  // A failed run stops with "ByError"; always false.
  bool _stop_by_error(bool report_to_parent);
  // The run needs a subsystem this host does not have: the not-available
  // notification, then the stop; always false.
  bool _not_available(const char* what);
  void _set_credential_key(scenario_conf_c* loaded);
  void _check_root_dir_file_systems(ptr_string_list_c& types);
  void _start_file_sharing();
  int32_t _sync_type = 3;
  int64_t _stat_cache = 0;
  // ----- checks of this host before a scenario runs
 public:
  // Each check raises its own notifications; false stops the run (or the load).
  bool _check_root_dirs();
  void _add_temporary_excludes(uint64_t index);
  void _adjust_excludes_on_mount_points(const root_dir_c::filter_c* dir_path, const char* mount_point,
                                        const char* volume_name);
  bool _check_vm_working_dir();
  bool _check_vm_storage();
  // The full-system part of a stop (replicator_p2v.cpp): false only when the
  // disks could not be concealed or a restored machine made bootable.
  bool _stop_p2v(int32_t reason, scenario_conf_c& conf);
  bool _p2v_bmr_make_machine_bootable();
  // A restore point of the replica's virtual machine named name, replication
  // suspended meanwhile; it resumes (Running, SR00104) whatever the outcome.
  void add_p2v_bookmark(const std::string& name);
  // A full-system replica's user event: a bookmark (types 0 and 4) becomes a
  // restore point, type 6 an assured-recovery test.
  void _p2v_user_event(z_command_c& command);
  // Command 86.
  void _on_command_p2v_data(z_command_c& command);
  // The full-system preparation of a run (replicator_p2v_prepare.cpp): the
  // master's auto-mount off; the replica's package unpacked, its virtual
  // disks deployed or matched and mounted, and the root directories moved
  // into the machine's working folder.
  bool _init_p2v(bool is_master);
  bool _init_p2v_forward(bool is_master);
  // A backward run. The sending side: the replica machine's disks (of
  // RecoveryP2VSnapshot) exposed here and the roots pointed at their volumes.
  // The machine being restored: its new volumes prepared and the root
  // directories moved onto them.
  bool _init_p2v_backward(bool is_master);
  bool _init_p2v_backward_master();
  bool _init_p2v_backward_replica();
  bool _p2v_prepare_rootdirectory(bool skip);
  bool _p2v_prepare_virtual_machine();
  bool _unpack_p2v_file(scenario_conf_c& conf, p2v::p2v_disks_info& out);
  bool _check_and_upgrade(p2v::p2v_disks_info& package);
  bool _p2v_adjust_root_dirs(bool restore_side);
  void add_p2v_replica_temporary_excludes(uint64_t index, const std::string& engine_dir, p2v::p2v_disks_info& disks);
  // The last non-empty "/" part of path (the drive letter or braced GUID).
  static void get_volume_driver(const std::string& path, std::u16string& out);
  // A full-system HA scenario's monitored services on the master, the
  // replica's machine unregistered (replicator_p2v_prepare.cpp).
  bool _manage_full_system_services();
  // Between two starts of a monitored service.
  uint32_t _fs_service_start_wait_ms = 5000;
  bool _check_master_account_permission(scenario_conf_c* conf);
  bool _check_root_dir_permission(scenario_conf_c* conf);
  bool _check_host_addresses();
  // The check's two halves: the addresses the host's part names (false when
  // the data address is a name: nothing to check), read from the scenario;
  // then whether the interfaces have both (WR03100 when not), which reads
  // no scenario and may run on another thread.
  bool _host_addresses(std::string* ip, std::string* data_ip);
  bool _own_addresses(const std::string& ip, const std::string& data_ip);
  bool _check_spool_config();

  // ----- stopping a scenario and the control commands
 public:
  // The Stop command (type 2): "Reason" (absent: ByError), "SelfCmd",
  // "switchover_index", "disconn_with_parent_when_stopping_ha".
  void _on_command_stop(z_data_c& values, z_command_c* answer);
  // Who stopped a scenario for this reason ("User", "Engine (on an error)", ...).
  static std::string stopped_by(int32_t reason);
  // Who started a Run: its user, else its "started_by", else the user of the
  // management side or the engine itself.
  static std::string started_by_of(z_command_c& command, const std::string& user_name);
  // The same from the command's own user name: whom "asked by" names.
  static std::string asked_by(z_command_c& command);
  // Why the scenario file at path (an engine path) did not load, said for its user.
  static std::string scenario_file_problem(const std::string& path);
  // Undoes a run in a fixed order; never fails. The scenario list is kept as
  // it is for "ClusterDiskDown" and "Reserved1" (service stop), and for a
  // running replica's stop its parent sends ahead of a Run (run_follows).
  void _stop(int32_t reason, bool report_to_parent, bool disconnect, const std::string& user_name,
             bool run_follows = false);
  // The service stop of a running master: a Stop with "Reserved1" to itself.
  bool on_service_stop();
  void _on_pre_stop(uint32_t wait_ms) override;
  // A kid's connector that reaches the HA core (replicator_ha.cpp).
  kid_connector_i* _new_kid_connector(rep_kid_connection_c* kid) override;
  void _on_stop_command() override { stop_failover_is_alive(); }
  // An object a connection made, for a scenario that nothing configured over
  // it, leaves the repository when that connection ends. peer: the address
  // (dotted) of whom it was made for; empty when not known.
  void made_by_connection(const std::string& peer) {
    _made_for = peer;
    _made_by_connection = true;
  }
  bool is_made_by_connection() const { return _made_by_connection.load(); }
  // Set once, before the object is in the table.
  const std::string& made_for() const { return _made_for; }
  void _on_parent_connection_reset() override;
  void stop_failover_is_alive();
  bool _clean_up_fsmon();

  void _on_command_suspend(z_command_c& command, z_command_c* answer);
  // Also called with neither to undo a failed suspension.
  void _on_command_resume(z_command_c* command, z_command_c* answer);
  void _on_command_run_cdp(z_command_c& command, z_command_c* answer);
  void _on_command_run_ar(z_command_c& command, z_command_c* answer);
  void _on_command_resync(z_data_c& values);
  void _on_command_report_rotate(z_command_c& command, z_command_c* answer);
  void _on_command_get_rewind_list(z_command_c& command, z_command_c* answer);
  void _on_command_rewind(z_data_c& values, z_command_c* answer);
  void _on_command_user_event(z_data_c& values, z_command_c* answer);
  void _on_command_replica_on_user_event(z_command_c& command);
  void _on_command_clear_txf(z_command_c& command, z_command_c* answer);
  // StartFailover (70) once guarded: the grab-resources task posted.
  void _on_command_start_failover(z_data_c& values, z_command_c* answer, const std::string& asked_by);
  // AddHAResources (62) and ReleaseHAResources (61): answered by their task.
  void _on_command_add_ha_resources(z_command_c& command);
  void _on_command_release_ha_resources(z_command_c& command);
  void _on_command_ha_resources(z_command_c& command, bool add);
  // StartIsAlive and StopIsAlive on the failover replica of an HA scenario:
  // "Auto" says whether the start or stop is automatic; a user's request is
  // kept in the scenario list over a restart.
  void _on_command_start_ping(z_command_c& command, z_command_c* answer);
  void _on_command_stop_ping(z_command_c& command, z_command_c* answer);
  // ----- the host's maintenance reboot (replicator_maintenance.cpp)
  // ReplicatorReboot (52): the scenario into SuspendOnReboot.
  void _on_command_replicator_reboot(z_command_c* command, z_command_c* answer);
  // CancelHostMaintenance (71), on the master: file sharing back.
  void _on_cancel_hm();
  void _suspend_master_for_reboot(z_command_c* answer);
  void _suspend_replica_for_reboot(z_command_c& command, z_command_c* answer);
  // The cloud instance's shutdown; instance: "<provider>.<instance id>".
  void _shutdown_local_host(const std::string& instance);
  // ----- switch-over (replicator_switchover.cpp)
  // On the master, once the checks under the scenario lock allowed it (the
  // lock no longer held): refused off a master, during a synchronisation and
  // without the HA core; else the core's start (zkha_c::start_switchover).
  void _on_command_start_switchover(z_data_c& values, z_command_c* answer, const std::string& asked_by);
  // HAChangesReplicated: the stop task posted toward "HostIndex".
  void _on_command_start_immediate_switchover(z_command_c& command, z_command_c* answer);
  // A full-system replica before the ClearTxf of a switch-over; command null: from the HA module.
  void _on_command_pre_switchover(z_command_c* command, z_command_c* answer);
  void _on_command_clean_unconnected_replicas();
  void _on_command_restore_system_state_result(z_command_c& command);
  void _on_command_stopped_kid(z_command_c& command);
  void _start_replica(z_command_c& command, z_command_c* answer);
  // ----- application bookmarks and VSS writers
  // The journal-stream bookmark of a user event, with a consistency snapshot
  // of the scenario's volumes where VSS is used.
  bool _common_bookmark(int32_t type, const std::string& text, z_command_c* answer);
  // The assured-recovery marker of a full system: the text gets "\True" or
  // "\False" ("Auto" of the values).
  bool _user_event_bookmark(int32_t type, std::string& text, z_data_c& values, z_command_c* answer);
  void _add_writer(volume_snapshot_man_c& request);
  bool _check_sps_bookmark_prerequisites(bool* use_vss);
  // SharePoint's bookmark: taken through the maker's VSS provider while its
  // writer holds the farm still, else a plain user event.
  bool _sharepoint_bookmark(int32_t type, const std::string& text);
  // A Hyper-V machine's bookmark: a copy backup of the machine through the
  // maker's provider, the user event added while the provider holds its
  // snapshot (hyperv_mng/hyperv_snapshot.h).
  bool _hyperv_bookmark(const std::string& vm_id, const std::string& text);
  // The "StartWriterServicesList" services that are installed and not running.
  void _start_writer_services_list(std::vector<std::string>& names);
  void _start_db_scheduler_bookmarks();
  void _stop_db_scheduler_bookmarks();
  // The periodic runner's callback: queues an AddUserEvent to the scenario.
  static void schedule_db_bookmark(void* scenario);
  void _on_command_unlock_vss_snapshots(z_data_c& values, z_command_c* answer);
  uint32_t _db_bookmark_scheduler_id = 0;
  // Given to change capture when a master starts (journal observers, and
  // whether its start waits for a VSS bookmark).
  std::vector<journal_observer_c*> journal_observers();
  bool wait_for_vss_event = false;

  // ----- registry synchronisation
  bool _run_registry_synch();
  bool _stop_registry_synch();
  static void _registry_synch_func(void* scenario);
  void _on_command_synch_registry(z_command_c& command, z_command_c* answer);
  bool _master_sync_registry();
  bool _master_sync_registry(bool view32);
  bool _replica_sync_registry(z_command_c& command);
  bool _replica_sync_registry(z_command_c& command, bool view32);
  bool _store_registry_keys(bool view32, const std::string& cycle_dir, bool resend_all, uint32_t* count);
  void _clean_registry_synch_files(uint32_t id);
  // The working directory "<spool>/reg" as a host path; empty without a spool.
  std::string _registry_dir();
  uint32_t _registry_scheduler_id = 0;
  std::atomic<bool> _registry_resend_all{false};
  std::atomic<bool> _made_by_connection{false};
  std::string _made_for;
  std::vector<uint64_t> _registry_keys_32, _registry_keys_64;

  // The children a registry cycle serves: the router's kid connections unless
  // a test sets its own. The pauses between its attempts (and a writer
  // service's start) sleep on the one clock.
  class registry_link_i {
   public:
    virtual ~registry_link_i() = default;
    virtual std::vector<uint64_t> kids() = 0;
    virtual bool is_connected(uint64_t kid) = 0;
    // The kid's scenario state as it reported it (12 unknown).
    virtual int32_t kid_state(uint64_t kid) = 0;
    // 0 on success; error: the transport's text.
    virtual int32_t send_file(uint64_t kid, z_file_c& file, std::string* error) = 0;
    virtual int32_t send_command(uint64_t kid, z_command_c& command, z_c* answer, std::string* error) = 0;
  };
  registry_link_i* registry_link = nullptr;

  // ----- replication report, scheduled synchronisation and synchronisation bookmarks
  // True also when no report is wanted; false when one was wanted and could not be made.
  bool _init_scenario_report();
  // The finished report goes to the notifications; false without an active report.
  bool _rotate_report(bool closing);
  bool _clean_up_scenario_report();
  // Always true: asks the router to synchronise every replica.
  bool _on_schedule_sync();
  // start: the bookmark at the start of a synchronisation (undo-log collection stops).
  void on_journal_bookmark(bool start);
  void on_start_sync_with_parent();
  void _publish_integration_state(bool running);
  // Whether this scenario keeps a replication report now.
  bool has_scenario_report() const { return _scenario_report_active; }

  // Queue operations of suspension, resumption and clean-up.
  void suspend_journal_execution();
  void drop_superseded_journals();
  void suspend_file_processing();
  void resume_file_processing(bool resend, bool executor_flag);
  void clear_replication_queues();
  void clear_txf() override;
  void bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t journal_id, bool flag);
  void turn_notification_mode(int32_t mode);
  // Waits (or only looks) for file transactions open in the root directories.
  void check_on_opened_transactions(bool wait, bool* found);

  // Sets the state (pending clear; none: NotReadyToReboot) and rewrites the
  // scenario list.
  bool _save_state(int32_t state);
  bool _save_state();

  // The address of a host of the configuration; empty without one.
  std::string _host_address(uint64_t host);
  // The direct replicas of this host that reported their stop.
  size_t stopped_kids_count();

 private:
  // Builds and sends a command of this scenario (new id, the type's time-out).
  void _send_own_command(int32_t type, int32_t route, uint64_t recipient, bool with_auto);
  bool _failover_replica();
  // Sends a registry cycle's archive and command to every kid; false when one failed.
  bool _send_registry_to_kids(const std::string& archive, z_command_c& command, bool replica);
  void _stop_services(const std::vector<std::string>& names);
  std::unique_ptr<evlog_mon_c> _evlog_monitor;
  // The reminder of Windows PE's restart while this host is restored.
  std::unique_ptr<rep_bmr_monitor_c> _bmr_monitor;
  // The replication report is kept by the journal's report writer, not on this host yet.
  bool _scenario_report_active = false;
  uint64_t _user_event_count = 0;
  bool _user_event_flag = false;
};

// Run-time change of a running scenario's properties (commands 103 and 104):
// carried out by the configuration's run-time part, which the program sets in
// its environment (engine_env.h). Without it both commands are answered false
// as not available.
class runtime_update_handler_c {
 public:
  virtual ~runtime_update_handler_c() = default;
  // Command 103: whether the updated configuration can be applied here and below.
  virtual bool verify_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer) = 0;
  // Command 104: applies it here and below and replaces the scenario file.
  virtual bool apply_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer) = 0;
};
