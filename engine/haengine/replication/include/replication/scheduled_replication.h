// Scheduled replication of a scenario, as the scenario object calls it
// (scheduled_replicator.h is the program's).
#pragma once
#include <cstdint>
#include <vector>

class scheduled_replication_c {
 public:
  virtual ~scheduled_replication_c() = default;
  // Starts a pass of scheduled replication now (its snapshot dispatcher).
  virtual void wake_up(int32_t reason, bool flag) = 0;
  // Kids about to be synchronised get no consolidated journals until their end.
  virtual void sync_setup(bool stop_current_send, uint64_t kid, const std::vector<uint64_t>& further) {}
  virtual void on_kid_sync_finished(uint64_t kid, bool run_now) {}
  virtual void on_kid_stopped(uint64_t kid) {}
  // "ReplicationInterval" changed to this many minutes.
  virtual bool update_scheduler(int64_t interval_min) { return false; }
};
