// The COM+ catalogue as the farm link library keeps it: any text is read or
// refused without a crash, a read catalogue stays inside its bounds, and what
// it writes reads again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "spfarm/spfarm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  spfarm::catalogue_s catalogue;
  std::string why;
  if (!spfarm::parse_catalogue(std::string(reinterpret_cast<const char*>(data), size), &catalogue, &why)) return 0;
  if (catalogue.apps.size() > spfarm::max_catalogue_entries || catalogue.faults.size() > spfarm::max_catalogue_entries)
    std::abort();
  for (const spfarm::complus_app_s& a : catalogue.apps) {
    if (a.name.size() > spfarm::max_text || a.roles.size() > spfarm::max_catalogue_entries) std::abort();
    for (const auto& r : a.roles)
      if (r.members.size() > spfarm::max_catalogue_entries) std::abort();
  }
  const std::string text = spfarm::catalogue_text(catalogue);
  spfarm::catalogue_s again;
  if (!spfarm::parse_catalogue(text, &again, &why) || spfarm::catalogue_text(again) != text) std::abort();
  return 0;
}
