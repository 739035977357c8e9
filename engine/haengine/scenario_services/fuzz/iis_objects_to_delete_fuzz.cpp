// The replica's deletions from two forged "meta.xml" states (the input split
// at its first NUL into the last applied and the new one): whatever they
// hold, every id chosen for deletion that passes the id checks names one
// site or pool right below its container.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_discovery/iis_meta_stat.h"
#include "scenario_services/iis_meta_delete.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  iis_meta_stat_c old_state, new_state;
  old_state.load_from_text(input.substr(0, split));
  if (split != std::string::npos) new_state.load_from_text(input.substr(split + 1));
  std::vector<std::string> sites, pools;
  iis_meta_n::get_objects_to_be_deleted(old_state, new_state, sites, pools, {});
  for (const std::string& id : sites) {
    std::string service, cls, name;
    if (iis_meta_n::site_deletion_parts(id, &service, &cls, &name) &&
        (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || cls.empty()))
      std::abort();
  }
  for (const std::string& id : pools) {
    std::string name;
    if (iis_meta_n::pool_deletion_name(id, &name) && (name.empty() || name.find('/') != std::string::npos))
      std::abort();
  }
  return 0;
}
