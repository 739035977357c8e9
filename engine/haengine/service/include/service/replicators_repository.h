// All scenario objects of the host, in the order they were added, under one
// process-wide lock. The table shares each object with whoever holds it: an
// object the retention rule takes out of the table is freed when its last
// holder lets go. The lock guards the table only; nothing waits on a file or
// a scenario while holding it, and the scenario list and the id file are
// written by one saver at a time, outside it.
//
//   z_receiver_c* r = repository.get_receiver(12, 1);  // creates the scenario object when new
//   std::shared_ptr<replicator_c> held = repository.hold_replicator(12, 1);  // kept while held
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ms_cluster/ms_cluster_monitor.h"

class mtk_crit_section_c;
class replicator_c;
class scenario_conf_c;
class scenario_stats_c;
struct service_entry_s;
class utl_stream_c;
class xml_item_c;
class z_c;
class z_command_c;
class z_file_c;
class z_receiver_c;
class zknet_duplex_c;

class replicators_repository_c : public cluster_event_handler_c {
 public:
  replicators_repository_c();
  // The last repository to end takes the scenarios left in the table with it.
  ~replicators_repository_c() override;
  // On a cluster node also starts the cluster monitor; false when it cannot start.
  virtual bool init();
  // Restores the scenarios of the scenario list; true (an entry that cannot be
  // used is traced and left out).
  virtual bool run_from_file();
  // The service stop: stops every scenario.
  virtual void stop_for_service();
  // The scenarios (each ends its run and its connections), the cluster
  // monitor, the scenario-list updater and the statistics cache thread.
  virtual void release();
  // What the release does first: every scenario of the table and the retired
  // ones end, outside the lock. Also for what the scenarios use and that goes
  // before the repository (a test's subsystems).
  static void end_scenarios();

  // ----- scenario objects
  // The plain pointers stay valid while the object is in the table; code that
  // keeps one across a restore of the list holds the object instead.
  std::shared_ptr<replicator_c> hold_replicator(uint32_t scenario_id, uint64_t host_index);
  replicator_c* get_replicator(uint32_t scenario_id, uint64_t host_index);
  scenario_stats_c* get_stats(uint32_t scenario_id, uint64_t host_index);
  bool is_scenario_running(uint32_t scenario_id, uint64_t host_index);
  replicator_c* create_replicator(uint32_t scenario_id, uint64_t host_index);
  // The scenario's receiver; the scenario object is made when new.
  z_receiver_c* get_receiver(uint32_t scenario_id, uint64_t host_index);
  // The objects that connections made and nothing configured yet (in the
  // table or retired), each some tens of KB for minutes: at most this many
  // made for one peer address, and in all.
  static constexpr size_t max_unconfigured_per_peer = 32;
  static constexpr size_t max_unconfigured = 256;
  // The same for a scenario connection ("Prod" 1 and 7) from peer (dotted):
  // a new object only within the bounds above; beyond, null with the reason
  // in refusal.
  z_receiver_c* get_receiver_for_peer(uint32_t scenario_id, uint64_t host_index, const char* peer,
                                      std::string& refusal);
  // Takes an object out of the table that a connection made and nothing
  // configured; called on that connection's thread, so the object is freed
  // by the next get_receiver or the release (or its last holder).
  static void retire_unconfigured(replicator_c* scenario);
  // A handshake that ended before its connection was attached to this
  // receiver: the object it was made for, unconfigured and without a
  // connection, is retired as when its connection ends.
  static void retire_unattached(zknet_duplex_c* receiver);
  bool send_command_to_replicator(z_command_c& command, uint32_t scenario_id, uint64_t host_index);
  bool send_file_to_replicator(z_file_c& file, uint32_t scenario_id);
  // The first scenario object of that id, whatever its host, held while its
  // group handler runs; false when none.
  bool send_group_command_to_replicator(uint32_t scenario_id, z_command_c& command, z_c& answer);
  bool try_send_file_to_replicator(int32_t kind, uint32_t scenario_id);
  // The predicate sees the objects of the table as it was, outside its lock.
  bool find_if(bool (*predicate)(replicator_c*, void*), void* data);
  size_t count();
  // GetAllStates: the statistics of every scenario (stopped ones only without
  // skip_stopped, left_out's never) with this process's figures, written into all.
  bool get_scenario_states(xml_item_c* all, bool skip_stopped, uint32_t left_out);
  // Reads "ScenarioID" and "HostIndex"; false when either is missing or no scenario has them.
  bool execute_change_property_runtime_command(z_command_c& command, z_command_c* answer);
  bool execute_action_command(z_command_c& command, z_command_c* answer, uint32_t scenario_id,
                              uint64_t host_index);
  // ----- run-time configuration change
  // Whether 103, 104 and the updated scenario file of (scenario, host) may come
  // from the peer: a master's from any admitted peer (its parent is the
  // managing side), a replica's only from its parent's address in the
  // scenario's host tree; never for a scenario this host does not run.
  bool is_runtime_update_peer(uint32_t scenario_id, uint64_t host_index, const char* peer_address);
  // Whether a scenario connection for (scenario, host) may come from the peer:
  // its address is one of host from's (from 0: of any host of the scenario).
  // True while the scenario object is new or has no configuration yet (a
  // parent is giving it the scenario).
  bool is_scenario_peer(uint32_t scenario_id, uint64_t host_index, uint64_t from, const char* peer_address);
  // Whether the address is a host of the scenario in one of its instances
  // here; false when there is none.
  bool is_host_of_scenario(uint32_t scenario_id, const char* peer_address);
  // Whether some scenario of this host names a host at that address (dotted)
  // and engine port: the hosts the management side reaches through this one.
  bool is_host_of_a_scenario(const char* address, uint16_t port);
  // Stops every running master scenario, then waits for the masters to stop:
  // 60 checks a second apart (of the one clock) for all of them together.
  bool on_service_stop();
  // HostPrepareToReboot (50): the host's running scenarios into
  // SuspendOnReboot. The table is read under its lock; the poll holds the
  // prepared scenarios without it, so other commands are served meanwhile.
  bool host_prepare_to_reboot(z_command_c& command, z_command_c& answer);
  // A clustered disk came online or is going down (kind 0 only); the cluster
  // monitor's thread calls it with its group table held.
  void on_event(int kind, const char* disk, bool came_online) override;

  // "%s/config_%u" for the listening port, on a cluster node below the disk's
  // drive; created when missing. Buffer of 4096 bytes.
  static bool get_config_dir(char* buffer, char drive_letter);

  // "%s/config_%u": the key "ConfigDir", else the program directory, and the port.
  static std::string config_dir(uint16_t port);

  // ----- statistics cache
  class cache_stat_c;
  // The process-wide cache (made on first use); null after its release.
  static cache_stat_c* cache_stat();
  // Starts the cache thread once per process; later calls start nothing.
  static void start_stat_cache(int64_t value);
  // Signals the cache thread, waits until it has ended, then deletes the cache.
  static void release_stat_cache();

 protected:
  // Under the table lock.
  static std::shared_ptr<replicator_c> _find_scenario(uint32_t scenario_id, uint64_t host_index);
  // The objects of the table, held.
  static std::vector<std::shared_ptr<replicator_c>> _snapshot();
  // Finds or makes the object; one made for a connection is marked so, with
  // the peer it was made for. A bounded one (a scenario connection's) is
  // made only within the bounds on unconfigured objects: null otherwise,
  // with the reason in refusal.
  static replicator_c* _create(uint32_t scenario_id, uint64_t host_index, bool for_connection,
                               const char* peer = nullptr, std::string* refusal = nullptr);
  // Frees the retired objects whose connection stays down and that left the
  // table long enough before now_ms (the monotonic clock); one connected
  // again goes back to the table.
  static void _let_go_of_retired(int64_t now_ms);
  // Empties the table and the retired list, and the receivers' store.
  static std::vector<std::shared_ptr<replicator_c>> _take_all();
  // Lets go of a scenario the table no longer has once its other holders
  // have (bounded), so that it ends here and not on a thread of its own.
  static void _let_go_last(std::shared_ptr<replicator_c> scenario);

 public:
  // ----- scenario list "cfg_list.xml", id file "uuids.xml" and restore at start-up
  class rep_cfg_list_updater_c;
  // Rewrites the scenario list of the drive's configuration directory (0: the
  // host's); false when it cannot be written. An empty table writes nothing.
  // The "Services" element holds every scenario's monitored services and the
  // extra ones given.
  static bool save_state_to_file(char drive_letter = 0, const std::vector<service_entry_s>* extra = nullptr);
  // The first entry with that id in the host's scenario list; 0 when none.
  static uint64_t get_host_index_in_cfg_file_by_id(uint32_t scenario_id);
  // Stores the management service's unique id under its host name and
  // rewrites the id file (0600); false when it cannot be written.
  static bool save_uuid_to_file(const char* name, const char* id);
  // Appends the id stored for the name; nothing when none.
  static void get_uuid(const char* name, utl_stream_c& out);
  // Days a stopped scenario is kept in the list ("StoppedScenariosRetention", 30).
  static int32_t stopped_scenarios_retention();

 protected:
  static void _add_scenario_state(xml_item_c* parent, replicator_c* scenario);
  bool _run_from_file(const char* directory, char drive_letter);
  // At start on a cluster node: the disks of the groups it owns that are online
  // and fixed drives here, each restored from its configuration directory.
  void _run_from_cluster_disks();
  static void _trans_scenario_config_file(xml_item_c* root, char drive_letter);
  // An "HABlocked" entry of the list: the HA core keeps that pair blocked.
  static void _restore_blocked(xml_item_c* item);
  // An object the retention rule drops goes to retired, to be let go once the
  // restore holds no lock.
  bool _add_scenario(xml_item_c* item, char drive_letter, std::vector<std::shared_ptr<replicator_c>>& retired);
  static bool _execute_task_on_restart(scenario_conf_c& conf, uint64_t host_index);
  static bool _init_manual_is_alive_suspend(xml_item_c* item, replicator_c* scenario);
  static void _load_uuids();
  // Every command the restore gives a scenario passes here on its way to the
  // scenario's queue.
  virtual void _send_restore_command(replicator_c* scenario, z_command_c& command);
  void _create_cfg_list_updater();
  void _stop_cluster_monitor();
  rep_cfg_list_updater_c* _cfg_list_updater = nullptr;
  std::unique_ptr<ms_cluster_monitor_c> _cluster_monitor;
  // The table and its lock (the repository lock).
  static mtk_crit_section_c& _table_lock();
  static std::vector<std::shared_ptr<replicator_c>>& _table();
};
