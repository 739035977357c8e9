#include "ec2/ec2_ha_platform.h"

#include "ec2/ec2_provider.h"
#include "ec2/ec2_rest_api.h"

namespace {

class ha_vm_provider_c final : public ec2_vm_provider_i {
 public:
  ha_vm_provider_c(cloud_account_mng_c& manager, const std::string& account, const std::string& region)
      : _provider(manager) {
    _provider.init({account, region, ec2_ha_platform_c::retry_window_s, true});
  }
  int32_t get_instances(const std::string& request, std::string& answer, std::string& error) override {
    ec2_rest_result_s r;
    const int rc = _provider.get_instances(request.c_str(), &r);
    answer = rc == 0 ? std::move(r.output) : std::string();
    error = std::move(r.error_message);
    return rc == 0 ? 0 : -1;
  }

 private:
  ec2_vm_provider_c _provider;
};

}  // namespace

std::unique_ptr<ec2_vm_provider_i> ec2_ha_platform_c::provider(const std::string& account,
                                                               const std::string& region) {
  return std::make_unique<ha_vm_provider_c>(_manager, account, region);
}
