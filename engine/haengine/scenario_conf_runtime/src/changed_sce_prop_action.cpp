#include "scenario_conf_runtime/changed_sce_prop_action.h"

#include <initializer_list>

#include "scenario_conf/index_tables.h"
#include "scenario_conf_runtime/sce_prop_actions.h"
#include "service/replicator.h"
#include "tlog/zktr.h"
#include "utl/message.h"

changed_sce_prop_action_c::changed_sce_prop_action_c(replicator_c& scenario, scenario_conf_c& received,
                                                     const scenario_conf_c::update_result_s& property)
    : _scenario(&scenario), _received(&received), _property(property), _reported_index(property.index) {}

changed_sce_prop_action_c::~changed_sce_prop_action_c() = default;

uint64_t changed_sce_prop_action_c::_this_host() const { return _scenario->host_index(); }

bool changed_sce_prop_action_c::is_relevant() {
  return _property.is_scenario_property || _property.host_index == _this_host();
}

int32_t changed_sce_prop_action_c::verify(sce_prop_failures_t&) { return done; }

int32_t changed_sce_prop_action_c::update(sce_prop_failures_t&) { return done; }

bool changed_sce_prop_action_c::apply_to_conf(scenario_conf_c& current) {
  if (_property.index < 0) return false;
  const auto row = static_cast<uint32_t>(_property.index);
  if (_property.is_scenario_property) return current.update_scenario_general_properties(*_received, row);
  return current.update_scenario_host_properties(*_received, row, _property.host_index);
}

int32_t changed_sce_prop_action_c::get_reported_index() { return _reported_index; }

int32_t changed_sce_prop_action_c::perform(sce_prop_failures_t& failures, bool verify_only) {
  return verify_only ? verify(failures) : update(failures);
}

const char* changed_sce_prop_action_c::item_label() const {
  if (_property.index < 0) return "";
  const auto row = static_cast<uint32_t>(_property.index);
  if (_property.is_scenario_property) return row < vkf_tables_n::scenario_rows ? scenario_data_table[row].label : "";
  return row < vkf_tables_n::host_rows ? host_data_table[row].label : "";
}

void changed_sce_prop_action_c::_fail_with(sce_prop_failures_t& failures, const char* id,
                                           const std::vector<std::string>& params) {
  message_c m(id);
  for (const std::string& p : params) m << p.c_str();
  failures.emplace_back(m.text());
}

bool changed_sce_prop_action_c::_one_of(int32_t row, std::initializer_list<int32_t> rows) {
  for (int32_t r : rows)
    if (r == row) return true;
  return false;
}

changed_sce_prop_action_c* changed_sce_prop_action_c::create(replicator_c& scenario, scenario_conf_c& received,
                                                             const scenario_conf_c::update_result_s& property) {
  const int32_t row = property.index;
  if (property.is_scenario_property) {
    if (_one_of(row, {57, 61, 65, 76, 80, 88, 92, 96, 100}))
      return new script_sce_prop_action_c(scenario, received, property);
    if (_one_of(row, {13, 104, 108})) return new scheduler_sce_prop_action_c(scenario, received, property);
    return new changed_sce_prop_action_c(scenario, received, property);
  }
  if (_one_of(row, {16, 20, 59, 80, 93, 101, 107, 112, 118, 127, 137, 141}))
    return new script_sce_prop_action_c(scenario, received, property);
  switch (row) {
    case 7:
      return new iothrottler_sce_prop_action_c(scenario, received, property);
    case 8:
      return new spool_sce_prop_action_c(scenario, received, property);
    case 34:
      return new bandwidth_sce_prop_action_c(scenario, received, property);
    case 67:
      return new report_sce_prop_action_c(scenario, received, property);
    case 84:
      return new notifier_sce_prop_action_c(scenario, received, property);
    case 167:
      return new cpu_num_sce_prop_action_c(scenario, received, property);
    case 168:
      return new memory_size_sce_prop_action_c(scenario, received, property);
    case 182:
      return new scheduler_sce_prop_action_c(scenario, received, property);
    case 183:
      return new networkmapping_sce_prop_action_c(scenario, received, property, false);
    case 184:
      return new networkmapping_sce_prop_action_c(scenario, received, property, true);
    default:
      return new changed_sce_prop_action_c(scenario, received, property);
  }
}
