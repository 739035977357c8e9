// A "zk_cloud" document as the manager reads it: a received cloud accounts
// file merged, and the same bytes loaded as the configuration file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "ec2/cloud_account.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("cloud_config_fuzz");
  plat::set_host_root(root);
  const std::string path = root + "/received.xml";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  {
    // No file path: the merge's save writes nothing.
    cloud_account_mng_c m;
    m.update_from_xml(path);
    std::vector<cloud_account_s> accounts;
    m.copy_accounts(&accounts);
  }
  {
    cloud_account_mng_c m;
    m._load_from_file(path);
  }
  std::remove(path.c_str());
  plat::set_host_root("");
  return 0;
}
