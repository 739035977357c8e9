/*
 * Applies journals to one host and, where rewind is wanted, records how to undo each event before
 * it is applied. execute_journal opens the reader and the undo journal, runs the apply, then
 * closes the undo journal and flushes the files; _pre_event_execution_step writes the undo record
 * and the history record for the event in _applying. The undo manager and the history are
 * optional, and without them the apply runs alone. The undo manager holds a raw pointer to the
 * history, so the history is created first and destroyed last. _undo_swap_lock guards replacing
 * the undo manager against status and stop calls.
 */
#include "journal_exec/journal_manager.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "executor_internal.h"
#include "journal/journal_event_types.h"
#include "journal/journal_reader.h"
#include "journal_exec/journal_history_manager.h"
#include "journal_exec/journal_stats.h"
#include "platform/fs.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Uses the steady clock, so a change of the system time cannot distort the logged durations.
int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Undo and history are set up in three cases: the host has data rewind on; replication is
// scheduled in regular or backward mode and KeepUndoForPeriodic is not off; or this is host 1 of a
// recovery scenario. In other cases both pointers stay null.
journal_manager_c::journal_manager_c(scenario_conf_c* conf, uint64_t host_index, journal_stats_c* stats)
    : base_journal_manager_c(conf, host_index), _executor(conf, host_index), _stats(stats) {
  ZKTR_ENTRY("journal_manager_c::journal_manager_c");
  // Done before the early return, so statistics are collected for full-system scenarios too.
  if (stats) _executor.add_observer(stats);
  if (!conf || conf->application() == VKF_APP_FULL_SYSTEM) return;
  const bool data_rewind = conf->host_flag(host_row::data_rewind, host_index);
  const bool scheduled = strcasecmp(conf->scenario_text(scenario_row::replication_mode).c_str(), "Scheduled") == 0;
  const uint32_t config = conf->config_mode();
  // Absent key or no configuration file: true.
  const bool keep_periodic = cfg_get_bool("KeepUndoForPeriodic", true);
  bool keep = data_rewind;
  if (!keep && keep_periodic && scheduled && (config == VKF_MODE_REGULAR || config == VKF_MODE_BACKWARD)) {
    keep = true;
    // Set only when scheduled replication is the sole reason to keep undo. With data rewind on it
    // stays false, and execute_journal then does not trim older undo journals after a snapshot.
    _keep_undo_for_periodic = true;
  }
  if (!keep && config == VKF_MODE_RECOVERY && host_index == 1) keep = true;
  if (!keep) return;
  // Has to exist before _make_undo_manager, which hands its raw pointer to the undo manager.
  _history = std::make_unique<journal_history_manager_c>(conf, host_index);
  _make_undo_manager();
}

// Work is wound down first, then the undo manager is destroyed, and the history it points to goes
// last.
journal_manager_c::~journal_manager_c() {
  if (_undo) _undo->clear(false);
  _executor.clear();
  if (_history) _history->close_files(false);
  std::unique_ptr<undo_journal_manager_c> undo;
  {
    // Only the swap happens under the lock. Status and stop calls then find a null pointer, and
    // they are not held up while the manager is destroyed.
    mtk_plain_lock_c hold(_undo_swap_lock);
    _undo.swap(undo);
  }
  undo.reset();
  _history.reset();
}

// The new manager is fully set up, callback included, before it is swapped in. The former one ends
// up in the local variable and is destroyed on return, after the lock is released.
void journal_manager_c::_make_undo_manager() {
  auto undo = std::make_unique<undo_journal_manager_c>(_conf, _host_index, _stats ? _stats->ensure_undo_stats() : nullptr,
                                                       _history.get());
  undo->set_notify(_notify_fn, _notify_context);
  {
    mtk_plain_lock_c hold(_undo_swap_lock);
    _undo.swap(undo);
  }
}

// An existing undo manager was built with the former history's pointer, so it is rebuilt on the
// new one. If there was none, none is created.
void journal_manager_c::set_history_manager(std::unique_ptr<journal_history_i> history) {
  _history = std::move(history);
  if (_undo) _make_undo_manager();
}

void journal_manager_c::set_notify_all(notify_fn fn, void* context) {
  set_notify(fn, context);
  _executor.set_notify(fn, context);
  if (_undo) _undo->set_notify(fn, context);
}

// Takes the same lock under which execute_journal tests the flag and opens the undo journal, so
// the flag cannot change between those two steps.
void journal_manager_c::set_collect_undo_log(bool on) {
  mtk_plain_lock_c hold(_lock);
  _collect_undo_log = on;
}

bool journal_manager_c::collect_undo_log() {
  mtk_plain_lock_c hold(_lock);
  return _collect_undo_log;
}

// The result is that of the apply alone; neither closing the undo journal nor flushing the files
// changes it. A journal that cannot be opened is reported, noted as not applied and returns false
// before any undo journal is opened.
bool journal_manager_c::execute_journal(const char* path, bool notification_mode) {
  ZKTR_ENTRY("journal_manager_c::execute_journal");
  if (!path || !*path) {
    ZKTR_PRINT(TR_ERROR, "No journal given\n");
    return false;
  }
  // Starts from an empty list, so that what is reported as not applied belongs to this run only.
  forget_not_applied();
  standard_journal_reader_c reader(path);
  if (reader.state() == journal_reader_c::st_failed) {
    if (reader.error()) _notify(reader.error()->id(), {reader.error()->text()});
    _record_not_applied(path, reader.error() && reader.error()->text() ? reader.error()->text() : "", 0);
    return false;
  }
  _executor.set_notification_mode(notification_mode);
  if (_undo) {
    mtk_plain_lock_c hold(_lock);
    if (_collect_undo_log) {
      journal_header_s header;
      // A header that cannot be read counts as not written on Windows.
      _undo->set_written_on_windows(header.read(path) && header.is_windows());
      _undo->open_undo_journal();
    }
  }
  const auto start = std::chrono::steady_clock::now();
  bool result = false;
  {
    // The undo records reach the disk before any change they undo does: each
    // before its event, and before each durable step of the apply.
    undo_journal_manager_c* undo = _undo && _undo->current_undo_file() ? _undo.get() : nullptr;
    // Lives only inside this block, so its callback is gone before the undo journal is closed
    // below.
    std::optional<plat::durable_barrier_c> barrier;
    if (undo) barrier.emplace([undo] { return undo->make_durable(); });
    result = _execute_journal(&_executor, &reader, nullptr, nullptr, 0, false);
  }
  // A journal that broke off is named by itself.
  if (_not_applied_count && _first_not_applied.path.empty()) _first_not_applied.path = path;
  ZKTR_PRINT(TR_NOTE, "Time to execute journals: %lld\n", static_cast<long long>(ms_since(start)));
  if (_undo) {
    // After a snapshot journal only its own undo journal is kept.
    if (_keep_undo_for_periodic && reader.last_user_event_was_vss())
      _undo->_clean_old_undo_journals(static_cast<int64_t>(executor_internal_n::now_s()) + 1);
    _undo->_close_undo_journal();
  }
  const auto flush_start = std::chrono::steady_clock::now();
  _executor.flush_open_files();
  ZKTR_PRINT(TR_NOTE, "Time to flush open files: %lld\n", static_cast<long long>(ms_since(flush_start)));
  if (_stop.load()) ZKTR_PRINT(TR_NOTE, "Breaking execution\n");
  return result;
}

// Returns false in one case only: the undo record was created but could not be made durable.
// Failing to create the record, or to append to the history, is reported and the event still goes
// ahead.
bool journal_manager_c::_pre_event_execution_step(journal_reader_c*) {
  ZKTR_ENTRY("journal_manager_c::_pre_event_execution_step");
  journal_event_c* e = _applying;
  if (!e) return true;
  // A user event of type 0 named "LastJournal" marks the point where the data match the master,
  // and the statistics are told so even when no undo is kept.
  if (_stats && e->type == jtype::user && static_cast<usr_event_c*>(e)->user_type == 0 &&
      std::strcmp(e->get_name(), "LastJournal") == 0) {
    ZKTR_PRINT(TR_NOTE, "Last journal arrived, data are identical to master scenario %u\n", _scenario_id);
    _stats->set_ideal_stop();
  }
  if (!_undo || !_undo->current_undo_file()) return true;
  // Undo records of a committed transaction's events carry the commit's id,
  // so that a rewind into the transaction undoes all of it.
  const uint64_t own_id = e->event_id;
  bool replaced = false;
  if (e->transaction_id != 0) {
    // A commit id of all ones stands for a transaction without a known commit; the event then
    // keeps its own id. Otherwise event 105 in a transaction committed as 110 gets its undo record
    // under 110.
    if (const event_transaction_c* t = find_transaction(e->transaction_id); t && t->commit_id != ~uint64_t{0}) {
      e->event_id = t->commit_id;
      replaced = true;
    }
  }
  const bool keep = _executor.keep_files_during_replication();
  const bool ok =
      e->create_undo_event(_undo->current_undo_data_dir().c_str(), _undo->current_undo_file(), &_executor, keep, false);
  if (!ok && e->error()) _notify(e->error()->id(), {e->error()->text()});
  // Put back before anything else uses the event, so the history record below and the apply see
  // 105 again, not 110.
  if (replaced) e->event_id = own_id;
  // The disk may take the event's change at any moment once it is made, long
  // before the next sync: its undo record goes there first.
  if (ok && !_undo->make_durable()) {
    ZKTR_PRINT(TR_ERROR, "The undo record of event %llu cannot be made durable\n",
               static_cast<unsigned long long>(own_id));
    // Refusing the event here keeps a change from reaching the disk without a way to undo it.
    _notify("ER00063", {journal_event_type_name(e->type)});
    return false;
  }
  // Only events with an undo record enter the history, so it does not list an event whose undo
  // step failed.
  if (ok && _history && !_append_history_record(e))
    ZKTR_PRINT(TR_ERROR, "Fail to write events(%s:%d) to history files.\n", e->get_name(), static_cast<int>(e->type));
  // An event without an undo record (one the record cannot describe) is applied all the same.
  return true;
}

bool journal_manager_c::_append_history_record(journal_event_c* event) {
  ZKTR_ENTRY("journal_manager_c::_append_history_record");
  if (!_history || !event) {
    ZKTR_PRINT(TR_ERROR, "Parameters error");
    return false;
  }
  return _history->append_history_record(event);
}

void journal_manager_c::add_hlink_file_item(hlink_file_c* item) {
  if (item) _executor.add_hlink_file_item(item);
}

void journal_manager_c::process_new_hlink_info(const char* info_file, uint64_t root_index) {
  _executor.process_new_hlink_info(info_file, root_index);
}

// Closes the executor's open files and stops history appending; resume_execution reverses this by
// starting the replacement thread and reloading the history. The undo manager is not touched by
// either.
void journal_manager_c::suspend_execution() {
  _executor.close_all_open_files();
  if (_history) _history->unload();
}

void journal_manager_c::resume_execution() {
  _executor._start_replace_thread();
  if (_history) _history->reload();
}

// Unlike the destructor, this keeps the objects, so the manager can go on being used.
void journal_manager_c::clear(bool remove_files) {
  if (_undo) _undo->clear(remove_files);
  _executor.clear();
  if (_history) _history->close_files(remove_files);
}

// Without a history the result is false and the answer stays untouched.
bool journal_manager_c::make_undo_events_list(uint32_t sub_command, const rewind_list_request_s& request,
                                              xml_item_c* answer) {
  return _history && _history->make_undo_events_list(sub_command, request, answer);
}

// The lock keeps the undo manager from being swapped out and destroyed during the call.
bool journal_manager_c::get_rewind_process_status(xml_item_c* tree) {
  mtk_plain_lock_c hold(_undo_swap_lock);
  return _undo && _undo->get_rewind_process_status(tree);
}

// The swap lock is not taken for the rewind calls, so stop_rewind and get_rewind_process_status
// can still get it while a rewind is running.
bool journal_manager_c::execute_untill(const uint64_t* target_id) { return _undo && _undo->execute_untill(target_id); }

bool journal_manager_c::rewind_to_last_consistent_point() { return _undo && _undo->rewind_to_last_consistent_point(); }

bool journal_manager_c::execute_by_list(const char* path) { return _undo && _undo->execute_by_list(path); }

// True asks a running rewind to stop; false withdraws that request.
void journal_manager_c::stop_rewind(bool set) {
  mtk_plain_lock_c hold(_undo_swap_lock);
  if (!_undo) return;
  set ? _undo->stop() : _undo->clear_stop();
}

// With no undo manager there is nothing to move, which counts as success.
bool journal_manager_c::update_spool_dir(scenario_conf_c* conf) { return !_undo || _undo->update_spool_dir(conf); }

// Child items are looked up before they are created, so saving again into the same tree updates
// them instead of adding duplicates.
bool journal_manager_c::save_state(xml_item_c* item) {
  ZKTR_ENTRY("journal_manager_c::save_state");
  if (!item || !item->set_attribute("Collect_undo_log", collect_undo_log())) return false;
  xml_item_c* executor = xml_tree_find_child("Executor", item);
  if (!executor) {
    executor = new xml_item_c("Executor");
    generic_links_n::link_before(executor, item, nullptr);
  }
  bool result = _executor.save_state(executor);
  if (_undo) {
    xml_item_c* undo = xml_tree_find_child("Undo_journals", item);
    if (!undo) {
      undo = new xml_item_c("Undo_journals");
      generic_links_n::link_before(undo, item, nullptr);
    }
    // Both are saved; a failure of either is the manager's.
    result = _undo->save_state(undo) && result;
  }
  return result;
}

// Without the Collect_undo_log attribute nothing is restored and the result is false.
bool journal_manager_c::restore_state(xml_item_c* item) {
  ZKTR_ENTRY("journal_manager_c::restore_state");
  labeled_value_c* collect = item ? item->find_attribute("Collect_undo_log") : nullptr;
  if (!collect) return false;
  set_collect_undo_log(collect->as_bool());
  bool result = _executor.load_state(xml_tree_find_child("Executor", item));
  // Restored pending replacements wait for the replacement thread.
  _executor._start_replace_thread();
  if (xml_item_c* undo = xml_tree_find_child("Undo_journals", item)) {
    // The saved state decides here, not the constructor's conditions: an undo manager is made even
    // if there was none, and an existing one is replaced so that the state loads into a fresh
    // object.
    _make_undo_manager();
    // The call stands before the && so that the undo state is restored even when the executor's
    // failed to load.
    result = _undo->restore_state(undo) && result;
  }
  return result;
}
