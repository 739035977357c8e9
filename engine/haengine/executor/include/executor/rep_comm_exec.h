// The basic executor: answers the general commands (executor category 0) that
// belong to no scenario. The answer is made before the handler runs (same
// type and sequence number, addressed to the request's "FromId"); a request
// that can have no answer (an answer itself, or "FromId" 0 for any type but
// "GetAllStates") runs nothing. Types whose handlers this engine lacks are
// answered "Result" false and notified as not available.
//
//   z_command_c* answer = nullptr;
//   rep_comm_exec_n::execute(request, &answer, this);   // the receiver sends *answer back
//   delete answer;
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/accounts.h"

class replicator_c;
class scenario_conf_c;
class xml_item_c;
struct notify_agent_s;
struct p2v_platform_info_s;
namespace p2v {
struct snapshot_s;
}
namespace virtualization {
class virtual_platform_impl_c;
}
class z_command_c;
class z_data_c;
class z_receiver_c;

namespace rep_comm_exec_n {

// via: the connection the request came on, or null; an answer relayed from
// another engine is marked on it. The bool is the handler's result.
bool execute(z_command_c& request, z_command_c** answer, z_receiver_c* via = nullptr);

// ----- handlers
// "Authentication": relays along the request's "routing_tree", else
// authenticates here.
bool _authentication(z_command_c& request, z_command_c& answer, z_receiver_c* via);
bool _do_authentication(z_command_c& request, z_command_c& answer, z_receiver_c* via);
// "ExecuteAction": "update_setting" (any case) reloads the NAT settings; other
// names go to the scenario named by "ScenarioID" and "HostIndex".
bool _execute_action(z_command_c& request, z_command_c& answer);

// Host information: "GetNetInfo", "Run" (system information), "GetHAInfo",
// "SetManagerData".
bool _get_net_info(z_command_c& request, z_command_c& answer);
// "SetDNSStaticIP": appends the requested DNS servers to the search order of
// the adapter that carries "IP"; always true, "Result" the change's success.
bool _set_dns_staticIP(z_command_c& request, z_command_c& answer);
bool _get_system_info(z_command_c& request, z_command_c& answer);
bool _get_host_ha_info(z_command_c& request, z_command_c& answer);
// The host's full-system record as the answer's whole data tree ("p2v_basic_info"); always true.
bool _get_basic_machine_info(z_command_c& request, z_command_c& answer);
bool _set_manager_data(z_command_c& request, z_command_c& answer);

// File-system and registry browsing: "GetFileList", "GetDrives",
// "GetExcludes", "GetRegistryTree".
bool _get_file_list(z_command_c& request, z_command_c& answer);
bool _get_drives(z_command_c& request, z_command_c& answer);
bool _exec_get_excludes(z_command_c& request, z_command_c& answer);
bool _get_registry_tree(z_command_c& request, z_command_c& answer);
// "GetSharedFolders": the host's shares with a path, "name|path" entries.
bool _get_shared_folders(z_command_c& request, z_command_c& answer);
// Whether the request asks for a log-on ("credential" present and "EnableAuth"
// on); *token is the logged-on user's, null when the log-on failed. The
// caller closes it.
bool _logon_from_request(z_command_c& request, plat::token_t* token);

// Application discovery: "CheckIfCSinstalled" (the discoverer of "Type"
// says whether its application is installed), "Autodiscovery" (its tree, or
// ER01488 for a type without one) and "AutoconfigReplicaDb" (the replica's
// application configured after the master's tree).
bool _is_appl_installed(z_command_c& request, z_command_c& answer);
bool _db_autodiscovery(z_command_c& request, z_command_c& answer);
bool _autoconfig_replica_db(z_command_c& request, z_command_c& answer);
// "GetOracleInstanceList" (the host's "OraInstList") and
// "OracleDBAutodiscovery" (the tree of the instances of one); both answer
// true.
bool _get_oracle_instance_list(z_command_c& request, z_command_c& answer);
bool _oracle_autodiscovery(z_command_c& request, z_command_c& answer);

// The virtual-platform values of a request ("virtual_platform" by its schema
// name, case counting; EC2's instance, account and region as server, user
// and password; else the server's stored log-in, which gets the request's
// port when it had none).
void _read_platform_info(p2v_platform_info_s& info, z_command_c& request);
// The same values for a platform type the caller read.
void read_platform_values(p2v_platform_info_s& info, z_data_c& data, int32_t platform_type);
// "CheckP2VScenarioState": whether the scenario's replica machine runs and
// why; nothing answered (false) when its configuration cannot be loaded.
bool _check_p2v_sceanrio_state(z_command_c& request, z_command_c& answer);
// "P2VClearRecoveryEnv": the disks of the record marked current taken off
// this host after a shadow copy of its volumes; nothing current is success.
bool _p2v_clear_recovery_env(z_command_c& request, z_command_c& answer);
// "AssureVMBootableQueryStatus": "Result" 2 while the replica machine runs,
// else 1 and its restore points ("IdLst"); 32 when they cannot be read.
bool _p2v_assure_vm_bootable_query_status(z_command_c& request, z_command_c& answer);
// "AssureVMBootableStart": the replica machine started from its disks or a
// restore point (64), or not (512); nothing answered without the scenario's
// configuration or while another operation holds the scenario and host.
bool _p2v_assure_vm_bootable_start(z_command_c& request, z_command_c& answer);
// The start's machine name: "<VirtualMachineName>_custom_<host>", else the
// master's "Host" and "_custom_1".
std::string bootable_vm_name(scenario_conf_c& conf, uint64_t host_index);
// "<tmp>/misc/<id>.vkf", removed once read; without it the engine's stored
// configuration whose file name begins with the id (kept). Null when none loads.
std::unique_ptr<scenario_conf_c> _load_scenario_conf_by_id(uint32_t scenario);
// On the failover replica of a Regular scenario: the connection of its
// descendant scenario's master object here, set as the agent's sender; the
// object is returned held (null, agent untouched, when there is none).
std::shared_ptr<replicator_c> hold_event_receiver(scenario_conf_c& conf, uint64_t host_index, notify_agent_s& agent);
// "AssureVMBootableStop": the machine stopped and unregistered (128), not
// running (256) or not stopped (2048); -1 when nothing can be read. Refused
// without an answer while another operation holds the scenario and host.
bool _p2v_assure_vm_bootable_stop(z_command_c& request, z_command_c& answer);
// "BmrGetStatus": with "scenario_count" the statistics of the named scenarios
// under "stats_list" (a master's side); without, the masters of this host's
// recovery scenarios asked and their "Stats" passed on. Always true.
bool _get_bmr_sync_status(z_command_c& request, z_command_c& answer);
// "StartP2VFailover": the control services of "IpString" kept (an empty one
// keeps the stored ones) and the failover handed to the scenario's replicator.
bool _p2v_failover_from_cs(z_command_c& request, z_command_c& answer);
// "NotifyApplianceOperation": the replica machine's registration dropped,
// its disks kept; nothing answered when the controller cannot be built.
bool _p2v_notify_appliance_operation(z_command_c& request, z_command_c& answer);
// "GetSysSnapList": "app_snapshot_type" 0 the scenario's system-state files
// in "SpoolDir" ("sys_snap_list"), 1 the replica machine's restore points
// ("app_snapshot_list"); false for another type.
bool _get_app_snapshot_list(z_command_c& request, z_command_c& answer);
// "GetHostInformation": the scenario's protected disks (or those of the
// restore point "p2v_snapshot_guid") as "Disk_layout_data"; "Result" false
// for a host the scenario records as the appliance.
bool _get_host_info(z_command_c& request, z_command_c& answer);
// "GetDiskLayoutMapping": where the source disks of "Disk_layout_data" go on
// this host's disks, as the mapping document; nothing answered for a
// document that does not read.
bool _get_disk_layout_mapping(z_command_c& request, z_command_c& answer);
// "SetDiskLayout": this host's disks laid out after "disk_layout_mapping";
// the new volumes in "disk_layout_map_setting_result".
bool _set_host_disk_layout(z_command_c& request, z_command_c& answer);
// "CleanupCLoudResouces": the replica's disks, machine and files removed,
// refused without an answer while another operation holds the scenario and
// host or the scenario runs here.
bool _p2v_cleanup_cloud_resources(z_command_c& request, z_command_c& answer);
// "StopARFromControlService": the scenario's replica resumed ("Resume").
bool _stop_ar_from_cs(z_command_c& request, z_command_c& answer);
// "P2VCSInfo": the control services of "IpString" kept; nothing answered.
bool _set_p2v_cs_info(z_command_c& request, z_command_c& answer);
// The "snapshot_list" document of the restore points (last first); list is consumed.
void snapshot_list_to_xml(std::vector<p2v::snapshot_s>& list, bool last_sync_done, std::string& out);

// "p2v_Autodiscovery": the platform's inventory ("info_type" 1) or storages
// (2) as "AutodiscoveryTree", with "Result"; both always answered.
bool _p2v_autodiscovery(z_command_c& request, z_command_c& answer);
// The platform's objects of kind below path as "db_pool" elements under
// parent, children first where "has_child" says so; false when nothing was
// listed. Nesting and size are bounded.
bool _add_platform_objects(virtualization::virtual_platform_impl_c& platform, int32_t kind, const std::u16string& path,
                           xml_item_c* parent, const std::u16string& filter);
// A vSphere tree's datacenters lose their first child (the folder), its
// children copied up with "name", "type", "id" and "has_child" only.
void _lift_datacenter_folders(xml_item_c* element);
void _copy_pool_elements(xml_item_c* first, xml_item_c* parent);

// Host, engine and scenario queries.
bool _get_host_engine_info(z_command_c& request, z_command_c& answer);
bool _get_host_volume_info(z_command_c& request, z_command_c& answer);
bool _get_service_list(z_command_c& request, z_command_c& answer);
bool _query_process_status(z_command_c& request, z_command_c& answer);
bool _get_all_states(z_command_c& request, z_command_c& answer);
bool _get_scenario_info(z_command_c& request, z_command_c& answer);
// 0: the scenario was described (the search stops); -1: go on.
int _match_scenario_info(replicator_c& scenario, z_command_c& answer);
bool _get_rewind_process_status(z_command_c& request, z_command_c& answer);

// Shadow copies of the host's snapshot database: "GetVssSnapshotsInfo",
// "ExposeVssSnapshot" (traces only), "DeleteVssSnapshot", "MountVssSnapshot",
// "UnmountVssSnapshot".
bool _get_vss_snapshots_info(z_command_c& request, z_command_c& answer);
bool _expose_vss_snapshot(z_command_c& request, z_command_c& answer);
bool _delete_vss_snapshot(z_command_c& request, z_command_c& answer);
bool _mount_vss_snapshot(z_command_c& request, z_command_c& answer);
bool _unmount_vss_snapshot(z_command_c& request, z_command_c& answer);

// Shared cluster disks and the disk topology: "AttachDisk", "DetachDisk" and
// "OfflineDisk" act on the broadcast's entries that name this host;
// "DiskTopology" answers the broadcast document with this host's node of disks.
bool _attach_disk(z_command_c& request, z_command_c& answer);
bool _detach_disk(z_command_c& request, z_command_c& answer);
bool _offline_disk(z_command_c& request, z_command_c& answer);
bool _get_disk_topology(z_command_c& request, z_command_c& answer);
// The "id" of the group whose first member naming node_name (any case) is
// found; false when that group has none or no member names it.
bool _find_topology_group_id(const char* text, const char* node_name, std::string* id);

// The engine's version text, "16.5.7.4795".
const char* engine_version();

}  // namespace rep_comm_exec_n
