#include "ha_core/group_recv.h"

#include <memory>
#include <vector>

#include "ha_core/group_mng.h"
#include "ha_core/group_task.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_connect_data.h"
#include "transport/z_message.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

const char* group_command_name(const z_command_c& c) {
  const char* n = z_command_c::name_by_type(c.get_type());
  return n ? n : "";
}

void answer_result(z_command_c& answer, bool result, const std::string* reason) {
  answer.data()->add_generic_value("Result", result);
  if (reason) answer.data()->add_generic_value("Reason", reason->c_str());
}

// The direction and destination both group commands require; false (traced
// and answered) when one is missing. kind names the command in the trace.
bool group_direction(z_data_c& data, z_command_c& answer, const char* kind, bool* to_backward,
                     unsigned long long* dest) {
  ZKTR_ENTRY("group_direction");
  const char* missing = !data.get_generic_value("switch_to_backward", *to_backward) ? "switch_to_backward"
                        : !data.get_generic_value("dest_scen_id", *dest)            ? "dest_scen_id"
                                                                                     : nullptr;
  if (!missing) return true;
  ZKTR_PRINT(TR_ERROR, "The parameter [%s] is missed in group %s command.\n", missing, kind);
  answer_result(answer, false, nullptr);
  return false;
}

// GroupStartSwitchover's values into its task; false (answered) when a required one is missing.
std::unique_ptr<group_task_switchover_c> switchover_task(group_mng_c& mng, uint32_t group_id, uint64_t from_index,
                                                         z_data_c& data, z_command_c& answer) {
  ZKTR_ENTRY("switchover_task");
  bool to_backward = false;
  unsigned long long dest = 0;
  if (!group_direction(data, answer, "switchover", &to_backward, &dest)) return nullptr;
  auto task = std::make_unique<group_task_switchover_c>(mng, group_id, from_index, to_backward, dest);
  utl_stream_c list;
  if (data.get_generic_value("IdLst", list)) {
    std::vector<uint64_t> ids;
    // Not XML, or no "ScenarioID": every scenario of the group.
    if (group_xml_n::read_id_list(std::string(list.c_str(), list.length()), ids) && !ids.empty())
      task->set_switchover_scen_ids(ids);
  }
  bool reverse = false;
  if (data.get_generic_value("run_reverse_scenario", reverse)) task->set_run_reverse(reverse);
  return task;
}

bool run_or_post(group_mng_c& mng, std::unique_ptr<group_task_c> task, z_data_c& data, z_command_c& answer,
                 const char* kind) {
  ZKTR_ENTRY("run_or_post");
  bool sync = true;
  data.get_generic_value("exec_sync", sync);
  if (!sync) {
    mng.post_task(task.release());
    answer_result(answer, true, nullptr);
    ZKTR_PRINT(TR_DEBUG, "The group %s command is posted and will be executed [asynch].\n", kind);
    return true;
  }
  const bool result = group_mng_c::exec_task(task.get());
  answer_result(answer, result, &task->reason());
  ZKTR_PRINT(TR_DEBUG, "The group %s command is successfully completed [synch].\n", kind);
  return true;
}

}  // namespace

// The peer proved itself before the receiver is made: no logon gate.
group_recv_c::group_recv_c(group_mng_c& mng, uint32_t group_id, uint64_t from_index)
    : z_receiver_c(0, z_connect_data_c::prod_group, 0, true), _mng(mng), _live(mng.receivers()), _group_id(group_id), _from_index(from_index) {
  set_logon_gate(false);
  _live->enlist(this);
}

group_recv_c::~group_recv_c() {
  // The manager may be gone (see ha_recv_c's destructor).
  _live->forget(this);
  shutdown();
}

bool group_recv_c::admits(group_mng_c& mng, uint32_t group_id, uint64_t from_index, const char* address,
                          std::string& why) {
  if (from_index == group_task_c::from_management) {
    why = "a whole-group switch-over comes only from a logged-on management connection";
    return false;
  }
  if (!mng.is_group_host(group_id, address)) {
    why = "the address is no host of a scenario of group " + std::to_string(group_id) + " here";
    return false;
  }
  return true;
}

void group_recv_c::_on_reset_connection(bool& destroy) { destroy = true; }

bool group_recv_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("group_recv_c::_on_receive_z_command");
  ZKTR_PRINT(TR_DEBUG, "Received %scommand %s ID %llu\n", command.is_answer() ? "answer to " : "",
             group_command_name(command), static_cast<unsigned long long>(command.id()));
  const int32_t type = command.get_type();
  if (type != z_cmd::group_start_switchover && type != z_cmd::group_start_failover &&
      type != z_cmd::group_if_failover_ready) {
    ZKTR_PRINT(TR_ERROR, "Recieved unexpected group command.\n");
    return false;
  }
  std::unique_ptr<z_command_c> a(command.create_answer(command.from_id()));
  if (!a) {
    ZKTR_PRINT(TR_ERROR, "Unable to create answer to command %s\n", group_command_name(command));
    return true;
  }
  if (type == z_cmd::group_start_switchover)
    _on_command_switchover(*command.data(), *a);
  else if (type == z_cmd::group_start_failover)
    _on_command_failover(*command.data(), *a);
  else
    _on_command_check_if_failover_ready(*command.data(), *a);
  if (answer) *answer = a.release();
  return true;
}

bool group_recv_c::_on_command_switchover(z_data_c& data, z_command_c& answer) {
  ZKTR_ENTRY("group_recv_c::_on_command_switchover");
  ZKTR_PRINT(TR_DEBUG, "Received group switchover command.\n");
  std::unique_ptr<group_task_switchover_c> task = switchover_task(_mng, _group_id, _from_index, data, answer);
  if (!task) return false;
  return run_or_post(_mng, std::move(task), data, answer, "switchover");
}

bool group_recv_c::_on_command_failover(z_data_c& data, z_command_c& answer) {
  ZKTR_ENTRY("group_recv_c::_on_command_failover");
  ZKTR_PRINT(TR_DEBUG, "Received group failover command.\n");
  bool to_backward = false;
  unsigned long long dest = 0;
  if (!group_direction(data, answer, "failover", &to_backward, &dest)) return false;
  auto task = std::make_unique<group_task_failover_c>(_mng, _group_id, _from_index, to_backward, dest);
  return run_or_post(_mng, std::move(task), data, answer, "failover");
}

bool group_recv_c::_on_command_check_if_failover_ready(z_data_c& data, z_command_c& answer) {
  ZKTR_ENTRY("group_recv_c::_on_command_check_if_failover_ready");
  ZKTR_PRINT(TR_DEBUG, "Received group check if failover ready command.\n");
  unsigned long long dest = 0;
  if (!data.get_generic_value("dest_scen_id", dest)) {
    ZKTR_PRINT(TR_ERROR, "The parameter [%s] is missed in group check if failover ready command.\n", "dest_scen_id");
    answer_result(answer, false, nullptr);
    return false;
  }
  bool redundancy = false, to_backward = true;
  data.get_generic_value("check_redundancy", redundancy);
  data.get_generic_value("switch_to_backward", to_backward);
  group_task_check_if_failover_ready_c task(_mng, _group_id, _from_index, to_backward, dest);
  task.set_check_redundancy(redundancy);
  const bool result = group_mng_c::exec_task(&task);
  answer_result(answer, result, &task.reason());
  ZKTR_PRINT(TR_DEBUG, "The group check if failover ready command is successfully completed [synch].\n");
  return true;
}

bool group_recv_c::executor_switchover(group_mng_c& mng, z_command_c& command, z_command_c& answer) {
  ZKTR_ENTRY("group_recv_c::executor_switchover");
  unsigned long long group = 0;
  if (!command.data()->get_generic_value("CfgId", group) || group > 0xFFFFFFFFull) {
    ZKTR_PRINT(TR_ERROR, "The parameter [%s] is missed in group switchover command.\n", "CfgId");
    answer_result(answer, false, nullptr);
    return false;
  }
  std::unique_ptr<group_task_switchover_c> task = switchover_task(
      mng, static_cast<uint32_t>(group), group_task_c::from_management, *command.data(), answer);
  if (!task) return false;
  return run_or_post(mng, std::move(task), *command.data(), answer, "switchover");
}

// ----- the sender

group_sender_c::group_sender_c() : z_sender_c(0, z_connect_data_c::prod_group, 0) { set_logon_gate(false); }

group_sender_c::~group_sender_c() { shutdown(); }

bool group_sender_c::address(scenario_conf_c& conf, uint64_t scenario_id, bool runs_backward, uint32_t& group_id,
                             uint32_t& ip, uint16_t& port) {
  group_id = group_mng_c::group_id_of(conf);
  vkf_value_c address, p;
  conf.get_host_in_group(static_cast<uint32_t>(scenario_id), 1, runs_backward, address);
  conf.get_host_in_group(static_cast<uint32_t>(scenario_id), 2, runs_backward, p);
  ip = address.lookup_failed() ? 0 : utl_n::string_to_ip(address.as_text());
  port = p.lookup_failed() || p.is_error() ? 0 : p.as_ushort();
  return ip != 0 && port != 0;
}

int32_t group_sender_c::connect(scenario_conf_c& conf, uint64_t scenario_id, bool runs_backward, z_command_c& command,
                                z_c* answer, uint64_t from_index) {
  ZKTR_ENTRY("group_sender_c::connect");
  uint32_t group = 0, ip = 0;
  uint16_t port = 0;
  if (!address(conf, scenario_id, runs_backward, group, ip, port)) {
    ZKTR_PRINT(TR_ERROR, "No host %d of scenario %u in group %u\n", runs_backward ? 1 : 2,
               static_cast<unsigned>(scenario_id), group);
    return zknet_bad_app_params;
  }
  return send_command(group, ip, port, command, answer, from_index);
}

int32_t group_sender_c::send_command(uint32_t group_id, uint32_t ip, uint16_t port, z_command_c& command, z_c* answer,
                                     uint64_t from_index) {
  ZKTR_ENTRY("group_sender_c::send_command");
  if (duplex() && duplex()->is_connected()) duplex()->disconnect();
  if (const int32_t rc = _connect(group_id, ip, port, from_index); rc != 0) return rc;
  return send_command_sync(command, answer);
}

int32_t group_sender_c::try_connect(scenario_conf_c& conf, uint64_t scenario_id, bool runs_backward) {
  uint32_t group = 0, ip = 0;
  uint16_t port = 0;
  if (!address(conf, scenario_id, runs_backward, group, ip, port)) return zknet_bad_app_params;
  return _connect(group, ip, port, 0);
}

int32_t group_sender_c::_connect(uint32_t group_id, uint32_t ip, uint16_t port, uint64_t from_index) {
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_group;
  cd.cfg_id = group_id;
  cd.from_id = from_index;
  return z_sender_c::connect(ip, port, cd, nullptr, nullptr, true, true);
}
