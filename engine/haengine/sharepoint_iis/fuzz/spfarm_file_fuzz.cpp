// What the farm link reports, as its farm file holds it: any text is read or
// refused without a crash, a read farm stays inside the bounds, and what it
// writes reads again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "spfarm/spfarm.h"

namespace {

void spfarm_fuzz_check(const spfarm::node_s& n, size_t depth, size_t& count) {
  if (depth > spfarm::max_depth || ++count > spfarm::max_nodes) std::abort();
  if (n.name.size() > spfarm::max_text || n.server.size() > spfarm::max_text || n.path.size() > spfarm::max_text)
    std::abort();
  for (const spfarm::node_s& c : n.children) spfarm_fuzz_check(c, depth + 1, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  spfarm::farm_s farm;
  std::string why;
  if (!spfarm::parse_farm(std::string(reinterpret_cast<const char*>(data), size), &farm, &why)) return 0;
  size_t count = 0;
  spfarm_fuzz_check(farm.root, 0, count);
  const std::string text = spfarm::farm_text(farm);
  spfarm::farm_s again;
  if (!spfarm::parse_farm(text, &again, &why) || spfarm::farm_text(again) != text) std::abort();
  return 0;
}
