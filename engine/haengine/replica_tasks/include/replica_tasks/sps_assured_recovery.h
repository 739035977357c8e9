// The automatic assured-recovery check of a SharePoint replica: the
// installation's administration tool lists the services (at least one must
// be online) and, when asked for, the alternate access mappings (every site
// the master hosts needs one for this replica). The tool runs from an
// argument vector with its output captured; what it prints is read by the
// system's own XML reader (no network, no DTD, no entities).
//
//   sps_assured_recovery_c test(subsystems);
//   sps_test_params_s params{"master-host", sps_test_params_s::service_state};
//   std::string reason;
//   if (!test.init(params) || !test.run_test(reason)) ... reason ...
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class ar_subsystems_c;

struct sps_test_params_s {
  static constexpr uint32_t service_state = 1, alternate_mappings = 2, ssp_state = 4, search_state = 8;
  std::string master_host;
  uint32_t tests = 0;
};

class sps_assured_recovery_c {
 public:
  // How long the tool may run.
  static constexpr uint32_t tool_timeout_ms = 300000;

  explicit sps_assured_recovery_c(ar_subsystems_c* subsystems);
  virtual ~sps_assured_recovery_c();
  sps_assured_recovery_c(const sps_assured_recovery_c&) = delete;
  sps_assured_recovery_c& operator=(const sps_assured_recovery_c&) = delete;

  bool init(const sps_test_params_s& params);
  // False at the first failing check, its message text appended to reason.
  bool run_test(std::string& reason);

  // The readers of the tool's output; count gets what was counted.
  static bool services_online(const std::string& xml, int* online);
  static bool mappings_complete(const std::string& xml, const std::string& master, const std::string& local_host,
                                int* master_sites, int* replica_mappings);

 private:
  bool _run_test_service();
  bool _run_test_aam();
  // Runs the tool with "-o <operation>"; false when it could not run or failed.
  bool _run_tool(const char* operation, const char* failure_trace, std::string& output);

  ar_subsystems_c* _subsystems;
  std::unique_ptr<class sps_config_i> _config;
  std::string _admin_tool;
  std::string _local_host;
  std::unique_ptr<sps_test_params_s> _test_params;
};
