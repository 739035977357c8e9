// Turns the user events of the journal stream (bookmarks, consistency
// requests) into VSS snapshots of the replica's volumes, and forwards them to
// the scenario as ReplicaOnUserEvent where a full-system scenario or the
// event type asks for it. The scenario object makes one per replica run and
// hands it to its journal executor, which owns it.
//
//   ex.add_and_manage_observer(new user_event_observer_c(id, 2, std::move(scenario), context));
//
// The scenario runtime sits above this library: it is reached through
// scenario_i, and the messages go to the scenario's context, which outlives
// the executor that owns the observer. No snapshot implementation exists on this host: without a
// snapshot_maker_i a requested snapshot fails with its error trace and the
// journal goes on.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal_neighbours.h"
#include "utl/notify_sink.h"

class journal_event_c;
class scenario_conf_c;
class usr_event_c;
class z_command_c;

class user_event_observer_c : public journal_observer_c {
 public:
  class scenario_i {
   public:
    virtual ~scenario_i() = default;
    // Runs f under the lock of the scenario object of (scenario id, host
    // index) with its configuration (null when it has none); false when there
    // is no such object.
    virtual bool with_scenario(uint32_t scenario_id, uint64_t host_index,
                               const std::function<void(scenario_conf_c*)>& f) = 0;
    virtual bool send_command_to_replicator(uint32_t scenario_id, uint64_t host_index, z_command_c& command) = 0;
    // The peer address and port of the scenario's receiver connection; false without one.
    virtual bool receiver_peer(uint32_t scenario_id, uint64_t host_index, uint32_t* address, uint16_t* port) = 0;
  };

  // One snapshot set of the volumes with the description; false when it fails.
  struct snapshot_request_s {
    std::vector<std::string> volumes;
    std::string description;
    uint32_t keep_sets = 0;
    std::string storage;
    uint64_t storage_limit_mib = 0;
  };
  class snapshot_maker_i {
   public:
    virtual ~snapshot_maker_i() = default;
    virtual bool can_work() = 0;
    virtual bool set_shadow_storage(const snapshot_request_s& request) = 0;
    virtual bool create_snapshot(const snapshot_request_s& request) = 0;
  };

  enum snapshot_e { snapshot_none = 0, snapshot_done = 1, snapshot_failed = -1 };

  user_event_observer_c(uint32_t scenario_id, uint64_t host_index, std::unique_ptr<scenario_i> scenario,
                        notify_sink_i& notifications, snapshot_maker_i* snapshots = nullptr);

  void update_on_success(journal_event_c* event, uint64_t time) override;
  snapshot_e _make_vss_snapshot(scenario_conf_c* conf, usr_event_c* event);

 private:
  uint32_t _scenario_id;
  uint64_t _host_index;
  std::unique_ptr<scenario_i> _scenario;
  notify_sink_i& _notifications;
  snapshot_maker_i* _snapshots;
};
