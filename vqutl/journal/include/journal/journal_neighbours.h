// What journal events need of their neighbours: the applier of events on a
// replica and the observers of processed events. Only the operations the
// events call are here; the history records are journal/history_record.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class journal_event_c;
class create_event_c;
class open_event_c;
class write_event_c;
class truncate_event_c;
class close_event_c;
class remove_event_c;
class rename_event_c;
class change_attributes_event_c;
class change_security_event_c;
class undo_truncate_event_c;
class set_zero_data_event_c;
class set_reparse_point_c;
class del_reparse_point_c;
class hardlink_event_c;
class FILE_c;

// Told of every processed event: update_on_success with the time of the
// notification (seconds since 1970), update_on_failure for an event that
// failed. The base does nothing.
class journal_observer_c {
 public:
  virtual ~journal_observer_c() = default;
  virtual void update_on_success(journal_event_c* event, uint64_t time);
  virtual void update_on_failure(journal_event_c* event);
};

// The observers of a stream of events, in order of registration; it does not
// own them. Notification holds the list's lock, so observers cannot be added
// or removed during one. While disabled, notifications are dropped.
class journal_observer_subject_c {
 public:
  journal_observer_subject_c() = default;
  journal_observer_subject_c(const journal_observer_subject_c&) = delete;
  journal_observer_subject_c& operator=(const journal_observer_subject_c&) = delete;
  virtual ~journal_observer_subject_c();
  virtual void update_observers(journal_event_c* event, uint64_t time);

  void add_observer(journal_observer_c* observer);
  void clear_observers();
  void set_enabled(bool enabled) { _enabled.store(enabled); }
  bool enabled() const { return _enabled.load(); }
  std::mutex& lock() { return _lock; }
  // Caller holds lock(); honours the enabled switch.
  void _notify_locked(journal_event_c* event, uint64_t time);

 private:
  std::atomic<bool> _enabled{true};
  std::mutex _lock;
  std::vector<journal_observer_c*> _observers;
};

// What an event's execute calls on the replica: the applier of events. The
// engine's base_event_executor_c is the real one; each operation answers success.
class base_event_executor_c {
 public:
  virtual ~base_event_executor_c() = default;
  virtual bool create(create_event_c* e) = 0;
  virtual bool open(open_event_c* e) = 0;
  virtual bool write(write_event_c* e) = 0;
  virtual bool truncate(truncate_event_c* e) = 0;
  virtual bool close(close_event_c* e) = 0;
  virtual bool remove(remove_event_c* e) = 0;
  virtual bool rename(rename_event_c* e) = 0;
  virtual bool change_attributes(change_attributes_event_c* e) = 0;
  virtual bool set_security(change_security_event_c* e) = 0;
  virtual bool undo_truncate(undo_truncate_event_c* e) = 0;
  virtual bool commit() = 0;
  virtual bool rollback() = 0;
  virtual bool set_zero_data(set_zero_data_event_c* e) = 0;
  virtual bool set_reparse_point(set_reparse_point_c* e) = 0;
  virtual bool del_reparse_point(del_reparse_point_c* e) = 0;
  virtual bool create_hard_link(hardlink_event_c* e) = 0;
  // The cached portable mode of the event's target; false when unknown.
  virtual bool cached_mode(journal_event_c* e, uint32_t* mode) = 0;
  virtual journal_observer_subject_c* observers() = 0;
  // Appends to the open undo journal the records that will undo the event,
  // about to be applied, saving old contents under undo_dir; false (with the
  // event's message when there is one) when they cannot be recorded. An
  // applier with no replica behind it records nothing and answers false.
  virtual bool record_undo(journal_event_c* e, const char* undo_dir, FILE_c* undo_journal, bool keep_files,
                           bool forced);
};
