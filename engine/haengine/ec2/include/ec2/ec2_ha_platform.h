// The EC2 platform as the HA core asks it for a recovered instance's
// address: a provider over the account manager's stored (merged) account and
// the scenario's region, made afresh for each question.
//
//   ec2_ha_platform_c ec2(cloud_account_mng_c::get_instance());
//   std::unique_ptr<ec2_vm_provider_i> vms = ec2.provider("Acct", "us-east-1");
//   if (vms->get_instances("<instances><instance id=\"i-1\"/></instances>", answer, error) == 0) use(answer);
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ha_core/full_system.h"

class cloud_account_mng_c;

class ec2_ha_platform_c final : public ec2_platform_i {
 public:
  // A switch-over's look-up rides out a short outage of the endpoint, no more.
  static constexpr uint64_t retry_window_s = 30;

  explicit ec2_ha_platform_c(cloud_account_mng_c& manager) : _manager(manager) {}
  std::unique_ptr<ec2_vm_provider_i> provider(const std::string& account, const std::string& region) override;

 private:
  cloud_account_mng_c& _manager;
};
