// The HA core: one object per engine that knows which HA scenario pairs run
// on this host, in which direction and under which timestamp; raises the HA
// notifications under the right scenario and host; runs the HA tasks of a
// pair one after another on the pair's queue (ha_task.h). The scenario
// runtime calls it when a scenario starts, changes and stops; the operations
// that reach back into the runtime are the engine HA module's (ha_module.h).
//
//   journal_observer_c* observer = nullptr;
//   core.add_running_scenario(conf, host_index, ha_timestamp, &observer);  // a replica gets one
//   core.post_task(scenario_id, new task_stop_scenario_c(scenario_id, 1, true));
//
// No lock of the core is held while a task, a notification or a command send
// runs: a walk of the running list copies what it needs and lets go.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "application_services/ha_resource.h"
#include "ha_core/live_receivers.h"
#include "journal/journal_neighbours.h"
#include "mtk/mutex.h"
#include "net_redirection/ha_core_face.h"
#include "scenario_conf/service_entry.h"

class db_conf_c;
class ha_stats_c;
class ha_task_c;
class ha_task_queue_thread_mgr;
class message_c;
class net_info_c;
class scenario_conf_c;
class scenario_context_i;
class witness_lease_keeper_c;
class z_command_c;
class z_data_c;
class app_services_i;
class ha_net_resources_i;
class network_mapping_list_c;
class vkf_string_array_c;
class p2v_ha_controllers_i;
class hyperv_mng_i;
class ec2_platform_i;
struct ha_resources_request_s;
struct ip_settings_s;
struct zknet_proxy_setting_s;

// One running HA pair: both directions in one record, so that a command or a
// task of either finds the pair.
struct ha_scenario_s {
  explicit ha_scenario_s(uint64_t host_index);
  ~ha_scenario_s();
  // Takes the configuration (a copy) for its direction and derives the other;
  // that direction's timestamp becomes timestamp. An id stays -1 for a
  // configuration that could not be built.
  void update_scenario(scenario_conf_c& conf, uint32_t timestamp);
  bool has(uint32_t id) const;

  int32_t forward_id = -1;
  int32_t backward_id = -1;
  std::unique_ptr<scenario_conf_c> forward;
  std::unique_ptr<scenario_conf_c> backward;
  uint32_t forward_timestamp = 0;
  uint32_t backward_timestamp = 0;
  // The last timestamp each direction ran with on this host, kept over its
  // stop: a host cut off as master still knows its direction is the older.
  uint32_t forward_ran = 0;
  uint32_t backward_ran = 0;
  // The direction ran on this host as its master (with a timestamp).
  bool forward_mastered = false;
  bool backward_mastered = false;
  // Blocked by a takeover, which stays so until the direction it started
  // stops: the older direction is refused here meanwhile. While the takeover
  // is under way the pair tells its peers no timestamp.
  bool blocked = false;
  bool taking_over = false;
  uint64_t host_index;  // this host's, when the record was made
};

// A run-time change of a running HA scenario refreshes the core's record.
class ha_scenario_updater_c {
 public:
  virtual ~ha_scenario_updater_c();
  virtual void update_ha_scenario(scenario_conf_c& received) = 0;
};

class ms_cluster_c;
class group_mng_c;

class zkha_c : public ha_scenario_updater_c, public net_res_ha_core_i {
 public:
  // The script time-out when "HAScriptExecutionTimeout" is missing or 0.
  static constexpr int32_t default_script_timeout_s = 300;

  zkha_c();
  // Ends the HA queues (end_queues) and frees the records.
  ~zkha_c() override;
  zkha_c(const zkha_c&) = delete;
  zkha_c& operator=(const zkha_c&) = delete;

  // ----- what the scenario runtime calls
  // Records the scenario as running and does this host's start-up HA work; a
  // replica gets the journal observer to attach (the caller owns it).
  virtual void add_running_scenario(scenario_conf_c& conf, uint64_t host_index, uint32_t ha_timestamp,
                                    journal_observer_c** observer = nullptr);
  // A running HA scenario's configuration changed; both timestamps stay.
  void update_ha_scenario(scenario_conf_c& conf) override;
  // That direction's timestamp goes to 0 (the record stays); an active
  // is-alive check of the statistics is suspended and its tasks removed.
  virtual void remove_running_scenario(uint32_t scenario_id, ha_stats_c* ha_stats);
  // The run permission of a starting HA scenario (run_permission.cpp); every
  // refusal is notified, and a master older than its reverse gives up what
  // it still holds (the release task posted, then reboot_after_so).
  virtual bool can_run_scenario(scenario_conf_c& conf, uint64_t host_index, bool check_net_res,
                                uint32_t ha_timestamp);
  // The master's release of duplicated resources for a scenario file.
  virtual void release_net_resource(const char* config_path);
  // The timestamp of that direction, the other's into *other; 0 (other
  // untouched) for an id in no record.
  virtual uint32_t get_scenario_timestamp(uint32_t scenario_id, uint32_t* other = nullptr);
  // The last timestamp the other direction of the pair ran with on this host
  // (its stop keeps it); 0 when it never ran here.
  uint32_t other_direction_ran(uint32_t scenario_id);
  // A master's run that may go on: its lease with the witnesses is kept from
  // now until the direction stops here (nothing without "HAWitness").
  void keep_lease(scenario_conf_c& conf, uint64_t host_index);
  // The pair's forward scenario (the key its witnesses know it by); the id
  // itself for one in no record.
  uint32_t pair_of(uint32_t scenario_id);
  // The id of the pair's other direction when it ran on this host as master
  // since the engine started, else -1: a replica that was its master.
  int32_t mastered_other_direction(uint32_t scenario_id);
  // Where a replica that was the other direction's master keeps the files
  // that diverged from the new master's: under the host root, named after
  // that direction and the synchronisation's start ("" when it was none).
  std::string diverged_folder(uint32_t scenario_id);
  // With a file: loaded from it; else a copy of the record's configuration of
  // that direction; null when none.
  std::unique_ptr<scenario_conf_c> get_scenario(uint32_t scenario_id, const char* file = nullptr);
  // A blocked pair is kept blocked over an engine restart: the scenario list
  // carries blocked_ids and start-up gives them back (restore_blocked), so a
  // pair taken over stays so until its unblock.
  bool if_scenario_blocked(uint32_t scenario_id);
  // Blocks the pair for a takeover (under way until end_takeover or unblock).
  void block_scenario(uint32_t scenario_id);
  void unblock_scenario(uint32_t scenario_id);
  // The takeover's direction runs: the pair stays blocked until it stops.
  void end_takeover(uint32_t scenario_id);
  // A blocked pair whose takeover has not ended (a restored block: true).
  bool takeover_under_way(uint32_t scenario_id);
  // The other direction of the pair runs on this host under a timestamp the
  // start's does not pass (a start without one passes none): notified
  // (ER00262) and true. Whoever asks for the start, the older direction never
  // stops the younger one.
  bool refuses_older_direction(scenario_conf_c& conf, uint64_t host_index, uint32_t ha_timestamp);
  std::vector<uint32_t> blocked_ids();
  void restore_blocked(const std::vector<uint32_t>& ids);
  // The master (host 1) notifies as given; another host under the other
  // direction of its pair, as that scenario's master. -1: system-wide.
  void notify(int64_t scenario_id, uint64_t host_index, const char* message_id);
  void notify(int64_t scenario_id, uint64_t host_index, const message_c& message);
  // The scenario and host under which notify files a message of these.
  std::pair<int32_t, uint64_t> filed_as(int64_t scenario_id, uint64_t host_index);
  // While it lives, this thread's notifications through the core are
  // watched (a retried step whose failure may say nothing new): with the ids
  // a step said before, each one that repeats them in order is held, and the
  // first that does not sends what was held and passes with the rest;
  // without, all pass. release() sends what is held, drop() traces it
  // instead; its end sends what is left.
  class held_notifications_c {
   public:
    held_notifications_c(zkha_c& core, const std::vector<std::string>* expected);
    ~held_notifications_c();
    held_notifications_c(const held_notifications_c&) = delete;
    held_notifications_c& operator=(const held_notifications_c&) = delete;
    // Every id notified through it, held or not, in order.
    const std::vector<std::string>& ids() const { return _ids; }
    void release();
    void drop();

   private:
    friend class zkha_c;
    struct held_s {
      int64_t scenario_id;
      uint64_t host_index;
      std::shared_ptr<const message_c> message;
    };
    // True: held; false: to be sent now.
    bool _take(int64_t scenario_id, uint64_t host_index, const message_c& message);
    zkha_c& _core;
    const std::vector<std::string>* _expected;
    held_notifications_c* _outer;
    std::vector<held_s> _held;
    std::vector<std::string> _ids;
    bool _passing;
  };

  // ----- the pair's task queue (ha_task.h)
  // The queue of the pair (keyed by its forward id) takes the task over.
  void post_task(uint32_t scenario_id, ha_task_c* task);
  // Removes the waiting tasks whose _to_be_removed(key) holds; never the running one.
  void remove_scenario_tasks(uint32_t scenario_id, uint32_t key);
  virtual void schedule_dns_scavenging_task(uint32_t scenario_id, uint64_t host_index, const char* dns_server,
                                    const char* record_name);
  // ----- what the network-resources manager asks (net_redirection/ha_core_face.h)
  // The server's address in host order, as the manager reads it.
  void schedule_dns_scavenging_task(uint32_t scenario_id, uint64_t host_index, uint32_t dns_server,
                                    const char* host_name) override;
  // Not on this host yet: no full-system adapters' addresses, no EC2 delay.
  std::vector<uint32_t> full_system_adapter_ips(scenario_conf_c& conf, uint64_t host_index) override;
  bool is_ec2_dns_redirection_delayed(scenario_conf_c& conf, uint64_t host_index) override;
  // The first step of a switch-over on this (the active) host: its task posted.
  virtual void start_move_resources(scenario_conf_c& conf);
  // StartSwitchover on this (the active) host once the scenario object allowed
  // it, with its own copy of the configuration; values: the command's
  // ("run_reverse_scenario", "switchover_index"). The switch-over's records
  // (begin time, run reverse, target host), SR00181 naming who asked, SR00182
  // when a whole machine's adapters go down, the whole machine's replica
  // prepared (PreSwitchOver), the target's ClearTxf, the move's task, and the
  // failover replica's checks stopped (StopIsAlive) unless a bare-metal
  // restore runs; all sent through the scenario.
  void start_switchover(scenario_context_i& scenario, scenario_conf_c& conf, z_data_c& values,
                        const std::string& asked_by);
  // The forward id of the pair the id belongs to; the id itself when in no record.
  uint32_t queue_key(uint32_t scenario_id);

  // ----- the resources of a scenario on this host (resource_tasks.h)
  // ReleaseHAResources (61) and AddHAResources (62): the release or the
  // recovery task posted; it takes the answer over, writes "Result" into
  // data (shared with the reboot task that reads it) and answers when it ends.
  void release_resources(uint32_t scenario_id, uint64_t host_index, bool remove_spn, const char* file,
                         z_command_c* answer, std::shared_ptr<z_data_c> data);
  void recover_resources(uint32_t scenario_id, uint64_t host_index, const char* file, z_command_c* answer,
                         std::shared_ptr<z_data_c> data);
  // The management side's ReleaseHAResources or AddHAResources (add) for
  // the scenario configuration in file: the scenario known to the notifier,
  // the task posted with the answer (owned from here), a recovery of a
  // scenario that reboots under its new name started again at the engine's
  // restart, and the reboot task that reads the task's "Result".
  void resources_on_request(const ha_resources_request_s& request, const char* file, bool add, z_command_c* answer,
                            const char* command_name);
  // StartFailover on the failover replica, with its own copy of the
  // configuration: the checks suspended, the reverse direction told whether
  // it runs, the grab task posted (failover: its "Failover" value, when given).
  void start_failover(scenario_conf_c& conf, uint32_t scenario_id, uint64_t host_index, ha_stats_c& ha_stats,
                      bool run_reverse, const bool* failover);
  // HAChangesReplicated on the master: the replica at from_host applied the
  // last changes; the scenario's stop for the switch-over posted toward it,
  // without the reverse run.
  void start_immediate_switchover(uint32_t scenario_id, uint64_t from_host);
  // An HA command to a host of the scenario on the engines' channel, no answer wanted.
  bool send_ha_command(scenario_conf_c& conf, uint64_t to_host, z_command_c& command);
  // The network-resources manager of one operation for that platform host
  // (0: the scenario's own); the program's is net_redirection's.
  virtual std::unique_ptr<ha_net_resources_i> _net_resources(uint64_t platform_host_index);

  // ----- the is-alive checks (is_alive.cpp), under the is-alive lock
  // Resumes the checks of the scenario (a ping task for its failover
  // replica) unless the suspension says otherwise: a manual suspension waits
  // for a manual start, an automatic one for an automatic start, both for both.
  void start_is_alive_checks(scenario_conf_c& conf, ha_stats_c& ha_stats, bool automatic);
  // A failover's own suspension: active checks are suspended (not manually)
  // and the scenario's waiting tasks go; suspended ones stay as they are.
  void suspend_is_alive_checks(uint32_t scenario_id, ha_stats_c& ha_stats);
  // mode 0 manual, 1 automatic, 2 automatic after a failed check. Without
  // statistics only the scenario's waiting tasks go.
  void stop_is_alive_checks(uint32_t scenario_id, uint64_t host_index, ha_stats_c* ha_stats, uint32_t mode);
  // The scenario's end, before its statistics go, whatever its state: the
  // ping tasks that write to them are removed, a running one waited for
  // (the caller holds no lock). The record's suspension is left as it is.
  void end_is_alive_checks(const ha_stats_c& ha_stats);
  // Each ping task holds its record from its making to its end (ping_task.cpp).
  void hold_is_alive_record(const ha_stats_c* ha_stats, uint32_t scenario_id);
  void let_go_is_alive_record(const ha_stats_c* ha_stats, uint32_t scenario_id);
  // ----- the user's scripts (scripts.cpp)
  enum script_result_e : int32_t { script_ok = 1, script_not_started = 2, script_timed_out = 3, script_failed = 4 };
  // Runs path with args split into its argument vector (never through a
  // shell command line), in its own process group, up to script_timeout_s;
  // past it the group is killed. On a host other than the master under the
  // scenario's credential for host_index (only when the engine runs as
  // root). conf null: the running scenario's. out (may be null) gets the
  // failure's text; verbose notifies the start and the end as well.
  int32_t execute_script(uint32_t scenario_id, uint64_t host_index, const char* path, const char* args,
                         bool verbose, std::string* out, scenario_conf_c* conf);
  // The text of a master host state (0, 1, 2, 3, 5; "Unknown" else).
  static const char* master_host_state_name(uint32_t state);

  // ----- the checks of the master (checks.cpp)
  enum master_state_e : uint32_t {
    master_no_connection = 0,
    master_net_script_error = 1,
    master_db_script_error = 2,
    master_db_down = 3,
    master_ok = 5
  };
  // No application (the types run from FileServer 0 to CustomApp 12).
  static constexpr int32_t app_none = 13;
  // What an application check looks at.
  using app_check_s = ha_app_s;
  // Whether the master answers from this host (index host_index): an echo of
  // 2 s to the ping address, or through the NAT road a connect with "Prod"
  // 0; alive when pings are off or the address is not set.
  virtual bool host_is_alive(scenario_conf_c& conf, uint64_t host_index);
  // Whether the application runs on the host of the check: the
  // application-service layer's answer (its services, then the application's
  // own check; why not into out). Types outside 1 to 10 and 12 are alive.
  virtual bool is_alive(const app_check_s& app, bool flag, std::string* out);
  // 2 the script failed (3 or 4), 3 the application is not alive, 5 alive.
  uint32_t is_alive_with_script(const app_check_s& app, const char* script, const char* args, bool flag,
                                std::string* out);
  // HAIsAlive to the engine at app's address and port: its "Result" (0 to
  // 5); every transport failure 0, a time-out 5 when timeout_means_up.
  // answer_s: how long the answer is waited for (0: the transport's command
  // time-out).
  uint32_t is_peer_db_up(scenario_conf_c& conf, const app_check_s& app, uint16_t port, const char* script,
                         const char* args, bool before_run, bool timeout_means_up, std::string* out,
                         uint32_t answer_s = 0);
  // The state an HAIsAlive answer carries (0 when it carries none that fits),
  // and its message into out when the state is not 5 (EG00346 without one).
  static uint32_t read_is_alive_answer(z_command_c& answer, std::string* out);

  // ----- the application services and the resources a switch-over moves (app_services.cpp)
  // The application-service layer of this host; the core's own answers the
  // file-server type on the service manager and refuses the others.
  virtual app_services_i& _app_services();
  // Installs the program's layer in place of the core's own, before the
  // first task asks for one.
  void set_app_services(std::unique_ptr<app_services_i> layer);
  // The application families the core asks by application type: what each
  // is from the start, with the file server's steps; the program adds the
  // families that carry the others' steps out at its start.
  ha_resources_c& ha_resources() { return _resources; }
  // On the master (host_index 1): when the failover replica also holds a
  // redirected resource (moved address, switched name, alias) the master
  // gives its own up (the release task, then reboot_after_so). False when the
  // hosts' information could not be gathered; true when nothing was due.
  bool release_net_resource(scenario_conf_c& conf, uint64_t host_index, const char* file);
  // Whether both hosts hold a redirected resource: one of the moved
  // addresses each (not necessarily the same), both the master's computer
  // name, or one of the aliases each where both hosts keep optional names.
  static bool resources_duplicated(scenario_conf_c& conf, const net_info_c& master, const net_info_c& replica);
  // This host's network information for the master's address (DNS queries 15).
  virtual bool _host_net_info(scenario_conf_c& conf, net_info_c& out);
  // The host's, by GetNetInfo on a connection of kind "Prod" 0; traced when it fails.
  virtual bool _peer_net_info(scenario_conf_c& conf, uint64_t host_index, net_info_c& out);
  // SwitchCompName with WithReboot, forward or without alias.
  static bool is_sw_reboot(scenario_conf_c& conf);
  // Writes "is_sw_reboot" into result (may be null) and posts the reboot
  // task, which reads the release's "Result" from it later.
  virtual void reboot_after_so(scenario_conf_c& conf, uint64_t host_index, std::shared_ptr<z_data_c> result,
                       const char* file);
  // The application's services of the running scenario of app.scenario_id
  // (its own entries; app's address as dotted text); the scenario list is
  // saved after a start of a file-server or full-system scenario.
  virtual bool start_services(const app_check_s& app, bool with_mount);
  // After a failover or on the new active host: by application type.
  // switchover_index 0: none.
  virtual bool start_services_after_fail(scenario_conf_c& conf, bool& out, bool app_flag, uint32_t address,
                                         bool management, bool option, std::string* out_text,
                                         uint64_t switchover_index);
  // A file server whose app.name is not this host's name is not served here: true.
  virtual bool stop_services(const app_check_s& app, bool flag);
  // The services' start type to manual before a reboot; file: the scenario
  // file when the scenario does not run here.
  virtual void switch_to_manual(const app_check_s& app, const char* file);
  // A node of a failover cluster, as the cluster facade the program gives
  // (set_cluster) answers; never without one.
  virtual bool _is_cluster_node();
  void set_cluster(ms_cluster_c* cluster) { _cluster.store(cluster); }
  ms_cluster_c* cluster() const { return _cluster.load(); }

  // ----- the run permission's checks (run_permission.cpp)
  // GetHATimestamp to the peer over the HA connection: its "HATimestamp"
  // (the reverse direction's; 0 on any failure), its "Timestamp" into
  // *peer_timestamp; the peer scenario's state (GetScenarioState on a
  // scenario connection) into *peer_state. Outputs untouched when not read.
  virtual uint32_t _get_peer_timestamp(scenario_conf_c& conf, uint64_t peer_index, uint32_t* peer_timestamp,
                                       uint32_t* peer_state);
  // The two values of a GetHATimestamp answer, nothing else of it (0 when missing).
  static uint32_t read_timestamp_answer(z_command_c& answer, uint32_t* peer_timestamp);
  // What the computer-name switch needs to know of this host.
  struct directory_facts_s {
    bool domain_controller = false;
    bool joined = false;
    bool domain_admin = false;
    std::string account;  // the engine's domain and user name, when it lacks the rights
  };
  virtual directory_facts_s _directory_facts();
  bool _is_ha_ok_for_rename(scenario_conf_c& conf, uint64_t host_index);
  // The application's family checks the peer's names before a run (Exchange).
  bool _is_for_exchange_scenario_conf(scenario_conf_c& conf);
  virtual bool _is_equal_for_exchange_to_run(scenario_conf_c& conf);
  bool is_p2v_vm_resource_in(scenario_conf_c& conf, uint64_t host_index);
  bool is_hyperv_vm_resource_in(scenario_conf_c& conf, uint64_t host_index);
  // By the configuration mode: the host's proxy settings; false when none apply.
  bool get_scenario_proxy_info(scenario_conf_c& conf, uint64_t host_index, bool* use, zknet_proxy_setting_s* proxy);
  // A check-network-resources task run on this thread; its reason into *reason.
  bool _check_net_res_here(scenario_conf_c& conf, uint64_t host_index, bool all, uint32_t* reason);

  // ----- full-system and cloud switch-over (full_system.cpp, full_system.h)
  // The full-system controllers, the Hyper-V management and the EC2
  // platform; none is on this host (null).
  virtual p2v_ha_controllers_i* _p2v_controllers() { return nullptr; }
  virtual hyperv_mng_i* _hyperv() { return nullptr; }
  virtual ec2_platform_i* _ec2() { return nullptr; }
  // One settings record per enabled mapping entry, in order; a virtual
  // machine's family (Hyper-V) takes the adapter's address from its id.
  void build_p2v_adapter_settings(scenario_conf_c& conf, network_mapping_list_c& entries,
                                  std::vector<ip_settings_s>& out);
  // out becomes the static addresses of host_index's machine after a
  // switch-over (adapters on DHCP left out); conf is consumed.
  void get_p2v_vm_switchover_ips(std::unique_ptr<scenario_conf_c> conf, uint64_t host_index,
                                 vkf_string_array_c& out);
  // The switch-over of a full-system scenario after a failure; a forward
  // configuration has nothing to do. host_index null: the failover replica.
  bool _start_P2V_switchover_after_fail(scenario_conf_c& conf, std::string* instance, const uint64_t* host_index);
  // The new active host's machine after a switch-over to host_index: true
  // when it answers in time; *ec2 when it is an EC2 instance, with its id.
  bool p2v_vm_answers_after_switchover(scenario_conf_c& conf, uint64_t host_index, bool* ec2, std::string* vm_id);
  bool _p2v_reverse_replication_switchover(scenario_conf_c& conf);
  // The private address of the recovery EC2 instance.
  bool get_ip_from_ec2_vm(scenario_conf_c& conf, uint64_t host_index, const std::string& instance, uint32_t& out);
  bool is_ec2_redirect_dns(scenario_conf_c& conf, uint64_t host_index);
  // The scenario's resources for host 1 moved to the recovery instance's
  // private address: 0 no address (traced), 1 added, -1 not added.
  int32_t redirect_to_ec2_instance(scenario_conf_c& conf, uint64_t host_index, const std::string& instance);


  // ----- the virtualization platform of a full-system replica's machine
  // What the platform answers of its connection: 1 failed, 2 credentials wanted.
  class virtual_platform_i {
   public:
    virtual ~virtual_platform_i() = default;
    virtual int32_t get_connect_state() = 0;
  };
  struct virtual_platform_conn_s {
    std::string host;
    uint16_t port = 0;
    bool ssl = false;
    std::string user, password;
  };
  // The platform object of that type (1 Esx, 2 vSphere, 3 Xen); null: this
  // host has no platform layer, so no platform check is made.
  virtual std::unique_ptr<virtual_platform_i> _create_virtual_platform(int32_t type,
                                                                       const virtual_platform_conn_s& conn) {
    return nullptr;
  }
  // The pacing of the platform checks, shared by every is-alive task of the
  // engine: the calls since the last check, and the bad checks in a row.
  std::atomic<int32_t> platform_calls{0};
  std::atomic<int64_t> platform_bad_checks{0};

  // ----- the scenario groups of this engine (group_mng.h)
  group_mng_c& groups() { return *_groups; }
  // The HA receivers of this core's connections (ha_recv.h).
  // Shared: a receiver may go after the core, on the transport's thread.
  const std::shared_ptr<live_receivers_c>& receivers() { return _receivers; }

  // ----- the engine's stop
  // Ends every HA queue (waiting tasks unrun, the running one finishes) and
  // wakes every wait of the core; later posts are refused (traced).
  void shut_down();
  // shut_down, then waits until every queue's thread has ended: a class
  // derived from the core calls it from its destructor, so that no running
  // task reaches an operation of a half-destroyed core.
  void end_queues();
  bool is_shutting_down() const { return _shutting_down.load(); }
  // Sleeps ms of the installed clock unless the core shuts down first; false then.
  bool pause(int64_t ms);
  // A repeated task's wait for its next run: until mono_ms() reaches
  // deadline_ms or the HA queues are called (a task posted, tasks to be
  // removed), so that nothing waits behind it; false once the core shuts
  // down. The caller looks at the time again.
  bool pause_until_called(int64_t deadline_ms);
  // The queues were called: every pause_until_called ends.
  void queues_called();

  // The script time-out in seconds, read once from the configuration (cfg_setting_ct).
  static int32_t script_timeout_s();

  // ----- into the scenario runtime (the engine HA module, ha_module.h)
  virtual void _save_state_on_disk(const std::vector<service_entry_s>* services) = 0;
  virtual void set_task_on_restart(uint32_t scenario_id, uint64_t host_index, bool flag) = 0;
  virtual bool mark_replication_end(uint32_t scenario_id) = 0;
  virtual bool prepare_switchover(uint32_t scenario_id, uint64_t host_index) = 0;
  virtual bool stop_scenario(uint32_t scenario_id, uint64_t host_index, bool for_switchover) = 0;
  virtual bool start_scenario(uint32_t scenario_id, uint32_t ha_timestamp, bool resynchronise) = 0;
  // The caller keeps the command.
  virtual bool send_command(uint32_t scenario_id, z_command_c& command, uint64_t host_index) = 0;
  virtual bool clear_txf(uint32_t scenario_id, uint64_t host_index) = 0;
  // The switch-over's duration into the HA statistics of the scenario's
  // master instance here (nothing without one).
  virtual void set_switchover_time(uint32_t scenario_id, uint32_t milliseconds) {
    (void)scenario_id;
    (void)milliseconds;
  }

  // The replica's observer of applied journal events: the "HA" mark of the
  // master's mark_replication_end is told to the master.
  class ha_jour_observer_c : public journal_observer_c {
   public:
    // conf is the running scenario's own (not owned).
    ha_jour_observer_c(zkha_c& core, scenario_conf_c& conf, uint64_t host_index)
        : _core(core), _conf(conf), _host_index(host_index) {}
    void update_on_success(journal_event_c* event, uint64_t time) override;

   private:
    zkha_c& _core;
    scenario_conf_c& _conf;
    uint64_t _host_index;
  };

 protected:
  // Sends an HA command to a host of the scenario without waiting for an
  // answer (zkha_send_c); false, traced with the transport's code, when it did not go.
  virtual bool _send_ha_command(scenario_conf_c& conf, uint64_t to_host, z_command_c& command);

 private:
  // The record of the id, under the list's lock.
  ha_scenario_s* _find(uint32_t scenario_id) REQUIRES(_list_lock);
  // Step 4.4 of a replica's start: the Server service for file-server clients.
  void _start_lanmanserver(uint32_t scenario_id, uint64_t host_index);
  ha_task_queue_thread_mgr* _manager();

  mtk_plain_mutex_c _is_alive_lock;
  // The records the ping tasks write to, with the scenario whose queue holds
  // each; a leaf lock: taken where a queue destroys a task under its own.
  mtk_plain_mutex_c _is_alive_records_lock;
  std::multimap<const ha_stats_c*, uint32_t> _is_alive_records GUARDED_BY(_is_alive_records_lock);
  mtk_plain_mutex_c _list_lock;
  std::vector<std::unique_ptr<ha_scenario_s>> _running GUARDED_BY(_list_lock);
  // The ids of every blocked pair, with or without a record yet.
  std::set<uint32_t> _blocked GUARDED_BY(_list_lock);

  mtk_plain_mutex_c _manager_lock;
  std::unique_ptr<ha_task_queue_thread_mgr> _queues GUARDED_BY(_manager_lock);

  // The master's lease with the witnesses, one per direction run here as
  // master; made and ended outside the lock (an end waits for a renewal).
  std::mutex _keepers_lock;
  std::map<uint32_t, std::unique_ptr<witness_lease_keeper_c>> _keepers;
  void _keep_lease(scenario_conf_c& conf, uint32_t scenario_id);
  void _end_lease(uint32_t scenario_id);

  std::unique_ptr<group_mng_c> _groups;
  std::shared_ptr<live_receivers_c> _receivers = std::make_shared<live_receivers_c>();
  std::unique_ptr<app_services_i> _layer;  // under _pause_lock
  ha_resources_c _resources;
  std::atomic<bool> _shutting_down{false};
  std::atomic<ms_cluster_c*> _cluster{nullptr};
  std::mutex _pause_lock;
  std::condition_variable _pause_cv;
  uint64_t _queue_calls = 0;  // under _pause_lock
};
