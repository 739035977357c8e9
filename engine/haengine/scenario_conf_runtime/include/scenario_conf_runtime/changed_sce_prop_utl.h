// Run-time change of a running scenario's configuration (commands 103 and
// 104). The management side stores the updated scenario file on the master
// and asks it to verify, then to apply; every host checks and applies its own
// part with the property actions and passes the updated file and the command
// to the replicas directly below it, whose findings come back in the same
// answer. A good apply replaces the scenario file by the updated one.
//
//   changed_sce_prop_utl_c::verify_conf(scenario, command, answer);  // 103
//   changed_sce_prop_utl_c::apply_conff(scenario, command, answer);  // 104
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf_runtime/changed_sce_prop_action.h"
#include "service/replicator.h"

class z_command_c;
class z_data_c;
class z_file_c;

class changed_sce_prop_utl_c {
 public:
  // Error sources of the answer's error items.
  static constexpr int32_t source_kid = 4;
  static constexpr int32_t source_verify = 8;
  static constexpr int32_t source_apply = 16;

  virtual ~changed_sce_prop_utl_c() = default;

  // Null answers are allowed: the findings then go nowhere.
  static bool verify_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer);
  static bool apply_conff(replicator_c& scenario, z_command_c& command, z_command_c* answer);

  // On true *received is the updated configuration, owned by the caller.
  static bool sanity_check_conf(replicator_c& scenario, z_command_c& command, z_data_c& answer,
                                scenario_conf_c** received);
  static bool can_apply_changes(replicator_c& scenario);
  static bool verify_scenario_properties(replicator_c& scenario, scenario_conf_c& received,
                                         scenario_conf_c::update_list_t& changes, z_data_c& answer);
  static bool update_scenario_properties(replicator_c& scenario, scenario_conf_c& received,
                                         scenario_conf_c::update_list_t& changes, z_data_c& answer);
  static bool do_property_action(replicator_c& scenario, scenario_conf_c& received,
                                 const scenario_conf_c::update_result_s& property, z_data_c& answer, bool verify);
  static changed_sce_prop_action_c* create_property_action(replicator_c& scenario, scenario_conf_c& received,
                                                           const scenario_conf_c::update_result_s& property);
  static void report_property_errors(replicator_c& scenario, scenario_conf_c& received,
                                     const sce_prop_failures_t& failures, int32_t error_source,
                                     const scenario_conf_c::update_result_s& property, z_data_c& answer,
                                     int32_t reported_row);

  // The updated file to every replica directly below; the first failure ends it.
  static bool send_updated_scenario_to_kids(replicator_c& scenario, z_data_c& answer);
  static bool send_updated_scenario_to_kid(replicator_c& scenario, z_file_c& file, const char* name,
                                           z_data_c& answer, uint64_t kid);
  // 0 when the file arrived, else the connect or transfer status.
  static int32_t send_file_sync(replicator_c& scenario, uint64_t kid, z_file_c& file);
  // The command to every replica directly below; their answers join this one.
  static bool send_command_to_kids(replicator_c& scenario, int32_t type, z_data_c& values, z_data_c& answer);
  static bool send_command_to_kid(replicator_c& scenario, int32_t type, uint32_t scenario_id, uint64_t kid,
                                  z_data_c& answer);

  static bool update_scenario_file(replicator_c& scenario, scenario_conf_c& received, z_data_c& answer);
  static bool save_backward_scenario_file(replicator_c& scenario, scenario_conf_c& received, const char* path);

  // Appends one error item to the answer's "Reason" and sets "Result" false.
  static void add_error_item(z_data_c& answer, int32_t error_source, uint64_t host_index, const char* xpath,
                             const char* text);
};

// What the scenario object calls for 103 and 104; the program installs it.
class changed_sce_prop_handler_c : public runtime_update_handler_c {
 public:
  bool verify_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer) override;
  bool apply_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer) override;
  static changed_sce_prop_handler_c& instance();
};
