// The program's Hyper-V switch-over for the application services' machine
// start after a fail-over: the scenario's network mappings as the guest
// adapters' settings ("<adapters><adapter ...>" text), and the machine made
// to run through the Hyper-V management's switch-over.
#pragma once
#include "application_services/hyperv_switchover.h"

class hyperv_switchover_c : public hyperv_switchover_i {
 public:
  bool adapters_to_xml(network_mapping_list_c& mappings, std::string& adapters) override;
  bool do_switchover(const std::string& uuid, scenario_conf_c& scenario, const std::string& adapters,
                     std::string& error, bool& result, std::vector<std::string>& notices) override;
};
