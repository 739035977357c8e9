// The comparison walk of a running and a received configuration: every host
// row of every running host, then every scenario row, each through its
// row's change detector.
#include <memory>
#include <string>

#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf_property.h"
#include "tlog/zktr.h"

bool scenario_conf_c::is_same_property_value(scenario_conf_c& other, uint32_t row, bool host, uint64_t host_index) {
  vkf_value_c mine;
  vkf_value_c theirs;
  _property_values(other, row, host, host_index, mine, theirs);
  // A failed look-up is no value at all: it compares as the empty text.
  return mine.text_or_empty() == theirs.text_or_empty();
}

void scenario_conf_c::get_changed_scenario_properties(scenario_conf_c& running, scenario_conf_c& received,
                                                      update_list_t& list) {
  ZKTR_ENTRY("scenario_conf_c::get_changed_scenario_properties");
  _get_changed_scenario_hosts_properties(running, received, list);
  _get_changed_scenario_general_properties(running, received, list);
}

void scenario_conf_c::_get_changed_scenario_hosts_properties(scenario_conf_c& running, scenario_conf_c& received,
                                                             update_list_t& list) {
  // Hosts only the received configuration has are not examined.
  for (uint64_t host = running.has_host(master_index) ? master_index : 0; host != 0;
       host = running.next_host_index(host))
    _get_changed_scenario_host_properties(running, received, host, list);
  _get_changed_scenario_host_properties(running, received, manager_index, list);
}

void scenario_conf_c::_get_changed_scenario_host_properties(scenario_conf_c& running, scenario_conf_c& received,
                                                            uint64_t host, update_list_t& list) {
  const uint64_t parent = received.parent_host_index(host);
  for (int32_t row = 0; row < static_cast<int32_t>(vkf_tables_n::host_rows); ++row) {
    std::unique_ptr<scenario_conf_property_c> detector(make_host_property(row));
    detector->detect_change(running, received, list, true, row, host, parent);
  }
}

void scenario_conf_c::_get_changed_scenario_general_properties(scenario_conf_c& running, scenario_conf_c& received,
                                                               update_list_t& list) {
  for (int32_t row = 0; row < static_cast<int32_t>(vkf_tables_n::scenario_rows); ++row) {
    std::unique_ptr<scenario_conf_property_c> detector(scenario_conf_property_c::create_for_scenario_item(row));
    detector->detect_change(running, received, list, false, row, 0, 0);
  }
}
