// Scheduled replication of one scenario on its master: change capture folds
// the journal into a change tree; at every interval (and after a kid's
// synchronisation or a bookmark) one cycle takes shadow copies, marks the
// journal with a consistency bookmark, and sends each group of kids one
// consolidated journal whose data is read from the copies.
//
//   scheduled_replicator_c scheduled(scenario, delegate);   // skip-written-data mode on
//   scheduled.wake_up(1, true);               // a cycle now
//   ...                                       // destruction ends a waiting cycle
//
// The cycle runs on the dispatcher's runner thread; the file sender's
// notifications come from its pool; the consolidator's from capture.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fsmon/fsmon_scenario.h"
#include "fsmon/journal_consolidator.h"
#include "journal/consolidated_map.h"
#include "journal/event_items.h"
#include "replication/file_sender.h"
#include "replication/kids_state_manager.h"
#include "replication/scheduled_replication.h"
#include "replication/vss_dispatcher.h"

class journal_consolidate_content_map_c;
class scenario_context_i;
class std_journal_consolidator_c;
class z_data_c;

// What the cycles of a scheduled scenario need beyond the scenario's context
// (scenario_context.h): the interval, the router's spool and sends, the kids'
// file senders and the scenario's change capture.
class scheduled_delegate_i {
 public:
  virtual ~scheduled_delegate_i() = default;
  virtual int64_t replication_interval_min() = 0;
  virtual bool add_file_to_spool(const std::string& path) = 0;
  // One holder more (hold) or less of a spooled file; false when not spooled.
  virtual bool hold_spool_file(const std::string& path, bool hold) = 0;
  // Spools the map for exactly these kids; takes the map.
  virtual bool send_map(journal_consolidate_content_map_c* map, z_data_c* values,
                        const std::vector<uint64_t>& kids) = 0;
  virtual void abort_kid_files_sending(uint64_t kid) = 0;
  virtual void add_sender_notifier(file_sender_c::file_sender_notifier_c* notifier) = 0;
  virtual void remove_sender_notifier(file_sender_c::file_sender_notifier_c* notifier) = 0;
  // Null when capture has no consolidator for the scenario.
  virtual std_journal_consolidator_c* consolidator() = 0;
  virtual bool set_skip_written_data(bool on) = 0;
  // The "consistency bookmark" user event of kind 4 into the scenario's journal.
  virtual bool add_consistency_bookmark() = 0;
  virtual std::vector<fsmon_root_dir_s> root_dirs() = 0;
  virtual void stop_capture() = 0;
};

class scheduled_replicator_c : public scheduled_replication_c, public VSS_dispatcher_c::owner_i {
 public:
  // Hands the consolidated journal's maps to the host for the recipients.
  class consolidated_journal_map_sender_c : public map_sender_c {
   public:
    consolidated_journal_map_sender_c(scenario_context_i& scenario, scheduled_delegate_i& delegate)
        : _scenario(scenario), _delegate(delegate) {}
    bool make_file_name(std::string* name) override;
    bool send_map(journal_consolidate_content_map_c* map, int64_t map_time, uint64_t items_read) override;
    bool is_stopped() override;
    void resume() override { _stop = false; }
    void stop() override { _stop = true; }
    bool has_receivers() override;
    void set_recipients(const std::vector<uint64_t>& hosts);
    void remove_recipient(uint64_t host);
    std::vector<uint64_t> recipients();

   private:
    scenario_context_i& _scenario;
    scheduled_delegate_i& _delegate;
    std::atomic<uint32_t> _map_id{0};
    std::mutex _lock;  // guards the recipients
    std::vector<uint64_t> _recipients;
    std::atomic<bool> _stop{false};
  };

  // Makes and keeps the event-item files in the spool.
  class spool_file_manipulator_c : public event_item_file_manipulator_c {
   public:
    spool_file_manipulator_c(scenario_context_i& scenario, scheduled_delegate_i& delegate)
        : _scenario(scenario), _delegate(delegate) {}
    bool get_file(std::string* name) override;
    bool add_file_ref(const std::string& name) override { return _delegate.hold_spool_file(name, true); }
    bool release_file(const std::string& name) override { return _delegate.hold_spool_file(name, false); }

   private:
    scenario_context_i& _scenario;
    scheduled_delegate_i& _delegate;
  };

  // Follows what each kid received: its send timer and acknowledged events.
  class journal_sender_observer : public file_sender_c::file_sender_notifier_c {
   public:
    journal_sender_observer(kids_state_manager_c& kids, consolidated_journal_map_sender_c& sender)
        : _kids(kids), _sender(sender) {}
    void on_connection_down(uint64_t peer) override;
    void on_connection_up(uint64_t peer) override { _kids.stop_timer(peer); }
    void on_file_resend(uint64_t peer, z_spool_file_c*) override { on_connection_down(peer); }
    void on_file_sent(uint64_t peer, z_spool_file_c* file) override;
    // The kind of a file's acknowledged events, read from its message.
    static bool sent_event_number(z_data_c* data, uint64_t* out);

   private:
    kids_state_manager_c& _kids;
    consolidated_journal_map_sender_c& _sender;
  };

  // The consolidator's notifications, forwarded to the kids.
  class kids_manager_observer_c : public change_state_event_observer_c {
   public:
    explicit kids_manager_observer_c(kids_state_manager_c& kids) : _kids(kids) {}
    void on_change_state(uint64_t events_num) override { _kids.start_synchronising_kids(events_num); }
    void on_bookmark(events_queue_c& queue) override { _kids.add_events(queue); }

   private:
    kids_state_manager_c& _kids;
  };

  // Both outlive the replicator.
  scheduled_replicator_c(scenario_context_i& scenario, scheduled_delegate_i& delegate);
  ~scheduled_replicator_c() override;

  // ----- the scenario object's calls
  void wake_up(int32_t kind, bool run_now) override;
  // The synchronisation of kids is about to start: they get no journals until it ends.
  void sync_setup(bool stop_current_send, uint64_t kid, const std::vector<uint64_t>& further) override;
  void on_kid_sync_finished(uint64_t kid, bool run_now) override;
  void on_kid_stopped(uint64_t kid) override;
  bool update_scheduler(int64_t interval_min) override;
  void stop();

  // ----- one cycle (the dispatcher's runner thread)
  void execute() override;
  void on_dispatcher_end() override;

  kids_state_manager_c& kids() { return _kids; }
  VSS_dispatcher_c& dispatcher() { return *_dispatcher; }
  consolidated_journal_map_sender_c& map_sender() { return _map_sender; }
  bool stopped() const { return _stop; }

 private:
  // Waits up to a second; false once stopped.
  bool _pause();
  void _init_state();

  scenario_context_i& _scenario;
  scheduled_delegate_i& _delegate;
  consolidated_journal_map_sender_c _map_sender;
  std::atomic<bool> _stop{false};
  std::mutex _stop_lock;
  std::condition_variable _stop_cv;
  kids_state_manager_c _kids;
  spool_file_manipulator_c _spool;
  journal_sender_observer _journal_observer;
  // Owned; a raw pointer, so that the cycle its destruction ends still reaches it.
  VSS_dispatcher_c* _dispatcher = nullptr;
  // Groups whose maps may still be spooled when a stop ended their wait: the
  // maps point at their done events.
  std::vector<std::unique_ptr<kids_state_manager_c::kids_provider_c::kid_info_s>> _unfinished;
};
