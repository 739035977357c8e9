// The scenario object: runs one scenario on this host in the role its host
// tree gives (master or replica). It is the scenario's router and fills the
// router's hooks: queued commands are dispatched by type, received files by
// kind. The scenario-operation registry keeps conflicting operations on one
// scenario apart.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "mtk/sync.h"
#include "replication/rep_router.h"
#include "transport/runtime_info.h"

class replicator_c;

// The scenario life cycle (run, stop, suspend, resume, control commands):
// installed by the part of the engine that carries it out. Without it those
// commands are answered false with the message that they are not available.
class scenario_life_cycle_c {
 public:
  virtual ~scenario_life_cycle_c() = default;
  // False when the command is not one it carries out.
  virtual bool execute(replicator_c& scenario, z_command_c& command, z_command_c* answer) = 0;
  static scenario_life_cycle_c* get_instance();
  static void set_instance(scenario_life_cycle_c* instance);
};

// The process-wide registry of running scenario operations.
using scenario_op_key_t = std::pair<uint32_t, uint64_t>;

class scenario_op_lock_c {
 public:
  // Registers code for the key unless the key is registered already (then
  // the operation is refused with "WM04500").
  scenario_op_lock_c(uint32_t scenario_id, uint64_t host_index, int32_t code);
  // Only the holder that inserted the key removes it.
  ~scenario_op_lock_c();
  scenario_op_lock_c(const scenario_op_lock_c&) = delete;
  scenario_op_lock_c& operator=(const scenario_op_lock_c&) = delete;
  // The code stored for the key and whether this holder inserted it.
  bool registered_by_me(int32_t* code) const;
  void release();
  // The code registered for the key, 0 when none.
  static int32_t registered(uint32_t scenario_id, uint64_t host_index);
  // The message id of an operation's display name; null when it has none.
  static const char* display_message(int32_t code);

 private:
  scenario_op_key_t _key;
  int32_t _code;
  bool _was_registered = false;
  bool _inserted = false;
};

class replicator_c : public rep_router_c, public runtime_info_item_c {
 public:
  // The message of a command this host cannot carry out yet.
  static constexpr const char* unavailable_message = "ER09901";

  replicator_c(uint32_t scenario_id, uint64_t host_index, char cluster_drive = 0);
  ~replicator_c() override;

  void on_new_command(uint64_t source, z_command_c* command) override;
  void on_new_file(uint64_t source, z_spool_file_c* file) override;
  void on_host_command(z_command_c& command, z_command_c** answer) override;
  void _get_config_dir(char* buffer) override;
  void _notify(const char* id, const std::vector<std::string>& params) override;
  void _save_scenario_list() override;
  void print(zk_stream_c& out, bool short_format) override;

  // Suspend or RunAr from the sibling backup product (a non-zero "ID"): no answer.
  static bool _is_qbk_integration_cmd(z_command_c& command);
  // Answers "Result" false and notifies that the command is not available here.
  void unavailable(z_command_c& command, z_command_c* answer);

  // The guards of switch-over and failover.
  bool _confirm_scenario_run_state(int32_t type);
  bool _confirm_ha_state_stable(int32_t type);
  // Run-time property changes and actions: not on this host yet (false).
  bool on_change_property_command(z_command_c& command, z_command_c* answer);
  bool execute_action_command(z_command_c& command, z_command_c* answer);

  static bool is_sync_command(int32_t type);
  static bool is_system_state_command(int32_t type) { return type == 59 || type == 76; }

  char cluster_drive() const { return _cluster_drive; }
  void set_cluster_drive(char drive) { _cluster_drive = drive; }
  mtk_crit_section_c& lock() { return _lock; }

 private:
  void _dispatch(z_command_c& command, z_command_c* answer, bool* send);
  void _on_sync_command(z_command_c& command);
  char _cluster_drive;
  mtk_crit_section_c _lock;
  std::string _started_by = "Engine";
};

// Run-time change of a running scenario's properties (commands 103 and 104):
// carried out by the configuration's run-time part, which the program
// installs. Without it both commands are answered false as not available.
class runtime_update_handler_c {
 public:
  virtual ~runtime_update_handler_c() = default;
  // Command 103: whether the updated configuration can be applied here and below.
  virtual bool verify_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer) = 0;
  // Command 104: applies it here and below and replaces the scenario file.
  virtual bool apply_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer) = 0;
  static runtime_update_handler_c* get_instance();
  static void set_instance(runtime_update_handler_c* instance);
};
