// Where each child replica ("kid") of a scheduled scenario stands: its state,
// the journal-event item files it still has to receive and how many of their
// events are sent, the last event number it acknowledged, and whether its
// sending has stalled past the time-out. A provider made for one cycle groups
// the kids whose queues are equal, so one consolidated journal serves them all.
//
//   kids_state_manager_c kids;               // its time-out on the one clock
//   kids.add_kid(2);
//   kids.set_queue_owner(&spool_manipulator);
//   kids_state_manager_c::kids_provider_c groups;
//   kids.collect_periodic_kids(&groups);
//   ... send each group, wait for its done event ...
//   kids.finish_group(group->hosts(), *group);
//
// Every operation takes the manager's lock: the file sender's threads, the
// cycle's thread and the journal capture all call in.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "journal/event_items.h"
#include "mtk/sync.h"


class kids_state_manager_c {
 public:
  enum : int32_t {
    state_in_sync = 0,       // being synchronised: gets no consolidated journals
    state_sync_collecting = 1,  // synchronising; collects files from the change-state point
    state_synchronised = 2,  // waits for its first consolidated journal
    state_replicating = 3,
    state_stopped = 4,
  };
  enum : int32_t { cycle_after_sync = 0, cycle_periodic = 1 };
  static constexpr uint32_t default_timeout_s = 120;

  class kid_state_c {
   public:
    kid_state_c(event_item_file_manipulator_c* owner, uint32_t timeout_s) : queue(owner), timeout_s(timeout_s) {}
    int32_t state = state_replicating;
    events_queue_c queue;
    uint64_t sent_event_number = 0;
    int64_t timer_start = 0;
    uint32_t timeout_s;
    bool timed_out = false;
    bool timer_running = false;
    bool resend = false;
    // A consistency bookmark came after its synchronisation ended: the
    // journal up to it holds the synchronisation's closing bookmark.
    bool bookmark_after_sync = false;
  };

  class kids_provider_c {
   public:
    // One group: its journal files and position, its kids, and the event
    // the consolidator sets when the group's journal is sent.
    class kid_info_s : public events_queue_c {
     public:
      explicit kid_info_s(event_item_file_manipulator_c* owner) : events_queue_c(owner) {}
      std::vector<uint64_t> hosts() const {
        std::lock_guard<std::mutex> g(_hosts_lock);
        return _hosts;
      }
      void add_host(uint64_t host) {
        std::lock_guard<std::mutex> g(_hosts_lock);
        _hosts.push_back(host);
      }
      mtk_event_c done;

     private:
      mutable std::mutex _hosts_lock;
      std::vector<uint64_t> _hosts;
    };

    kid_info_s* find_group(const events_queue_c& queue);
    kid_info_s* add_kid_to_group(uint64_t host, const events_queue_c& queue);
    const std::vector<std::unique_ptr<kid_info_s>>& groups() const { return _groups; }
    std::vector<std::unique_ptr<kid_info_s>> take_groups() { return std::move(_groups); }

   private:
    std::vector<std::unique_ptr<kid_info_s>> _groups;
  };

  kids_state_manager_c();
  ~kids_state_manager_c();
  kids_state_manager_c(const kids_state_manager_c&) = delete;
  kids_state_manager_c& operator=(const kids_state_manager_c&) = delete;

  // Reads "PeriodicReplicationKidSendTimeoutInterval"; false when the kid is there already.
  bool add_kid(uint64_t host);
  // The owner of every kid's queue, and of the queues of kids added later.
  void set_queue_owner(event_item_file_manipulator_c* owner);
  // Host 0 stands for every kid; false for an unknown one.
  bool set_kid_state(uint64_t host, int32_t state);
  bool set_sent_event_number(uint64_t host, uint64_t number);
  bool has_kids_to_serve(int32_t cycle_kind);
  // A synchronised kid joins only once a consistency bookmark has come after
  // its synchronisation's end; until then it waits for the next cycle.
  void collect_after_sync_kids(kids_provider_c* provider);
  void collect_periodic_kids(kids_provider_c* provider);
  // Kids in state 0 start collecting from the given position.
  void start_synchronising_kids(uint64_t position);
  // The consolidator's queue at the bookmark, appended to every kid not in state 0.
  // It reaches synchronised kids after their synchronisation's own bookmark.
  void add_events(const events_queue_c& queue);
  bool mark_for_resend(uint64_t host);
  bool is_marked_for_resend(uint64_t host);
  void start_timer(uint64_t host);
  void stop_timer(uint64_t host);
  void update_timer(uint64_t host);
  // Whether the kid has timed out; *first when this call marked it for resending.
  bool check_kid_timeout(uint64_t host, bool* first);
  void finish_group(const std::vector<uint64_t>& hosts, const events_queue_c& group);
  void clear();

  // What a kid holds, read under the lock without taking file references.
  struct kid_view_s {
    int32_t state = 0;
    std::vector<events_queue_c::ev_file_info_s> files;
    uint64_t position = 0;
    uint64_t sent_event_number = 0;
    uint32_t timeout_s = 0;
    bool timed_out = false;
    bool timer_running = false;
    bool resend = false;
  };
  // False for an unknown host.
  bool view(uint64_t host, kid_view_s* out);
  std::vector<uint64_t> hosts();

 private:
  kid_state_c* _find(uint64_t host);
  // f on that kid, or on every kid for host 0; false for an unknown one.
  bool _for_host(uint64_t host, const std::function<void(kid_state_c&)>& f);
  void _collect(kids_provider_c* provider, bool periodic);

  std::mutex _lock;
  std::vector<std::pair<uint64_t, std::unique_ptr<kid_state_c>>> _kids;
  event_item_file_manipulator_c* _owner = nullptr;
};
