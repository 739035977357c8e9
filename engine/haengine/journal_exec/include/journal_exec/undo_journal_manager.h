// Undo journals and rewind. A replica that keeps undo information writes one
// undo journal per applied journal: "<undo dir>/<N>_0.ulog" with its undo data
// directory "<undo dir>/<N>_0" for saved contents, where the undo directory
// is "<spool>/spool_<port>/<scenario>_<host>_undo". The manager lists them,
// keeps the list within the retention limits, saves it with the scenario
// state, and rewinds the replica by applying undo journals newest first:
// back to an event id, back to the last consistent point (the newest snapshot
// event), or for the listed event ids only.
//
//   undo_journal_manager_c u(conf, host_index, stats, nullptr);
//   u.open_undo_journal();              // before a journal is applied
//   ... event->create_undo_event(u.current_undo_data_dir(), u.current_undo_file(), &ex, keep, false) ...
//   u._close_undo_journal() EXCLUDES(_list_lock);            // after it: listed, retention applied
//   u.execute_untill(&target);          // SR00494, then SR00488 or SR00489
//
// Undo journal numbers continue after a restart (the largest present + 1) and
// an existing undo journal is never overwritten. A torn last record left by a
// crash is cut off when the undo journals are collected.
//
// Undo journals the retention drops leave the undo directory at once, moved
// into "<undo dir>/retired", which a thread of the manager empties: deleting
// can wait on the disk (ext4 without a journal discards a file's blocks before
// its unlink returns, 1-3 ms here), and the retention drops one undo journal
// for each one applied. Collection and numbering pass over the folder.
//
// Freed blocks cost even behind the apply: on a file system mounted with
// "discard" the journal commit that frees them waits for their discards, and
// the apply's next sync waits for that commit. So that thread makes a dropped
// undo journal a blank instead ("<undo dir>/blanks": a valid header, zeros to
// its end, synced before it gets there) and a new undo journal is a blank
// renamed to its name and written over; its close cuts it to its records.
// Whatever a crash leaves reads as a header, records of this journal and
// zeros (a torn tail, cut off at the next collection): never a record of the
// journal the blank once was.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mtk/mutex.h"
#include "journal_exec/base_journal_manager.h"
#include "utl/file.h"

class undo_journal_stats_c;
class xml_item_c;

// A "GetRewindList" request as the journal executor hands it on.
struct rewind_list_request_s {
  bool consistency_points_only = false;
  int64_t start_from = -1;
  int64_t request_count = -1;
  // The command's tree; its item "undo_filter" (if any) describes the filter.
  xml_item_c* request = nullptr;
};

// What the journal managers need of the history of applied events
// (journal_exec/journal_history_manager.h; tests give doubles): each applied
// event recorded in it, kept in step with what can still be undone.
class journal_history_i {
 public:
  virtual ~journal_history_i() = default;
  virtual bool append_history_record(journal_event_c* event) = 0;
  virtual bool remove_history_records_up_until(uint64_t event_id) = 0;
  virtual bool rewind_history_records_up_until(uint64_t event_id) = 0;
  // Seconds since 1970.
  virtual bool get_eventtime_by_id(uint64_t event_id, int64_t* time) = 0;
  virtual bool make_undo_events_list(uint32_t sub_command, const rewind_list_request_s& request,
                                     xml_item_c* answer) = 0;
  virtual void unload() = 0;
  virtual void reload() = 0;
  // Stops its query thread and closes its files (the directory deleted when asked).
  virtual void close_files(bool remove_index) = 0;
};

// One listed undo journal.
class undo_journal_info_c {
 public:
  // valid tells whether the record may be listed; data_dir null: the path
  // without ".ulog".
  undo_journal_info_c(const std::string& path, undo_journal_stats_c* stats, int64_t size, int64_t timestamp,
                      bool* valid, const char* data_dir);
  ~undo_journal_info_c();
  undo_journal_info_c(const undo_journal_info_c&) = delete;
  undo_journal_info_c& operator=(const undo_journal_info_c&) = delete;

  // The data directory's tree size, 0 when absent, -1 when it cannot be read.
  int64_t _undo_data_size();
  // N of "<N>_0.ulog"; -1 for another name.
  int64_t _seq_number() const;

  undo_journal_stats_c* stats;
  std::string path;
  std::string data_dir;
  int64_t size = 0;
  int64_t data_size = 0;
  int64_t since_previous = 0;
  int64_t timestamp = 0;
};

// The progress of the rewind in hand; read from other threads.
class rewind_process_status_c {
 public:
  rewind_process_status_c();
  void initialise(uint64_t start_id, uint64_t target_id);
  void update(uint64_t event_id);
  void finish();
  void get(uint8_t* ratio, int64_t* remaining);

 private:
  mtk_plain_mutex_c _lock;
  int64_t _start_time GUARDED_BY(_lock);
  uint8_t _ratio GUARDED_BY(_lock) = 0;
  int64_t _remaining GUARDED_BY(_lock) = 0;
  uint64_t _start_id GUARDED_BY(_lock) = 0;
  uint64_t _target_id GUARDED_BY(_lock) = 0;
};

class undo_journal_manager_c;

// Binds a running rewind to the manager's status.
class break_point_rewind_process_status {
 public:
  explicit break_point_rewind_process_status(rewind_process_status_c* status) : status(status) {}
  // Start id: the newest record of the newest listed undo journal.
  bool initialise(const std::vector<std::unique_ptr<undo_journal_info_c>>& list, uint64_t target_id);
  static bool _get_first_event_id_from_undo_jounral(const undo_journal_info_c* journal, uint64_t* id);
  rewind_process_status_c* status;
};

class undo_journal_manager_c : public base_journal_manager_c {
 public:
  static constexpr uint64_t header_flags = 0x01;

  // Undoes down to and including the target id, stops at the first older event.
  class std_break_point_c : public break_point_i {
   public:
    explicit std_break_point_c(uint64_t target) : target(target) {}
    int32_t compare_event(journal_event_c* event) override;
    uint64_t target;
  };

  // Undoes down to and including the newest snapshot event met (a User event
  // of user type 4), stops at the first older one.
  class consistency_bm_break_point_c : public break_point_i {
   public:
    static constexpr uint32_t snapshot_user_type = 4;
    int32_t compare_event(journal_event_c* event) override;
    uint64_t bookmark_id = 0;
  };

  undo_journal_manager_c(scenario_conf_c* conf, uint64_t host_index, undo_journal_stats_c* stats = nullptr,
                         journal_history_i* history = nullptr);
  ~undo_journal_manager_c() override;

  bool _pre_event_execution_step(journal_reader_c* reader) override;
  bool _post_event_execution_step(journal_reader_c* reader, event_executor_c* executor) override;

  // ---- the rewinds (each holds the list lock to its end)
  // Without a target every undo journal is applied and the history left as it is.
  bool execute_untill(const uint64_t* target_id) EXCLUDES(_list_lock);
  bool rewind_to_last_consistent_point() EXCLUDES(_list_lock);
  bool execute_by_list(const char* event_list_path) EXCLUDES(_list_lock);
  bool get_rewind_process_status(xml_item_c* tree);
  // One chunk of the undo events of a rewind-list answer: an item "EvLst"
  // under answer with at most "NumUndoPointsInList" events in the rewind-view
  // form, newest undo journal first; "Nm" events here, "Rc" the next request
  // (0 when none remain), "Nr" sent so far, "Tn" the total. Request 0 or 1 is
  // the first chunk.
  bool _get_undo_headers_info(uint64_t request, xml_item_c* answer) EXCLUDES(_list_lock);

  // ---- the undo journal of the journal being applied
  void open_undo_journal();
  void _close_undo_journal() EXCLUDES(_list_lock);
  // Puts on disk what the open undo journal holds so far: the tail copies
  // its records name, the entries of its directories, then the journal
  // itself. The replica's changes reach the disk only after it (the journal
  // manager runs it before each of their durable steps, and at the close).
  bool make_durable();
  FILE_c* current_undo_file() { return _file.is_open() ? &_file : nullptr; }
  const std::string& current_undo_data_dir() const { return _current_data_dir; }
  const std::string& current_undo_path() const { return _current_path; }

  // ---- the list
  // Cutoff not 0: removes undo journals older than it; 0: the retention limits.
  void _clean_old_undo_journals(int64_t cutoff) EXCLUDES(_list_lock);
  void clear(bool remove_files) EXCLUDES(_list_lock);
  bool update_spool_dir(scenario_conf_c* new_conf) EXCLUDES(_list_lock);
  bool move_undo_journal_to_new_dir(scenario_conf_c* new_conf);
  bool save_state(xml_item_c* item) EXCLUDES(_list_lock);
  bool restore_state(xml_item_c* item) EXCLUDES(_list_lock);
  bool _collect_undo_journals(const char* directory) EXCLUDES(_list_lock);
  size_t listed() const EXCLUDES(_list_lock);
  std::vector<std::string> listed_paths() const EXCLUDES(_list_lock);
  const std::string& undo_directory() const { return _undo_dir; }
  undo_journal_stats_c* stats() const { return _stats; }

  // "<spool>/spool_<port>/<scenario>_<host>_undo" of the scenario on that host.
  static bool obtain_undo_dir_path(std::string* out, scenario_conf_c* conf, uint64_t host_index);
  bool _reset_undo_dir_name();
  // Deletes an undo journal and its data directory; only inside undo_dir.
  static bool remove_journal(const std::string& path, const std::string& undo_dir);
  // The folder of the undo directory that holds dropped undo journals until
  // they are deleted.
  static constexpr const char* retired_folder = "retired";
  // Dropped undo journals waiting for deletion beyond which the retention
  // deletes them itself, so that a disk slower at deleting than the apply at
  // making them holds back no more than this.
  static constexpr size_t max_retired = 1024;
  // The folder of the undo directory that holds blanks for new undo journals.
  static constexpr const char* blanks_folder = "blanks";
  // Dropped undo journals up to this size become blanks, up to this many and
  // this many bytes in all; the others are deleted.
  static constexpr int64_t max_blank_size = 1 << 20;
  static constexpr size_t max_blanks = 4096;
  static constexpr uint64_t max_blank_bytes = 64ull << 20;
  // Blanks put on disk by one sync of the file system.
  static constexpr size_t blank_batch = 256;
  // Cuts a torn last record (a crash while it was written) off an undo
  // journal; false when the file cannot be read.
  static bool trim_torn_records(const std::string& path);

 private:
  bool _collect_undo_journal(const std::string& name, const std::string& directory) REQUIRES(_list_lock);
  // The public operations of the same name, under the list lock.
  void _close_undo_journal_locked() REQUIRES(_list_lock);
  bool _collect_undo_journals_locked(const char* directory) REQUIRES(_list_lock);
  void _clean_old_undo_journals_locked(int64_t cutoff) REQUIRES(_list_lock);
  void _clear_locked(bool remove_files) REQUIRES(_list_lock);
  bool _execute_undo_journals(break_point_i* break_point, read_execute_events_c* executed) REQUIRES(_list_lock);
  bool _get_his_eventtime(break_point_i* break_point) REQUIRES(_list_lock);
  // remove_files: the undo journal's files go (retired, or deleted at once
  // when now); remove_history: its history goes first.
  void _remove_current_journal_info(size_t index, bool remove_history, bool remove_files, bool now = false)
      REQUIRES(_list_lock);
  // The statistics once the undo journal at index is unlisted; first: every
  // one before it is unlisted too.
  void _unlist_stats(size_t index, bool first) REQUIRES(_list_lock);
  // Drops the n oldest undo journals and their history: the history is cut
  // once, up to the newest of them, and their files retired.
  void _remove_oldest(size_t n) REQUIRES(_list_lock);
  // Moves an undo journal and its data directory into the retired folder for
  // the sweeper; deletes them at once when that cannot be done.
  bool _retire_journal(const std::string& path);
  void _stop_sweeper() EXCLUDES(_sweep_lock);
  // Renames a blank to host (never over a file) for the undo journal to be
  // opened there; false when there is none or host is taken. The blanks
  // folder is read when this manager first takes from it.
  bool _take_blank(const std::string& host) EXCLUDES(_sweep_lock);
  // Writes a dropped undo journal file of the retired folder over as a blank
  // (pending more waiting for their sync); its size, or -1 when it is not one
  // to keep (it is deleted then).
  int64_t _blank_out(const std::string& file, size_t pending) EXCLUDES(_sweep_lock);
  // Once it is on disk: the blank into the blanks folder; false when it
  // cannot go there.
  bool _keep_blank(const std::string& file, uint64_t size, const std::string& blanks) EXCLUDES(_sweep_lock);
  // Deletes every blank: the space is wanted.
  void _drop_blanks() EXCLUDES(_sweep_lock);
  // Cuts the open undo journal, a blank written over, to its records.
  bool _cut_to_records();
  void _sweep(const std::string& folder) EXCLUDES(_sweep_lock);
  // Cuts the history up to the first event of the newest readable of the
  // undo journals up to index newest.
  bool _remove_old_journal_history(size_t newest) REQUIRES(_list_lock);
  void _remove_finished(bool all_done) REQUIRES(_list_lock);
  void _clean_undo_journals(bool remove_files) REQUIRES(_list_lock);
  // The undo statistics again from the listed undo journals.
  void _recount_stats() REQUIRES(_list_lock);
  uint64_t _next_number(bool rescan);
  std::string _host_name();
  bool _free_bytes(uint64_t* free);

  mutable mtk_plain_mutex_c _list_lock;
  std::vector<std::unique_ptr<undo_journal_info_c>> _journals GUARDED_BY(_list_lock);
  // Numbers of the undo journals the last collection found but could not list.
  std::vector<int64_t> _unreadable GUARDED_BY(_list_lock);
  std::string _undo_dir;
  FILE_c _file;
  std::string _current_path;
  std::string _current_data_dir;
  // What make_durable put on disk of the open undo journal.
  int64_t _durable_size = -1;
  bool _data_dir_durable = false;
  std::vector<std::string> _durable_copies;
  size_t _durable_entries = 0;  // of the data directory when last made durable
  bool _space_notice_sent = false;
  undo_journal_stats_c* _stats = nullptr;
  std::unique_ptr<undo_journal_stats_c> _own_stats;
  rewind_process_status_c _status;
  journal_history_i* _history;
  int64_t _rewind_point_time = 0;
  uint64_t _last_number = 0;
  // The undo directory _last_number was last read past.
  std::string _numbered_dir;
  // The sweeper deletes what is in the retired folder of the undo directory
  // it was started on; it is stopped before that directory is cleared, moved
  // or changed.
  mtk_plain_mutex_c _sweep_lock;
  std::condition_variable_any _sweep_wake;
  bool _sweep_stop GUARDED_BY(_sweep_lock) = false;
  // Entries moved into the retired folder and not yet deleted (what a crash
  // left there uncounted).
  size_t _retired GUARDED_BY(_sweep_lock) = 0;
  // Something was moved in since the sweeper last listed the folder.
  bool _unswept GUARDED_BY(_sweep_lock) = false;
  std::thread _sweeper;
  std::string _swept;  // the sweeper's folder
  struct blank_s {
    std::string path;  // host path
    uint64_t size = 0;
  };
  std::deque<blank_s> _blanks GUARDED_BY(_sweep_lock);
  uint64_t _blank_bytes GUARDED_BY(_sweep_lock) = 0;
  // The blanks folder _blanks was read from (empty: not read yet).
  std::string _blanks_dir GUARDED_BY(_sweep_lock);
  // Under the free-space limit: dropped undo journals are deleted.
  bool _low_space GUARDED_BY(_sweep_lock) = false;
  // The open undo journal is a blank written over: its file is longer than
  // its records until the close cuts it.
  bool _reused = false;
};
