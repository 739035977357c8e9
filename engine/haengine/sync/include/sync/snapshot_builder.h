// The snapshot builder of one scenario on one host: before a synchronisation
// or verification it prepares the host (script, shares, shadow copies or a
// freeze of change capture, notification mode, the replicas' queues), walks
// every root directory on the process-wide "Sync" pool (one after another or
// all at once), adds the MD5 digests afterwards on the sending side, and keeps
// the snapshot, hard-link and shares files for the driver to take.
//
//   snapshot_builder_c b(driver, std::make_unique<my_host_c>());
//   b.start(build);                          // returns at once
//   z_spool_file_c* f = b.get_snapshot(0, &failed, true);   // once ready
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/dir_snapshot.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "sync/rep_sync_manager.h"
#include "utl/hlink.h"
#include "utl/thread_pool.h"

class root_dir_c;
class shares_manager_c;

// What the builder needs of the scenario beyond the driver's sync_scenario_i.
class snapshot_host_i {
 public:
  virtual ~snapshot_host_i() = default;
  // The file into the scenario's spool with one holder, the caller's; null when refused.
  virtual z_spool_file_c* add_file_to_spool(int32_t kind, const std::string& path) = 0;
  // Change capture's notification mode; *journal: the number of the journal it starts.
  virtual bool change_notification_state(bool on, bool all_kids, uint64_t* journal) = 0;
  virtual bool rotate_journal() = 0;
  // kid 0: every kid. names_through: see rep_sync_manager_c::changed_names_through.
  virtual void update_replication_queues_in_sync_mode(uint64_t kid, uint64_t journal, bool flag,
                                                      uint64_t names_through) = 0;
  virtual void scheduled_sync_setup(bool all_kids, uint64_t kid, const std::vector<uint32_t>& further) = 0;
  // The engine service is stopping.
  virtual bool service_stopping() = 0;
  // A new snapshot-record manager over the host's VSS implementation; null
  // where the host takes no shadow copies.
  virtual std::unique_ptr<volume_snapshot_man_c> new_vss_manager(uint32_t scenario_id) = 0;
};


class snapshot_builder_c : public snapshot_builder_i, public thread_pool_task_executor_c {
 public:
  // A spool file or the failure of a root directory's build.
  struct entry_s {
    z_spool_file_c* file = nullptr;
    bool failed = false;
  };

  // The walk of one root directory: reports hard links and found files.
  class dir_snapshot_ex_c : public dir_snapshot_c {
   public:
    dir_snapshot_ex_c(snapshot_builder_c* builder, bool notify, uint64_t root_index);
    bool notification_on_new_files_required() override { return _notify; }
    // The root's: a growing snapshot goes to the synchronisers now that its walk is under way.
    void on_new_found_dir(const char*, bool first) override;
    void on_new_found_file(const char* full_path, size_t root_length, repl_file_c* record) override;
    void on_dir_files_written(uint64_t records, uint64_t root_index) override;
    // The found files not yet in the statistics: counted at each directory's
    // end (before its records are published) and at the walk's.
    void flush_found();
    hlink_info_c hlinks;
    std::shared_ptr<snapshot_feed_c> growing;

   private:
    snapshot_builder_c* _builder;
    bool _notify;
    uint64_t _root;
    int64_t _large_file;
    uint64_t _found_files = 0;
    int64_t _found_bytes = 0;
  };

  // One root directory of a concurrent build.
  class dir_snapshot_builder_c : public thread_pool_task_executor_c {
   public:
    dir_snapshot_builder_c(uint32_t root, const std::string& path, snapshot_builder_c* builder);
    ~dir_snapshot_builder_c() override;
    bool start();
    bool has_waiting_tasks(uint32_t* wait_ms) override;
    void execute_task() override;
    const char* get_task_name() override { return _name.c_str(); }

   private:
    snapshot_builder_c* _builder;
    uint32_t _root;
    std::string _path;
    std::string _name;
    bool _first = true;
  };

  // The driver, which must be a rep_sync_manager_c.
  snapshot_builder_c(sync_manager_c& manager, std::unique_ptr<snapshot_host_i> host);
  ~snapshot_builder_c() override;

  // ----- snapshot_builder_i
  bool start(const snapshot_build_s& build) override;
  void stop() override;
  bool is_snapshot_ready() override;
  z_spool_file_c* get_snapshot(uint32_t root, bool* failed, bool remove) override;
  std::shared_ptr<snapshot_feed_c> get_growing_snapshot(uint32_t root) override;
  z_spool_file_c* get_hlink_info(uint32_t root, bool remove) override;
  z_spool_file_c* get_shares_snapshot(bool* failed, bool* wanted) override;
  hlink_group_map_c* hlink_table() override { return _groups.get(); }
  bool shadow_copy_path(uint32_t root, uint64_t host, std::string& out) override;
  // Out-of-band providers are kept for the driver only (none is built yet).
  void set_provider(dir_snapshot_provider_i* provider) override { _provider = provider; }
  dir_snapshot_provider_i* provider() override { return _provider; }
  // The attached provider's flags (sync/dir_snapshot_provider.h).
  bool _provider_flag(int32_t flag) const;
  bool _frozen_root(uint32_t root, std::string* out);
  // Without flag 4 the master keeps a copy of each snapshot it built.
  void _save_for_provider(uint32_t root, const std::string& snapshot);

  // ----- thread_pool_task_executor_c
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.c_str(); }

  uint64_t get_hlink_group_id(uint64_t volume_serial, uint64_t file_id);
  hlink_manager_c& hlink_manager() { return *_hlinks; }
  bool stopping() const;

  // ----- steps, public for the tests
  bool _before_snapshot_build();
  bool _pre_enum_shares();
  void _save_shares_snapshot();
  bool _build_snapshots();
  bool _build_snapshots_concurrently();
  bool _build_dir_snapshot(uint32_t root, const char* path);
  bool _add_md5_to_first_sn();
  void _end_snapshots_build(int32_t status);
  void _update_overall_statistics(uint32_t root, uint64_t files, uint64_t bytes);
  void _clear_snapshots();
  // Shadow copies.
  bool _is_vss_side();
  bool _vss_enable();
  void _set_vss_storage();
  bool _prepare_vss();
  bool _shadow_copy_path(uint32_t root, std::string& out);
  void _clear_vss_snapshots();
  // "MaxVSSRetryCount", read once per process (3 unless above 3).
  static uint32_t vss_attempts();
  // The next vss_attempts() reads the setting again (tests of its values).
  static void forget_vss_attempts();

 private:
  void _get_md5_sign_mode();
  bool _master_parent() const { return _parent_side && _driver.host_index() == 1; }
  std::vector<std::string> _root_paths();
  std::string _host_prop_name();
  void _release(z_spool_file_c* file);
  bool _dir_walk_done();
  // The roots as they lie beneath capture, read by the walks while capture
  // is frozen: through capture a walk would wait for a change the freeze
  // holds (the kernel keeps a directory locked for a held rename or create).
  void _open_beneath_capture(sync_capture_i* capture, const std::vector<std::string>& roots);
  std::string _beneath_capture(uint32_t root);
  void _close_beneath_capture();

  rep_sync_manager_c& _driver;
  sync_scenario_i& _scenario;
  std::unique_ptr<snapshot_host_i> _host;
  std::string _name;

  // Run parameters.
  bool _digests = false, _acl_digests = false, _streams = true, _parent_side = false, _run_script = false;
  uint64_t _kid = 0;
  std::vector<uint32_t> _further;
  std::vector<uint32_t> _volume_roots;
  std::map<uint32_t, std::shared_ptr<const changed_subset_c>> _only;
  bool _build_pending = false;
  int _content_mode = 0, _acl_mode = 0, _stream_mode = 0;
  bool _sync_ads = true;
  // Capture (or an intermediate replica's journals) waits for the end of the walks.
  std::atomic<bool> _frozen{false};
  // The freeze took: the applications' changes wait until the walks end.
  std::atomic<bool> _holding_changes{false};
  std::mutex _beneath_lock;
  std::map<uint32_t, int> _beneath;  // root, descriptor

  std::mutex _md5_lock, _ready_lock, _hlink_lock;
  std::map<uint32_t, z_spool_file_c*> _awaiting;
  std::map<uint32_t, entry_s> _ready;
  // Walks under way whose snapshots are compared as they are written.
  std::map<uint32_t, std::shared_ptr<snapshot_feed_c>> _growing;
  std::map<uint32_t, z_spool_file_c*> _hlink_files;
  std::unique_ptr<hlink_group_map_c> _groups;
  std::unique_ptr<hlink_manager_c> _hlinks;
  dir_snapshot_provider_i* _provider = nullptr;

  std::mutex _cs;  // the shares state
  std::unique_ptr<shares_manager_c> _shares;
  bool _shares_failed = false, _shares_wanted = true;
  z_spool_file_c* _shares_file = nullptr;

  std::unique_ptr<volume_snapshot_man_c> _vss;
  // The volume and the identifier of its snapshot.
  std::vector<std::pair<std::string, std::string>> _vss_set;
  std::mutex _volume_map_lock;
  std::map<std::string, std::string> _volume_map;

  std::vector<std::unique_ptr<dir_snapshot_builder_c>> _dir_builders;
  std::mutex _count_lock;
  uint64_t _finished_walks = 0;
  std::atomic<bool> _walks_ended{false};
  std::atomic<bool> _stop{false};
};
