// The process-wide file-system monitor of a master: starts and stops the
// capture of scenarios on the volume groups of their root directories, keeps
// each group's collector directory of raw journals, passes the scenario-level
// controls to the driver, and hands every finished raw journal, cut into one
// journal map per scenario, to the scenarios' queues (the "FSMON event
// processing" thread).
//
//   fsmon_c m(&notifier);
//   if (!m._init_by_dir("C:/data")) ...;
//   m.run_scenario(conf, {&observer}, false);        // loads the driver when needed
//   std::unique_ptr<content_map_c> map(m.get_next_journal(12));
//   m.stop_scenario(12, true);                       // the last one unloads the driver
//
// The program reaches its one monitor through fsmon_c::get_instance (defined
// by the program's wiring, service/scenario_subsystems.cpp): made and
// initialised on first use, null when that fails.
//
// Locks, outermost first: the monitor lock (_lock: reader for look-ups and
// per-scenario operations, writer for run and stop), then the VSS waiting
// list's, a scenario's observer list's or the manager's locks. The journal
// queue's lock and the sync table's are taken alone.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fsmon/fsmon_monitor.h"
#include "fsmon/fsmon_partners.h"
#include "fsmon/fsmon_scenario.h"
#include "fsmon/fsmon_sync_table.h"
#include "mtk/sync.h"

class content_map_c;
class journal_observer_c;
class journal_reader_c;
class message_c;
class mtk_ref_counter_c;
class mtk_thread_c;
class root_dir_c;
class scenario_conf_c;
class usr_event_c;
class std_journal_consolidator_c;

// Where capture missed changes of a scenario: any file, or only the files
// named (per root index, each relative to its root).
struct fsmon_capture_gap_s {
  bool any_file = false;
  std::map<uint64_t, std::set<std::string>> files;
};

class fsmon_c : public fsmon_monitor_c, protected sync_table_n::driver_i {
 public:
  static constexpr uint32_t default_queue_limit = 10000;
  static constexpr uint32_t vss_event_kind = 4;
  static constexpr int32_t config_mode_rewind = 7;
  // The manager's request kinds of the scenario controls (fs_manager_c::change_scenario_state).
  enum state_kind_e : uint32_t { st_suspend = 1, st_freeze = 2, st_notification = 3, st_skip_written = 4,
                                 st_deny_rename_mountpoint = 5 };

  // What a start takes from the scenario's configuration.
  struct run_options_s {
    int32_t config_mode = 1;
    bool build_acl = false;
    bool replace_acl = false;
    bool sync_ads = false;
    bool scheduled = false;
    bool inject = false;
    bool full_system = false;
  };

  // Notifications of capture go to notifier (null: traced only).
  explicit fsmon_c(notifier_i* notifier = nullptr, journal_consolidator_factory_t make_consolidator = nullptr);
  ~fsmon_c() override;

  // The program's monitor; null when it cannot be initialised.
  static fsmon_c* get_instance();

  // ---- initialisation (volume groups)
  bool _init();
  bool _init_by_dir(const char* dir);
  // On a failover-cluster node (platform/cluster.h): each cluster group's
  // disks form one volume group with one driver observer.
  bool _init_on_cluster();

  // ---- start and stop (virtual: the runtime's tests put doubles in their place)
  virtual bool run_scenario(scenario_conf_c& conf, const std::vector<journal_observer_c*>& observers,
                            bool wait_for_vss_event);
  bool run_scenario(uint32_t scenario_id, const std::vector<const root_dir_c*>& roots, const run_options_s& options,
                    const char* spool_dir, const std::vector<journal_observer_c*>& observers,
                    bool wait_for_vss_event);
  virtual bool stop_scenario(uint32_t scenario_id, bool remove_collector_content);
  void stop_all_scenarios();
  virtual void unload_driver();
  // Removes the driver's parameters with its restart records, then unloads it.
  void clear_driver_parameters();

  // ---- driver controls of a scenario
  bool change_freeze_state(uint32_t scenario_id, int thaw);
  bool change_suspend_state(uint32_t scenario_id, bool on);
  bool change_notification_state(uint32_t scenario_id, uint64_t* rotation_point, bool on, bool drop_queued);
  bool change_skip_written_data_state(uint32_t scenario_id, bool on);
  bool change_deny_rename_excluded_mountpoint_state(uint32_t scenario_id, bool on);
  bool change_journal_directory(uint32_t scenario_id, const char* spool_dir);
  bool is_scenario_in_skip_written_data_mode(uint32_t scenario_id);

  // ---- look-ups
  bool is_scenario_monitored(uint32_t scenario_id);
  fsmon_group_c* find_group(const char* path);
  fsmon_group_c* find_group(uint16_t observer_id) override { return fsmon_monitor_c::find_group(observer_id); }
  journal_consolidator_i* get_consolidator(uint32_t scenario_id);
  void collect_root_dir_infos(uint32_t scenario_id, std::vector<fsmon_root_dir_s>* out);
  // The path under the volume root its root directory is bound to; false
  // (the path copied unchanged) when there is nothing to put in place.
  bool _find_mounted_file_path(uint32_t scenario_id, const char* path, std::string* out);
  bool if_root_dirs_intersect_in_other_scens(fsmon_scenario_c* scenario);
  std::string collector_dir(uint32_t scenario_id);

  // Regulates a read of the scenario's files by its I/O schedule (may sleep).
  void regulate_read(uint32_t scenario_id, int64_t bytes);

  // ---- sync tables
  bool add_sync_table(uint32_t scenario_id, const std::vector<std::string>& paths);
  bool set_sync_table(uint32_t scenario_id);
  sync_table_n::table_c& sync_table() { return _sync_table; }

  // ---- journal hand-off
  virtual bool add_user_event(uint32_t scenario_id, int32_t kind, const char* text);
  bool add_application_event(uint32_t scenario_id, int32_t code, uint64_t value, const void* data, size_t length);
  bool add_journal_observer_to_scenario(uint32_t scenario_id, journal_observer_c* observer);
  bool remove_journal_observer_from_scenario(uint32_t scenario_id, journal_observer_c* observer);
  bool lock_scenario_observers(uint32_t scenario_id);
  bool unlock_scenario_observers(uint32_t scenario_id);
  content_map_c* get_next_journal(uint32_t scenario_id);
  // Called, on the monitor's thread, each time maps may have been queued for
  // the scenario (empty: no longer); the receiver takes them at once rather
  // than at its next idle poll.
  void set_journal_ready(uint32_t scenario_id, std::function<void()> ready);
  bool should_scenario_be_stopped(uint32_t scenario_id);
  // True once after the driver came back from a loss while the scenario was
  // captured, or reported changes no journal holds: those may be missing from
  // its journals. *gap (when given) says where: in any file, or only in the
  // files it names.
  bool take_capture_gap(uint32_t scenario_id, fsmon_capture_gap_s* gap = nullptr);
  uint32_t queue_limit() const { return _queue_limit; }
  size_t queued_journal_files();
  // Finished maps waiting for the scenario's receiver.
  size_t queued_journals(uint32_t scenario_id);

 protected:
  void _on_new_journal(const char* path, uint16_t observer_id) override;
  void _on_error(const message_c& message, uint16_t observer_id) override;
  void _on_notify_event(unsigned char* record) override;
  void _on_driver_back() override;
  void _on_changes_lost(uint16_t observer_id, const std::string& text, const std::vector<std::string>& names) override;
  void _process_journal(const char* path, fsmon_group_c* group);

  // Seams of the driver side for tests that script it.
  virtual bool _change_state(uint32_t scenario_id, uint32_t kind, bool value) {
    return change_scenario_state(scenario_id, kind, value);
  }
  virtual bool _write_user_event(uint16_t observer_id, const char* text, uint32_t scenario_id, uint32_t kind) {
    return write_user_event(observer_id, text, scenario_id, kind, nullptr);
  }

  // The sync table's requests to the driver.
  bool add_sync_entries(uint32_t scenario_id, std::vector<fs_sync_table_entry_base_s>& entries) override;
  bool set_sync_offset(uint64_t entry_id, int64_t offset) override;

 private:
  static void _event_processing_func(void* self);
  void _event_loop();
  bool _do_run_scenario(uint32_t scenario_id, const std::vector<const root_dir_c*>& roots,
                        const run_options_s& options, const char* spool_dir,
                        const std::vector<journal_observer_c*>& observers, bool wait_for_vss_event);
  bool _set_observer_dir(fsmon_group_c* group, uint32_t scenario_id, const char* spool_dir);
  // The scenario's spool on a captured drive is read and written beneath the
  // daemon's mount while the scenario runs (plat::hold_beneath_mount).
  void _hold_spool_beneath(uint32_t scenario_id, const char* spool_dir);
  void _release_spool_beneath(uint32_t scenario_id);
  void _journals_ready(fsmon_group_c* group);
  bool _if_intersecting_root_dirs_present(fsmon_scenario_c* scenario, std::vector<uint32_t>* ids);
  fsmon_group_c* _find_group_locked(const char* path);
  void _notify(uint32_t scenario_id, const char* id, const std::vector<std::string>& params);
  bool _state_of(uint32_t scenario_id, uint32_t kind, bool value);
  void _vss_fan_out(journal_reader_c& reader, usr_event_c* event, fsmon_group_c* group, mtk_ref_counter_c* counter);

  notifier_i* _notifier;
  journal_consolidator_factory_t _make_consolidator;

  // The journal queue (path, observer id) and its thread.
  std::unique_ptr<mtk_thread_c> _event_thread;
  mtk_event_c _stop_event;
  mtk_event_c _new_journal_event;
  std::mutex _queue_lock;
  std::deque<std::pair<std::string, uint16_t>> _queue;
  uint32_t _queue_limit = default_queue_limit;

  // Per scenario: skip-written-data mode and the observers added to it.
  std::mutex _scenario_extras_lock;
  std::set<uint32_t> _skip_written;
  std::set<uint32_t> _full_system;
  std::map<uint32_t, std::vector<journal_observer_c*>> _observers;
  std::map<uint32_t, fsmon_capture_gap_s> _capture_gaps;
  std::map<uint32_t, std::string> _spools_beneath;  // scenario: its spool's host directory
  std::map<uint32_t, std::function<void()>> _journal_ready;

  sync_table_n::table_c _sync_table;
};
