// The scenario's replication statistics as an observer of executed events:
// per root directory the bytes, new, updated, removed and renamed files and
// errors, the files written since their last Close (each counted once until
// it is closed), and the journal time of the last counted event.
//
//   journal_stats_c stats(conf, host_index);
//   executor.add_observer(&stats);
#pragma once
#include <cstdint>
#include <string>

#include "journal/journal_neighbours.h"
#include "stats/journal_stats.h"

class journal_stats_c : public base_journal_stats_c, public journal_observer_c {
 public:
  journal_stats_c(scenario_conf_c* conf, uint64_t host_index) : base_journal_stats_c(conf, host_index) {}
  explicit journal_stats_c(size_t root_dirs) : base_journal_stats_c(root_dirs) {}

  void update_on_success(journal_event_c* event, uint64_t time) override;
  void update_on_failure(journal_event_c* event) override;

  // One more than the bytes written to the file since it entered the set of
  // written files; false when it is not in the set (the report reads it at Close).
  bool written_bytes(uint16_t root_index, const char* name, uint64_t* value);

 private:
  // The set's key of a name: its root and the name with '/' separators,
  // without a leading one, so the journal's and the executor's forms meet.
  static std::string _key(uint16_t root_index, const char* name);
  bool _valid_root(journal_event_c* event);
};
