// Scheduled replication's side of a consolidator in tests: one replica queue
// that takes its own references of the files handed over at the bookmark.
#pragma once
#include <cstdint>
#include <vector>

#include "fsmon/journal_consolidator.h"

class replica_queue_observer_c : public change_state_event_observer_c {
 public:
  explicit replica_queue_observer_c(event_item_file_manipulator_c* spool) : queue(spool) {}
  void on_change_state(uint64_t n) override { change_states.push_back(n); }
  void on_bookmark(events_queue_c& q) override {
    ++bookmarks;
    queue.add_files(q);
  }
  events_queue_c queue;
  std::vector<uint64_t> change_states;
  int bookmarks = 0;
};
