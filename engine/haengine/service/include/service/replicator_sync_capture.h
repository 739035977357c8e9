// Change capture as a scenario's synchronisation driver and snapshot builder
// use it, over the program's monitor (fsmon_c): freeze and thaw, suspension,
// leaving notification mode, user events and the journal observers that
// follow the synchronisation bookmarks.
//
//   replicator_sync_capture_c capture(*fsmon_c::get_instance());
//   capture.change_freeze_state(id, 0);   // 0 freezes, anything else thaws
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "journal/journal_neighbours.h"
#include "sync/rep_sync_manager.h"

class fsmon_c;
class journal_event_c;

// A capture observer that hands the events it sees to a synchronisation observer.
class sync_observer_bridge_c : public journal_observer_c {
 public:
  explicit sync_observer_bridge_c(sync_journal_observer_i* target) : _target(target) {}
  void update_on_success(journal_event_c* event, uint64_t time) override;
  // Failed events carry nothing the driver waits for.
  void update_on_failure(journal_event_c*) override {}

  // The event as the driver reads it; false for none.
  static bool to_sync_event(journal_event_c* event, uint64_t time, sync_journal_event_s* out);

 private:
  sync_journal_observer_i* _target;
};

class replicator_sync_capture_c : public sync_capture_i {
 public:
  explicit replicator_sync_capture_c(fsmon_c& monitor) : _monitor(monitor) {}
  ~replicator_sync_capture_c() override;
  replicator_sync_capture_c(const replicator_sync_capture_c&) = delete;
  replicator_sync_capture_c& operator=(const replicator_sync_capture_c&) = delete;

  fsmon_c& monitor() { return _monitor; }

  bool add_user_event(uint32_t scenario_id, int32_t kind, const std::string& text) override;
  bool add_journal_observer(uint32_t scenario_id, sync_journal_observer_i* observer) override;
  bool remove_journal_observer(uint32_t scenario_id, sync_journal_observer_i* observer) override;
  bool knows_scenario(uint32_t scenario_id) override;
  bool change_freeze_state(uint32_t scenario_id, int32_t status) override;
  bool end_notification_state(uint32_t scenario_id) override;
  bool change_suspend_state(uint32_t scenario_id, bool suspend) override;
  int open_beneath(const std::string& root_path) override;

 private:
  fsmon_c& _monitor;
  std::mutex _lock;
  struct added_s {
    uint32_t scenario_id = 0;
    std::unique_ptr<sync_observer_bridge_c> bridge;
  };
  std::map<sync_journal_observer_i*, added_s> _bridges;
};
