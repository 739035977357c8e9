// The tasks of a scenario group: the coordinated failover and switch-over
// (commands to each scenario's engine in dependency order, one short-lived
// thread per command, one answer collected a pass) and the readiness and
// redundancy checks that precede a failover. Run on the manager's "GROUP"
// queue (post_task) or on the caller's thread (exec_task).
//
//   group_task_check_if_failover_ready_c ready(groups, 7, 3, true, 0);
//   if (group_mng_c::exec_task(&ready)) groups.post_task(new group_task_failover_c(groups, 7, 3, true, 0));
//
// The from index says who asks: 0 another engine of the group, from_management
// the management side, any other value the scenario of this engine that asks.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mtk/task_queue.h"

class group_mng_c;
class scenario_conf_c;

// The XML texts the group commands carry, read bounded and defensively.
namespace group_xml_n {
struct state_s {
  uint64_t scenario_id = 0;
  std::string state;
};
// Entries past this many are not read.
constexpr size_t max_entries = 4096;
// The root's children with a "ScenarioID" attribute; false when not XML.
bool read_id_list(const std::string& text, std::vector<uint64_t>& out);
// "<object><data ScenarioID State/>...</object>"; false when not XML.
bool read_state_list(const std::string& text, std::vector<state_s>& out);
std::string write_state_list(const std::vector<state_s>& list);
}  // namespace group_xml_n

class z_c;
class z_command_c;

class group_task_c : public task_queue_item_c {
 public:
  static constexpr uint64_t from_management = 0xFFFFFFFEull;

  group_task_c(group_mng_c& mng, uint32_t group_id, uint64_t from_index, uint64_t dest_index)
      : _mng(mng), _group_id(group_id), _from_index(from_index), _dest_index(dest_index) {}
  ~group_task_c() override;
  bool result() const { return _result; }
  const std::string& reason() const { return _reason; }
  uint32_t group_id() const { return _group_id; }
  uint64_t from_index() const { return _from_index; }
  uint64_t dest_index() const { return _dest_index; }

 protected:
  // The group configuration copy and its scenario ids; false (traced) when
  // the group is not started, or not failing over together when asked.
  std::unique_ptr<scenario_conf_c> _conf_and_ids(std::vector<uint32_t>& ids, bool need_together);

  group_mng_c& _mng;
  uint32_t _group_id;
  uint64_t _from_index;
  uint64_t _dest_index;
  bool _result = false;
  std::string _reason;
};

class group_task_failover_c : public group_task_c {
 public:
  // Scenario state names of the state list, 0 to 7.
  static const char* state_name(uint32_t state);

  group_task_failover_c(group_mng_c& mng, uint32_t group_id, uint64_t from_index, bool to_backward,
                        uint64_t dest_index);
  ~group_task_failover_c() override;
  const char* get_task_name() override { return _is_failover ? "group task failover" : "group task switchover"; }
  bool _call() override;
  // The readiness check's state list (XML, may be empty).
  void set_state_list(const std::string& text) { _state_list = text; }
  void set_run_reverse(bool on) { _run_reverse = on; }

  // One command of a coordinated failover.
  struct scen_cmd_s {
    std::unique_ptr<z_command_c> command;
    std::unique_ptr<z_command_c> answer;
    scenario_conf_c* conf = nullptr;  // borrowed: the task's copy
    uint64_t scenario_id = 0;
    uint64_t descendant_id = 0;
    bool runs_backward = false;
    std::vector<uint64_t> dependencies;
    bool done = false;  // under the task's lock
    std::thread sender;
  };

 protected:
  bool _failover_call();
  bool _coordinated(scenario_conf_c& conf, const std::vector<uint32_t>& ids);
  bool _failover_scenario_in_group(uint64_t scenario_id);
  void _compose_failover_commands(scenario_conf_c& conf, const std::vector<uint32_t>& ids);
  void _get_scenarios_to_send(const std::vector<uint64_t>& done, const std::vector<scen_cmd_s*>& sent,
                              std::vector<scen_cmd_s*>& to_send);
  void _send_to_ready_scenarios(std::vector<scen_cmd_s*>& sent, std::vector<scen_cmd_s*>& to_send);
  bool _wait_for_failover_completion(std::vector<uint64_t>& done, std::vector<scen_cmd_s*>& sent);
  void _release_failover_commands();
  void send_command_asynch(scen_cmd_s& cmd);
  void _notify(const char* id, uint64_t scenario);

  bool _to_backward;
  uint64_t _notified_scenario = 0;
  bool _is_failover = true;
  bool _run_reverse = false;
  std::string _state_list;
  std::vector<uint64_t> _failover_list;
  std::vector<std::unique_ptr<scen_cmd_s>> _commands;  // under _commands_lock
  std::mutex _commands_lock;
  std::condition_variable _command_done;
};

class group_task_switchover_c : public group_task_failover_c {
 public:
  group_task_switchover_c(group_mng_c& mng, uint32_t group_id, uint64_t from_index, bool to_backward,
                          uint64_t dest_index)
      : group_task_failover_c(mng, group_id, from_index, to_backward, dest_index) {
    _is_failover = false;
  }
  bool _call() override;
  void set_switchover_scen_ids(const std::vector<uint64_t>& ids) { _failover_list = ids; }
};

class group_task_check_if_failover_ready_c : public group_task_c {
 public:
  group_task_check_if_failover_ready_c(group_mng_c& mng, uint32_t group_id, uint64_t from_index, bool to_backward,
                                       uint64_t dest_index)
      : group_task_c(mng, group_id, from_index, dest_index), _to_backward(to_backward) {}
  const char* get_task_name() override { return "group task check if failover ready"; }
  bool _call() override;
  void set_check_redundancy(bool on) { _check_redundancy = on; }
  // A scenario of this engine; its state name into state.
  bool _check_if_failover_ready(uint64_t scenario_id, bool to_backward, std::string& state);
  // The engine of another scenario of the group.
  bool _check_if_failover_ready(uint64_t target, bool to_backward, std::string& state, scenario_conf_c* conf,
                                uint64_t group_scenario);

 private:
  bool _to_backward;
  bool _check_redundancy = false;
};

class group_task_check_redundancy_c : public group_task_c {
 public:
  group_task_check_redundancy_c(group_mng_c& mng, uint32_t group_id, uint64_t scenario_id, bool to_backward)
      : group_task_c(mng, group_id, scenario_id, 0), _to_backward(to_backward) {}
  const char* get_task_name() override { return "group task check redundancy"; }
  bool _call() override;
  // Whether the group lists redundant scenarios for the failed one (set by _call).
  bool check_redundancy() const { return _check_redundancy; }
  bool _check_if_redundant_scen_alive(uint64_t target, std::string& reason, scenario_conf_c* conf,
                                      uint64_t redundant);

 private:
  bool _to_backward;
  bool _check_redundancy = false;
};
