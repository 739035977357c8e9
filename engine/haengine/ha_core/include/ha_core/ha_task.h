// The HA tasks: every piece of HA work that takes time or must not overlap
// with other HA work of the same pair runs as an ha_task_c on the pair's one
// queue thread ("HA task queue - <forward id>"), in posting order. A task
// with an answer command writes "Result" into it and sends it back to its
// scenario once _call ends. The switch-over records that carry what one step
// of a switch-over learns to the later ones are static here.
//
//   core.post_task(7, new task_reboot_c(7, 2));      // runs on "HA task queue - 7"
//   ha_task_c::set_switchover_host_index(7, 2);
//   uint32_t ms = ha_task_c::get_switchover_time(7);
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mtk/mutex.h"
#include "mtk/task_queue.h"
#include "net_redirection/ha_core_face.h"
#include "transport/z_command.h"

class db_conf_c;
class ha_stats_c;
class message_c;
class network_mapping_list_c;
class scenario_conf_c;
class z_data_c;
class zkha_c;

class ha_task_c : public task_queue_item_c {
 public:
  ha_task_c(zkha_c& core, uint32_t scenario_id) : _core(core), _scenario_id(scenario_id) {}
  // Frees neither the answer command nor the result data: each task does.
  ~ha_task_c() override;

  uint32_t scenario_id() const { return _scenario_id; }
  // Taken over; answered with "Result" and sent to the scenario's instance of
  // host_index when _call ends.
  void set_answer_command(z_command_c* answer, uint64_t host_index);

  // ----- switch-over records: (scenario id) -> value, process-wide
  static void set_switchover_host_index(uint32_t scenario_id, uint64_t host_index);
  static void remove_switchover_host_index(uint32_t scenario_id);
  // 0 when none.
  static uint64_t get_switchover_host_index(uint32_t scenario_id);
  static void add_switchover_begin_time(uint32_t scenario_id, uint32_t begin);
  // The begin of a switch-over that spent `spent` ms on the old active host.
  static void add_switchover_begin_time_from_master(uint32_t scenario_id, uint32_t spent);
  // 0 when none.
  static uint32_t get_switchover_begin_time(uint32_t scenario_id);
  static void remove_switchover_begin_time(uint32_t scenario_id);
  // Milliseconds since the begin (since tick 0 without one); one wrap of the tick allowed.
  static uint32_t get_switchover_time(uint32_t scenario_id);
  static void set_run_reverse_scenario(uint32_t scenario_id, bool run);
  static void remove_run_reverse_scenario(uint32_t scenario_id);
  // False (out untouched) without an entry.
  static bool get_run_reverse_scenario(uint32_t scenario_id, bool& run);

 protected:
  // The task's work; the answer command is sent after it.
  virtual bool _work() = 0;
  // A task whose work is not on this host yet: traced, answered false, ended.
  bool _absent(const char* what);
  // Through the control service to the switch-over host when it is not the
  // failover replica (through_control_service), else through the core.
  void _notify_msg(scenario_conf_c* conf, uint32_t scenario_id, uint64_t host_index, const char* message_id,
                   bool through_control_service);
  void _notify_msg(scenario_conf_c* conf, uint32_t scenario_id, uint64_t host_index, const message_c& message,
                   bool through_control_service);

  zkha_c& _core;
  uint32_t _scenario_id;
  std::unique_ptr<z_command_c> _answer;
  uint64_t _answer_host = 0;
  // Filled by one task for a follow-up one (the release task for the reboot task).
  z_data_c* _result_data = nullptr;

 private:
  bool _call() final;
};

// ----- the task classes; each one's work comes with its own unit

// Reboots this host after a switch-over (reboot_dns_tasks.cpp): the services
// to manual start, "Dhcp" stopped, then graceful and forceful restart
// requests (platform/reboot.h); every pause on the installed clock.
class task_reboot_c : public ha_task_c {
 public:
  // app_type 13: none; file: the saved scenario when the core holds none.
  task_reboot_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index, const char* host_name = nullptr,
                int32_t app_type = 13, const char* file = nullptr);
  ~task_reboot_c() override;
  const char* get_task_name() override { return "HA task reboot"; }
  // The record the release task before it filled ("Result", "is_sw_reboot").
  void set_command_data(std::shared_ptr<z_data_c> data) { _data = std::move(data); }
  // The application's database tree a peer sent (HAReboot); null: none.
  void set_db_tree(std::shared_ptr<db_conf_c> tree) { _db_tree = std::move(tree); }
  // The time-outs and the privilege's outcome are kept for the process;
  // tests start again from none.
  static void forget_process_state();

 protected:
  bool _work() override;
  uint64_t _host_index;
  std::string _text1, _text2;  // the host name, the scenario file
  int32_t _app_type;
  std::shared_ptr<z_data_c> _data;
  std::shared_ptr<db_conf_c> _db_tree;
};

class task_dns_scavenging_c : public ha_task_c {
 public:
  task_dns_scavenging_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index, const char* dns_server,
                        const char* record_name);
  ~task_dns_scavenging_c() override;
  const char* get_task_name() override { return "HA task DNS scavenging"; }
  const std::string& dns_server() const { return _dns_server; }
  const std::string& record_name() const { return _record_name; }
  // Where the DNS utilities write their scripts (empty: the host root's "tmp").
  void set_working_directory(const char* dir) { _work_dir = dir ? dir : ""; }

 protected:
  bool _work() override;
  uint64_t _host_index;
  std::string _dns_server, _record_name, _work_dir;
};

// The tasks that work for one host of a scenario.
class ha_host_task_c : public ha_task_c {
 public:
  ha_host_task_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index)
      : ha_task_c(core, scenario_id), _host_index(host_index) {}
  uint64_t host_index() const { return _host_index; }

 protected:
  bool _work() override { return _absent(get_task_name()); }
  uint64_t _host_index;
};

// The recover, release and grab tasks: resource_tasks.h.

// The new active host's side of a switch-over or failover: this host takes
// the network resources, runs StandByToActive, starts the reverse scenario
// and the services; the peer (host index) is told and the checks restart.
class task_start_scenario_c : public ha_host_task_c {
 public:
  // host_index: the peer's (the old active host) in the scenario that now
  // runs here; the new run takes peer_timestamp + 1.
  task_start_scenario_c(zkha_c& core, uint32_t scenario_id, uint32_t peer_timestamp, bool force_resync,
                        uint64_t host_index);
  ~task_start_scenario_c() override;
  const char* get_task_name() override { return "HA task start scenario"; }
  // The management service's split-brain index ("SBPIdx") moved by delta:
  // 0 done or not that service's scenario, -1 failed or no scenario.
  int32_t _increment_split_brain_index(int32_t delta);
  // "ForceResyncOnHASwitchover" of haengine.cfg.
  static bool force_resync_setting();
  bool force_resync() const { return _force_resync; }
  uint32_t timestamp() const { return _timestamp; }
  // A switch-over's start (not a failover's, nor a hand-back's own): a
  // failed activation gives back what it took and starts the old active
  // host again (StartHAScenario with "HandBack").
  void set_hand_back(bool on) { _hand_back = on; }
  // A failover's start: a failed activation is tried again every heartbeat
  // while the scenario stays automatic, the pair blocked meanwhile; a try
  // that fails as the one before says nothing new.
  void set_retry_while_automatic(bool on) { _retry = on; }
  bool _repeat_on_failure() override { return _retrying; }
  // How the addresses' last holder let them go: the peer that handed the
  // scenario over released them; a failover lost it.
  void set_last_holder(net_res_holder_e holder) { _holder = holder; }

 protected:
  bool _work() override;
  // One activation; *retried: it failed and is to be tried again.
  bool _attempt(bool* retried);
  bool _automatic();
  // Activation here; *start_checks: restart the is-alive checks after;
  // *app_down: this host took over but its application did not start.
  bool _start_scenario(bool* start_checks, bool* app_down);
  void _notify_msg(uint32_t scenario_id, const message_c& message);
  void _notify_msg(uint32_t scenario_id, const char* message_id);
  void _hand_back_to_peer(scenario_conf_c& conf, uint64_t peer);

  uint32_t _timestamp;
  bool _force_resync;
  bool _hand_back = false;
  bool _resources_taken = false;  // by this activation
  bool _retry = false;
  bool _retrying = false;
  int64_t _last_try_ms = 0;  // monotonic
  std::vector<std::string> _last_failure;  // the ids the last failed try notified
  net_res_holder_e _holder = net_res_holder_e::unknown;
  std::unique_ptr<scenario_conf_c> _conf;
};

// The old active host's side: stop here, give up the network resources, run
// ActiveToStandBy, then hand the scenario to the peer (StartHAScenario), or
// tell it to stay (SetHAState 0) when the release failed.
class task_stop_scenario_c : public ha_host_task_c {
 public:
  task_stop_scenario_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index, bool failover)
      : ha_host_task_c(core, scenario_id, host_index), _failover(failover) {}
  ~task_stop_scenario_c() override;
  const char* get_task_name() override { return "HA task stop scenario"; }
  // The adapters a full-system master takes off the network: the text after
  // the first ':' of each MasterVirtualNetworkName whose replica name is set.
  static std::vector<std::string> adapters_to_disable(network_mapping_list_c& map);

 protected:
  bool _work() override;
  bool _stop_scenario(int32_t& app_type);
  bool _release_res(scenario_conf_c& conf);
  void _take_master_off_network(scenario_conf_c& conf, uint64_t peer);
  bool _failover;
};

// Whether the scenario's network resources are on a host (dns_flag_tasks.cpp);
// the run permission calls _call itself and reads the reason.
class task_check_net_res_c : public ha_host_task_c {
 public:
  using ha_host_task_c::ha_host_task_c;
  // conf is not owned and outlives the task; mode 1: every resource.
  task_check_net_res_c(zkha_c& core, scenario_conf_c& conf, uint64_t host_index, int32_t mode);
  ~task_check_net_res_c() override;
  const char* get_task_name() override { return "HA task check net res"; }
  // 4 until a check decided; then the deciding resource's kind.
  uint32_t reason() const { return _reason; }

 protected:
  bool _work() override;
  scenario_conf_c* _conf = nullptr;
  int32_t _mode = 0;
  uint32_t _reason = 4;
};

// The adapters' dynamic DNS registration as the scenario needs it on this
// host and the other cluster nodes, and the TTL of the master's record on
// every DNS server (dns_flag_tasks.cpp).
class task_modify_DNS_flag_c : public ha_host_task_c {
 public:
  task_modify_DNS_flag_c(zkha_c& core, scenario_conf_c& conf, uint64_t host_index);
  task_modify_DNS_flag_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index);
  ~task_modify_DNS_flag_c() override;
  const char* get_task_name() override { return "HA task modify DNS flag"; }
  enum action_e : int32_t { clear_flag = 0, set_flag = 1, leave_flag = 2 };
  // The registration's action by RedirectDNS, SwitchCompName, MoveIP, and
  // whether this host is the forward direction's master (o) of a Backward scenario.
  static int32_t action_for(bool redirect_dns, bool switch_name, bool move_ip, bool o, bool backward);
  int32_t action() const { return _action; }
  const std::vector<uint32_t>& dns_servers() const { return _numbers; }
  // A cluster node's HAChangeDNSFlag answer: true for "Result" true, else the
  // answer's "Message" (EG00346's text without one) into why.
  static bool read_flag_answer(z_command_c& answer, std::string& why);

 protected:
  bool _work() override;
  // The TTL of the record on every server; false when one refused it.
  bool _update_ttls();
  // The other cluster nodes' HAChangeDNSFlag (a node only).
  void _tell_cluster_nodes();
  std::unique_ptr<scenario_conf_c> _conf;  // a copy: the task runs later
  int32_t _action = leave_flag;
  uint32_t _ttl = 60;
  std::vector<std::string> _texts;   // host address, record name, key file
  std::vector<uint32_t> _numbers;    // the DNS servers
};

// The active host's first step of a switch-over (and its answer to a
// database-restart request): the peer is told, the application stopped and
// StopDB run, the end of replication marked; undone when the stop fails.
class task_start_move_resources_c : public ha_host_task_c {
 public:
  // try_db_start: first try to bring the application up here; db_start_only: never move.
  task_start_move_resources_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index, bool try_db_start = false,
                              bool db_start_only = false)
      : ha_host_task_c(core, scenario_id, host_index), _try_db_start(try_db_start), _db_start_only(db_start_only) {}
  ~task_start_move_resources_c() override;
  const char* get_task_name() override { return "HA task start move resources"; }

 protected:
  bool _work() override;
  bool _start_move_res(scenario_conf_c& conf);
  bool _try_to_start_db(scenario_conf_c& conf);
  bool _try_db_start;
  bool _db_start_only;
};

// The is-alive section's heartbeat and time-out in seconds as the HA core
// counts them: a missing value takes the schema's default, one below the
// schema's least is raised to it (raised, with the value given), one past
// the most is lowered.
struct is_alive_time_s {
  const char* setting;
  int64_t seconds;
  int64_t given;
  bool raised;
};
struct is_alive_times_s {
  is_alive_time_s heartbeat, timeout;
};
is_alive_times_s is_alive_times(scenario_conf_c& conf);

// The failover replica's check of the master, once a heartbeat: a failure
// acts from the second failed check in a row once the master has been
// without a good check for "IsAliveTimeout" seconds, and is then reported
// (the manual road) or failed over; a good check after a report says so.
// Every wait is on the installed clock (platform/clock.h).
class task_ping_master_c : public ha_host_task_c {
 public:
  // No configuration: the task has nothing to check and ends.
  task_ping_master_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index);
  // conf is copied; stats (the scenario's, may be null) are not owned: the
  // task holds them with the core, whose end_is_alive_checks removes it
  // before they go.
  task_ping_master_c(zkha_c& core, scenario_conf_c& conf, uint64_t host_index, ha_stats_c* stats);
  ~task_ping_master_c() override;
  const char* get_task_name() override { return "HA task alive-ping"; }
  bool _repeat_on_failure() override { return true; }
  // The key is a scenario id.
  bool _to_be_removed(const void* key) override;
  // No working network adapter on this host.
  virtual bool _is_host_isolated();
  // One check for a scenario group's decision: whether the master is OK.
  bool is_alive_for_group_failover(std::string* out);
  // The message describing a failed master state (null for 5).
  static const char* state_message(int32_t state);

 protected:
  // One pass; false: again later, behind the queue's other tasks.
  bool _work() override;
  // The master's state (0 to 5), details of a failure into out.
  virtual int32_t _is_alive(std::string& out);

 public:
  // One platform check step (what _is_alive runs second).
  void check_virtual_platform() { _check_virtual_platform(); }
  // The master's A record on the first DNS server kept (what _is_alive runs first).
  void check_master_a_record() { _check_master_a_record(); }
  // What that check asks of which server, read from the configuration;
  // false: nothing to check (redirection off, no server or no address).
  struct a_record_s {
    std::string server, name, address, key_file;
    uint32_t ttl = 0;
  };
  bool _master_a_record(a_record_s& out);

 protected:

  std::unique_ptr<scenario_conf_c> _conf;
  ha_stats_c* _stats = nullptr;
  // The queue's scenario the record is held under (the id the task was made with).
  uint32_t _stats_held_as = 0;
  // Monotonic milliseconds (plat::clock().mono_ms()); no check yet until _checked.
  int64_t _last_good_check_ms = 0;
  int64_t _last_check_ms = 0;
  bool _checked = false;
  // The last check the master really answered (an isolated host's forced
  // good ones aside), and whether this host's isolation has been said.
  int64_t _last_heard_ms = 0;
  bool _isolation_notified = false;
  int32_t _last_result = 5;
  uint32_t _descendant_id = 0;
  uint64_t _peer_index = 1;
  uint32_t _master_ip = 0;
  uint16_t _master_port = 0;
  uint32_t _own_ip = 0;
  uint16_t _own_port = 0;
  bool _failure_notified = false;
  // The witnesses refused the takeover (said once until they grant it or the master answers).
  bool _witness_refused = false;

 private:
  // Every tenth call of the engine's is-alive tasks for a full-system
  // scenario: the replica's platform connection; its first ten bad checks in
  // a row are reported, then every tenth.
  void _check_virtual_platform();
  // While the master lives its A record stays on the first DNS server: a lost
  // one is added again and its scavenging scheduled.
  void _check_master_a_record();
  // Whether the scenario's group takes the failure over (stop: end the checks).
  bool _check_if_group_failover_handled(const std::string& failure, bool& stop);
  bool _scenario_flag(uint32_t row, bool fallback);
  // A failover copies what this task knows of the peer.
  friend class task_grab_resources_c;
};

// ----- the queues: one per pair, keyed by the pair's forward id

struct ha_task_sc_queue_s {
  explicit ha_task_sc_queue_s(uint32_t scenario_id);
  ~ha_task_sc_queue_s();
  uint32_t scenario_id;
  std::unique_ptr<task_queue_thread_c> thread;
};

class ha_task_queue_thread_mgr {
 public:
  explicit ha_task_queue_thread_mgr(zkha_c& core) : _core(core) {}
  // Ends every queue's thread; waiting tasks are freed unrun.
  ~ha_task_queue_thread_mgr();

  // The queue of the pair (made on the first post) takes the task; after
  // terminate, the task is freed unrun (traced).
  void post_task(uint32_t scenario_id, ha_task_c* task);
  void remove_scenario_tasks(uint32_t scenario_id, uint32_t key);
  // Ends every queue: the running task finishes, waiting ones are freed.
  void terminate();

 private:
  ha_task_sc_queue_s* _find_task_queue(uint32_t key) REQUIRES(_lock);

  zkha_c& _core;
  mtk_plain_mutex_c _lock;
  std::map<uint32_t, std::unique_ptr<ha_task_sc_queue_s>> _queues GUARDED_BY(_lock);
  bool _terminated GUARDED_BY(_lock) = false;
};
