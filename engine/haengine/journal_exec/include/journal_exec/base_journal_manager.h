// The execution core of the replica's journal managers: a journal is read in
// file order and each event applied through the event executor, with a
// bounded number of attempts. Events the master recorded inside a file-system
// transaction are held back in an event_transaction_c until their commit
// record arrives (then applied in arrival order) or dropped at their rollback
// record. Open transactions live from one journal to the next.
//
//   base_journal_manager_c m(conf, host_index);
//   standard_journal_reader_c r("C:/spool/j1.jnl");
//   m._execute_journal(&executor, &r, nullptr, nullptr, 0, false);
//
// Errors 2 and 3 are not retried; 15 and 112 (the drive is gone or full) stop
// the manager for good; 1450 is retried without being recorded.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal_event.h"

class event_executor_c;
class journal_reader_c;
class read_execute_events_c;
class scenario_conf_c;

// One open file-system transaction of the master: copies of its events in
// arrival order, delivered back one at a time through reusable event objects.
class event_transaction_c {
 public:
  explicit event_transaction_c(uint64_t transaction_id) : transaction_id(transaction_id) {}
  virtual ~event_transaction_c() = default;
  event_transaction_c(const event_transaction_c&) = delete;
  event_transaction_c& operator=(const event_transaction_c&) = delete;

  // A copy of the event; false when it cannot be serialised.
  bool add_event(journal_event_c* event);
  // The delivered event is valid until the next delivery.
  journal_event_c* first_event();
  journal_event_c* next_event();
  journal_event_c* _convert_item(journal_event_item_c* item);
  size_t size() const { return _events.size(); }

  uint64_t transaction_id;
  uint64_t commit_journal_timestamp = 0;
  uint64_t commit_id = ~uint64_t{0};

 private:
  // The item form holds a record's fields only; a Linux master's facts
  // (owner, group, nanoseconds) are held beside it.
  struct held_s {
    std::unique_ptr<journal_event_item_c> item;
    unix_facts_s facts;
  };
  journal_event_c* _deliver(size_t at);
  std::vector<held_s> _events;
  size_t _current = 0;
  journal_event_c* _current_event = nullptr;
  // One reusable object per type code, made when that type is first delivered.
  std::unique_ptr<journal_event_c> _objects[41];
};

class base_journal_manager_c {
 public:
  static constexpr uint32_t compressed_bit = 0x800;

  // Ends a run before an event when it answers below 0.
  class break_point_i {
   public:
    virtual ~break_point_i() = default;
    virtual int32_t compare_event(journal_event_c* event) = 0;
  };

  // Where the managers' notices go (message id and parameters).
  using notify_fn = void (*)(void* context, uint32_t scenario_id, uint64_t host_index, const char* message_id,
                             const std::vector<std::string>& params);

  base_journal_manager_c(scenario_conf_c* conf, uint64_t host_index);
  virtual ~base_journal_manager_c();
  base_journal_manager_c(const base_journal_manager_c&) = delete;
  base_journal_manager_c& operator=(const base_journal_manager_c&) = delete;

  // False: the event is not applied (its undo record is not on disk), and
  // counts as an event that failed.
  virtual bool _pre_event_execution_step(journal_reader_c* reader);
  virtual bool _post_event_execution_step(journal_reader_c* reader, event_executor_c* executor);

  // A new journal file holding only its 22-byte header (parents made).
  static bool create_empty_journal(const char* path, uint64_t timestamp, uint64_t flags);

  // The reader run through; the result of the last event applied (true when none was).
  bool _execute_journal(event_executor_c* executor, journal_reader_c* reader, break_point_i* break_point,
                        read_execute_events_c* executed, uint32_t attempts, bool stop_on_failure);
  // One event read from the journal, or for a commit record its transaction's events.
  bool _execute_on_transaction(journal_event_c* event, event_executor_c* executor, journal_reader_c* reader,
                               uint32_t attempts, bool stop_on_failure);
  void _add_event_on_transaction(journal_event_c* event, uint64_t transaction_id);
  journal_event_c* _get_first_transaction_event(journal_event_c* event);
  journal_event_c* _get_next_transaction_event(journal_event_c* event);
  void _exit_execute_on_transaction(journal_event_c* event);
  // Drops every open transaction unapplied, each with a trace.
  void clear_transactions();

  void set_notify(notify_fn fn, void* context);
  // Once set, nothing more is applied (until clear_stop).
  void stop() { _stop.store(true); }
  bool stopped() const { return _stop.load(); }
  void clear_stop() { _stop.store(false); }
  uint32_t last_error() const { return _last_error; }
  uint32_t scenario_id() const { return _scenario_id; }
  uint64_t host_index() const { return _host_index; }
  bool written_on_windows() const { return _written_on_windows; }
  void set_written_on_windows(bool on) { _written_on_windows = on; }
  size_t open_transactions() const { return _transactions.size(); }
  const event_transaction_c* find_transaction(uint64_t transaction_id) const;

  // What of the journals run since the last forget_not_applied was not
  // applied: the first such change (an event's path on this host, or the
  // journal when it could not be read on), why, and how many.
  struct not_applied_s {
    std::string path;
    std::string reason;
    uint32_t error = 0;
  };
  const not_applied_s* first_not_applied() const { return _not_applied_count ? &_first_not_applied : nullptr; }
  size_t not_applied_count() const { return _not_applied_count; }
  void forget_not_applied() {
    _not_applied_count = 0;
    _first_not_applied = {};
  }

 protected:
  void _notify(const char* id, const std::vector<std::string>& params);
  // The event's path on this host for messages; its name when none can be built.
  std::string _event_path(journal_event_c* event, event_executor_c* executor);
  bool _apply_one(journal_event_c* record, event_executor_c* executor, journal_reader_c* reader, bool stop_on_failure,
                  bool* applied);
  size_t _position_of(uint64_t transaction_id, bool* found) const;
  void _record_not_applied(const std::string& path, const std::string& reason, uint32_t error);

  // The event being applied, for the hooks around it.
  journal_event_c* _applying = nullptr;
  std::atomic<bool> _stop{false};
  uint32_t _last_error = 0;
  scenario_conf_c* _conf;
  uint64_t _host_index;
  uint32_t _scenario_id = 0;
  bool _written_on_windows = false;
  // Ascending transaction id.
  std::vector<std::unique_ptr<event_transaction_c>> _transactions;
  notify_fn _notify_fn = nullptr;
  void* _notify_context = nullptr;
  not_applied_s _first_not_applied;
  size_t _not_applied_count = 0;
};
