// Run-time updates: one property at a time is copied from a configuration
// received while the scenario runs into the running one.
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vm_network_mapping.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"

namespace {

using ull = unsigned long long;

// Compared on copies: the text form of a list replaces the list.
bool same_values(const vkf_value_c& a, const vkf_value_c& b) {
  if (a.lookup_failed() != b.lookup_failed()) return false;
  vkf_value_c x(a);
  vkf_value_c y(b);
  return x.equals(y);
}

}  // namespace

void scenario_conf_c::_property_values(scenario_conf_c& other, uint32_t row, bool host, uint64_t host_index,
                                       vkf_value_c& mine, vkf_value_c& theirs) {
  if (host) {
    get_host_data(row, host_index, mine);
    other.get_host_data(row, host_index, theirs);
  } else {
    get_scenario_data(row, mine);
    other.get_scenario_data(row, theirs);
  }
}

bool scenario_conf_c::_property_equal(scenario_conf_c& other, uint32_t row, bool host, uint64_t host_index) {
  vkf_value_c mine;
  vkf_value_c theirs;
  _property_values(other, row, host, host_index, mine, theirs);
  return same_values(mine, theirs);
}

bool scenario_conf_c::update_scenario_general_properties(scenario_conf_c& received, uint32_t row) {
  ZKTR_ENTRY("scenario_conf_c::update_scenario_general_properties");
  scenario_rows_n::row_s r;
  if (scenario_rows_n::lookup(scenario_rows_n::SCENARIO, row, &r) && r.flag) return true;
  vkf_value_c mine;
  vkf_value_c theirs;
  get_scenario_data(row, mine);
  received.get_scenario_data(row, theirs);
  if (same_values(mine, theirs)) return true;
  // A property the received configuration lacks has nothing to copy; an
  // empty text must not overwrite the running one.
  if (!theirs.lookup_failed() && set_scenario_data(row, theirs, false)) {
    vkf_value_c shown(theirs);
    ZKTR_PRINT(TR_DEBUG, "Updated the scenario property,index is %d,name is %s,the value is %s", static_cast<int>(row),
               r.label ? r.label : "", shown.as_text());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Can't update the scenario property,index is %d,name is %s", static_cast<int>(row),
             r.label ? r.label : "");
  return false;
}

bool scenario_conf_c::update_scenario_host_properties(scenario_conf_c& received, uint32_t row, uint64_t host) {
  ZKTR_ENTRY("scenario_conf_c::update_scenario_host_properties");
  if (_property_equal(received, row, true, host)) return true;
  scenario_rows_n::row_s r;
  const char* label = scenario_rows_n::lookup(scenario_rows_n::HOST, row, &r) ? r.label : "";
  vkf_value_c theirs;
  received.get_host_data(row, host, theirs);
  if (!theirs.lookup_failed() && set_host_data(row, host, theirs)) {
    vkf_value_c shown(theirs);
    ZKTR_PRINT(TR_DEBUG, "Updated the host property,host index is %d,name is %s,the value is %s",
               static_cast<int>(host), label, shown.as_text());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Can't updated the host property,host index is %d,name is %s", static_cast<int>(host), label);
  return false;
}

bool scenario_conf_c::update_network_mapping_properties(scenario_conf_c& received, uint64_t host, bool switchover) {
  ZKTR_ENTRY("scenario_conf_c::update_network_mapping_properties");
  network_mapping_list_c list;
  if (!received.get_hyper_v_vm_network_mapping_list(list, switchover, host)) return false;
  return set_hyper_v_vm_network_mapping_list(list, switchover, host);
}
