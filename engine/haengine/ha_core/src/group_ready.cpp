// The readiness and redundancy checks that precede a group failover.
#include <memory>
#include <string>

#include "ha_core/group_mng.h"
#include "ha_core/group_recv.h"
#include "ha_core/group_task.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_message.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Builds the question for all three checks. The local check leaves out the target, and the
// redundancy check leaves out the direction, so the answering side can tell them apart by the
// values present.
std::unique_ptr<z_command_c> ready_question(bool to_backward, bool with_direction, uint64_t target, bool with_target,
                                            bool check_redundancy) {
  auto command = std::make_unique<z_command_c>(z_cmd::group_if_failover_ready, 'P', 0);
  command->set_id(utl_n::sequential_number());
  if (with_direction) command->data()->add_generic_value("switch_to_backward", to_backward);
  if (with_target) command->data()->add_generic_value("dest_scen_id", static_cast<unsigned long long>(target));
  command->data()->add_generic_value("check_redundancy", check_redundancy);
  return command;
}

std::string host_name_in_group(scenario_conf_c& conf, uint64_t scenario, bool master) {
  vkf_value_c v;
  conf.get_host_in_group(static_cast<uint32_t>(scenario), 0, master, v);
  const char* t = v.lookup_failed() ? nullptr : v.as_text();
  return t ? t : "";
}

// ER00069 for the scenario's host in the group: its name and where it is dialled.
std::string unreachable_text(scenario_conf_c& conf, uint64_t scenario, bool backward) {
  // backward also serves as the master flag for the host name: a scenario asked in its forward
  // direction is dialled at its replica, one asked in its reverse direction at its master.
  uint32_t group = 0, ip = 0;
  uint16_t port = 0;
  group_sender_c::address(conf, scenario, backward, group, ip, port);
  char dotted[utl_n::ip_text_size];
  message_c m("ER00069");
  m << host_name_in_group(conf, scenario, backward).c_str() << utl_n::ip_to_string(ip, dotted)
    << std::to_string(port).c_str();
  return m.text();
}

}  // namespace

// Works in two roles. With _from_index 0 another engine asks, and one local scenario is tested
// through the command routine. Otherwise a local scenario asks, and the engines of all other
// members are questioned. On success in the second role _reason holds the list of states, on
// failure the text of the refusal.
bool group_task_check_if_failover_ready_c::_call() {
  ZKTR_ENTRY("group_task_check_if_failover_ready_c::_call");
  ZKTR_PRINT(TR_DEBUG, "Executing group task \"check if failover ready\"...\n");
  _result = false;
  std::vector<uint32_t> ids;
  std::unique_ptr<scenario_conf_c> conf = _conf_and_ids(ids, true);
  if (!conf) return false;
  if (_from_index == 0) {
    ZKTR_PRINT(TR_DEBUG, "The \"check if failover ready\" command is sent from remote scenario group...\n");
    // A group already in failover refuses here, before the scenario itself is asked.
    if (_mng.check_if_group_in_failover(_group_id)) {
      ZKTR_PRINT(TR_DEBUG, "The group [%u] is already in failover procedure ...\n", _group_id);
      return false;
    }
    uint32_t s = 0, d = 0;
    if (group_mng_c::entry_of(*conf, _dest_index, s, d)) _result = _check_if_failover_ready(_dest_index, _to_backward, _reason);
    return _result;
  }
  ZKTR_PRINT(TR_DEBUG, "The \"check if failover ready\" command is sent from local scenario ...\n");
  // Starts true, so a group whose only member is the asking scenario is ready.
  _result = true;
  std::vector<group_xml_n::state_s> states;
  for (uint32_t s : ids) {
    const uint32_t d = group_mng_c::descendant_of(*conf, s);
    // The asking scenario may give the id of either direction, so both are compared; it needs no
    // question to itself.
    if (s == _from_index || (d != 0 && d == _from_index)) continue;
    std::string state;
    uint64_t answered = s;
    if (!_check_if_failover_ready(s, _to_backward, state, conf.get(), s)) {
      // The forward engine did not answer: the scenario may run backward now.
      answered = d;
      // This also follows a forward engine that answered with a false Result. Without a
      // descendant, state keeps the text of the first try; otherwise the second try decides the
      // reason. The first member that fails both ways ends the loop.
      if (d == 0 || !_check_if_failover_ready(d, _to_backward, state, conf.get(), s)) {
        _result = false;
        _reason = state;
        break;
      }
    }
    // Stores the id that answered: for scenario 10 with descendant 20 that is 20 if only the
    // reverse direction was ready.
    states.push_back({answered, state});
  }
  if (_result) {
    // The wanted switch presets one flag, so one member in the opposite state is enough to refuse.
    // With _to_backward true, regular_seen starts true: members all in state 1 pass, and a single
    // one in state 6 sets both flags. With _to_backward false, a single member in state 1 does so.
    bool regular_seen = _to_backward, backward_seen = !_to_backward;
    for (const auto& st : states) {
      if (st.state == group_task_failover_c::state_name(1)) regular_seen = true;
      if (st.state == group_task_failover_c::state_name(6)) backward_seen = true;
    }
    if (regular_seen && backward_seen) {
      message_c m("IP00101");
      m << message_c("IG00317").text() << message_c("IG00316").text();
      _reason = m.text();
      _result = false;
    }
  }
  if (_result) _reason = group_xml_n::write_state_list(states);
  return _result;
}

// Asks a scenario on this engine through the command routine, without the network. The answer's
// text is read from "State", while the remote variant reads "Reason".
bool group_task_check_if_failover_ready_c::_check_if_failover_ready(uint64_t scenario_id, bool to_backward,
                                                                    std::string& state) {
  ZKTR_ENTRY("group_task_check_if_failover_ready_c::_check_if_failover_ready");
  if (!_mng.has_command_routine()) return false;
  std::unique_ptr<z_command_c> command = ready_question(to_backward, true, 0, false, _check_redundancy);
  std::unique_ptr<z_command_c> answer(command->create_answer(0));
  if (!answer) {
    ZKTR_PRINT(TR_ERROR, "Unable to create answer to command %s\n", "GroupIfFailoverReady");
    return false;
  }
  const uint32_t id = static_cast<uint32_t>(scenario_id);
  bool result = false;
  if (_mng.run_command(id, *command, *answer)) {
    answer->data()->get_generic_value("Result", result);
    utl_stream_c text;
    if (answer->data()->get_generic_value("State", text)) state.assign(text.c_str(), text.length());
  }
  // Covers a routine that failed as well as a negative answer. A text received with a negative
  // answer is replaced by this message.
  if (!result) {
    ZKTR_PRINT(TR_DEBUG, "Scenario [%u] is not in normally running state.\n", id);
    message_c m("IP00100");
    m.add_u64_param(scenario_id);
    state = m.text();
  }
  ZKTR_PRINT(TR_DEBUG, "Check if scenario [%u] failover ready: %d\n", id, result ? 1 : 0);
  return result;
}

// Asks another engine. group_scenario is the forward id under which the group lists the scenario,
// and target is the id of the direction being asked about.
bool group_task_check_if_failover_ready_c::_check_if_failover_ready(uint64_t target, bool to_backward,
                                                                    std::string& state, scenario_conf_c* conf,
                                                                    uint64_t group_scenario) {
  ZKTR_ENTRY("group_task_check_if_failover_ready_c::_check_if_failover_ready");
  if (!conf || group_scenario == 0) return false;
  std::unique_ptr<z_command_c> command = ready_question(to_backward, true, target, true, _check_redundancy);
  std::unique_ptr<z_command_c> answer(command->create_answer(0));
  if (!answer) {
    ZKTR_PRINT(TR_ERROR, "Unable to create answer to command %s\n", "GroupIfFailoverReady");
    return false;
  }
  // The group knows addresses by the forward id. For scenario 10 with descendant 20, target 10
  // gives false and target 20 gives true, which selects the other host.
  const bool backward = target != group_scenario;
  if (_mng.send_group_command(*conf, group_scenario, backward, *command, answer.get(), 0) != 0) {
    ZKTR_PRINT(TR_ERROR,
               "The \"check if failover ready\" command can't be sent to Failover Replica of scenario [%u].\n",
               static_cast<unsigned>(group_scenario));
    state = unreachable_text(*conf, group_scenario, backward);
    return false;
  }
  bool result = false;
  answer->data()->get_generic_value("Result", result);
  utl_stream_c text;
  // Cleared so that the text of an earlier try does not remain when the answer has no "Reason". On
  // success this text is the state name that _call compares with state_name().
  state.clear();
  if (answer->data()->get_generic_value("Reason", text)) state.assign(text.c_str(), text.length());
  if (!result)
    ZKTR_PRINT(TR_DEBUG, "The \"check if failover ready\" failed on scenario [%u]: %s\n",
               static_cast<unsigned>(group_scenario), state.c_str());
  return result;
}

// Succeeds as soon as one redundant scenario answers positively. If none does, _reason keeps the
// text of the last one asked.
bool group_task_check_redundancy_c::_call() {
  ZKTR_ENTRY("group_task_check_redundancy_c::_call");
  ZKTR_PRINT(TR_DEBUG, "Executing group task \"check scenario redundancy\"...\n");
  _result = false;
  std::vector<uint32_t> ids;
  std::unique_ptr<scenario_conf_c> conf = _conf_and_ids(ids, true);
  if (!conf) return false;
  uint32_t s = 0, d = 0;
  // _from_index may be the descendant's id; s is the forward id, which the redundancy lookup below
  // needs.
  if (!group_mng_c::entry_of(*conf, _from_index, s, d)) {
    ZKTR_PRINT(TR_ERROR, "The scenario ID [%u] is not found in scenario group [%u].\n",
               static_cast<unsigned>(_from_index), _group_id);
    return false;
  }
  std::vector<uint32_t> redundant;
  if (!conf->get_redundancy_by_scen_id(s, redundant) || redundant.empty()) {
    ZKTR_PRINT(TR_ERROR, "No redundant scenario of %u found in scenario group [%u].\n",
               static_cast<unsigned>(_from_index), _group_id);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "There are %u redundant scenarios of %u in the group [%u].\n",
             static_cast<unsigned>(redundant.size()), static_cast<unsigned>(_from_index), _group_id);
  _check_redundancy = true;
  for (uint32_t r : redundant) {
    // The scenario cannot stand in for itself, even if the list names it.
    if (r == s) continue;
    // Picks which direction of the redundant scenario is asked. For scenario 30 with descendant
    // 40, a switch to backward asks 30, and the switch back asks 40.
    const uint64_t target = _to_backward ? r : group_mng_c::descendant_of(*conf, r);
    if (_check_if_redundant_scen_alive(target, _reason, conf.get(), r)) {
      _result = true;
      break;
    }
  }
  return _result;
}

bool group_task_check_redundancy_c::_check_if_redundant_scen_alive(uint64_t target, std::string& reason,
                                                                  scenario_conf_c* conf, uint64_t redundant) {
  ZKTR_ENTRY("group_task_check_redundancy_c::_check_if_redundant_scen_alive");
  if (!conf || redundant == 0) return false;
  // The direction is not sent, so the value passed for it has no effect here. The last argument
  // marks the question as a redundancy check.
  std::unique_ptr<z_command_c> command = ready_question(true, false, target, true, true);
  std::unique_ptr<z_command_c> answer(command->create_answer(0));
  if (!answer) {
    ZKTR_PRINT(TR_ERROR, "Unable to create answer to command %s\n", "GroupIfFailoverReady");
    return false;
  }
  // As in the readiness check: target 30 for scenario 30 is the forward direction, target 40 the
  // reverse one.
  const bool backward = target != redundant;
  if (_mng.send_group_command(*conf, redundant, backward, *command, answer.get(), 0) != 0) {
    ZKTR_PRINT(TR_ERROR, "The \"check if failover ready\" command can't be sent to Master of scenario [%u].\n",
               static_cast<unsigned>(target));
    reason = unreachable_text(*conf, redundant, backward);
    return false;
  }
  bool result = false;
  answer->data()->get_generic_value("Result", result);
  utl_stream_c text;
  reason.clear();
  if (answer->data()->get_generic_value("Reason", text)) reason.assign(text.c_str(), text.length());
  if (!result)
    ZKTR_PRINT(TR_DEBUG, "The \"check if failover ready\" failed on scenario [%u]: %s\n",
               static_cast<unsigned>(redundant), reason.c_str());
  return result;
}
