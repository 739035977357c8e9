// What the scenario object asks of its journal executor (rep_journal_executor.h
// is the executor; the service's tests give doubles).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class journal_observer_c;
class scenario_conf_c;
class xml_item_c;
class z_command_c;
class z_spool_file_c;

class rep_journal_executor_i {
 public:
  virtual ~rep_journal_executor_i() = default;
  // Each takes over the caller's holder of the file.
  virtual void add_new_journal(z_spool_file_c* file) = 0;
  virtual void on_new_hlink_info(z_spool_file_c* file) = 0;
  // Owned by the executor from here on.
  virtual void add_and_manage_observer(journal_observer_c* observer) = 0;
  virtual void clear(bool keep_running, bool keep_files) = 0;
  virtual void clear_txf() = 0;
  virtual void suspend_execution_and_save_state() = 0;
  virtual void resume_execution(bool clear_absolute) = 0;
  // While suspended after this host's synchronisation: the journals before
  // its start bookmark (its synchronisation brought them) leave now, as a
  // resume that clears them would drop them later.
  virtual void drop_superseded() = 0;
  virtual bool rewind_to_last_consistent_point() = 0;
  virtual bool rewind(const uint64_t* event_id) = 0;
  // A rewind by a list of events, applied on the executor's threads in turn
  // with the journals (never on the caller's): "SR00488" or "SR00489" tells
  // how it ended. Takes over the caller's holder.
  virtual void add_rewind_list(z_spool_file_c* file) = 0;
  virtual void get_journals_list(std::vector<std::string>& journals, bool clear_absolute) = 0;
  virtual void get_rewind_points(uint32_t rewind_cmd, z_command_c& request, z_command_c* answer) = 0;
  // Attaches "rewind_process_status" (the running rewind's progress) under status; false
  // without undo journals. Safe beside a rewind on another thread.
  virtual bool get_rewind_process_status(xml_item_c* status) = 0;
  virtual void turn_notification_mode(int32_t mode) = 0;
  virtual void start_collecting_undo_log() = 0;
  virtual void stop_collecting_undo_log() = 0;
  virtual bool update_spool_dir(scenario_conf_c* conf) = 0;
  // The "JournalQueue" and "JournalExec" elements of the suspended state;
  // find gives the spool's file of a saved name (null when it is not there).
  virtual bool save_state(xml_item_c* parent) = 0;
  virtual bool restore_state(xml_item_c* parent, const std::function<z_spool_file_c*(const char*)>& find) = 0;
  // Whether journals wait to be applied (a replica's suspension for a reboot
  // lets them go first).
  virtual bool has_waiting_journals() { return false; }
  // Until no journal waits to be applied, for at most limit_ms; whether none
  // waits. Woken by the executor as it takes them, not by a timer.
  virtual bool await_no_waiting_journals(int64_t limit_ms) { return !has_waiting_journals(); }
  // A replica that takes over from its lost master: applies in full, on the
  // calling thread, every journal received and due, before it is cleared.
  // The number applied.
  virtual size_t apply_received() { return 0; }
};
