// The program's road to the network-resources manager for the HA tasks: one
// manager per operation, over this core's face.
#include <memory>

#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "net_redirection/net_resources_man.h"

namespace {

class program_net_resources_c : public ha_net_resources_i {
 public:
  program_net_resources_c(zkha_c& core, uint64_t platform_host_index) : _man(&core, platform_host_index) {}
  // The option asks the manager to go on past a failed step.
  bool add_net_res(scenario_conf_c& conf, uint64_t host_index, bool undo, int32_t option,
                   const uint32_t* address) override {
    return _man.add_net_res(conf, host_index, undo, option != 0, address);
  }
  // A management release goes on past a failed step, as the task itself does.
  bool release_net_res(scenario_conf_c& conf, uint64_t host_index, bool undo, bool notify_progress,
                       bool management) override {
    return _man.release_net_res(conf, host_index, undo, notify_progress, management);
  }

 private:
  net_resources_man_c _man;
};

}  // namespace

std::unique_ptr<ha_net_resources_i> zkha_c::_net_resources(uint64_t platform_host_index) {
  return std::make_unique<program_net_resources_c>(*this, platform_host_index);
}
