// What makes a replicated Hyper-V machine run on this host after a fail-over:
// the scenario's virtual network mappings turned into adapter settings, and
// the machine registered and started. The program installs its own
// (hyperv_switchover_impl.h); the application service manager's machine step
// fails without one.
#pragma once
#include <string>
#include <vector>

class network_mapping_list_c;
class scenario_conf_c;

class hyperv_switchover_i {
 public:
  virtual ~hyperv_switchover_i() = default;
  // The adapter settings of the mappings, as the switch-over takes them.
  virtual bool adapters_to_xml(network_mapping_list_c& mappings, std::string& adapters) = 0;
  // Registers and starts the machine uuid; result: whether it runs; notices:
  // ids of messages to notify for the master's host.
  virtual bool do_switchover(const std::string& uuid, scenario_conf_c& scenario, const std::string& adapters,
                             std::string& error, bool& result, std::vector<std::string>& notices) = 0;
};
