// Spool file names a user can leave: the version rule must never read past the
// name, and sorting keeps exactly the names that carry a version, in order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scenario_services/sys_state_snapshots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Names split at line ends; each must end at its own NUL.
  std::vector<std::string> names;
  std::string name;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      names.push_back(name);
      name.clear();
    } else if (data[i]) {
      name += char(data[i]);
    }
  }
  names.push_back(name);
  size_t with_version = 0;
  for (const std::string& n : names) {
    const int v = system_state_snapshots_c::_get_file_version(n.c_str());
    if (v < -1) __builtin_trap();
    with_version += v >= 0;
  }
  std::vector<std::string> sorted = names;
  system_state_snapshots_c::_sort_by_version(sorted, false);
  if (sorted.size() != with_version) __builtin_trap();
  for (size_t i = 1; i < sorted.size(); ++i)
    if (system_state_snapshots_c::_get_file_version(sorted[i - 1].c_str()) <
        system_state_snapshots_c::_get_file_version(sorted[i].c_str()))
      __builtin_trap();
  return 0;
}
