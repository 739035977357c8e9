// What the SharePoint administration tool printed, as both checks read it:
// any text is read or refused without a crash, and a count is never negative.
#include <cstdint>
#include <string>

#include "replica_tasks/sps_assured_recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int online = 0;
  if (sps_assured_recovery_c::services_online(text, &online) && online < 0) __builtin_trap();
  int sites = 0, mapped = 0;
  const bool complete = sps_assured_recovery_c::mappings_complete(text, "master1", "h2", &sites, &mapped);
  if (sites < 0 || mapped < 0 || (complete && sites != mapped)) __builtin_trap();
  return 0;
}
