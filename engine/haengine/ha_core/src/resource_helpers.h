// The scenario values the resource tasks read, in one place for both.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ha_core/zkha.h"
#include "scenario_conf/service_entry.h"

class scenario_conf_c;

namespace ha_resource_n {

std::string host_name(scenario_conf_c& conf, uint64_t host);
bool scenario_flag(scenario_conf_c& conf, uint32_t row);
std::string scenario_text(scenario_conf_c& conf, uint32_t row);
// A script object's path and arguments when its status is on.
bool script(scenario_conf_c& conf, uint32_t status_row, uint32_t path_row, uint32_t args_row, std::string& path,
            std::string& args);
// The value name of the enumeration Application ("" for none).
const char* application_name(uint32_t type);
// What the family of the application type is (application_services/ha_resource.h),
// as the core's registry holds it; false for a type without a family.
bool own_services(zkha_c& core, uint32_t type);
bool virtual_machine(zkha_c& core, uint32_t type);
bool whole_machine(zkha_c& core, uint32_t type);
bool file_shares(zkha_c& core, uint32_t type);
bool known_application(zkha_c& core, uint32_t type);
bool checked_without_tree(zkha_c& core, uint32_t type);
bool counts_split_brain(zkha_c& core, uint32_t type);
bool starts_as_after_failover_on_reboot(zkha_c& core, uint32_t type);
bool starts_at_restart_on_reboot(zkha_c& core, uint32_t type);
// The family's notice before its start at a switch-over; null: none.
const char* start_notice(zkha_c& core, uint32_t type);
// The monitored and customised service lists read again; their entries into out.
void refresh_service_lists(scenario_conf_c& conf, std::vector<service_entry_s>* out);
// The application-services descriptor of host_index (no name, no entries).
zkha_c::app_check_s descriptor(scenario_conf_c& conf, uint32_t scenario_id, uint64_t host_index);

}  // namespace ha_resource_n
