// The change detectors of the comparison walk: one small object per row that
// tells whether the row changed between the running and the received
// configuration and appends what it found. A detector may advance the row
// past rows it covered; it is used once and deleted.
#pragma once
#include <cstdint>

#include "scenario_conf/scenario_conf.h"

class scenario_conf_property_c {
 public:
  scenario_conf_property_c() = default;
  virtual ~scenario_conf_property_c() = default;
  scenario_conf_property_c(const scenario_conf_property_c&) = delete;
  scenario_conf_property_c& operator=(const scenario_conf_property_c&) = delete;

  // host_item: a row of the host table for host (parent: its parent in the
  // received configuration); else a scenario row with host and parent 0.
  virtual void detect_change(scenario_conf_c& running, scenario_conf_c& received,
                             scenario_conf_c::update_list_t& list, bool host_item, int32_t& row, uint64_t host,
                             uint64_t parent);

  static scenario_conf_property_c* create_for_scenario_item(int32_t row);
  static scenario_conf_property_c* create_for_host_item(int32_t row);

 protected:
  static void _append(scenario_conf_c::update_list_t& list, bool host_item, int32_t row, uint64_t host,
                      uint64_t parent);
  static bool _differs(scenario_conf_c& running, scenario_conf_c& received, bool host_item, int32_t row,
                       uint64_t host);
  // The row of the received configuration read as a switch.
  static bool _received_on(scenario_conf_c& received, bool host_item, int32_t row, uint64_t host);
  // A section the received scenario switches off: only its status row counts
  // and row moves past the later rows, which do not matter then. False, with
  // nothing done, when the section is on.
  static bool _section_off(scenario_conf_c& running, scenario_conf_c& received, scenario_conf_c::update_list_t& list,
                           bool host_item, int32_t& row, uint64_t host, uint64_t parent, int32_t later_rows);
};

// The host-row factory of the walk.
inline scenario_conf_property_c* make_host_property(int32_t row) {
  return scenario_conf_property_c::create_for_host_item(row);
}

#define SCENARIO_CONF_DETECTOR(name)                                                                        \
  class name : public scenario_conf_property_c {                                                           \
   public:                                                                                                 \
    void detect_change(scenario_conf_c& running, scenario_conf_c& received,                                \
                       scenario_conf_c::update_list_t& list, bool host_item, int32_t& row, uint64_t host,   \
                       uint64_t parent) override;                                                          \
  }

SCENARIO_CONF_DETECTOR(scenario_conf_script_property_c);
SCENARIO_CONF_DETECTOR(scenario_conf_spool_property_c);
SCENARIO_CONF_DETECTOR(scenario_conf_iothrottler_property_c);
SCENARIO_CONF_DETECTOR(scenario_conf_bandwidth_property_c);
SCENARIO_CONF_DETECTOR(scenario_conf_triggerfile_property_c);
SCENARIO_CONF_DETECTOR(scenario_conf_scheduling_property_c);
SCENARIO_CONF_DETECTOR(scenario_conf_notifier_property_c);
SCENARIO_CONF_DETECTOR(scenario_conf_network_mapping_property_c);

#undef SCENARIO_CONF_DETECTOR
