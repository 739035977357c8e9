// The sender of a kid's journals and other spooled files (everything but the
// synchronisation files): journals leave in queue order, asynchronously within
// a window of unacknowledged journals when "SendJournalAsync" is on and the kid
// is recent enough, numbered by "journal_sequence_id"; bookmarks keep their
// place among the journals by timestamp; a synchronisation start drops the
// journals it makes useless.
//
// Locks, always in this order: the queue lock (the base's), the
// acknowledgement lock; no send, wait or sleep runs under either. A step may
// wait on the kid for as long as "FileAckTimeout", so it holds no lock while
// it does: it owns the file on the wire and the acknowledgement it waits for,
// and a clearing or a synchronisation's start that comes meanwhile takes
// everything else at once and leaves those two to the step (which then
// releases, or for a forgetting lets go of, what the clearing would have).
//
//   kid_file_sender_c sender(duplex, "host", 12, 1, 2, conf);
//   sender.add_file(spooled);   // takes one holder
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "replication/file_sender.h"
#include "transport/ack.h"

class scenario_conf_c;
class rep_spool_c;
class xml_item_c;

class kid_file_sender_c : public file_sender_c {
 public:
  static constexpr uint32_t acks_per_full_wait = 5;
  static constexpr uint32_t acks_wait_interval_s = 60;

  kid_file_sender_c(rep_duplex_c* duplex, const std::string& kid_name, uint32_t scenario_id, uint64_t own_index,
                    uint64_t kid_index, scenario_conf_c* conf);
  ~kid_file_sender_c() override;

  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  void add_file(z_spool_file_c* file) override;
  // The current file (once no step sends it), the queue, the files awaiting
  // acknowledgement and a pending bookmark, each released once.
  void file_sender_clear() override;
  // Lets go of every file without releasing it: the spool that holds them
  // is about to forget its entries and keep their files for a restore. The
  // caller has taken the sender out of its pool first (no step runs).
  void forget_files();
  // The next file sent carries "reset_journal_sequence_id".
  void reset_journal_sequence() { _reset_sequence = true; }

  // Master, during synchronisation: a journal not later than the start time is dropped.
  void add_file_filter_by_time(z_spool_file_c* file);
  // Queued (or kept pending); false when released.
  bool add_journal_bookmark(z_spool_file_c* file);
  // Replica side: the journals received from the parent during its synchronisation lead the queue.
  bool update_replication_queues_in_sync_mode(const std::vector<z_spool_file_c*>& received);
  // Every journal's names are compared by the synchronisation.
  static constexpr uint64_t all_names = UINT64_MAX;
  // Master side: the queue loses what the synchronisation makes useless. A
  // synchronisation that compares only the names of the changed-files record
  // as it was at names_through notes leaves a journal noted after that: what
  // it changed may be in no name compared.
  bool update_replication_queues_in_sync_mode(uint64_t sync_start_time, uint64_t names_through = all_names);

  // "File" children named by the current and the queued files.
  bool to_xml(xml_item_c* parent);
  // Appends the named spool files (one holder each) until a child fails.
  bool from_xml(xml_item_c* parent, rep_spool_c* spool);

  // For tests and the kid connection.
  uint32_t window() const { return _wait_journal_queue_length; }
  size_t awaiting_ack();
  uint64_t next_sequence_id();
  uint64_t sync_start_time();
  z_spool_file_c* pending_bookmark();
  std::deque<z_spool_file_c*> queue_snapshot();

 private:
  // A journal or journal bookmark the kid will never get leaves it out of step.
  void _on_dropped(z_file_c& file, int32_t code) override;
  bool _decide_async();
  void _number(z_spool_file_c* file);
  bool _send_journal(z_spool_file_c* file, bool& retry, uint32_t& ack);
  bool _send_map(z_file_c& message, z_spool_file_c* file, bool& retry, uint32_t& ack);
  bool _send_bookmark(z_spool_file_c* file, bool& retry, bool& hold);
  // What a clearing did to the file a step has on the wire or in hand.
  enum class dropped_e : uint8_t { none, release, forget };

  void _wait_journals_acks(uint32_t count, bool check_only) EXCLUDES(_lock, _ack_lock);
  // requeued: how many files this wait put back at the head so far.
  void _handle_received_ack(z_spool_file_c* file, uint32_t ack, int32_t code, size_t& requeued) EXCLUDES(_lock, _ack_lock);
  bool _clear_sending_queue_by_time(uint64_t time, uint64_t names_through, std::vector<z_spool_file_c*>& gone)
      REQUIRES(_lock);
  // A journal noted after the names its synchronisation compares.
  static bool _noted_after(const z_spool_file_c* f, uint64_t names_through);
  // forget: the files are let go of, not released.
  void _clear_ack_queue(std::vector<z_spool_file_c*>& gone, bool forget) EXCLUDES(_ack_lock);
  // The current file goes: to gone, or, on the wire, to the step that sends it.
  void _drop_current(std::vector<z_spool_file_c*>* gone, dropped_e how) REQUIRES(_lock);
  // Ends a step's transfer of the current journal; stays: it was not sent.
  void _end_transfer(bool stays) REQUIRES(_lock);
  // The step's file once it is off the wire: what a clearing meanwhile asked of it.
  dropped_e _take_dropped() REQUIRES(_lock);
  // A file a clearing left to the step: released unless it was forgotten.
  static void _settle(z_spool_file_c* file, dropped_e how);
  bool _is_master() const { return _own_index == 1; }
  bool _out_of_band();

  std::deque<std::pair<uint32_t, z_spool_file_c*>> _ack_queue GUARDED_BY(_ack_lock);  // in sending order
  // A step waits for this many acknowledgements outside the queue (at most one).
  size_t _acks_in_hand GUARDED_BY(_ack_lock) = 0;
  // Counted by every clearing of the acknowledgements (and every forgetting):
  // a step whose count moved gives back nothing it took before.
  uint64_t _ack_clears GUARDED_BY(_ack_lock) = 0;
  uint64_t _forgets GUARDED_BY(_ack_lock) = 0;
  // A clearing took the current file while a step had it on the wire.
  dropped_e _current_dropped GUARDED_BY(_lock) = dropped_e::none;
  uint64_t _sync_start_time GUARDED_BY(_lock) = 0;
  uint64_t _names_through GUARDED_BY(_lock) = all_names;
  uint64_t _journal_sequence_id GUARDED_BY(_ack_lock) = 1;
  // The current journal is on the wire (a step sends it); start bookmarks
  // that arrived meanwhile lead the queue and the journal goes behind them
  // when it stays.
  bool _in_transfer GUARDED_BY(_lock) = false;
  size_t _ahead_of_current GUARDED_BY(_lock) = 0;
  std::atomic<int64_t> _last_acks_wait{0};
  // The transport tells this watcher of every acknowledgement that arrives:
  // with only acknowledgements outstanding the pool runs a step when one
  // came, not on a timer.
  class ack_watch_c final : public zknet_ack_watcher_i {
   public:
    explicit ack_watch_c(kid_file_sender_c* sender) : _sender(sender) {}
    void on_acks_changed() override;

   private:
    kid_file_sender_c* _sender;
  };
  ack_watch_c _ack_watch{this};
  // Set by the watcher, cleared by the step that looks at the acknowledgements.
  std::atomic<bool> _acks_arrived{false};
  // monotonic; a start bookmark waits for its kid's answer until then, without a step.
  std::atomic<int64_t> _hold_until_ms{0};
  uint32_t _wait_journal_queue_length = 15;
  z_spool_file_c* _pending_bookmark GUARDED_BY(_lock) = nullptr;
  // monotonic; since when the leading start bookmark waits for its kid's
  // answer (0: none waits), and whether the kid was made out of step for it.
  int64_t _held_since_ms GUARDED_BY(_lock) = 0;
  bool _held_reported GUARDED_BY(_lock) = false;
  bool _compress = false;
  std::atomic<bool> _send_async{false};
  std::atomic<bool> _reset_sequence{false};
};
