// The program's road to the network-resources manager for the HA tasks.
#include <memory>

#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"

namespace {

// The manager's take-over and release of a whole scenario are not on this
// host yet: both fail, so the tasks report the network step as failed.
class program_net_resources_c : public ha_net_resources_i {
 public:
  explicit program_net_resources_c(uint64_t platform_host_index) : _platform(platform_host_index) {}
  bool add_net_res(scenario_conf_c& conf, uint64_t host_index, bool, int32_t, const uint32_t*) override {
    return _absent(conf, host_index, "take-over");
  }
  bool release_net_res(scenario_conf_c& conf, uint64_t host_index, bool, bool, bool) override {
    return _absent(conf, host_index, "release");
  }

 private:
  bool _absent(scenario_conf_c& conf, uint64_t host_index, const char* what) {
    ZKTR_ENTRY("program_net_resources_c::_absent");
    vkf_value_c id;
    conf.get_scenario_data(scenario_row::scenario_id, id);
    ZKTR_PRINT(TR_ERROR, "The %s of network resources is not on this host (scenario %u, host %llu, platform %llu)\n",
               what, id.lookup_failed() ? 0u : id.as_uint(), static_cast<unsigned long long>(host_index),
               static_cast<unsigned long long>(_platform));
    return false;
  }
  uint64_t _platform;
};

}  // namespace

std::unique_ptr<ha_net_resources_i> zkha_c::_net_resources(uint64_t platform_host_index) {
  return std::make_unique<program_net_resources_c>(platform_host_index);
}
