// "nat_setting.xml" as the NAT settings tool may leave it: loaded as the
// engine loads it; what loads must save and load again to the same hosts and
// proxy.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "service/settings_mng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_root("nat_setting_fuzz");
  const std::string path = settings_dir() + "/" + nat_mng_c::file_name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  nat_mng_c first;
  if (!first.load()) return 0;
  if (!first.save_to_xml()) std::abort();
  nat_mng_c second;
  if (!second.load()) std::abort();
  if (second.hosts.hosts.size() != first.hosts.hosts.size()) std::abort();
  for (size_t i = 0; i < first.hosts.hosts.size(); ++i)
    if (!(*second.hosts.hosts[i] == *first.hosts.hosts[i])) std::abort();
  if (!first.proxy.server.empty() &&
      (second.proxy.server != first.proxy.server || second.proxy.password != first.proxy.password))
    std::abort();
  return 0;
}
