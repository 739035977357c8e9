// The engine's command types, one row each: the identifier used in code, the
// type number (the only thing on the wire), the name (traces and
// configuration keys), the answer time-out in seconds and the executor
// category. The command table and the constants below come from these rows,
// so a number or a name is written once. Type 6 is named "Run" like type 1.
#pragma once
#include <cstdint>

// Executor categories: which executor runs a command type.
namespace z_exec {
// Zero is a real category here, so a category field that is merely zeroed reads as basic and not
// as "no executor"; that case has its own value, 12. Even the row of type 0, "None", carries 12.
// Time-outs vary widely within this category, from 10 seconds for HostReboot (51) to 1800 for
// Autodiscovery (42), so a category tells nothing about how long an answer may take.
inline constexpr int32_t basic = 0;       // general host commands
// The category has to be looked up by type number, since a name can be ambiguous: "Run" as type 1
// belongs here with 1800 seconds, while "Run" as type 6 is basic with 120. The rewind commands
// GetRewindList (20) and Rewind (24) are replicator work too, and Rewind has the longest time-out
// of the table, 7200 seconds.
inline constexpr int32_t replicator = 1;  // one scenario's objects
// HA in a command's name does not decide its category. StartHAScenario (30) and HAWitnessLease
// (132) run here, but ReleaseHAResources (61) and AddHAResources (62) are replicator rows and
// GetHAInfo (63) is a basic one. Read the last column of the row before assuming which executor
// handles a command.
inline constexpr int32_t ha = 2;
inline constexpr int32_t rewinder = 3;
// Carried by the two kid-connection reports, types 9 and 10, and by Notification, type 11.
// SetManagerData (65) is a basic command despite its name.
inline constexpr int32_t manager = 4;
// The numbering has gaps: 5, 7, 8 and 10 have no constant here. Code that loops over categories or
// indexes an array by them must cope with numbers that stand for no named category. The rows of
// this one are types 82 to 84; the two that start something wait 900 seconds for their answer, the
// readiness query 84 only 60.
inline constexpr int32_t group = 6;  // scenario groups
// A single row uses it, NATCreateNewConnection (114), with a time-out of 60 seconds.
inline constexpr int32_t nat = 9;    // NAT dial-back
// Covers the unbroken run of types 123 to 131. VSSNotification (127) is among them, whereas the
// commands that expose, delete, mount and unmount VSS snapshots are basic. All wait 120 seconds
// except GetCBTBitmap (124), which gets 600. This is the highest category below none, so an array
// indexed by category that also has a slot for none needs 13 entries.
inline constexpr int32_t cbt = 11;   // change-block tracking
// "None" and every type outside the table.
inline constexpr int32_t none = 12;
}  // namespace z_exec

// X(identifier, type, name, answer time-out, category)
#define Z_COMMAND_TYPES(X) \
  X(none, 0, "None", 0, none) \
  X(run, 1, "Run", 1800, replicator) \
  X(stop, 2, "Stop", 360, replicator) \
  X(get_net_info, 3, "GetNetInfo", 120, basic) \
  X(get_file_list, 4, "GetFileList", 300, basic) \
  X(get_drives, 5, "GetDrives", 300, basic) \
  X(basic_run, 6, "Run", 120, basic) \
  X(get_excludes, 7, "GetExcludes", 120, basic) \
  X(get_scenario_state, 8, "GetScenarioState", 300, replicator) \
  X(no_connection_to_kid, 9, "NoConnectionToKid", 60, manager) \
  X(connection_to_kid_restored, 10, "ConnectionToKidRestored", 60, manager) \
  X(notification, 11, "Notification", 120, manager) \
  X(suspend_replica, 12, "SuspendReplica", 120, replicator) \
  X(suspend, 13, "Suspend", 120, replicator) \
  X(resume_replica, 14, "ResumeReplica", 60, replicator) \
  X(resume, 15, "Resume", 60, replicator) \
  X(rotate_report, 16, "RotateReport", 60, replicator) \
  X(synchronize, 17, "Synchronize", 10, replicator) \
  X(stop_sync, 18, "StopSync", 10, replicator) \
  X(sync_with_parent, 19, "SyncWithParent", 120, replicator) \
  X(get_rewind_list, 20, "GetRewindList", 300, replicator) \
  X(snapshot_error, 21, "SnapshotError", 10, replicator) \
  X(sync_finished, 22, "SyncFinished", 10, replicator) \
  X(all_sync_finished, 23, "AllSyncFinished", 10, replicator) \
  X(rewind, 24, "Rewind", 7200, replicator) \
  X(auto_sync, 25, "AutoSync", 120, replicator) \
  X(run_ar, 26, "RunAr", 120, replicator) \
  X(run_cdp, 27, "RunCdp", 120, replicator) \
  X(authentication, 28, "Authentication", 120, basic) \
  X(stop_ha_scenario, 29, "StopHAScenario", 120, ha) \
  X(start_ha_scenario, 30, "StartHAScenario", 60, ha) \
  X(start_is_alive, 31, "StartIsAlive", 60, replicator) \
  X(stop_is_alive, 32, "StopIsAlive", 60, replicator) \
  X(whole_hosts_sync_finish, 33, "WholeHostsSyncFinish", 120, replicator) \
  X(start_switchover, 34, "StartSwitchover", 60, replicator) \
  X(resume_file_sending, 35, "ResumeFileSending", 60, replicator) \
  X(get_vss_snapshots_info, 36, "GetVssSnapshotsInfo", 240, basic) \
  X(expose_vss_snapshot, 37, "ExposeVssSnapshot", 240, basic) \
  X(delete_vss_snapshot, 38, "DeleteVssSnapshot", 240, basic) \
  X(add_user_event, 39, "AddUserEvent", 60, replicator) \
  X(all_repl_during_sync_finish, 40, "AllReplDuringSyncFinish", 60, replicator) \
  X(get_ha_timestamp, 41, "GetHATimestamp", 60, ha) \
  X(autodiscovery, 42, "Autodiscovery", 1800, basic) \
  X(ha_announce_net_res, 43, "HAAnnounceNetRes", 60, ha) \
  X(ha_recover_res, 44, "HARecoverRes", 60, ha) \
  X(ha_reboot, 45, "HAReboot", 60, ha) \
  X(ha_change_dns_flag, 46, "HAChangeDNSFlag", 60, ha) \
  X(ha_move_ha_resources, 47, "HAMoveHAResources", 60, ha) \
  X(ha_changes_replicated, 48, "HAChangesReplicated", 60, ha) \
  X(ha_is_alive, 49, "HAIsAlive", 60, ha) \
  X(host_prepare_to_reboot, 50, "HostPrepareToReboot", 60, basic) \
  X(host_reboot, 51, "HostReboot", 10, basic) \
  X(replicator_reboot, 52, "ReplicatorReboot", 60, replicator) \
  X(unlock_vss_snapshot, 53, "UnlockVssSnapshot", 240, replicator) \
  X(get_host_data, 54, "GetHostData", 30, basic) \
  X(set_ha_state, 55, "SetHAState", 30, ha) \
  X(compare_time_settings, 56, "CompareTimeSettings", 60, replicator) \
  X(clean_unconnected_replicas, 57, "CleanUnconnectedReplicas", 60, replicator) \
  X(replica_on_user_event, 58, "ReplicaOnUserEvent", 60, replicator) \
  X(save_system_state, 59, "SaveSystemState", 60, replicator) \
  X(save_system_state_result, 60, "SaveSystemStateResult", 60, replicator) \
  X(release_ha_resources, 61, "ReleaseHAResources", 360, replicator) \
  X(add_ha_resources, 62, "AddHAResources", 360, replicator) \
  X(get_ha_info, 63, "GetHAInfo", 1800, basic) \
  X(get_all_states, 64, "GetAllStates", 120, basic) \
  X(set_manager_data, 65, "SetManagerData", 60, basic) \
  X(mount_vss_snapshot, 66, "MountVssSnapshot", 60, basic) \
  X(unmount_vss_snapshot, 67, "UnmountVssSnapshot", 60, basic) \
  X(stopped_kid, 68, "StoppedKid", 120, replicator) \
  X(command_cdp_validate, 69, "CommandCdpValidate", 120, basic) \
  X(start_failover, 70, "StartFailover", 60, replicator) \
  X(cancel_host_maintenance, 71, "CancelHostMaintenance", 60, replicator) \
  X(autoconfig_replica_db, 72, "AutoconfigReplicaDb", 1800, basic) \
  X(get_registry_tree, 73, "GetRegistryTree", 120, basic) \
  X(synch_registry, 74, "SynchRegistry", 60, replicator) \
  X(get_sys_snap_list, 75, "GetSysSnapList", 60, basic) \
  X(restore_system_state, 76, "RestoreSystemState", 60, replicator) \
  X(restore_system_state_result, 77, "RestoreSystemStateResult", 60, replicator) \
  X(query_process_status, 78, "QueryProcessStatus", 60, basic) \
  X(get_host_engine_information, 79, "GetHostEngineInformation", 60, basic) \
  X(check_if_cs_installed, 80, "CheckIfCSinstalled", 60, basic) \
  X(clear_txf, 81, "ClearTxf", 60, replicator) \
  X(group_start_switchover, 82, "GroupStartSwitchover", 900, group) \
  X(group_start_failover, 83, "GroupStartFailover", 900, group) \
  X(group_if_failover_ready, 84, "GroupIfFailoverReady", 60, group) \
  X(get_host_volume_information, 85, "GetHostVolumeInformation", 900, basic) \
  X(p2v_data, 86, "P2VData", 360, replicator) \
  X(get_application_default_cfg, 87, "GetApplicationDefaultCfg", 360, basic) \
  X(p2v_clear_recovery_env, 88, "P2VClearRecoveryEnv", 60, basic) \
  X(get_service_list, 89, "GetServiceList", 360, basic) \
  X(get_basic_machine_info, 90, "GetBasicMachineInfo", 600, basic) \
  X(oob_sync_finished, 91, "OOBSyncFinished", 60, replicator) \
  X(stop_ar_from_control_service, 92, "StopARFromControlService", 60, basic) \
  X(execute_action, 93, "ExecuteAction", 60, basic) \
  X(p2v_autodiscovery, 94, "p2v_Autodiscovery", 1800, basic) \
  X(disk_topology, 95, "DiskTopology", 60, basic) \
  X(offline_disk, 96, "OfflineDisk", 60, basic) \
  X(get_scenario_info, 97, "GetScenarioInfo", 60, basic) \
  X(attach_disk, 98, "AttachDisk", 60, basic) \
  X(detach_disk, 99, "DetachDisk", 60, basic) \
  X(set_dns_static_ip, 100, "SetDNSStaticIP", 120, basic) \
  X(socket_is_alive_check, 101, "SocketIsAliveCheck", 30, replicator) \
  X(cleanup_cloud_resources, 102, "CleanupCLoudResouces", 900, basic) \
  X(verify_runtime_updated_conf, 103, "VerifyRuntimeUpdatedConf", 600, basic) \
  X(apply_runtime_updated_conf, 104, "ApplyRuntimeUpdatedConf", 600, basic) \
  X(get_host_information, 105, "GetHostInformation", 600, basic) \
  X(set_disk_layout, 106, "SetDiskLayout", 1800, basic) \
  X(check_p2v_scenario_state, 107, "CheckP2VScenarioState", 600, basic) \
  X(get_oracle_instance_list, 108, "GetOracleInstanceList", 120, basic) \
  X(oracle_db_autodiscovery, 109, "OracleDBAutodiscovery", 300, basic) \
  X(get_shared_folders, 110, "GetSharedFolders", 120, basic) \
  X(get_disk_layout_mapping, 111, "GetDiskLayoutMapping", 600, basic) \
  X(p2v_cs_info, 112, "P2VCSInfo", 600, basic) \
  X(p2v_reboot_server, 113, "P2VRebotServer", 600, replicator) \
  X(nat_create_new_connection, 114, "NATCreateNewConnection", 60, nat) \
  X(get_rewind_process_status, 115, "GetRewindProcessStatus", 10, basic) \
  X(assure_vm_bootable_query_status, 116, "AssureVMBootableQueryStatus", 1800, basic) \
  X(assure_vm_bootable_start, 117, "AssureVMBootableStart", 1800, basic) \
  X(assure_vm_bootable_stop, 118, "AssureVMBootableStop", 1800, basic) \
  X(notify_appliance_operation, 119, "NotifyApplianceOperation", 120, basic) \
  X(bmr_get_status, 120, "BmrGetStatus", 120, basic) \
  X(pre_switch_over, 121, "PreSwitchOver", 120, replicator) \
  X(start_p2v_failover, 122, "StartP2VFailover", 120, basic) \
  X(start_cbt_job, 123, "StartCBTJob", 120, cbt) \
  X(get_cbt_bitmap, 124, "GetCBTBitmap", 600, cbt) \
  X(stop_cbt_job, 125, "StopCBTJob", 120, cbt) \
  X(confirm_cbt_bitmap_files, 126, "ConfirmCBTBitmapFiles", 120, cbt) \
  X(vss_notification, 127, "VSSNotification", 120, cbt) \
  X(cbt_get_node_list, 128, "CBTGetNodelist", 120, cbt) \
  X(cbt_merge_bitmap, 129, "CBTMergebitmap", 120, cbt) \
  X(cbt_set_psy_bitmap, 130, "CBTSetpsybitmap", 120, cbt) \
  X(cbt_get_psy_bitmap, 131, "CBTGetpsybitmap", 120, cbt) \
  X(ha_witness_lease, 132, "HAWitnessLease", 10, ha)

// The type numbers: z_cmd::run, z_cmd::stop, ...
namespace z_cmd {
// Keeps the first two columns of a row and drops the rest: X(stop, 2, "Stop", 360, replicator)
// becomes "inline constexpr int32_t stop = 2;". The semicolon belongs to the macro because the
// rows follow one another without separators. The category is a bare word such as replicator,
// harmless here as it is discarded; an expansion that uses it must put z_exec:: in front. inline
// lets every source file that includes this header share one definition of each constant.
#define Z_COMMAND_TYPE_CONSTANT(id, type, name, timeout, exec) inline constexpr int32_t id = type;
// Yields 133 constants, none = 0 to ha_witness_lease = 132. Two rows with the same identifier stop
// the build here, but two with the same number do not: they just give two names to one value. That
// is why type 6 needs its own identifier, basic_run, though it shares the name "Run". An
// identifier must also be neither a C++ keyword nor count, which this namespace declares below.
// Mind that z_cmd::none is 0 while z_exec::none is 12. A new row takes the next number, 133, and
// count then grows from 133 to 134 by itself.
Z_COMMAND_TYPES(Z_COMMAND_TYPE_CONSTANT)
#undef Z_COMMAND_TYPE_CONSTANT

#define Z_COMMAND_TYPE_ONE(id, type, name, timeout, exec) +1
// The number of rows; the rows run from 0 without gaps (checked where the
// table is built).
inline constexpr int32_t count = 0 Z_COMMAND_TYPES(Z_COMMAND_TYPE_ONE);
#undef Z_COMMAND_TYPE_ONE
}  // namespace z_cmd
