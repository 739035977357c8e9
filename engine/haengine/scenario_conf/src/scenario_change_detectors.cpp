// The change detectors: which rows are compared as a whole object, which are
// always listed, and which plain.

#include <initializer_list>

#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_conf_property.h"
#include "tlog/zktr.h"

namespace {

bool is_one_of(int32_t row, std::initializer_list<int32_t> rows) {
  for (int32_t r : rows)
    if (r == row) return true;
  return false;
}

// Whether both configurations limit the host's bandwidth alike.
bool same_throttler(scenario_conf_c& running, scenario_conf_c& received, uint64_t host) {
  bandwidth_throttler_c mine;
  bandwidth_throttler_c theirs;
  mine.reset();
  theirs.reset();
  running.get_bandwidth_throttler(mine, host);
  received.get_bandwidth_throttler(theirs, host);
  return mine == theirs;
}

}  // namespace

void scenario_conf_property_c::_append(scenario_conf_c::update_list_t& list, bool host_item, int32_t row,
                                       uint64_t host, uint64_t parent) {
  auto* r = new scenario_conf_c::update_result_s;
  r->is_scenario_property = !host_item;
  r->index = row;
  r->host_index = host;
  r->parent_host_index = parent;
  list.append(r);
}

bool scenario_conf_property_c::_differs(scenario_conf_c& running, scenario_conf_c& received, bool host_item,
                                        int32_t row, uint64_t host) {
  return !running.is_same_property_value(received, static_cast<uint32_t>(row), host_item, host);
}

bool scenario_conf_property_c::_received_on(scenario_conf_c& received, bool host_item, int32_t row, uint64_t host) {
  return host_item ? received.host_flag(static_cast<uint32_t>(row), host)
                   : received.scenario_flag(static_cast<uint32_t>(row));
}

bool scenario_conf_property_c::_section_off(scenario_conf_c& running, scenario_conf_c& received,
                                            scenario_conf_c::update_list_t& list, bool host_item, int32_t& row,
                                            uint64_t host, uint64_t parent, int32_t later_rows) {
  if (_received_on(received, host_item, row, host)) return false;
  if (_differs(running, received, host_item, row, host)) _append(list, host_item, row, host, parent);
  row += later_rows;
  return true;
}

void scenario_conf_property_c::detect_change(scenario_conf_c& running, scenario_conf_c& received,
                                             scenario_conf_c::update_list_t& list, bool host_item, int32_t& row,
                                             uint64_t host, uint64_t parent) {
  if (_differs(running, received, host_item, row, host)) _append(list, host_item, row, host, parent);
}

// A script's status row is followed by its Path, Args and DefaultArgs rows.
void scenario_conf_script_property_c::detect_change(scenario_conf_c& running, scenario_conf_c& received,
                                                    scenario_conf_c::update_list_t& list, bool host_item,
                                                    int32_t& row, uint64_t host, uint64_t parent) {
  // A disabled script's path and arguments do not matter.
  if (_section_off(running, received, list, host_item, row, host, parent, 2)) return;
  if (_differs(running, received, host_item, row, host) || _differs(running, received, host_item, row + 1, host) ||
      _differs(running, received, host_item, row + 2, host))
    _append(list, host_item, row, host, parent);
}

void scenario_conf_spool_property_c::detect_change(scenario_conf_c& running, scenario_conf_c& received,
                                                   scenario_conf_c::update_list_t& list, bool host_item,
                                                   int32_t& row, uint64_t host, uint64_t parent) {
  if (_differs(running, received, host_item, host_row::spool_directory, host) ||
      _differs(running, received, host_item, host_row::spool_space_threshold, host) ||
      _differs(running, received, host_item, host_row::free_space_threshold, host))
    _append(list, host_item, row, host, parent);
}

void scenario_conf_iothrottler_property_c::detect_change(scenario_conf_c& running, scenario_conf_c& received,
                                                         scenario_conf_c::update_list_t& list, bool host_item,
                                                         int32_t& row, uint64_t host, uint64_t parent) {
  if (host != scenario_conf_c::master_index) return;
  if (!same_throttler(running, received, scenario_conf_c::master_index)) _append(list, host_item, row, scenario_conf_c::master_index, parent);
}

void scenario_conf_bandwidth_property_c::detect_change(scenario_conf_c& running, scenario_conf_c& received,
                                                       scenario_conf_c::update_list_t& list, bool host_item,
                                                       int32_t& row, uint64_t host, uint64_t parent) {
  if (host == scenario_conf_c::manager_index) return;
  if (!same_throttler(running, received, host)) _append(list, host_item, row, host, parent);
}

// Rows 58 to 62: TargetFile, then the TrigFileScript's status, Path, Args, DefaultArgs.
void scenario_conf_triggerfile_property_c::detect_change(scenario_conf_c& running, scenario_conf_c& received,
                                                         scenario_conf_c::update_list_t& list, bool host_item,
                                                         int32_t& row, uint64_t host, uint64_t parent) {
  if (_section_off(running, received, list, host_item, row, host, parent, 4)) return;
  if (_differs(running, received, host_item, host_row::trigger_file_status, host) ||
      _differs(running, received, host_item, host_row::trigger_file_target_file, host) ||
      _differs(running, received, host_item, host_row::trig_file_script_path, host) ||
      _differs(running, received, host_item, host_row::trig_file_script_args, host)) {
    _append(list, host_item, row, host, parent);
    if (!_differs(running, received, host_item, host_row::trig_file_script_path, host))
      _append(list, host_item, host_row::trig_file_script_path, host, parent);
  }
}

void scenario_conf_scheduling_property_c::detect_change(scenario_conf_c& running, scenario_conf_c& received,
                                                        scenario_conf_c::update_list_t& list, bool host_item,
                                                        int32_t& row, uint64_t host, uint64_t parent) {
  uint32_t object_row = 0;
  if (!host_item && row == scenario_row::replication_mode) {
    vkf_value_c mode;
    running.get_scenario_data(scenario_row::replication_mode, mode);
    // A change of the mode itself is not a schedule change.
    if (mode.lookup_failed() || mode.as_replication_mode() != VKF_REPL_SCHEDULING) return;
    object_row = object_row::scheduler_repl_mode;
  } else if (host_item && row == host_row::common_db_scheduled_bookmarks) {
    object_row = object_row::scheduler_dbbm;
  } else {
    return;
  }
  week_scheduler_c mine;
  week_scheduler_c theirs;
  if (!running.get_scheduler(mine, object_row, 0) || !received.get_scheduler(theirs, object_row, 0)) return;
  if (!(mine == theirs)) _append(list, host_item, row, host, parent);
}

void scenario_conf_notifier_property_c::detect_change(scenario_conf_c&, scenario_conf_c&,
                                                      scenario_conf_c::update_list_t& list, bool host_item,
                                                      int32_t& row, uint64_t host, uint64_t parent) {
  _append(list, host_item, row, host, parent);
}

void scenario_conf_network_mapping_property_c::detect_change(scenario_conf_c&, scenario_conf_c&,
                                                             scenario_conf_c::update_list_t& list, bool host_item,
                                                             int32_t& row, uint64_t host, uint64_t parent) {
  _append(list, host_item, row, host, parent);
}

scenario_conf_property_c* scenario_conf_property_c::create_for_scenario_item(int32_t row) {
  if (is_one_of(row, {57, 61, 65, 76, 80, 88, 92, 96, 100})) return new scenario_conf_script_property_c;
  if (row == scenario_row::replication_mode) return new scenario_conf_scheduling_property_c;
  return new scenario_conf_property_c;
}

scenario_conf_property_c* scenario_conf_property_c::create_for_host_item(int32_t row) {
  if (row == host_row::io_throttler_id) return new scenario_conf_iothrottler_property_c;
  if (row == host_row::spool_directory) return new scenario_conf_spool_property_c;
  if (is_one_of(row, {16, 20, 59, 80, 93, 101, 107, 112, 118, 127, 137, 141}))
    return new scenario_conf_script_property_c;
  if (row == host_row::band_width) return new scenario_conf_bandwidth_property_c;
  if (row == host_row::trigger_file_status) return new scenario_conf_triggerfile_property_c;
  if (row == host_row::event_notification_status) return new scenario_conf_notifier_property_c;
  if (row == host_row::common_db_scheduled_bookmarks) return new scenario_conf_scheduling_property_c;
  if (row == host_row::virtual_network_mappings_edit || row == host_row::virtual_network_mappings_edit_switchover)
    return new scenario_conf_network_mapping_property_c;
  return new scenario_conf_property_c;
}
