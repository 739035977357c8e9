// The two command executors of a kid connection on "SendCommandThread": the
// sender of the commands routed to the kid (one at a time, in queue order, an
// is-alive command on an idle link when "EnableZKnetAliveCheck" is on), and
// the executor of the kid's answers to the connector's "Run" and "Stop".
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "mtk/sync.h"
#include "replication/rep_connections.h"
#include "utl/thread_pool.h"

class scenario_conf_c;
class z_command_c;

class kid_command_sender_c : public command_sender_c {
 public:
  static constexpr int64_t alive_interval_s = 15;
  static constexpr uint32_t alive_failures_to_drop = 10;
  // The oldest kid engine that takes is-alive commands: 16.1.2.0.
  static constexpr uint32_t alive_min_version = 0x40108000;

  kid_command_sender_c(rep_duplex_c* duplex, uint64_t kid_index, scenario_conf_c* conf);
  ~kid_command_sender_c() override;
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  void add_command(z_command_c* command) override;
  void _check_conn_isalive(int32_t code, int32_t type) override;
  // Something arrived from the kid.
  void mark_peer_alive();
  // Where the kid's answer to a state request of the management side goes (up
  // the tree); without it such a request is sent like any other.
  void set_state_answer_relay(std::function<void(z_command_c&)> relay) { _state_answer_up = std::move(relay); }
  // Whether an is-alive command is due now; else *due_in_ms (when given) is
  // the milliseconds until it is, 0 when none is to come.
  bool _is_alive_check_due(uint32_t* due_in_ms = nullptr);

  // The process's "EnableZKnetAliveCheck", read once; tests set it first.
  static bool alive_check_enabled();
  static void set_alive_check_for_tests(bool on);

  uint32_t failed_alive_checks() const { return _failed_alive_checks.load(); }
  int64_t last_alive_time() const { return _last_alive_time.load(); }

 private:
  int64_t _now();
  z_command_c* _new_alive_command();
  bool _relay_state_request();

  uint64_t _host_index;
  uint32_t _scenario_id = 0;
  std::string _host_name;
  std::atomic<uint32_t> _failed_alive_checks{0};
  std::atomic<int64_t> _last_alive_time{0};
  std::function<void(z_command_c&)> _state_answer_up;
};

class rep_kid_connection_c;

class kid_command_answer_executor_c : public thread_pool_task_executor_c {
 public:
  kid_command_answer_executor_c(rep_kid_connection_c* connection, uint64_t kid_index, scenario_conf_c* conf);
  ~kid_command_answer_executor_c() override;
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.empty() ? nullptr : _name.c_str(); }
  // Takes the answer.
  void add_command(z_command_c* answer);
  void _command_sender_clear();
  size_t queued();

 private:
  rep_kid_connection_c* _connection;
  mtk_crit_section_c _lock;
  std::deque<z_command_c*> _answers;
  std::string _name;
};
