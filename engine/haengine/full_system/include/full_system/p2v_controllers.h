// The full-system controller as the host HA information record calls it
// (application_services/p2v_ha_info.h): controllers made for a scenario and
// host on the record's demand.
#pragma once
#include <memory>
#include <string>

#include "application_services/p2v_ha_info.h"
#include "full_system/p2v_controller.h"

class p2v_controllers_c : public p2v_controllers_i {
 public:
  std::unique_ptr<p2v_controller_i> new_controller(const std::string& scenario, uint64_t host_index,
                                                   const std::string* vm_folder, const p2v_platform_info_s* platform,
                                                   bool bare) override;
  std::unique_ptr<p2v_controller_i> new_dr_controller(const std::string& scenario, uint64_t host_index,
                                                      const std::string& vm_folder,
                                                      const p2v_platform_info_s& platform) override;
};
