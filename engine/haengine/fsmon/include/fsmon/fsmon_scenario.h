// The capture state of one running scenario on the master: its root
// directories bound to the drives of its volume group (with the volumes
// mounted at, above or inside them), the rules that turn each raw event
// into an entry of the scenario's current journal map (or hand it to the
// consolidator), the queue of finished maps, and the I/O throttling of reads
// under synchronisation.
//
//   fsmon_scenario_c s(12, 1, 0, group.group_id());
//   s.set_partners(&notifier, &monitor, nullptr);
//   if (!s.init(12, true, false, roots, &group, {&observer})) drop(s);
//   group.add_scenario(&s);
//   ... the group calls start_new_journal, process_journal_event, finish_journal ...
//   std::unique_ptr<fsmon_jour_map_c> map(s.get_next_journal());
//
// Only the event-processing thread opens, fills and finishes maps; the
// queue's lock guards the queue and the current map against the takers.
// The root-dir list's lock is held for one event.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "journal/journal_event_types.h"
#include "journal/journal_neighbours.h"
#include "utl/root_dir.h"

class fsmon_drive_c;
class fsmon_group_c;
class fsmon_jour_map_c;
class notifier_i;
class fsmon_owner_i;
class journal_consolidator_i;
class journal_event_c;
class journal_reader_c;
class message_c;
class mtk_ref_counter_c;
class scenario_conf_c;
class throttler_c;

// One root directory as scheduled replication and out-of-band
// synchronisation see it.
struct fsmon_root_dir_s {
  uint64_t root_index = 0;
  std::string directory;
  std::string volume_name;
  std::string mount_point;  // empty unless the root is on a mounted volume
};

class fsmon_scenario_c {
 public:
  static constexpr uint64_t host_index = 1;
  static constexpr uint16_t no_root = journal_full_path_root;
  static constexpr uint32_t option_build_acl = 1;
  static constexpr uint32_t option_replace_acl = 2;
  static constexpr uint32_t option_full_system = 4;
  static constexpr uint32_t capture_flag_vss_roots = 0x80;
  // Deeper chains of volumes mounted in one another are refused.
  static constexpr int max_mount_depth = 32;

  class fsmon_root_dir_c : public root_dir_c {
   public:
    enum kind_e : uint32_t { basic = 0, volume_inside = 1, inside_volume = 2, mount_point = 3 };
    static constexpr size_t volume_name_size = 66;

    fsmon_root_dir_c(const root_dir_c& root, uint32_t kind, uint64_t root_index);
    ~fsmon_root_dir_c() override;

    // The drive's id and its drive-letter name, else its volume GUID path.
    void set_volume(const fsmon_drive_c& drive);
    void set_volume(uint16_t volume_id, const char* volume_name);
    // Kind 1: the mount point relative to the parent root.
    void set_path_prefix(const root_dir_c& parent);
    // Sets the path; the filters of a mounted volume keep only what lies below its mount point.
    void set_dir_path_and_excludes(const char* path);
    // Where the root-relative part of an event's name begins (offset, or
    // UINT64_MAX with the path relative to the root in subst, 4096 bytes).
    void find_event_name_subst(const char* name, uint64_t* offset, char* subst) const;

    uint32_t kind() const { return _kind; }
    uint16_t volume_id() const { return _volume_id; }
    const char* volume_name() const { return _volume_name; }
    uint64_t root_index() const { return _root_index; }
    void set_root_index(uint64_t index) { _root_index = index; }
    const std::string& mount_dir() const { return _mount_dir; }
    void set_mount_dir(const std::string& dir) { _mount_dir = dir; }
    const std::string& path_prefix() const { return _path_prefix; }
    // The configured root directory this one was made for (as configured).
    const std::string& source_path() const { return _source_path; }
    void set_source_path(const char* path) { _source_path = path ? path : ""; }

   private:
    void _change_excludes(filter_c* filter, const char* mount_point);

    uint32_t _kind;
    uint16_t _volume_id = 0;
    char _volume_name[volume_name_size] = {};
    uint64_t _root_index;
    std::string _mount_dir;
    std::string _path_prefix;
    std::string _source_path;
  };

  fsmon_scenario_c(uint32_t scenario_id, int32_t config_mode, uint32_t options, uint16_t group_id);
  virtual ~fsmon_scenario_c();
  fsmon_scenario_c(const fsmon_scenario_c&) = delete;
  fsmon_scenario_c& operator=(const fsmon_scenario_c&) = delete;

  // Where notifications go, the monitor's look-ups, and the maker of the
  // consolidator of non-online scenarios; any may be null.
  void set_partners(notifier_i* notifier, fsmon_owner_i* owner,
                    journal_consolidator_i* (*make_consolidator)(uint32_t scenario_id));

  bool init(uint32_t scenario_id, bool sync_ads, bool consolidate, const std::vector<const root_dir_c*>& roots,
            fsmon_group_c* group, const std::vector<journal_observer_c*>& observers);
  // From the configuration: ScenarioID, SyncADS, the ReplicationMode (consolidate
  // unless Online) and the master's root directories; then the I/O throttling.
  bool init(scenario_conf_c& conf, fsmon_group_c* group, const std::vector<journal_observer_c*>& observers);

  // ---- events and maps
  bool process_journal_event(journal_event_c* event);
  // The map is named after raw_path when given, else after the reader's file.
  bool start_new_journal(journal_reader_c* reader, mtk_ref_counter_c* counter, const char* raw_path = nullptr);
  void finish_journal();
  // The oldest finished map, now the caller's; null when none.
  fsmon_jour_map_c* get_next_journal();
  void delete_journal_queue();
  size_t queued_journals();
  bool has_current_map();

  // ---- I/O throttling of reads under synchronisation
  void set_io_throttling(scenario_conf_c& conf);
  throttler_c& io_throttler() { return *_io_throttler; }

  // ---- root directories
  bool add_dr_to_root_dir_list(fsmon_group_c* group, const std::vector<const root_dir_c*>& roots,
                               bool register_roots, bool report, uint64_t first_index);
  fsmon_root_dir_c* _which_root_dir(const char* drive_path);
  fsmon_root_dir_c* _which_root_dir(const char* name, uint16_t volume_id, bool is_dir);
  void collect_root_dir_infos(std::vector<fsmon_root_dir_s>* out);
  bool add_root_dirs(fsmon_group_c* group, const std::vector<const root_dir_c*>& roots);
  // A file the capture named (the journals' form, its volume unknown): each
  // root it lies under, with its name relative to that root.
  std::vector<std::pair<uint64_t, std::string>> names_below_roots(const std::string& name);
  void remove_root_dirs(const std::vector<const root_dir_c*>& roots);
  int64_t remove_root_dir(const char* path);
  void change_root_dir_excludes(const std::vector<const root_dir_c*>& changed, bool add);
  bool has_same_root_dirs(const std::vector<const root_dir_c*>& roots);
  bool has_root_dir(const root_dir_c& root);
  std::string get_root_dir_path(uint64_t root_index);
  uint64_t get_max_root_dir_index();
  void remove_shadow_copy_root_dirs();
  size_t root_dir_count();
  // The root dirs in list order; for look-ups under the caller's care.
  std::vector<const fsmon_root_dir_c*> root_dirs();

  // ---- state
  uint32_t scenario_id() const { return _scenario_id; }
  uint16_t group_id() const { return _group_id; }
  int32_t config_mode() const { return _config_mode; }
  bool notification_mode() const { return _notification_mode; }
  void set_notification_mode(bool on) { _notification_mode = on; }
  bool critical_error() const { return _critical_error; }
  // Critical driver errors: nothing is recorded any more; the consolidator gets the message.
  void set_critical_error(const message_c& message);
  bool capture_enabled() const { return _capture_enabled; }
  bool consolidating() const { return _consolidate; }
  bool waiting_for_vss_event() const { return _wait_for_vss; }
  void set_wait_for_vss_event(bool on) { _wait_for_vss = on; }
  uint32_t capture_flags() const { return _capture_flags; }
  void set_capture_flags(uint32_t flags) { _capture_flags = flags; }
  journal_consolidator_i* consolidator() { return _consolidator.get(); }
  journal_observer_subject_c* observers() { return &_observers; }
  notifier_i* notifier() { return _notifier; }

  // The process-wide "SparseFileSupport" switch, read once; tests reset it.
  static void reset_sparse_file_support();

 private:
  bool _process_rooted(journal_event_c* e);
  bool _record_at(journal_event_c* e, uint16_t root, uint64_t offset, const char* subst, uint16_t root2,
                  uint64_t offset2, const char* subst2);
  bool _record_pathless(journal_event_c* e);
  bool _add_mounted_volumes_in_root_dir(const root_dir_c& root, fsmon_drive_c* drive, const std::string& root_text,
                                        std::vector<std::unique_ptr<fsmon_root_dir_c>>& list, int depth);
  bool _add_root_dir_to_list(std::unique_ptr<fsmon_root_dir_c>& dir);
  bool _is_volume_present(const std::vector<std::unique_ptr<fsmon_root_dir_c>>& list, uint16_t volume_id) const;
  fsmon_root_dir_c* _get_vss_root_dir(journal_event_c* e);
  void _renumber_locked();
  uint64_t _max_index_locked() const;
  void _notify(const char* id, const std::vector<std::string>& params);
  std::string _drive_form(uint16_t volume_id, const char* name);

  int32_t _config_mode;
  uint32_t _scenario_id;
  uint16_t _group_id;
  uint32_t _options;
  bool _sync_ads = true;
  bool _notification_mode = false;
  bool _capture_enabled = true;
  bool _critical_error = false;
  bool _consolidate = false;
  bool _wait_for_vss = false;
  uint32_t _capture_flags = 0;
  notifier_i* _notifier = nullptr;
  fsmon_owner_i* _owner = nullptr;
  journal_consolidator_i* (*_make_consolidator)(uint32_t) = nullptr;
  std::unique_ptr<journal_consolidator_i> _consolidator;
  journal_observer_subject_c _observers;

  std::mutex _queue_lock;
  std::unique_ptr<fsmon_jour_map_c> _current;  // under _queue_lock against the takers
  std::deque<std::unique_ptr<fsmon_jour_map_c>> _queue;
  std::unique_ptr<throttler_c> _io_throttler;

  std::recursive_mutex _roots_lock;
  std::vector<std::unique_ptr<fsmon_root_dir_c>> _root_dirs;
};
