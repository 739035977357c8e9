// The process-wide list of the receivers through which scenarios talk, for
// code that has no reference to the scenario object (notification delegates).
// The store does not own the receivers: an owner removes its receiver before
// deleting it.
#pragma once
#include <cstdint>

class z_receiver_c;

namespace scenario_receivers_store_n {

struct scen_data_s {
  uint32_t scenario_id = 0;
  int64_t host_id = -1;
  bool operator==(const scen_data_s& other) const {
    return scenario_id == other.scenario_id && host_id == other.host_id;
  }
};

// Scenario id with every bit set: the first receiver of the store.
inline constexpr uint32_t any_scenario = 0xFFFFFFFFu;

// Appends without checking; of two entries with one key the first is found.
void add_receiver(z_receiver_c* receiver, uint32_t scenario_id, int64_t host_id);
// Removes the first entry with the key; the receiver is not touched.
void remove_receiver(uint32_t scenario_id, int64_t host_id);
// The receiver of the first entry with the key, or null.
z_receiver_c* find_receiver(uint32_t scenario_id, int64_t host_id);

}  // namespace scenario_receivers_store_n
