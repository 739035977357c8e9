// The replica's applier of journal events. Each event's execute calls the
// matching operation; the executor turns the event's root index and name into
// a path beneath that root on this host, keeps the files a journal writes
// open between events (one table per root directory, and one for files named
// by full path), caps the files open in the whole process, closes idle ones,
// keeps the hard-link list, reports renames and removes in notification mode
// and tells its observers of every change.
//
// Names come from received journals: a name with an empty, "." or ".."
// component, a NUL, root index 0xFFFF or a symbolic link on the way fails
// its event with last error 3 and touches nothing.
//
// Lock order: the tables lock, the replacement list's lock, the process-wide
// open-file count lock; the hard-link manager's lock last.
//
//   event_executor_c ex(conf, host_index);
//   ex.add_observer(&stats);
//   event->execute(&ex);            // for each event of a journal
//   ex.flush_open_files();          // after each journal
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mtk/mutex.h"
#include "journal/journal_event_types.h"
#include "journal/journal_neighbours.h"
#include "journal_exec/cd_file_operator.h"
#include "journal_exec/replica_place.h"
#include "utl/sparse_file.h"

class file_operator_c;
class hlink_file_c;
class hlink_manager_c;
class scenario_conf_c;
class utl_stream_c;
class xml_item_c;
struct file_prop_data_s;
struct second_name_s;
struct unix_facts_s;

// One table of open files: full path (exact) to its operator, owned.
class rd_open_files_hash_c {
 public:
  explicit rd_open_files_hash_c(uint64_t root_index) : root_index(root_index) {}
  ~rd_open_files_hash_c();
  rd_open_files_hash_c(const rd_open_files_hash_c&) = delete;
  rd_open_files_hash_c& operator=(const rd_open_files_hash_c&) = delete;

  file_operator_c* find(const std::string& path) const;
  void insert(file_operator_c* op);
  // Takes the operator out without deleting it.
  void take(file_operator_c* op);
  size_t num() const { return files.size(); }

  uint64_t root_index;
  std::unordered_map<std::string, file_operator_c*> files;
};

class event_executor_c : public base_event_executor_c, public journal_observer_subject_c {
 public:
  static constexpr uint16_t full_path_root = journal_full_path_root;
  static constexpr size_t max_path = 4096;
  // Notifications of this executor: message id and parameters.
  using notify_fn = void (*)(void* context, uint32_t scenario_id, uint64_t host_index, const char* message_id,
                             const std::vector<std::string>& params);

  event_executor_c(scenario_conf_c* conf, uint64_t host_index);
  ~event_executor_c() override;
  event_executor_c(const event_executor_c&) = delete;
  event_executor_c& operator=(const event_executor_c&) = delete;

  // Where IR00041, IR00042 and ER00033 go; without one they are traced.
  void set_notify(notify_fn fn, void* context);

  // ---- what events call
  bool create(create_event_c* e) override;
  bool open(open_event_c* e) override;
  bool write(write_event_c* e) override;
  bool truncate(truncate_event_c* e) override;
  bool close(close_event_c* e) override;
  bool remove(remove_event_c* e) override;
  bool rename(rename_event_c* e) override;
  bool change_attributes(change_attributes_event_c* e) override;
  bool set_security(change_security_event_c* e) override;
  bool undo_truncate(undo_truncate_event_c* e) override;
  bool commit() override;
  bool rollback() override;
  bool set_zero_data(set_zero_data_event_c* e) override;
  bool set_reparse_point(set_reparse_point_c* e) override;
  bool del_reparse_point(del_reparse_point_c* e) override;
  bool create_hard_link(hardlink_event_c* e) override;
  bool cached_mode(journal_event_c* e, uint32_t* mode) override;
  journal_observer_subject_c* observers() override { return this; }
  // The undo records of an event about to be applied (undo_events.cpp).
  bool record_undo(journal_event_c* e, const char* undo_dir, FILE_c* undo_journal, bool keep_files,
                   bool forced) override;
  void update_observers(journal_event_c* event, uint64_t time) override;

  // ---- saved state ("Open_files", "Files_to_replace")
  virtual bool save_state(xml_item_c* item);
  virtual bool load_state(xml_item_c* item);

  // ---- services of the undo records and the journal managers
  uint32_t read(const char* full_path, uint64_t offset, void* buffer, uint32_t length);
  bool query_nearby_sparseness(const char* full_path, sparse_file_c::range_list_c& list, int64_t offset,
                               int64_t length);
  file_prop_data_s* get_cached_prop(write_event_c* e);
  bool set_openfile_mtime(const char* full_path, uint64_t mtime, uint64_t root_index);
  void process_new_hlink_info(const char* info_file, uint64_t root_index);
  bool find_hlink_target_on_list(const char* path, utl_stream_c* target);
  // Takes over one hard-link record (full path and group); a path that is not
  // beneath a root of this host is dropped, so the list never names a file
  // outside the replica.
  void add_hlink_file_item(hlink_file_c* item);

  // The directory of the undo journals (an engine path): undo records name
  // their saved files by full path (root 0xFFFF), accepted only inside it.
  // Empty (the default): root 0xFFFF is refused.
  void set_undo_directory(const std::string& engine_path);
  const std::string& undo_directory() const { return _undo_dir; }
  // An event's name resolved as its operations resolve it: beneath its root,
  // or inside the undo directory for root 0xFFFF; false, last error 3, when
  // refused.
  bool place_of(const char* name, uint64_t root_index, std::string* full, replica_place_c* place);
  // The undo directory's host place of an engine path inside it.
  bool undo_place(const std::string& engine_path, replica_place_c* place);
  bool keep_files_during_replication() { return _keep_files_during_replication(); }

  // Name (one leading '/' skipped) joined to the root path of the index into
  // out (max_path bytes); 0xFFFF takes the name as the full path.
  bool _combine_full_name(const char* name, uint64_t root_index, char* out);
  // The deepest root directory that holds path.
  bool find_root_path(const char* path, uint64_t* root_index, std::string* root_path);
  // Closes files idle for "KeepOpenfileSec"; after each journal.
  void flush_open_files();
  void clear();
  void close_all_open_files();

  uint32_t last_error() const { return _last_error; }
  uint32_t unsuccessful_attempts() const { return _unsuccessful_attempts; }
  uint32_t attempt_interval() const { return _attempt_interval; }
  bool replicate_compression() const { return _replicate_compression; }
  // Switched off by the journal manager for one event on a file system without compression.
  void set_replicate_compression(bool on) { _replicate_compression = on; }
  void set_notification_mode(bool on) { _notification_mode = on; }
  uint64_t root_count() const { return _root_count; }
  // Operators in the tables (open or not).
  size_t _num_open_files() EXCLUDES(_tables_lock);
  bool on_file_close() const { return _on_file_close; }

  // ---- copy-and-replace (on-file-close scenarios)
  // The "Replacement" thread retries pending replacements every attempt interval.
  void _start_replace_thread();
  void _stop_replace_thread();
  // One round of the replacement thread over the pending operators.
  void replace_round();
  // Operators waiting to replace their target.
  size_t pending_replacements() EXCLUDES(_replacement_list->lock());

  // The process-wide figures, for the owner's statistics.
  static int process_open_file_count();
  static int process_open_file_limit();

 private:
  // The tables' lock, then the replacement list's: an operation on an open
  // or pending operator holds both (a pending one stays listed, and alive,
  // while it is used).
  class SCOPED_CAPABILITY target_locks_c {
   public:
    explicit target_locks_c(event_executor_c* ex) ACQUIRE(ex->_tables_lock, ex->_replacement_list->lock())
        : _tables(ex->_tables_lock), _list(ex->_replacement_list->lock()) {
      _tables.lock();
      _list.lock();
    }
    ~target_locks_c() RELEASE() {
      _list.unlock();
      _tables.unlock();
    }
    target_locks_c(const target_locks_c&) = delete;
    target_locks_c& operator=(const target_locks_c&) = delete;

   private:
    mtk_plain_mutex_c& _tables;
    mtk_plain_mutex_c& _list;
  };

  struct resolved_s {
    std::string full;
    replica_place_c place;
    uint64_t root_index = 0;
    std::string rel;
    bool placed = false;
  };

  bool _load_scenario_settings();
  // An event's path: checked, beneath its root; false with last error 3.
  // Without locate the host place is found only when a file must be opened
  // (a file already open needs none).
  bool _resolve(const char* name, size_t length, uint64_t root_index, resolved_s* out, const char* what,
                bool locate = true);
  bool _resolve_event(journal_event_c* e, const char* what, resolved_s* where);
  // The second name of a rename or hard link, as _resolve takes it.
  bool _resolve_second(const second_name_s& second, const char* what, resolved_s* where);
  bool _locate(resolved_s* where);
  // Writes the saved tail of an undone truncation back through op from offset.
  bool _write_back_tail(file_operator_c* op, uint64_t offset, const replica_place_c& saved);
  bool _place_of_full_path(const char* full_path, replica_place_c* out);
  std::string _root_path(uint64_t root_index);
  std::unique_ptr<file_operator_c> _create_file_operator_instance(const resolved_s& where, uint64_t root_index,
                                                                  void* transaction);
  file_operator_c* _open_file(resolved_s& where, uint64_t root_index, void* transaction, bool* created, bool announce)
      REQUIRES(_tables_lock);
  file_operator_c* _close_file(file_operator_c* op, uint64_t root_index, bool remove_from_table)
      REQUIRES(_tables_lock);
  // A write's open: the tables' lock only to look and to list (no disk call under it).
  file_operator_c* _open_for_write(resolved_s& where, uint64_t root_index) EXCLUDES(_tables_lock);
  // A failed write's operator: out of its table, closed and deleted.
  void _end_write(file_operator_c* op, uint64_t root_index) EXCLUDES(_tables_lock);
  // Open operators of the table (not op) taken out of it to bring the open count to the limit.
  std::vector<file_operator_c*> _room_for(rd_open_files_hash_c* table, file_operator_c* op) REQUIRES(_tables_lock);
  void _close_for_room(const std::vector<file_operator_c*>& taken);
  void _close_op(file_operator_c* op);
  file_operator_c* _close_file(const std::string& full_path, uint64_t root_index) REQUIRES(_tables_lock);
  void close_file(file_operator_c* op) EXCLUDES(_tables_lock);
  rd_open_files_hash_c* _find_open_files_table(uint64_t root_index) REQUIRES(_tables_lock);
  file_operator_c* _find_open_file(const std::string& full_path, uint64_t root_index) REQUIRES(_tables_lock);
  // Hands a finished operator on: a copy-and-replace operator replaces its
  // target now (or, delayed or failing, waits in the replacement list); any
  // other operator is deleted.
  void _replace(file_operator_c* op, bool delay) EXCLUDES(_replacement_list->lock());
  // The same with the replacement list's lock held.
  void _replace_listed(file_operator_c* op, bool delay) REQUIRES(_replacement_list->lock());
  bool _replace_now(file_operator_c* op, bool delay);
  void _queue_replacement(file_operator_c* op, bool delay) REQUIRES(_replacement_list->lock());
  bool _build_acl();
  // A saved operator's state; a copy whose temporary name lies outside its
  // root's ".zktmp" is refused.
  bool _restore_operator(file_operator_c* op, xml_item_c* item, const resolved_s& where, uint64_t root_index);
  void _replace_thread_func();
  void _replace_round(bool build_acl) EXCLUDES(_replacement_list->lock());
  file_operator_c* _take_pending(const std::string& full_path, uint64_t root_index) EXCLUDES(_replacement_list->lock());
  // The operators of an entry a move or a link replaced: their descriptor
  // or copy is the gone entry's, so they are dropped unused.
  void _drop_replaced(const std::string& full_path, uint64_t root_index, bool is_dir)
      REQUIRES(_tables_lock) EXCLUDES(_replacement_list->lock());
  file_operator_c* _find_pending(const std::string& full_path, uint64_t root_index)
      REQUIRES(_replacement_list->lock());
  // The entry's pending operator, else `direct`, made for it.
  file_operator_c* _pending_or_direct(const resolved_s& where, uint64_t root_index,
                                      std::optional<reg_file_operator_c>& direct) REQUIRES(_replacement_list->lock());
  // ok; a failure keeps the operator's error.
  bool _kept_error(const file_operator_c& op, bool ok);
  // Attributes through `op`, else the entry's pending operator, else the file itself.
  bool _set_attributes(file_operator_c* op, const resolved_s& where, uint64_t root_index, uint64_t time,
                       uint32_t mode, const unix_facts_s& facts) REQUIRES(_replacement_list->lock());
  // After a write of data: a success is observed, a failure keeps and traces the operator's error.
  bool _data_changed(file_operator_c* op, bool ok, journal_event_c* e, const char* what, const std::string& full);
  void _announce_close(file_operator_c* op);
  std::string _relative_name(const file_operator_c* op);
  void _count_down(int n);
  void _count_up();
  void _notify(const char* id, const std::vector<std::string>& params);
  void _notification(uint8_t type, uint8_t action, uint64_t handle, bool is_dir, const std::string& path,
                     const std::string& second);
  bool _keep_files_during_replication();
  // After a failed look-up: true (last error 3) when a link or a way out was refused.
  bool _refused();
  void _check_drive_after_failed_open(const std::string& full);

  uint64_t _root_count = 0;
  mtk_plain_mutex_c _tables_lock;
  std::vector<std::unique_ptr<rd_open_files_hash_c>> _tables GUARDED_BY(_tables_lock);
  std::unique_ptr<file_op_list_c> _replacement_list;
  mtk_plain_mutex_c _replace_event_lock;
  std::condition_variable_any _replace_event;
  bool _replace_stop GUARDED_BY(_replace_event_lock) = false;
  std::thread _replace_thread;
  std::unique_ptr<hlink_manager_c> _hlinks;
  bool _notification_mode = false;
  scenario_conf_c* _conf;
  uint64_t _host_index;
  uint32_t _scenario_id = 0;
  uint32_t _unsuccessful_attempts = 0;
  uint32_t _attempt_interval = 0;
  bool _replicate_compression = false;
  bool _on_file_close = false;
  bool _system_acl = false;
  std::vector<std::string> _temporary_dirs;
  uint32_t _last_error = 0;
  std::string _undo_dir;
  // The write event's path as its mode check found it, for the write itself.
  const journal_event_c* _memo_event = nullptr;
  std::string _memo_name;
  uint64_t _memo_root = 0;
  resolved_s _memo;
  notify_fn _notify_fn = nullptr;
  void* _notify_context = nullptr;
};
