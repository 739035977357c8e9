// A downloaded cloud configuration as the refresh of the recovery images reads it.
#include <cstdint>
#include <string>

#include "ec2/cloud_account.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("cloud_refresh_fuzz");
  plat::set_host_root(root);
  {
    // No file path: a change is not written.
    cloud_account_mng_c m;
    bool changed = false;
    m._refresh_from_text(std::string(reinterpret_cast<const char*>(data), size), &changed);
    std::vector<recovery_ami_s> images;
    m.copy_recovery_amis(&images);
  }
  plat::set_host_root("");
  return 0;
}
