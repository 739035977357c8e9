// What a scenario's connector to its kid asks of the HA core
// (replication/kid_connector.h): the timestamps, and on a master whose kid
// refused its run or already took over, the release of this host's network
// resources followed by the reboot decision.
//
//   zkha_kid_core_c kid(core);
//   kid.release_resources(10, 1, false);   // the release task posted
//   kid.reboot_after_so(10, 1);            // the reboot task behind it
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "replication/kid_connector.h"

class zkha_c;
class z_data_c;

class zkha_kid_core_c : public kid_ha_core_i {
 public:
  explicit zkha_kid_core_c(zkha_c& core) : _core(core) {}
  // Posts the release task of the scenario's resources on this host; its
  // result record is kept for the reboot decision that follows.
  void release_resources(uint32_t scenario_id, uint64_t host_index, bool remove_spn) override;
  // Posts the reboot task of the scenario, which reads the release's result.
  void reboot_after_so(uint32_t scenario_id, uint64_t host_index) override;
  uint32_t get_scenario_timestamp(uint32_t scenario_id) override;

 private:
  zkha_c& _core;
  std::mutex _lock;
  std::map<uint32_t, std::shared_ptr<z_data_c>> _released;  // by scenario, until its reboot decision
};
