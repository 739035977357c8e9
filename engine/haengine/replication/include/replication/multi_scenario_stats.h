// The statistics of several scenarios of this host, with a few figures of
// the engine process, in one "AllSt" answer.
//
//   multi_scenario_stats_c all;
//   all.add_statistics(&scenario->stats, "S12");   // borrowed
//   all.to_xml(item);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "transport/base_stats.h"

class scenario_stats_c;

class multi_scenario_stats_c : public base_stats_c {
 public:
  struct entry_s {
    std::string name;
    scenario_stats_c* stats;
    bool owned;  // made by copy or from_xml
  };

  multi_scenario_stats_c() = default;
  ~multi_scenario_stats_c() override;

  // Borrowed: the caller keeps the statistics alive while they are listed.
  void add_statistics(scenario_stats_c* stats, const char* name);
  // The walk in list order; null at the end.
  const entry_s* get_first_statistics();
  const entry_s* get_next_statistics(const entry_s* previous);
  // The first entry carrying both; null when none.
  const entry_s* find_statistics(uint32_t scenario_id, uint64_t host_index);
  size_t count();
  // Drops every entry; what this object made itself is deleted with it.
  void clear_statistics();
  void clear_perfcnt_statistics() { clear_statistics(); }

  uint64_t get_num_threads();
  int32_t get_num_open_files();
  uint32_t get_disorder_count();
  uint64_t get_memory_size();
  void set_disorder_count(uint32_t count);
  void set_memory_size(uint64_t bytes);

  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;

 private:
  void _clear_statistics();
  uint64_t _threads = 0;
  int32_t _open_files = 0;
  uint32_t _disorder = 0;
  uint64_t _memory = 0;
  std::vector<entry_s> _entries;
};
