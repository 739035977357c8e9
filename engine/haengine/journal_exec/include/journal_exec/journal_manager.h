// The replica journal manager: applies each journal a replica receives
// through the scenario's event executor, with its file-system transactions,
// and, when the scenario keeps undo information, writes one undo journal per
// journal (each event's undo records before the event is applied) so that the
// replica can be rewound. The scenario's journal executor owns it and hands
// it the journals in sequence.
//
//   journal_manager_c m(conf, host_index, &journal_stats);
//   m.execute_journal("C:/spool/j7.jnl", false);
//   m.execute_untill(&event_id);        // rewind, through the undo journals
//
// With undo kept (data rewind on, a scheduled scenario keeping undo, or a
// recovery scenario's master) it keeps the history of applied events too.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "mtk/mutex.h"
#include "journal_exec/base_journal_manager.h"
#include "journal_exec/event_executor.h"
#include "journal_exec/undo_journal_manager.h"

class journal_stats_c;
class xml_item_c;

class journal_manager_c : public base_journal_manager_c {
 public:
  journal_manager_c(scenario_conf_c* conf, uint64_t host_index, journal_stats_c* stats);
  ~journal_manager_c() override;

  bool _pre_event_execution_step(journal_reader_c* reader) override;

  // One received journal; the result of the last event applied, false when
  // the journal cannot be read. Every change of it that was not applied is
  // counted (first_not_applied) whatever the result.
  bool execute_journal(const char* path, bool notification_mode);

  void add_hlink_file_item(hlink_file_c* item);
  void process_new_hlink_info(const char* info_file, uint64_t root_index);
  void suspend_execution();
  void resume_execution();
  void clear(bool remove_files);
  bool make_undo_events_list(uint32_t sub_command, const rewind_list_request_s& request, xml_item_c* answer);

  // ---- rewinds, forwarded to the undo journal manager (false without one)
  // The running rewind's progress: asked from other threads while the
  // executor's own thread rewinds.
  bool get_rewind_process_status(xml_item_c* tree);
  bool execute_untill(const uint64_t* target_id);
  bool rewind_to_last_consistent_point();
  bool execute_by_list(const char* path);
  // A rewind of the undo journals breaks off at its next event (set), or
  // may run again (clear).
  void stop_rewind(bool set);
  bool update_spool_dir(scenario_conf_c* conf);

  bool save_state(xml_item_c* item);
  bool restore_state(xml_item_c* item);
  bool _append_history_record(journal_event_c* event);

  // Undo collection on or off (the journal executor's start and stop of it).
  void set_collect_undo_log(bool on);
  bool collect_undo_log();
  bool keep_undo_for_periodic() const { return _keep_undo_for_periodic; }
  event_executor_c* executor() { return &_executor; }
  undo_journal_manager_c* undo_manager() { return _undo.get(); }
  // The manager's, its executor's and its undo journal manager's notices.
  void set_notify_all(notify_fn fn, void* context);
  journal_history_i* history() { return _history.get(); }
  // Tests give a history of their own.
  void set_history_manager(std::unique_ptr<journal_history_i> history);

 private:
  void _make_undo_manager();

  mtk_plain_mutex_c _lock;
  bool _collect_undo_log GUARDED_BY(_lock) = true;
  bool _keep_undo_for_periodic = false;
  event_executor_c _executor;
  std::unique_ptr<journal_history_i> _history;
  // Replaced only under _undo_swap_lock, which a progress query holds while it reads.
  std::unique_ptr<undo_journal_manager_c> _undo;
  mtk_plain_mutex_c _undo_swap_lock;
  journal_stats_c* _stats;
};
