// The reader of the security descriptors a directory server returns. Whatever
// it accepts must build again into bytes that read back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "authentication/ad_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ads_security_n::descriptor_s sd;
  if (!ads_security_n::parse(bytes, &sd)) return 0;
  // Entries whose trustee is not a SID are dropped when built; keep the rest.
  ads_security_n::descriptor_s kept = sd;
  kept.aces.clear();
  for (const auto& a : sd.aces)
    if (!a.raw.empty() || !a.trustee.empty()) kept.aces.push_back(a);
  const std::string built = ads_security_n::build(kept);
  ads_security_n::descriptor_s again;
  if (!ads_security_n::parse(built, &again)) std::abort();
  if (again.aces.size() != kept.aces.size() || again.owner != kept.owner || again.group != kept.group ||
      again.sacl != kept.sacl)
    std::abort();
  for (size_t i = 0; i < kept.aces.size(); ++i)
    if (again.aces[i].mask != kept.aces[i].mask || again.aces[i].type != kept.aces[i].type ||
        again.aces[i].flags != kept.aces[i].flags || again.aces[i].trustee != kept.aces[i].trustee)
      std::abort();
  return 0;
}
