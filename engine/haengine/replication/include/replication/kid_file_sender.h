// The sender of a kid's journals and other spooled files (everything but the
// synchronisation files): journals leave in queue order, asynchronously within
// a window of unacknowledged journals when "SendJournalAsync" is on and the kid
// is recent enough, numbered by "journal_sequence_id"; bookmarks keep their
// place among the journals by timestamp; a synchronisation start drops the
// journals it makes useless.
//
// Locks, always in this order: the send lock (a whole sending step, and the
// clearing and requeueing that must not overlap one), the queue lock (the
// base's), the acknowledgement lock. No blocking wait runs under the last two.
// Intake never takes the send lock: the router's distribution calls it under
// its own locks, and a step may wait on the kid for as long as "FileAckTimeout".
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

class scenario_conf_c;
class rep_spool_c;
class xml_item_c;

class kid_file_sender_c : public file_sender_c {
 public:
  static constexpr uint32_t acks_per_full_wait = 5;
  static constexpr uint32_t acks_wait_interval_s = 60;
  static constexpr uint32_t ack_poll_ms = 20;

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
  // is about to forget its entries and keep their files for a restore.
  void forget_files();
  // The next file sent carries "reset_journal_sequence_id".
  void reset_journal_sequence() { _reset_sequence = true; }

  // Master, during synchronisation: a journal not later than the start time is dropped.
  void add_file_filter_by_time(z_spool_file_c* file);
  // Queued (or kept pending); false when released.
  bool add_journal_bookmark(z_spool_file_c* file);
  // Replica side: the journals received from the parent during its synchronisation lead the queue.
  bool update_replication_queues_in_sync_mode(const std::vector<z_spool_file_c*>& received);
  // Master side: the queue loses what the synchronisation makes useless.
  bool update_replication_queues_in_sync_mode(uint64_t sync_start_time);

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
  void _wait_journals_acks(uint32_t count, bool check_only) REQUIRES(_send_lock);
  // requeued: how many files this wait put back at the head so far.
  bool _handle_received_ack(z_spool_file_c* file, bool check_only, uint32_t ack, size_t& requeued);
  bool _clear_sending_queue_by_time(uint64_t time, std::vector<z_spool_file_c*>& gone) REQUIRES(_send_lock, _lock);
  void _clear_ack_queue(std::vector<z_spool_file_c*>& gone) REQUIRES(_send_lock);
  // Ends a step's transfer of the current journal; stays: it was not sent.
  void _end_transfer(bool stays) REQUIRES(_lock);
  bool _is_master() const { return _own_index == 1; }
  bool _out_of_band();

  mtk_crit_section_c _send_lock ACQUIRED_BEFORE(_lock);
  std::deque<std::pair<uint32_t, z_spool_file_c*>> _ack_queue GUARDED_BY(_ack_lock);  // in sending order
  uint64_t _sync_start_time GUARDED_BY(_lock) = 0;
  uint64_t _journal_sequence_id GUARDED_BY(_ack_lock) = 1;
  // The current journal is on the wire (a step sends it); start bookmarks
  // that arrived meanwhile lead the queue and the journal goes behind them
  // when it stays.
  bool _in_transfer GUARDED_BY(_lock) = false;
  size_t _ahead_of_current GUARDED_BY(_lock) = 0;
  int64_t _last_acks_wait = 0;
  std::atomic<int64_t> _next_ack_poll_ms{0};  // monotonic; no poll for acknowledgements before it
  uint32_t _wait_journal_queue_length = 15;
  z_spool_file_c* _pending_bookmark GUARDED_BY(_lock) = nullptr;
  bool _compress = false;
  bool _send_async = false;
  std::atomic<bool> _reset_sequence{false};
};
