// The coordinated failover and switch-over of a scenario group.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ha_core/group_mng.h"
#include "ha_core/group_task.h"
#include "platform/clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_message.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool contains(const std::vector<uint64_t>& list, uint64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// A command's exchange ends within its answer time-out; past this the wait
// for it is counted as failed.
int64_t group_command_bound_ms() { return (z_command_c::timeout_by_type(z_cmd::group_start_failover) + 60) * 1000ll; }

const char* group_cmd_name(const z_command_c& c) {
  const char* n = z_command_c::name_by_type(c.get_type());
  return n ? n : "";
}

}  // namespace

// ----- the XML texts

namespace group_xml_n {

namespace {
bool load_root(const std::string& text, xml_tree_c& tree) {
  if (text.empty() || text.size() > (1u << 20)) return false;
  return tree.load_from_str(text.c_str(), false, true) && tree.root();
}

bool id_of(const xml_item_c* item, uint64_t& id) {
  const char* text = item->attribute_text("ScenarioID");
  if (!text || !*text || strlen(text) > 20) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text, &end, 10);
  if (errno || !end || *end || text[0] == '-') return false;
  id = v;
  return true;
}
}  // namespace

bool read_id_list(const std::string& text, std::vector<uint64_t>& out) {
  out.clear();
  xml_tree_c tree;
  if (!load_root(text, tree)) return false;
  for (xml_item_c* c = xml_tree_c::first_child(tree.root()); c && out.size() < max_entries; c = xml_tree_next_sibling(c)) {
    uint64_t id = 0;
    if (id_of(c, id)) out.push_back(id);
  }
  return true;
}

bool read_state_list(const std::string& text, std::vector<state_s>& out) {
  out.clear();
  xml_tree_c tree;
  if (!load_root(text, tree)) return false;
  for (xml_item_c* c = xml_tree_c::first_child(tree.root()); c && out.size() < max_entries; c = xml_tree_next_sibling(c)) {
    state_s s;
    if (!id_of(c, s.scenario_id)) continue;
    const char* st = c->attribute_text("State");
    s.state = st ? std::string(st, strnlen(st, 64)) : std::string();
    out.push_back(std::move(s));
  }
  return true;
}

std::string write_state_list(const std::vector<state_s>& list) {
  auto* root = new xml_item_c("object");
  xml_tree_c tree(root);
  for (const state_s& s : list) {
    auto* item = new xml_item_c("data");
    item->set_attribute("ScenarioID", static_cast<unsigned long long>(s.scenario_id));
    item->set_attribute("State", s.state.c_str());
    if (!tree.add_child(item, root, true)) delete item;
  }
  utl_stream_c text;
  tree.save_to_stream(text, false);
  return std::string(text.c_str(), text.length());
}

}  // namespace group_xml_n

// ----- the base

group_task_c::~group_task_c() = default;

std::unique_ptr<scenario_conf_c> group_task_c::_conf_and_ids(std::vector<uint32_t>& ids, bool need_together) {
  ZKTR_ENTRY("group_task_c::_conf_and_ids");
  std::unique_ptr<scenario_conf_c> conf = _mng.get_group_conf(_group_id);
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "Scenario group [%u] object is not found.\n", _group_id);
    return nullptr;
  }
  if (need_together && !group_mng_c::failover_together(*conf)) {
    ZKTR_PRINT(TR_DEBUG, "Scenario group [%u] is NOT configured to failover together..\n", _group_id);
    return nullptr;
  }
  if (!conf->get_scenario_ids_in_group(ids) || ids.empty()) {
    ZKTR_PRINT(TR_ERROR, "No scenario found in scenario group [%u].\n", _group_id);
    return nullptr;
  }
  return conf;
}

// ----- failover

const char* group_task_failover_c::state_name(uint32_t state) {
  static const char* const names[] = {"Template", "Regular", "Synchron", "Verific",
                                      "Assessment", "Recovery", "Backward", "Rewind"};
  return state < 8 ? names[state] : "";
}

group_task_failover_c::group_task_failover_c(group_mng_c& mng, uint32_t group_id, uint64_t from_index,
                                             bool to_backward, uint64_t dest_index)
    : group_task_c(mng, group_id, from_index, dest_index), _to_backward(to_backward) {}

group_task_failover_c::~group_task_failover_c() { _release_failover_commands(); }

void group_task_failover_c::_notify(const char* id, uint64_t scenario) {
  message_c m(id);
  m.add_u64_param(scenario);
  _mng.notify(_group_id, _notified_scenario, m);
}

bool group_task_failover_c::_call() {
  ZKTR_ENTRY("group_task_failover_c::_call");
  ZKTR_PRINT(TR_DEBUG, "Executing group task \"failover\"...\n");
  return _failover_call();
}

bool group_task_failover_c::_failover_call() {
  ZKTR_ENTRY("group_task_failover_c::_failover_call");
  ZKTR_PRINT(TR_DEBUG, "group_id:[%u]  from_index:[%u]  to_backward:[%u]  dest_index:[%u]\n", _group_id,
             static_cast<unsigned>(_from_index), static_cast<unsigned>(_to_backward),
             static_cast<unsigned>(_dest_index));
  _result = false;
  std::vector<uint32_t> ids;
  std::unique_ptr<scenario_conf_c> conf = _conf_and_ids(ids, _is_failover);
  if (!conf) return false;
  if (_is_failover || _failover_list.empty()) _failover_list.assign(ids.begin(), ids.end());
  for (uint32_t id : ids) ZKTR_PRINT(TR_DEBUG, "Scenario ID in the group: [%u]\n", id);
  for (uint64_t id : _failover_list)
    ZKTR_PRINT(TR_DEBUG, "Scenario ID in the failover list: [%u]\n", static_cast<unsigned>(id));
  if (_from_index == 0) {
    ZKTR_PRINT(TR_DEBUG, "The \"failover\" command is sent from remote scenario group...\n");
    uint32_t s = 0, d = 0;
    if (group_mng_c::entry_of(*conf, _dest_index, s, d)) _result = _failover_scenario_in_group(_dest_index);
  } else if (_from_index == from_management) {
    // A failover is the engines' decision: the management side starts a switch-over.
    ZKTR_PRINT(TR_DEBUG, "The \"failover\" command is sent from CS...\n");
  } else {
    ZKTR_PRINT(TR_DEBUG, "The \"failover\" command is sent from local scenario ...\n");
    _result = _coordinated(*conf, ids);
  }
  ZKTR_PRINT(TR_DEBUG, "Group task \"failover\" is completed with result [%s]\n", _result ? "success" : "failure");
  return _result;
}

bool group_task_failover_c::_coordinated(scenario_conf_c& conf, const std::vector<uint32_t>& ids) {
  ZKTR_ENTRY("group_task_failover_c::_coordinated");
  bool result = true;
  _mng.set_group_failover_state(_group_id, true);
  _compose_failover_commands(conf, ids);
  _notify("SP00101", _group_id);
  ZKTR_PRINT(TR_DEBUG, "Starting scenario group [%u] switchover procedures.\n", _group_id);
  std::vector<uint64_t> done;
  std::vector<scen_cmd_s*> sent;
  size_t total = 0;
  {
    std::lock_guard<std::mutex> l(_commands_lock);
    total = _commands.size();
  }
  while (done.size() < total) {
    std::vector<scen_cmd_s*> to_send;
    _get_scenarios_to_send(done, sent, to_send);
    _send_to_ready_scenarios(sent, to_send);
    if (sent.empty()) {
      // Nothing in flight and nothing could go: the dependencies left can
      // never be met (a cycle, or a scenario that waits for one that failed).
      ZKTR_PRINT(TR_ERROR, "Scenario group [%u]: %u scenarios wait for dependencies that cannot complete.\n",
                 _group_id, static_cast<unsigned>(total - done.size()));
      result = false;
      break;
    }
    if (!_wait_for_failover_completion(done, sent)) result = false;
  }
  _release_failover_commands();
  _notify(result ? "SP00102" : "EP00105", _group_id);
  ZKTR_PRINT(TR_DEBUG, "Failover of group [%u] is %s.\n", _group_id, result ? "finished" : "failed");
  _mng.set_group_failover_state(_group_id, false);
  return result;
}

void group_task_failover_c::_compose_failover_commands(scenario_conf_c& conf, const std::vector<uint32_t>& ids) {
  ZKTR_ENTRY("group_task_failover_c::_compose_failover_commands");
  std::vector<group_xml_n::state_s> states;
  if (!_state_list.empty()) group_xml_n::read_state_list(_state_list, states);
  std::lock_guard<std::mutex> l(_commands_lock);
  for (uint32_t s : ids) {
    const uint32_t d = group_mng_c::descendant_of(conf, s);
    if (s == _from_index) _notified_scenario = d;
    if (d != 0 && d == _from_index) _notified_scenario = s;
    if (!contains(_failover_list, s) && !(d != 0 && contains(_failover_list, d))) {
      ZKTR_PRINT(TR_DEBUG, "Scenario ID [%u] & descendant_id [%u] are not included in the failover list.\n", s, d);
      continue;
    }
    uint64_t target = _to_backward ? s : d;
    bool backward = !_to_backward;
    for (const auto& st : states)
      if (st.scenario_id == s || (d != 0 && st.scenario_id == d)) {
        target = st.scenario_id;
        backward = st.state == state_name(6);
      }
    auto cmd = std::make_unique<scen_cmd_s>();
    cmd->command = std::make_unique<z_command_c>(
        _is_failover ? z_cmd::group_start_failover : z_cmd::group_start_switchover, 'P', 0);
    cmd->command->set_id(utl_n::sequential_number());
    cmd->command->data()->add_generic_value("switch_to_backward", _to_backward);
    cmd->command->data()->add_generic_value("dest_scen_id", static_cast<unsigned long long>(target));
    if (!_is_failover) cmd->command->data()->add_generic_value("run_reverse_scenario", _run_reverse);
    cmd->answer.reset(cmd->command->create_answer(0));
    if (!cmd->answer) cmd->answer = std::make_unique<z_command_c>(cmd->command->get_type(), 'P', 0);
    cmd->conf = &conf;
    cmd->scenario_id = s;
    cmd->descendant_id = d;
    cmd->runs_backward = backward;
    std::vector<uint32_t> deps;
    conf.get_scenario_dependency(s, deps);
    for (uint32_t dep : deps) {
      const uint32_t dep_desc = group_mng_c::descendant_of(conf, dep);
      if (contains(_failover_list, dep) || (dep_desc != 0 && contains(_failover_list, dep_desc)))
        cmd->dependencies.push_back(dep);
    }
    _commands.push_back(std::move(cmd));
  }
  ZKTR_PRINT(TR_DEBUG, "There are %u scenarios in the group [%u] to being failed over...\n",
             static_cast<unsigned>(_commands.size()), _group_id);
}

void group_task_failover_c::_get_scenarios_to_send(const std::vector<uint64_t>& done,
                                                   const std::vector<scen_cmd_s*>& sent,
                                                   std::vector<scen_cmd_s*>& to_send) {
  ZKTR_ENTRY("group_task_failover_c::_get_scenarios_to_send");
  std::lock_guard<std::mutex> l(_commands_lock);
  for (auto& c : _commands) {
    if (contains(done, c->scenario_id) || std::find(sent.begin(), sent.end(), c.get()) != sent.end()) continue;
    if (c->dependencies.empty()) {
      _notify("IP00104", c->scenario_id);
      ZKTR_PRINT(TR_DEBUG, "Scenario [%u] doesn't have dependent scenarios and can perform switchover now.\n",
                 static_cast<unsigned>(c->scenario_id));
      to_send.push_back(c.get());
    } else if (std::all_of(c->dependencies.begin(), c->dependencies.end(),
                           [&](uint64_t dep) { return contains(done, dep); })) {
      _notify("IP00105", c->scenario_id);
      ZKTR_PRINT(TR_DEBUG,
                 "All dependent scenarios of scenario [%u] have completed switchover procedure, and it can perform "
                 "switchover now.\n",
                 static_cast<unsigned>(c->scenario_id));
      to_send.push_back(c.get());
    }
  }
}

void group_task_failover_c::_send_to_ready_scenarios(std::vector<scen_cmd_s*>& sent,
                                                     std::vector<scen_cmd_s*>& to_send) {
  ZKTR_ENTRY("group_task_failover_c::_send_to_ready_scenarios");
  for (scen_cmd_s* c : to_send) {
    const uint64_t t = _to_backward ? c->scenario_id : c->descendant_id;
    _notify("SP00110", t);
    ZKTR_PRINT(TR_DEBUG, "Triggering scenario [%u] to switchover due the scenario group switchover configuration.\n",
               static_cast<unsigned>(t));
    send_command_asynch(*c);
    sent.push_back(c);
  }
}

void group_task_failover_c::send_command_asynch(scen_cmd_s& cmd) {
  ZKTR_ENTRY("group_task_failover_c::send_command_asynch");
  ZKTR_PRINT(TR_DEBUG, "Start thread of sending group command [%s] to scenario [%u]\n", group_cmd_name(*cmd.command),
             static_cast<unsigned>(cmd.scenario_id));
  cmd.sender = std::thread([this, &cmd] {
    ZKTR_ENTRY("group_task_failover_c::_asynch_cmd_thread_func");
    const int32_t rc =
        _mng.send_group_command(*cmd.conf, cmd.scenario_id, cmd.runs_backward, *cmd.command, cmd.answer.get(), 0);
    if (rc != 0)
      ZKTR_PRINT(TR_ERROR, "The command [%s] is failed when sending to scenario [%u] (%d).\n",
                 group_cmd_name(*cmd.command), static_cast<unsigned>(cmd.scenario_id), rc);
    else
      ZKTR_PRINT(TR_DEBUG, "The command [%s] is successfully completed from scenario [%u].\n",
                 group_cmd_name(*cmd.command), static_cast<unsigned>(cmd.scenario_id));
    {
      std::lock_guard<std::mutex> l(_commands_lock);
      if (rc != 0) {
        // An exchange that did not happen leaves no "Result": a failed switch-over.
        cmd.answer = std::make_unique<z_command_c>(cmd.command->get_type(), 'P', 0);
      }
      cmd.done = true;
    }
    _command_done.notify_all();
  });
}

bool group_task_failover_c::_wait_for_failover_completion(std::vector<uint64_t>& done,
                                                          std::vector<scen_cmd_s*>& sent) {
  ZKTR_ENTRY("group_task_failover_c::_wait_for_failover_completion");
  if (sent.empty()) return true;
  scen_cmd_s* taken = nullptr;
  {
    std::unique_lock<std::mutex> l(_commands_lock);
    const int64_t deadline = plat::clock().mono_ms() + group_command_bound_ms();
    plat::wait_until(_command_done, l, deadline, [&] {
      for (scen_cmd_s* c : sent)
        if (c->done) {
          taken = c;
          return true;
        }
      return false;
    });
    if (!taken) taken = sent.front();
  }
  sent.erase(std::find(sent.begin(), sent.end(), taken));
  done.push_back(taken->scenario_id);
  bool ok = false;
  {
    std::lock_guard<std::mutex> l(_commands_lock);
    if (!taken->done) {
      ZKTR_PRINT(TR_ERROR, "Failed to wait the result of command for scenario [%u].\n",
                 static_cast<unsigned>(taken->scenario_id));
      return false;
    }
    bool result = false;
    ok = taken->answer && taken->answer->data() && taken->answer->data()->get_generic_value("Result", result) && result;
  }
  if (ok) {
    _notify("IP00106", taken->scenario_id);
    ZKTR_PRINT(TR_DEBUG, "Switchover of scenario [%u] is completed by the scenario group switchover configuration.\n",
               static_cast<unsigned>(taken->scenario_id));
  } else {
    _notify("EP00106", taken->scenario_id);
    ZKTR_PRINT(TR_DEBUG, "Switchover of scenario [%u] is failed by the scenario group switchover configuration.\n",
               static_cast<unsigned>(taken->scenario_id));
  }
  return ok;
}

void group_task_failover_c::_release_failover_commands() {
  std::vector<std::unique_ptr<scen_cmd_s>> commands;
  {
    std::lock_guard<std::mutex> l(_commands_lock);
    commands.swap(_commands);
  }
  // A sender still in its exchange is waited for: it uses its record.
  for (auto& c : commands)
    if (c->sender.joinable()) c->sender.join();
}

bool group_task_failover_c::_failover_scenario_in_group(uint64_t scenario_id) {
  ZKTR_ENTRY("group_task_failover_c::_failover_scenario_in_group");
  if (!_mng.has_command_routine()) return false;
  z_command_c command(z_cmd::group_start_failover, 'P', 0);
  command.set_id(utl_n::sequential_number());
  command.data()->add_generic_value("switch_to_backward", _to_backward);
  if (!_is_failover) command.data()->add_generic_value("run_reverse_scenario", _run_reverse);
  command.data()->add_generic_value("Failover", false);
  std::unique_ptr<z_command_c> answer(command.create_answer(0));
  if (!answer) {
    ZKTR_PRINT(TR_ERROR, "Unable to create answer to command %s\n", group_cmd_name(command));
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Invoke the scenario [%u] to perform \"failover\" procedure...\n",
             static_cast<unsigned>(scenario_id));
  const uint32_t id = static_cast<uint32_t>(scenario_id);
  bool result = false, pending = true;
  const bool ran = _mng.run_command(id, command, *answer);
  if (ran) {
    answer->data()->get_generic_value("Result", result);
    answer->data()->get_generic_value("Pending", pending);
  }
  if (!ran || !result) {
    ZKTR_PRINT(TR_ERROR, "Failed to ask scenario [%u] to failover.\n", id);
    return false;
  }
  if (!pending) {
    ZKTR_PRINT(TR_DEBUG, "The scenario [%u] is successfully & immediately finished \"failover\" procedure.\n", id);
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Waiting for the scenario [%u] to finish \"failover\" procedure.\n", id);
  _mng.set_scen_failover_state(_group_id, id, true);
  const int32_t w = _mng.wait_scen_failover_finish(_group_id, id);
  _mng.clear_scen_failover_state(_group_id, id);
  if (w == 1) {
    ZKTR_PRINT(TR_DEBUG, "The scenario [%u] is successfully finished \"failover\" procedure.\n", id);
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Timed out when waiting for scenario [%u] to finish failover.\n", id);
  return false;
}

// ----- switch-over

bool group_task_switchover_c::_call() {
  ZKTR_ENTRY("group_task_switchover_c::_call");
  ZKTR_PRINT(TR_DEBUG, "Executing group task \"switchover\"...\n");
  if (_from_index == from_management) {
    ZKTR_PRINT(TR_DEBUG, "The \"switchover\" command is sent from CS...\n");
    // This engine leads the whole group's switch-over, as the scenario addressed.
    _from_index = _dest_index;
    _dest_index = 0;
    _failover_call();
    ZKTR_PRINT(TR_DEBUG, "Group task \"switchover\" is completed with result [%s]\n", _result ? "success" : "failure");
    return _result;
  }
  ZKTR_PRINT(TR_DEBUG, "group_id:[%u]  from_index:[%u]  to_backward:[%u]  dest_index:[%u]\n", _group_id,
             static_cast<unsigned>(_from_index), static_cast<unsigned>(_to_backward),
             static_cast<unsigned>(_dest_index));
  _result = false;
  std::vector<uint32_t> ids;
  std::unique_ptr<scenario_conf_c> conf = _conf_and_ids(ids, false);
  if (conf && _from_index == 0) {
    ZKTR_PRINT(TR_DEBUG, "The \"switchover\" command is sent from remote scenario group...\n");
    uint32_t s = 0, d = 0;
    if (group_mng_c::entry_of(*conf, _dest_index, s, d)) {
      ZKTR_PRINT(TR_DEBUG, "Found scenario ID [%u] & descendant_id [%u] in the group.\n", s, d);
      _result = _failover_scenario_in_group(_dest_index);
    }
  } else if (conf) {
    ZKTR_PRINT(TR_DEBUG, "The \"switchover\" command is sent from local scenario ...\n");
  }
  ZKTR_PRINT(TR_DEBUG, "Group task \"switchover\" is completed with result [%s]\n", _result ? "success" : "failure");
  return _result;
}
