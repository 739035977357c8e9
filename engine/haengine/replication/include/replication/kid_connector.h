// The kid connector: (re)connects one kid, brings the kid's copy of the
// scenario into step with this host and hands the kid over to its kid
// connection. It measures the round trip once and tunes the transport for
// wide-area links, reports the loss of the kid, asks the kid for its state
// and decides whether it continues, is stopped first or is started; starting
// sends the group and scenario configurations (in the older form an older
// engine reads), the cloud configuration and the full-system package, then
// "Run". Runs on "SendCommandThread"; every wait is a delay of
// has_waiting_tasks, never a sleep on the pool thread.
//
//   auto* c = new kid_connector_c(kid, 4, conf);   // the kid connection owns it
//   c->start();  rep_router_c::add_executor(rep_router_c::send_command_pool, c);
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "replication/rep_connections.h"

class scenario_conf_c;
class scenario_stats_c;
class z_connect_data_c;
struct zknet_proxy_setting_s;

// ----- what connecting and starting a kid needs of subsystems this program
// lacks; each is absent by default, and the connector then fails the way the
// operation that needs it fails.

// The HA core (zkha_c, ha_task_c).
class kid_ha_core_i {
 public:
  virtual ~kid_ha_core_i() = default;
  virtual void release_resources(uint32_t scenario_id, uint64_t host_index, bool flag) = 0;
  virtual void reboot_after_so(uint32_t scenario_id, uint64_t host_index) = 0;
  virtual uint32_t get_scenario_timestamp(uint32_t scenario_id) = 0;
};

// The full-system controller (p2v_controller) of one scenario and host.
class kid_p2v_controller_i {
 public:
  virtual ~kid_p2v_controller_i() = default;
  virtual bool repack_and_disk_info(const std::string& package) = 0;
  virtual bool create_packed_disks(const std::vector<std::string>& roots, const std::string& package,
                                   const std::string& host_index) = 0;
};

// The cloud-account manager (cloud_account_mng_c).
class kid_cloud_accounts_i {
 public:
  virtual ~kid_cloud_accounts_i() = default;
  virtual bool create_default_cloud_config_file(const std::string& path) = 0;
  virtual bool load_cloud_config(const std::string& directory) = 0;
  // Writes the loaded accounts in the form older engines read.
  virtual bool save_for_older_engine(const std::string& path) = 0;
};

// What "Run" carries of the scenario object.
struct kid_run_values_s {
  std::string started_by;
  int32_t sync_type = 3;
  int64_t stat_cache = 0;
  bool out_of_band = false;
  std::string host;
  std::string unique_id;
  std::string disk_topology;
};

class kid_start_subsystems_c {
 public:
  virtual ~kid_start_subsystems_c() = default;
  virtual kid_ha_core_i* ha_core() { return nullptr; }
  // A controller for (original id, host, virtual-machine folder) that could
  // be set up, or null.
  virtual std::unique_ptr<kid_p2v_controller_i> new_p2v_controller(uint32_t, uint64_t, const std::string&) {
    return nullptr;
  }
  virtual kid_cloud_accounts_i* cloud_accounts() { return nullptr; }
  // Whether this host is a node of a running failover cluster.
  virtual bool is_cluster() { return false; }
  // False: the connector takes what the router's statistics and configuration hold.
  virtual bool run_values(kid_run_values_s&) { return false; }
};

class kid_connector_c : public kid_connector_i {
 public:
  // How long an HA pair's replica may stay silent before its connection is
  // given up (the is-alive time-out), and the heartbeat that paces its
  // probes and the connect attempts; zeros for any other scenario.
  struct ha_liveness_s {
    uint32_t idle_s = 0;
    uint32_t limit_ms = 0;
  };
  static ha_liveness_s ha_liveness(scenario_conf_c& conf);
  // Connector states.
  enum : int32_t {
    cs_begin = 0,
    cs_taken_over = 1,
    cs_connect = 2,
    cs_wait_stop = 3,
    cs_start_kid = 4,
    cs_wait_run = 5,
    cs_kid_continues = 6,
    cs_replica_stopped = 7,
  };
  // Attempts of the round-trip measurement.
  static constexpr uint32_t rtt_attempts = 7;

  // subsystems: not owned, may be null.
  kid_connector_c(rep_kid_connection_c* connection, uint64_t kid, scenario_conf_c* conf,
                  kid_start_subsystems_c* subsystems = nullptr);
  ~kid_connector_c() override;

  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.empty() ? nullptr : _name.c_str(); }

  // ----- the kid connection's
  int32_t state() override { return get_state(); }
  int32_t get_state();
  bool is_disconnected();
  void start() override;
  void stop() override;
  void interrupt() override;
  bool reach_for_stop(uint32_t bound_ms) override;
  void prohibit_reconnect() override { _reconnect_prohibited = true; }
  bool reconnect_prohibited() override { return _reconnect_prohibited; }
  int32_t peer_state() override { return _peer_state; }
  int32_t peer_prev_state() override { return _peer_prev_state; }
  void set_peer_state(int32_t state) override { _peer_state = state; }
  void set_peer_running() { _peer_state = 0; }
  // False when the kid answered "Run" with failure.
  bool received_command_answer(z_command_c& answer) override;

  // ----- read by tests and traces
  int32_t rtt() const { return _rtt; }
  // Pings the round-trip measurements of this connector sent.
  uint32_t pings_sent() const { return _pings_sent; }
  uint64_t awaited_command_id() const { return _awaited_command_id; }
  int64_t next_attempt_time() const { return _next_attempt_time; }
  const std::string& p2v_metadata_path() const { return _p2v_metadata_path; }
  // "ReplicaDisconnectNotificationTimeout" as this process read it.
  static int64_t disconnect_notification_timeout();
  // Reads a kid's answer to "GetScenarioState" into stats (made for the
  // scenario and the kid); the kid's time-zone bias and clock when it gives
  // them. False when the answer holds no readable state.
  static bool read_state_answer(z_command_c& answer, scenario_stats_c& stats, int32_t* bias, int64_t* clock);
  // Whether a master's "engine_version" text is 12.5.2 or later; anything
  // that is not dotted numbers counts as older.
  static bool version_stops_on_cs(const std::string& text);

 protected:
  // What the transport tuning decided.
  struct net_params_s {
    bool chunk_set = false;  // chunk_length holds the length to ask for
    uint64_t chunk_length = 0;
    bool ssl_requested = false;
    bool streams_raised = false;
    bool chunk_changed = false;
  };

  void _fill_in_greeting(z_connect_data_c& data);
  int32_t _detect_kid_RTT(uint32_t address, uint32_t& count);
  void _adjust_net_params(z_connect_data_c& data, net_params_s& out, bool proxy_in_use);
  bool _perform_connect();
  bool _connect();
  bool _send_scenario_cfg();
  bool _send_group_cfg();
  bool _send_cloud_cfg();
  bool _send_p2v_metadata();
  bool _create_p2v_metadata();
  bool _run_replica();

  // Steps of the state machine.
  void _set_state(int32_t state);
  void _stop_scenario_by_error();
  // A start of the kid that came to nothing: the next waits out _run_backoff.
  void _run_refused();
  void _disconnect();
  // Sends one command to the kid, no answer slot; 0 when sent.
  int32_t _send_to_kid(z_command_c& command);
  // One file to the kid (route 'P', recipient 0); 0 when delivered.
  int32_t _send_file_to_kid(int32_t kind, const std::string& path, z_data_c& values);
  void _notify(const char* id, const std::vector<std::string>& params);
  int64_t _now();
  // The kid's engine level from its packed version: 0 none known, 2 below
  // 16.5.6.0, 3 below 16.5.7.0, 4 current.
  int32_t _kid_level();
  bool _is_ha();
  bool _is_full_system();
  bool _is_hyper_v();

  rep_router_c* _router();
  rep_duplex_c* _duplex();

  uint64_t _host_index;
  std::string _host_name;
  std::string _name;
  uint32_t _scenario_id = 0;
  uint32_t _group_id = 0;
  rep_kid_connection_c* _connection;
  scenario_conf_c* _conf;
  kid_start_subsystems_c* _subsystems;
  reconnect_timeout_c _reconnect_timeout;  // under _backoff_lock
  // Spaces the starts of a kid that refuses "Run" (answers without a result,
  // never answers, or refuses the files before it). A connect succeeds on
  // every such round, so the reconnect back-off alone would retry at once;
  // this one lasts until the kid is taken over. Under _backoff_lock.
  reconnect_timeout_c _run_backoff;
  mtk_crit_section_c _backoff_lock;
  std::atomic<int64_t> _next_attempt_time{0};
  int32_t _rtt = -1;
  // Set by interrupt(), cleared by start(); _wake_fd (an eventfd) is readable
  // while it is set, so that a ping waiting for its reply ends too.
  std::atomic<bool> _interrupted{false};
  int _wake_fd = -1;
  std::atomic<uint32_t> _pings_sent{0};
  mtk_crit_section_c _notify_lock;
  // start() runs on the kid connection's threads (a reset of the link may
  // call it while a step runs): what it touches is atomic or locked.
  std::atomic<bool> _first_connect{true};
  bool _disconnect_reported = false;
  bool _version_mismatch_reported = false;
  std::atomic<bool> _reconnect_prohibited{false};
  int64_t _disconnect_time = 0;
  std::atomic<bool> _ssl_failure_reported{false};
  std::atomic<bool> _full_system_pending{false};
  std::atomic<int32_t> _peer_state{12};
  std::atomic<int32_t> _peer_prev_state{12};
  std::atomic<uint64_t> _awaited_command_id{0};
  mtk_crit_section_c _state_lock;
  int32_t _state = 0;
  std::string _p2v_metadata_path;
  // The last connect attempt's transport code (tests).
  std::atomic<int32_t> _last_connect_code{0};
  // Set by reach_for_stop: from then on the connector makes at most its owed
  // first connect and nothing more. _attempted says a connect attempt ended.
  std::atomic<bool> _for_stop{false};
  std::atomic<bool> _attempted{false};
  std::mutex _attempt_m;
  std::condition_variable _attempt_cv;
  void _attempt_ended();
  // Whether the pool that runs the connector's steps has it.
  virtual bool _in_pool();

 public:
  int32_t last_connect_code() const { return _last_connect_code; }
};
