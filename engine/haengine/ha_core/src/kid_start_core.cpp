// The HA core as a scenario's connector to its kid reaches it.
#include "ha_core/kid_start_core.h"

#include <memory>
#include <mutex>

#include "ha_core/zkha.h"
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"
#include "transport/z_message.h"

// Hands a scenario's requests to the HA core and carries the result of a resource release over to
// the reboot decision. release_resources() files a shared result under the scenario's id before
// the core gets it, replacing one not yet taken, and reboot_after_so() takes it out again. The
// lock covers only the map and is let go before the core is called.
void zkha_kid_core_c::release_resources(uint32_t scenario_id, uint64_t host_index, bool remove_spn) {
  ZKTR_ENTRY("zkha_kid_core_c::release_resources");
  auto result = std::make_shared<z_data_c>();
  {
    std::lock_guard<std::mutex> l(_lock);
    _released[scenario_id] = result;
  }
  _core.release_resources(scenario_id, host_index, remove_spn, nullptr, nullptr, std::move(result));
}

void zkha_kid_core_c::reboot_after_so(uint32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("zkha_kid_core_c::reboot_after_so");
  std::shared_ptr<z_data_c> result;
  {
    std::lock_guard<std::mutex> l(_lock);
    auto it = _released.find(scenario_id);
    if (it != _released.end()) {
      result = std::move(it->second);
      // Used up here, even if no configuration is found below.
      _released.erase(it);
    }
  }
  std::unique_ptr<scenario_conf_c> conf = _core.get_scenario(scenario_id);
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "No reboot decision for scenario %u: the HA core holds no configuration of it\n",
               scenario_id);
    return;
  }
  // Without a filed release the core gets an empty result, not a null pointer.
  if (!result) result = std::make_shared<z_data_c>();
  _core.reboot_after_so(*conf, host_index, std::move(result), nullptr);
}

uint32_t zkha_kid_core_c::get_scenario_timestamp(uint32_t scenario_id) {
  return _core.get_scenario_timestamp(scenario_id);
}
