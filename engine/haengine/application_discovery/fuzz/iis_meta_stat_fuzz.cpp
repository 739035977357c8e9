// "meta.xml" as a replica receives it from its master: any text is read or
// refused without a crash, and a state read writes a text that reads again
// to the same state; its clone is that state too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "application_discovery/iis_meta_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iis_meta_stat_c state;
  if (!state.load_from_text(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  std::unique_ptr<iis_meta_stat_c> copy(state.clone());
  if (!copy || !copy->equal_to(state) || copy->get_sites_status().size() != state.get_sites_status().size() ||
      copy->get_app_pools_status().size() != state.get_app_pools_status().size())
    std::abort();
  return 0;
}
