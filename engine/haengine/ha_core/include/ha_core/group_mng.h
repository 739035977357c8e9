// The scenario groups that run on this engine: a copy of each started group's
// configuration (read from its signed file "<cfgdir>/<G>.vkf"), the failover
// state of each group and of the scenarios a running group failover waits
// for, the "GROUP" queue on which group tasks run, and the routine through
// which group code reaches a scenario of this engine. One manager per engine
// (the HA core owns it); nothing of it is process-wide.
//
//   group_mng_c& groups = core.groups();
//   groups.init(config_dir, [&](uint32_t id, z_command_c& c, z_c& a) { return ...; });
//   groups.start_group(7);                          // false: not loaded, bad version or signature, not distributed
//   if (groups.is_group_failover(7)) groups.post_task(new group_task_failover_c(groups, 7, 3, true, 0));
//
// The group list's lock is never held across a wait, a send or a task: the
// tasks work on configuration copies.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ha_core/live_receivers.h"

class message_c;
class scenario_conf_c;
class task_queue_thread_c;
class z_c;
class z_command_c;
class group_task_c;

class group_mng_c {
 public:
  // Hands a group command to the scenario of that id on this engine and fills the answer.
  using command_routine_t = std::function<bool(uint32_t scenario_id, z_command_c& command, z_c& answer)>;
  // The bound of the waits for a scenario's failover and for a group's end.
  static constexpr int64_t failover_wait_ms = 900'000;
  static constexpr int64_t group_wait_step_ms = 3'000;
  // GroupType values that are started.
  static constexpr uint32_t type_distributed = 3;
  static constexpr uint32_t type_customized = 4;

  group_mng_c();
  virtual ~group_mng_c();
  group_mng_c(const group_mng_c&) = delete;
  group_mng_c& operator=(const group_mng_c&) = delete;

  void init(const std::string& config_dir, command_routine_t routine);
  bool start_group(uint32_t group_id);
  bool update_group(const char* path);
  bool update_group(scenario_conf_c& conf);
  // A group file a scenario of group_id received: checked, kept as that
  // group's file in the configuration directory and the started group
  // updated; false (nothing kept) when it fails a check or names another group.
  bool receive_group_file(const char* path, uint32_t group_id);
  bool stop_group(uint32_t group_id);
  // A copy the caller owns; null when the group is not started.
  std::unique_ptr<scenario_conf_c> get_group_conf(uint32_t group_id);

  // The queue runs and frees the task; after end_queue it is freed unrun.
  void post_task(group_task_c* task);
  // Runs the task here; the caller keeps it. False for none.
  static bool exec_task(group_task_c* task);
  void remove_group_tasks(uint32_t group_id);
  // Ends the queue: the running task finishes, waiting ones are freed.
  void end_queue();
  // The receivers of this engine's group connections (group_recv.h).
  // Shared: a receiver may go after the manager, on the transport's thread.
  const std::shared_ptr<live_receivers_c>& receivers() { return _receivers; }

  bool is_group_failover(uint32_t group_id);
  bool check_if_group_in_failover(uint32_t group_id);
  bool is_scen_primary(uint32_t group_id, uint32_t scenario_id, bool& primary);
  bool is_exec_scen_failover_config(uint32_t group_id);
  void set_group_failover_state(uint32_t group_id, bool in_failover);
  bool wait_group_failover_finish(uint32_t group_id, bool& finished);
  void set_scen_failover_state(uint32_t group_id, uint32_t scenario_id, bool in_failover);
  // 1 finished, 0 time-out, 2 the group or the scenario is not marked.
  int32_t wait_scen_failover_finish(uint32_t group_id, uint32_t scenario_id);
  void clear_scen_failover_state(uint32_t group_id, uint32_t scenario_id);
  // The scenarios on which no other scenario of the group depends, in list order.
  static void get_coordinator_candidates(scenario_conf_c* conf, std::vector<uint32_t>& out);
  std::string _get_group_conf_file_name(uint32_t group_id) const;

  // Whether the address is the "IP" of a host of a scenario of the started group.
  bool is_group_host(uint32_t group_id, const char* address);
  // Through the command routine; false without one.
  bool run_command(uint32_t scenario_id, z_command_c& command, z_c& answer);
  bool has_command_routine();

  // ----- what the group tasks reach outside (tests script other engines here)
  // One exchange with the engine of the scenario (host 1 when it runs
  // backward, else host 2) on a "Prod" 6 connection: 0 or the transport's code.
  virtual int32_t send_group_command(scenario_conf_c& conf, uint64_t scenario_id, bool runs_backward,
                                     z_command_c& command, z_c* answer, uint64_t from_index);
  // A group notification under the scenario.
  virtual void notify(uint32_t group_id, uint64_t scenario_id, const message_c& message);
  // A stopped group's notifications lose their list.
  virtual void register_group(scenario_conf_c& conf, bool started);

  // A group file's configuration, read bounded and checked (version and
  // signature) before any field is used; null with why.
  static std::unique_ptr<scenario_conf_c> load_checked(const char* path, std::string& why);
  // The "Failover_together" status and "GroupType" of a group configuration.
  static bool failover_together(scenario_conf_c& conf);
  static uint32_t group_type(scenario_conf_c& conf);
  static uint32_t group_id_of(scenario_conf_c& conf);
  // The entry of X: the scenario S whose id or descendant D is X.
  static bool entry_of(scenario_conf_c& conf, uint64_t x, uint32_t& s, uint32_t& d);
  static uint32_t descendant_of(scenario_conf_c& conf, uint32_t s);

 private:
  struct failover_scen_s {
    uint32_t scen_id = 0;
    uint32_t descendant_id = 0;
    bool finished = false;
  };
  struct scen_group_s {
    uint32_t group_id = 0;
    std::unique_ptr<scenario_conf_c> conf;
    bool in_failover = false;
    bool failover_done = false;
    std::vector<std::unique_ptr<failover_scen_s>> failover_scens;
  };
  scen_group_s* _find(uint32_t group_id);
  failover_scen_s* _find_scen(scen_group_s& group, uint32_t scenario_id);
  bool _store(scenario_conf_c& conf, bool may_start);

  std::mutex _lock;  // the groups, their states and their failover lists
  std::condition_variable _changed;
  std::vector<std::unique_ptr<scen_group_s>> _groups;
  command_routine_t _command_routine;
  std::string _config_dir;

  std::mutex _queue_lock;
  std::unique_ptr<task_queue_thread_c> _queue;
  bool _queue_ended = false;
  std::shared_ptr<live_receivers_c> _receivers = std::make_shared<live_receivers_c>();
};
