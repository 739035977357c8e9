// What a disk resource answers and what the host says its drives map to are
// read within their bounds: the disk information's value list (entries of a
// syntax, a length and a padded value) and a device name against a disk
// group's prefix. The input's first byte chooses which.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ms_cluster/ms_cluster_utl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::vector<std::string> roots;
    ms_cluster_utl_c::partition_roots(rest, &roots);
    for (const auto& r : roots)
      if (r.size() != 3 || r[1] != ':' || r[2] != '/') std::abort();
    return 0;
  }
  // "<prefix>\n<device>": a device inside the prefix goes on after it.
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string prefix(rest.substr(0, nl)), device(rest.substr(nl + 1));
  if (ms_cluster_utl_c::device_in_group(device, prefix) && device.size() <= 1) std::abort();
  return 0;
}
