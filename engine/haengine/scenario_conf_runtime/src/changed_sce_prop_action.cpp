/*
 * Picks the action for one changed property and supplies the base behaviour that the special
 * actions override. create first splits on whether the record belongs to the scenario or to a
 * host, then goes by row number and falls back to the base action. perform leads to either verify
 * or update, which both succeed without doing anything in the base. The value itself is copied by
 * apply_to_conf, which perform does not call.
 */
#include "scenario_conf_runtime/changed_sce_prop_action.h"

#include <initializer_list>

#include "scenario_conf/index_tables.h"
#include "scenario_conf_runtime/sce_prop_actions.h"
#include "service/replicator.h"
#include "tlog/zktr.h"
#include "utl/message.h"

namespace {

using update_result_s = scenario_conf_c::update_result_s;
using make_action_f = changed_sce_prop_action_c* (*)(replicator_c&, scenario_conf_c&, const update_result_s&);

// Gives every action class the same function type so that it fits in the table below. Extra holds
// constants appended to the constructor arguments: rows 183 and 184 share one class and differ in
// the flag false or true.
template <class Action, auto... Extra>
changed_sce_prop_action_c* make_action(replicator_c& scenario, scenario_conf_c& received,
                                       const update_result_s& property) {
  return new Action(scenario, received, property, Extra...);
}

// The host rows whose change wants more than the stored value replaced.
struct host_row_action_s {
  int32_t row;
  make_action_f make;
};
// Searched from the top by create, after the script rows have been ruled out. A row missing here
// still works but gets the plain copy.
constexpr host_row_action_s host_row_actions[] = {
    {7, make_action<iothrottler_sce_prop_action_c>},
    {8, make_action<spool_sce_prop_action_c>},
    {34, make_action<bandwidth_sce_prop_action_c>},
    {67, make_action<report_sce_prop_action_c>},
    {84, make_action<notifier_sce_prop_action_c>},
    {167, make_action<cpu_num_sce_prop_action_c>},
    {168, make_action<memory_size_sce_prop_action_c>},
    {182, make_action<scheduler_sce_prop_action_c>},
    {183, make_action<networkmapping_sce_prop_action_c, false>},
    {184, make_action<networkmapping_sce_prop_action_c, true>},
};

}  // namespace

// The scenario and the received configuration are kept as pointers and must outlive the action.
// The reported row starts as the changed row.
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
  // A negative row would become a huge unsigned number in the cast below.
  if (_property.index < 0) return false;
  const auto row = static_cast<uint32_t>(_property.index);
  if (_property.is_scenario_property) return current.update_scenario_general_properties(*_received, row);
  return current.update_scenario_host_properties(*_received, row, _property.host_index);
}

int32_t changed_sce_prop_action_c::get_reported_index() { return _reported_index; }

int32_t changed_sce_prop_action_c::perform(sce_prop_failures_t& failures, bool verify_only) {
  // An update does not run verify first; a caller that wants the check has to ask for it in a
  // separate call.
  return verify_only ? verify(failures) : update(failures);
}

const char* changed_sce_prop_action_c::item_label() const {
  if (_property.index < 0) return "";
  const auto row = static_cast<uint32_t>(_property.index);
  // Each table has its own length, so the row is checked against the table it indexes.
  if (_property.is_scenario_property) return row < vkf_tables_n::scenario_rows ? scenario_data_table[row].label : "";
  return row < vkf_tables_n::host_rows ? host_data_table[row].label : "";
}

void changed_sce_prop_action_c::_fail_with(sce_prop_failures_t& failures, const char* id,
                                           const std::vector<std::string>& params) {
  message_c m(id);
  // The parameters go in one after another, so their order has to suit the message.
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
  // The same number means different properties in the two tables, so the scenario flag is tested
  // first: row 8 gets the spool action for a host but the base action for the scenario.
  const int32_t row = property.index;
  if (property.is_scenario_property) {
    if (_one_of(row, {57, 61, 65, 76, 80, 88, 92, 96, 100}))
      return new script_sce_prop_action_c(scenario, received, property);
    if (_one_of(row, {13, 104, 108})) return new scheduler_sce_prop_action_c(scenario, received, property);
    return new changed_sce_prop_action_c(scenario, received, property);
  }
  if (_one_of(row, {16, 20, 59, 80, 93, 101, 107, 112, 118, 127, 137, 141}))
    return new script_sce_prop_action_c(scenario, received, property);
  for (const host_row_action_s& a : host_row_actions)
    if (a.row == row) return a.make(scenario, received, property);
  return new changed_sce_prop_action_c(scenario, received, property);
}
