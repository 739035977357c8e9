// The replica's journal executor: one per running replica scenario. The
// scenario object hands it every received journal; it restores the master's
// order by "journal_sequence_id" (early journals wait in a sorted list),
// holds journals back for the replica delay, decompresses compressed ones
// into a file of its own beside them and has the journal manager apply them,
// one journal a run, on the process-wide pool "JournalExecutor".
//
//   rep_journal_executor_c ex(&scenario, std::move(owner), conf, 2, &journal_stats);
//   ex.add_new_journal(spool_file);   // from the file-receiving threads
//   ex.suspend_execution_and_save_state(); ex.save_state(root);
//
// It reaches its scenario through the scenario's context (notifications, its
// own Stop command, the clock, changes not applied) and owner_i (journal
// bookmarks, a pending synchronisation), so it sits below the service.
// Lock order: waiting list, then queue, then executor lock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "journal_exec/journal_manager.h"
#include "journal_svc/rep_journal_executor_i.h"
#include "mtk/sync.h"
#include "utl/thread_pool.h"

class journal_observer_c;
class journal_stats_c;
class rep_spool_c;
class scenario_context_i;
class scenario_conf_c;
class xml_item_c;
class z_command_c;
class z_spool_file_c;

class rep_journal_executor_c : public thread_pool_task_executor_c, public rep_journal_executor_i {
 public:
  // What the executor needs of its scenario object.
  // What the executor needs of its scenario beyond the scenario's context.
  class owner_i {
   public:
    virtual ~owner_i() = default;
    // start: a start bookmark; false: a finish bookmark.
    virtual void on_journal_bookmark(bool start) = 0;
    // 0 to 2 while a file, block or volume synchronisation is pending.
    virtual int32_t sync_type() = 0;
    // The error is listed in "StopScenarioOnErrors" (the router's list by default).
    virtual bool is_critical_error(uint32_t code);
  };

  static constexpr size_t max_waiting = 1000;
  // Seconds a missing journal is waited for while later ones wait behind it
  // ("JournalGapTimeout"): as long as a parent waits for an acknowledgement
  // before it sends a journal again ("FileAckTimeout").
  static constexpr int64_t default_gap_timeout_s = 300;

  // The process-wide pool "JournalExecutor", made and started on first use.
  static thread_pool_c* journal_executor_pool();
  // Tests: ends that pool when no executor is on it; false while one is.
  static bool release_journal_executor_pool();

  // scenario: notified, sent the executor's Stop and told what was not
  // applied; null tells no one. pool: null for the process-wide one (tests
  // give their own).
  rep_journal_executor_c(scenario_context_i* scenario, std::unique_ptr<owner_i> owner, scenario_conf_c* conf,
                         uint64_t host_index,
                         journal_stats_c* stats, journal_observer_c* extra_observer = nullptr,
                         thread_pool_c* pool = nullptr);
  ~rep_journal_executor_c() override;

  // ----- pool task
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  bool has_waiting_journals() override;
  bool await_no_waiting_journals(int64_t limit_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _task_name.c_str(); }

  // ----- files from the scenario object (one holder each, taken over)
  void add_new_journal(z_spool_file_c* file) override;
  void on_new_hlink_info(z_spool_file_c* file) override;
  void add_rewind_list(z_spool_file_c* file) override;

  // ----- observers
  // Owned: deleted when the executor is cleared for good.
  void add_and_manage_observer(journal_observer_c* observer) override;

  // ----- control
  void clear(bool keep_running, bool keep_files) override;
  size_t apply_received() override;
  void clear_txf() override;
  // Spool names of the queued journals, in order.
  void get_journals_list(std::vector<std::string>& journals, bool clear_absolute) override;
  void turn_notification_mode(int32_t mode) override;
  void suspend_execution_and_save_state() override;
  void resume_execution(bool clear_absolute) override;
  void drop_superseded() override;
  bool is_suspended() const { return _suspended.load(); }
  bool save_state(xml_item_c* parent) override;
  // find: the spool's file of a saved name, null when it is not there.
  bool restore_state(xml_item_c* parent, const std::function<z_spool_file_c*(const char*)>& find) override;
  bool restore_state(xml_item_c* parent, rep_spool_c* spool);

  // ----- rewind and undo
  void get_rewind_points(uint32_t rewind_cmd, z_command_c& request, z_command_c* answer) override;
  bool rewind(const uint64_t* event_id) override;
  bool rewind_to_last_consistent_point() override;
  bool rewind_by_filter(const char* list_path);
  bool get_rewind_process_status(xml_item_c* status) override;
  void start_collecting_undo_log() override;
  void stop_collecting_undo_log() override;
  bool update_spool_dir(scenario_conf_c* conf) override;
  // Unchanged when the queue is empty; -1 when the first has no "Timestamp".
  void get_next_jtime_to_execute(int64_t* time);
  void add_hlink_file_item(hlink_file_c* item);

  // ----- for the scenario object and tests
  journal_manager_c& manager() { return _manager; }
  uint64_t next_sequence();
  size_t waiting_count();
  size_t queue_count();
  bool delay_in_force();
  uint32_t delay_s() const { return _delay; }

 protected:
  // Seams of the application and the decompression; tests give their own.
  virtual bool _execute_journal(const char* path, bool notification_mode);
  // A rewind list's turn; tells how it ended.
  virtual bool _rewind_by_list(const char* path);
  virtual uint32_t _last_error() { return _manager.last_error(); }
  // The first change the last run left unapplied; false when it applied all.
  virtual bool _not_applied(std::string* path, std::string* reason);
  // Between two chunks of a decompression, before the stop test.
  virtual void _on_decompression_chunk() {}
  bool _stop_requested() { return _stop_event.signaled(); }

 private:
  friend class journal_unzip_progress_c;
  // Wakes the waiters of await_no_waiting_journals to look again.
  void _tell_queue_changed();
  struct waiting_s {
    z_spool_file_c* file;
    uint64_t id;
  };

  void _enqueue(z_spool_file_c* file);
  void _move_ready_journals();
  // After the waiting list or the next number changed (waiting lock held):
  // a gap that opened or moved on is timed from now.
  void _time_gap(uint64_t next_before);
  // Gives up the number waited for (waiting lock held): the journals missing
  // are lost to this host, which goes out of step; the ready ones are queued.
  // The numbers given up, for the caller to tell once the lock is released.
  std::string _give_up_gap();
  // Seconds until the gap is given up; INT64_MAX without a gap.
  int64_t _gap_left_s();
  void _give_up_overdue_gap();
  bool _is_due(z_spool_file_c* file);
  void _handle_leading_bookmarks(std::unique_lock<std::mutex>& queue_hold);
  // Reads the hard-link information taken over since the last task; the
  // caller holds _executor_lock.
  void _read_hlink_infos();
  void _apply(z_spool_file_c* file);
  bool _decompress(z_spool_file_c* file, std::string* created);
  // After a journal's run: the failure reaction (ok false) and every change
  // left unapplied. True when the journal was applied whole.
  bool _judge_run(const std::string& journal, bool ok);
  void _suspend_from_run();
  void _clear_absolute_journals();
  void _take_off_pool();
  void _put_on_pool();
  static void _notify_thunk(void* context, uint32_t scenario_id, uint64_t host_index, const char* id,
                            const std::vector<std::string>& params);

  void _notify(const char* id, const std::vector<std::string>& params);
  void _out_of_step(const std::string& file, const std::string& reason);
  scenario_context_i* _scenario;
  std::unique_ptr<owner_i> _owner;
  uint64_t _host_index;
  uint32_t _scenario_id = 0;
  std::atomic<int32_t> _notification_mode{0};
  std::string _task_name;
  mtk_event_c _stop_event;
  std::atomic<bool> _suspended{false};
  journal_manager_c _manager;
  std::mutex _queue_lock;
  std::vector<z_spool_file_c*> _queue;
  std::condition_variable _queue_changed;  // a run took journals off, or a clearing
  uint32_t _delay = 0;
  std::mutex _waiting_lock;
  std::vector<waiting_s> _waiting;  // ascending id
  uint64_t _next = 1;
  int64_t _gap_since = -1;  // when the number waited for began to hold later journals; -1: no gap
  int64_t _gap_timeout_s = default_gap_timeout_s;
  std::atomic<bool> _delay_in_force{true};
  std::mutex _observers_lock;
  std::vector<std::unique_ptr<journal_observer_c>> _observers;
  std::unique_ptr<journal_observer_c> _trigger_file;
  std::mutex _executor_lock;
  // Hard-link information taken over under the router's lock and read on
  // the pool's thread, before the next journal (under _queue_lock).
  struct hlink_info_s {
    z_spool_file_c* file;
    uint64_t root;
  };
  std::vector<hlink_info_s> _hlink_infos;
  std::string _last_unsequenced;
  thread_pool_c* _pool;
};
