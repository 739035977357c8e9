// The replication's counters per root directory of the master, the ideal
// stop and the undo spool's figures, with their "JrnlStats" XML form.
// The journal's observer counts into them; the undo journal manager keeps a
// non-owning pointer to the undo part, which therefore lives as long as the
// journal statistics (clear zeroes it in place).
//
//   base_journal_stats_c stats(&conf, host_index);
//   stats.to_xml(item);
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "stats/stats_clock.h"
#include "transport/base_stats.h"

class scenario_conf_c;

// What the scenario runtime asks of the journal statistics it hands around.
class journal_stats_i {
 public:
  virtual ~journal_stats_i() = default;
  virtual void clear() = 0;
  // true records the ideal stop now; false forgets it.
  virtual void set_ideal_stop(bool flag) = 0;
};

class undo_journal_stats_c : public base_stats_c {
 public:
  int64_t spool_begin_time = 0;  // "spool_begin_time"
  int64_t spool_end_time = 0;    // "spool_end_time"
  uint64_t spool_size = 0;       // "spool_size"

  // All zero, without the lock (the journal statistics hold theirs).
  void clear();

  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;

 private:
  struct spool_s {
    int64_t begin, end;
    uint64_t size;
    bool operator==(const spool_s&) const = default;
  };
  // The spool figures, under the lock.
  spool_s _spool();
};

class base_journal_stats_c : public base_stats_c, public journal_stats_i {
 public:
  struct root_dir_stats_s {
    uint64_t bytes = 0;      // "Bytes"
    uint32_t creations = 0;  // "NewFileN"
    uint32_t updated = 0;    // "UpdFileN"
    uint32_t removals = 0;   // "RemFileN"
    uint32_t renames = 0;    // "RenFileN"
    uint32_t errors = 0;     // "ErrN"
    int64_t last_time = 0;   // "LastTime"
    bool operator==(const root_dir_stats_s&) const = default;
  };

  // Without a configuration: no records and no undo statistics (statistics
  // read from XML or copied).
  base_journal_stats_c() = default;
  // One zeroed record per root directory of the master; undo statistics when
  // the scenario is not FullSystem and this host has DataRewind on.
  base_journal_stats_c(scenario_conf_c* conf, uint64_t host_index);
  // root_dirs zeroed records, no undo statistics.
  explicit base_journal_stats_c(size_t root_dirs);
  ~base_journal_stats_c() override;

  // Zeroes the records (they stay) and the undo statistics (in place), empties
  // the open-file table, last event time 0; the ideal stop stays.
  void clear() override;
  // Caller holds the lock.
  void _clear();
  void set_ideal_stop() { set_ideal_stop(true); }
  void set_ideal_stop(bool flag) override;
  bool get_ideal_stop(int64_t* time = nullptr);
  // Null when the scenario keeps no undo spool. Lives as long as this object.
  undo_journal_stats_c* undo_stats();
  // Made when absent (an undo journal manager given statistics without them).
  undo_journal_stats_c* ensure_undo_stats();
  int64_t last_event_time();

  size_t root_dir_count();
  root_dir_stats_s root_dir(size_t index);
  void set_root_dir(size_t index, const root_dir_stats_s& record);
  // Each growing counter less the previous value, 0 where it shrank; nothing
  // changes when the two cover a different number of root directories.
  void subtract(base_journal_stats_c& previous);

  bool to_xml(xml_item_c* item) override;
  // Appends the records read after the ones held (built without records to read).
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;

 protected:
  // Files being written, path to running byte count; never serialised.
  std::unordered_map<std::string, uint64_t> _open_files;
  std::vector<root_dir_stats_s> _dirs;
  undo_journal_stats_c* _undo = nullptr;
  bool _ideal_stop = false;
  int64_t _ideal_stop_time = 0;
  int64_t _last_event_time = 0;

 private:
  // What copy and is_equal take from another object, under its lock.
  struct taken_s {
    std::vector<root_dir_stats_s> dirs;
    undo_journal_stats_c undo;
    bool has_undo = false, ideal = false;
    int64_t ideal_time = 0, last = 0;
  };
  void _take(taken_s* t);
  // _other_as, then the other's figures: false when the call is answered already.
  bool _take_from(base_stats_c* other, taken_s* t, bool* answer);
};
