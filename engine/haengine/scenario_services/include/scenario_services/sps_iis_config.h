// SharePoint configuration replication of a SharePoint scenario's master: a
// handler per scenario waits until the scenario runs, backs the farm's
// configuration up once and registers a periodic weekly schedule that does it
// again; each run sends the compressed backup to the replicas as a file of
// kind 15 and adds the alternate access mappings of every replica host.
//
//   rep_sps_iis_config_c config(env);                // engine-wide
//   config.add_task_config({12, "m", {"r2", "r3"}});
//   auto handler = std::make_unique<rep_sps_iis_config_scheduler_handler>(config, 12);
//   ...
//   config.remove_task_config(12);
//   handler.reset();
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mtk/sync.h"

class mtk_thread_c;
class scenario_conf_c;
class week_scheduler_runner_c;
class z_file_c;

struct sps_iis_task_config_s {
  uint32_t scenario_id = 0;
  std::string master_host;
  std::vector<std::string> replica_hosts;
};

// Whether the scenario replicates its SharePoint configuration from this
// host: the master of a regular or backward SharePoint scenario, HA or with
// assured recovery.
bool sps_iis_config_needed(scenario_conf_c& conf, bool master);
// The task of the scenario: the master's host name and its replicas'.
sps_iis_task_config_s sps_iis_task_config(scenario_conf_c& conf, uint32_t scenario_id);

// The farm's configuration manager for one backup run.
class sps_config_mng_i {
 public:
  virtual ~sps_config_mng_i() = default;
  // Takes the backup's time stamp (seconds since 1970).
  virtual bool initialize(uint64_t* timestamp) = 0;
  virtual bool backup_config(std::vector<std::string>& saved) = 0;
  // The path of the compressed backup, a file the manager created new.
  virtual bool compress(std::string* path) = 0;
  virtual bool add_alternate_access_mappings(const std::string& master_host, const std::string& replica_host) = 0;
};

// What a run needs of the engine.
class sps_iis_config_env_i {
 public:
  virtual ~sps_iis_config_env_i() = default;
  // The manager of a backup run (scenario id, backup, 27, false, false); null: none on this host.
  virtual std::unique_ptr<sps_config_mng_i> new_sps_config_mng(uint32_t scenario_id) = 0;
  // Refreshes the engine-wide farm information.
  virtual void browse_farm_info() = 0;
  // Whether the scenario's master on this engine is Running.
  virtual bool master_running(uint32_t scenario_id) = 0;
  // The command type registered for the key in the table of running scenario operations; 0: none.
  virtual int32_t registered_operation(uint32_t scenario_id, uint64_t host_index) = 0;
  // To the scenario's master for its replicas; false when it is missing or not Running.
  virtual bool send_file_to_replicator(z_file_c& file, uint32_t scenario_id) = 0;
  // The engine-wide runner of weekly schedules; null: none.
  virtual week_scheduler_runner_c* runner() = 0;
  // The restore directory of SharePoint (iis false) or IIS configuration
  // packages and the newest time stamp saved there for the scenario (0:
  // none); false when the manager cannot tell.
  virtual bool restore_dir(bool iis, uint32_t scenario_id, std::string* dir, uint64_t* last) = 0;
  // Restores the IIS configuration from the restore directory's newest package; false: nothing restored.
  virtual bool restore_iis_config(uint32_t scenario_id) = 0;
};

// The host's side of the environment, over this host's SharePoint and IIS
// configuration managers (sharepoint_iis/config_managers.h); the engine adds
// its scenarios, its schedules and its sends. The farm discovery is not on
// this host: the farm information stays as it is.
class sps_iis_config_host_env_c : public sps_iis_config_env_i {
 public:
  std::unique_ptr<sps_config_mng_i> new_sps_config_mng(uint32_t scenario_id) override;
  void browse_farm_info() override;
  bool restore_dir(bool iis, uint32_t scenario_id, std::string* dir, uint64_t* last) override;
  // The newest IIS package of the scenario unpacked and restored; its work
  // folder and the package go afterwards, whatever the outcome.
  bool restore_iis_config(uint32_t scenario_id) override;
};

class rep_sps_iis_config_c {
 public:
  // The key of the scenario-operation table a switch-over registers, and its command.
  static constexpr uint64_t switch_over_key = 10000;
  static constexpr int32_t add_ha_resources = 62;
  static constexpr uint32_t default_period_min = 10;

  explicit rep_sps_iis_config_c(sps_iis_config_env_i* env) : _env(env) {}
  rep_sps_iis_config_c(const rep_sps_iis_config_c&) = delete;
  rep_sps_iis_config_c& operator=(const rep_sps_iis_config_c&) = delete;

  void add_task_config(const sps_iis_task_config_s& config);
  bool get_task_config(uint32_t scenario_id, sps_iis_task_config_s* out);
  void remove_task_config(uint32_t scenario_id);
  // The schedule's run: skipped while a run of the same scenario is under way.
  void add_sps_iis_config_replication_task(uint32_t scenario_id);
  void do_sps_iis_config_replication(uint32_t scenario_id);
  bool _send_iis_config(const std::string& path, uint32_t scenario_id, uint64_t timestamp);
  // "SpsIisConfigSyncPeriod" of the engine's configuration in minutes; 10
  // when absent, 0 for a text that is no number.
  static uint32_t get_sync_period();
  // A received package of kind 15 (iis false) or 18 with its time stamp:
  // kept in the restore directory as "<scenario id>_<stamp>.zkgz" when it is
  // newer than the newest saved one, which goes once the copy is complete.
  // Then, for kind 18, the IIS configuration is restored whatever the copy
  // gave. True when the package was kept.
  bool on_received_package(bool iis, uint32_t scenario_id, const std::string& path, uint64_t stamp);
  uint32_t running_backup() const { return _running_backup.load(); }
  sps_iis_config_env_i* env() const { return _env; }

 private:
  sps_iis_config_env_i* const _env;
  mtk_crit_section_c _lock;
  std::vector<sps_iis_task_config_s> _tasks;
  // Read and written by the runner's and the start-up threads.
  std::atomic<uint32_t> _running_backup{0};
};

class rep_sps_iis_config_scheduler_handler {
 public:
  rep_sps_iis_config_scheduler_handler(rep_sps_iis_config_c& config, uint32_t scenario_id);
  ~rep_sps_iis_config_scheduler_handler();
  rep_sps_iis_config_scheduler_handler(const rep_sps_iis_config_scheduler_handler&) = delete;
  rep_sps_iis_config_scheduler_handler& operator=(const rep_sps_iis_config_scheduler_handler&) = delete;

  void register_scheduler();
  void unregister_scheduler();
  void stop() { _stop.set(); }
  uint32_t scheduler_id() const { return _scheduler_id.load(); }
  // Whether the start-up thread has ended.
  bool started_up();

 private:
  static void _thread_entry_function(void* self);
  static void _on_schedule(void* self);
  void _run();

  rep_sps_iis_config_c& _config;
  const uint32_t _scenario_id;
  std::atomic<uint32_t> _scheduler_id{0};
  mtk_thread_c* _thread = nullptr;
  mtk_event_c _stop;
  std::atomic<bool> _ended{false};
};
