#include "executor/rep_comm_exec.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "authentication/auth_server.h"
#include "exec_util.h"
#include "replication/rep_router.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/engine_env.h"
#include "tlog/zktr.h"
#include "transport/auth_manager.h"
#include "transport/nat_manager.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace rep_comm_exec_n {
namespace {

const char* name_of(int32_t type) {
  const char* n = z_command_c::name_by_type(type);
  return n ? n : "";
}

// A general command whose handler this engine does not carry: answered false
// and notified, so the management side learns why.
bool not_available(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::not_available");
  const char* name = name_of(request.get_type());
  ZKTR_PRINT(TR_ERROR, "Command %s is not available on this host\n", name);
  unsigned int scenario = 0;
  unsigned long long host = 0;
  const bool named = request.data()->get_generic_value("ScenarioID", scenario);
  request.data()->get_generic_value("HostIndex", host);
  notifier_c::notify(named ? static_cast<int64_t>(scenario) : -1, host, replicator_c::unavailable_message, {name});
  message_c m(replicator_c::unavailable_message);
  m << name;
  answer.data()->add_generic_value("Result", false);
  answer.data()->add_generic_value("Reason", m.text());
  return false;
}

bool passed_over(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::passed_over");
  ZKTR_PRINT(TR_ERROR, "command %s is passed over in basic executor\n", name_of(request.get_type()));
  answer.data()->add_generic_value("Result", false);
  return false;
}

bool change_property(z_command_c& request, z_command_c& answer) {
  replicators_repository_c* repository = engine_env().repository.load();
  if (!repository) return not_available(request, answer);
  return repository->execute_change_property_runtime_command(request, &answer);
}

bool prepare_to_reboot(z_command_c& request, z_command_c& answer) {
  replicators_repository_c* repository = engine_env().repository.load();
  if (!repository) return not_available(request, answer);
  return repository->host_prepare_to_reboot(request, answer);
}

// A numeric attribute; 0 when absent, not a number or out of range.
unsigned long long number_of(xml_item_c* item, const char* name, unsigned long long limit) {
  const char* text = item->attribute_text(name);
  if (!text || !*text) return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  return end && *end == 0 && v <= limit ? v : 0;
}

}  // namespace

bool execute(z_command_c& request, z_command_c** answer, z_receiver_c* via) {
  ZKTR_ENTRY("rep_comm_exec_n::execute");
  if (answer) *answer = nullptr;
  const int32_t type = request.get_type();
  // An answer itself, or a request that names nobody to answer (other than
  // "GetAllStates"), runs nothing.
  std::unique_ptr<z_command_c> a(request.create_answer(request.from_id()));
  if (!a) return false;
  if (!request.data()) return false;
  z_command_c& out = *a;
  bool result = false;
  if (z_command_c::exec_by_type(type) != z_exec::basic) {
    result = passed_over(request, out);
  } else {
    switch (type) {
      case z_cmd::authentication: result = _authentication(request, out, via); break;
      case z_cmd::execute_action: result = _execute_action(request, out); break;
      case z_cmd::get_net_info: result = _get_net_info(request, out); break;
      case z_cmd::basic_run: result = _get_system_info(request, out); break;
      case z_cmd::get_ha_info: result = _get_host_ha_info(request, out); break;
      case z_cmd::get_basic_machine_info: result = _get_basic_machine_info(request, out); break;
      case z_cmd::set_manager_data: result = _set_manager_data(request, out); break;
      case z_cmd::get_file_list: result = _get_file_list(request, out); break;
      case z_cmd::get_drives: result = _get_drives(request, out); break;
      case z_cmd::get_excludes: result = _exec_get_excludes(request, out); break;
      case z_cmd::get_registry_tree: result = _get_registry_tree(request, out); break;
      case z_cmd::get_shared_folders: result = _get_shared_folders(request, out); break;
      case z_cmd::disk_topology: result = _get_disk_topology(request, out); break;
      case z_cmd::attach_disk: result = _attach_disk(request, out); break;
      case z_cmd::detach_disk: result = _detach_disk(request, out); break;
      case z_cmd::offline_disk: result = _offline_disk(request, out); break;
      case z_cmd::get_all_states: result = _get_all_states(request, out); break;
      case z_cmd::query_process_status: result = _query_process_status(request, out); break;
      case z_cmd::get_host_engine_information: result = _get_host_engine_info(request, out); break;
      case z_cmd::get_host_volume_information: result = _get_host_volume_info(request, out); break;
      case z_cmd::get_service_list: result = _get_service_list(request, out); break;
      case z_cmd::get_scenario_info: result = _get_scenario_info(request, out); break;
      case z_cmd::get_rewind_process_status: result = _get_rewind_process_status(request, out); break;
      case z_cmd::get_vss_snapshots_info: result = _get_vss_snapshots_info(request, out); break;
      case z_cmd::expose_vss_snapshot: result = _expose_vss_snapshot(request, out); break;
      case z_cmd::delete_vss_snapshot: result = _delete_vss_snapshot(request, out); break;
      case z_cmd::mount_vss_snapshot: result = _mount_vss_snapshot(request, out); break;
      case z_cmd::unmount_vss_snapshot: result = _unmount_vss_snapshot(request, out); break;
      case z_cmd::verify_runtime_updated_conf:
      case z_cmd::apply_runtime_updated_conf: result = change_property(request, out); break;
      case z_cmd::host_prepare_to_reboot: result = prepare_to_reboot(request, out); break;
      case z_cmd::host_reboot:
      case z_cmd::command_cdp_validate: result = passed_over(request, out); break;
      case z_cmd::set_dns_static_ip: result = _set_dns_staticIP(request, out); break;
      case z_cmd::get_application_default_cfg: result = false; break;
      case z_cmd::check_if_cs_installed: result = _is_appl_installed(request, out); break;
      case z_cmd::autodiscovery: result = _db_autodiscovery(request, out); break;
      case z_cmd::autoconfig_replica_db: result = _autoconfig_replica_db(request, out); break;
      case z_cmd::get_oracle_instance_list: result = _get_oracle_instance_list(request, out); break;
      case z_cmd::oracle_db_autodiscovery: result = _oracle_autodiscovery(request, out); break;
      case z_cmd::check_p2v_scenario_state: result = _check_p2v_sceanrio_state(request, out); break;
      case z_cmd::p2v_clear_recovery_env: result = _p2v_clear_recovery_env(request, out); break;
      case z_cmd::assure_vm_bootable_query_status: result = _p2v_assure_vm_bootable_query_status(request, out); break;
      case z_cmd::assure_vm_bootable_start: result = _p2v_assure_vm_bootable_start(request, out); break;
      case z_cmd::assure_vm_bootable_stop: result = _p2v_assure_vm_bootable_stop(request, out); break;
      case z_cmd::bmr_get_status: result = _get_bmr_sync_status(request, out); break;
      case z_cmd::start_p2v_failover: result = _p2v_failover_from_cs(request, out); break;
      case z_cmd::get_sys_snap_list: result = _get_app_snapshot_list(request, out); break;
      case z_cmd::cleanup_cloud_resources: result = _p2v_cleanup_cloud_resources(request, out); break;
      case z_cmd::stop_ar_from_control_service: result = _stop_ar_from_cs(request, out); break;
      case z_cmd::p2v_cs_info: result = _set_p2v_cs_info(request, out); break;
      case z_cmd::notify_appliance_operation: result = _p2v_notify_appliance_operation(request, out); break;
      case z_cmd::get_host_information: result = _get_host_info(request, out); break;
      case z_cmd::get_disk_layout_mapping: result = _get_disk_layout_mapping(request, out); break;
      case z_cmd::set_disk_layout: result = _set_host_disk_layout(request, out); break;
      case z_cmd::p2v_autodiscovery: result = _p2v_autodiscovery(request, out); break;
      default: result = not_available(request, out); break;
    }
  }
  if (answer) *answer = a.release();
  return result;
}

bool _authentication(z_command_c& request, z_command_c& answer, z_receiver_c* via) {
  ZKTR_ENTRY("rep_comm_exec_n::_authentication");
  z_command_c relayed(request);
  xml_item_c* gen = relayed.data()->_find_generic_node();
  xml_item_c* route = child_named(gen, "routing_tree");
  xml_item_c* next = child_named(route, "next_host");
  const uint32_t ip = next ? static_cast<uint32_t>(number_of(next, "host_ip", 0xFFFFFFFFull)) : 0;
  const uint16_t port = next ? static_cast<uint16_t>(number_of(next, "host_port", 0xFFFFull)) : 0;
  if (!gen || !next || ip == 0 || port == 0) return _do_authentication(request, answer, via);

  // This engine dials another one for the peer only after the peer's logon
  // here with full rights (or for an engine of the deployment passing the
  // route on), and only to a host of one of its scenarios.
  char dotted[utl_n::ip_text_size] = "";
  utl_n::ip_to_string(ip, dotted);
  const bool gated = via && via->logon_gate() && z_receiver_c::is_gated_kind(via->kind());
  const bool engine_peer = via && via->duplex() && via->duplex()->socket().proven();
  const char* refusal = nullptr;
  if (gated && via->permission_level() < perm_super_user && !engine_peer) {
    refusal = "The authentication relay needs a logon with full rights";
  } else {
    replicators_repository_c* repository = engine_env().repository.load();
    if (!repository || !repository->is_host_of_a_scenario(dotted, port))
      refusal = "The authentication relay reaches only the hosts of this engine's scenarios";
  }
  if (refusal) {
    ZKTR_PRINT(TR_WARNING, "%s: refused to relay %s to %s:%u\n", refusal, name_of(request.get_type()), dotted,
               static_cast<unsigned>(port));
    unsigned long long auth_id = 0;
    request.data()->get_generic_value("auth_id", auth_id);
    answer.data()->add_generic_value("auth_id", auth_id);
    authentication_server_c::_reply_error(answer.data(), 5, refusal);
    if (via) via->set_answer_relayed();
    return false;
  }

  // The route that goes on is one hop shorter.
  xml_item_c* after = child_named(next, "next_host");
  if (after) relayed.data()->unlink(after);
  relayed.data()->remove(next);
  if (after) relayed.data()->add_child(after, route, true);
  if (relayed.timeout() == 0) relayed.set_timeout(static_cast<uint32_t>(z_command_c::timeout_by_type(request.get_type())));

  // Whatever comes back was granted by another engine, not by this one.
  if (via) via->set_answer_relayed();
  z_sender_c sender(0, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  // Both engines prove they belong to the deployment: the route's next host
  // gets the management side's logon exchange only from a peer it trusts.
  cd.engine_auth = true;
  if (sender.connect(ip, port, cd, nullptr, nullptr, true, true) != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to relay %s to port %u\n", name_of(request.get_type()), static_cast<unsigned>(port));
    return false;
  }
  z_command_c reply;
  const bool got = sender.send_command_sync(relayed, &reply) == zknet_ok && reply.data();
  if (got) answer.data()->copy(*reply.data());
  if (sender.duplex()) sender.duplex()->disconnect();
  return got;
}

bool _do_authentication(z_command_c& request, z_command_c& answer, z_receiver_c* via) {
  ZKTR_ENTRY("rep_comm_exec_n::_do_authentication");
  unsigned long long auth_id = 0;
  request.data()->get_generic_value("auth_id", auth_id);
  answer.data()->add_generic_value("auth_id", auth_id);
  int level = 0;
  auth_manager_n::authorize(auth_id, &level, request, answer, reinterpret_cast<uintptr_t>(via));
  return true;
}

bool _execute_action(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_execute_action");
  utl_stream_c action;
  if (!request.data()->get_generic_value("action_name", action)) return false;
  if (strcasecmp(action.c_str(), "update_setting") == 0) {
    nat_manager_c* nat = transport_env().nat_manager.load();
    if (!nat) {
      ZKTR_PRINT(TR_ERROR, "No NAT manager on this host\n");
      return false;
    }
    return nat->update_config();
  }
  unsigned int scenario = 0;
  unsigned long long host = 0;
  if (!request.data()->get_generic_value("ScenarioID", scenario) ||
      !request.data()->get_generic_value("HostIndex", host))
    return false;
  replicators_repository_c* repository = engine_env().repository.load();
  return repository && repository->execute_action_command(request, &answer, scenario, host);
}

}  // namespace rep_comm_exec_n
