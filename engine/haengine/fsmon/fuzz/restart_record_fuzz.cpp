// The driver's restart records as the engine reads them back from the
// registry: a group's op_create_group message and a scenario's
// op_add_root_dirs. Any bytes are read whole or refused, never past their end;
// what is read keeps the records' limits and writes back into a readable record.
#include <cstdint>
#include <cstdlib>

#include "fsmon/fs_revival.h"
#include "fsmon/fs_serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs_revival_c::rv_group_s g;
  if (fs_revival_c::rv_group_s::read(data, size, &g) &&
      (g.directory.empty() || g.directory.size() > fs_revival_c::max_directory || g.directory.size() > size))
    std::abort();
  fs_revival_c::rv_scenario_s sc;
  if (!fs_revival_c::rv_scenario_s::read("@g1s1", data, size, &sc)) return 0;
  size_t strings = 0;
  for (const auto& v : sc.volumes) {
    if (v.guid_path.size() < 2 || v.guid_path.size() > fs_revival_c::max_guid_path || v.guid_path[1] != '\\')
      std::abort();
    strings += v.guid_path.size();
    for (const auto& d : v.dirs) {
      strings += d.pattern.size();
      for (const auto& f : d.filters)
        for (const auto& s : f.strings) strings += s.size();
    }
  }
  if (strings > size) std::abort();
  // Rewritten without removals, the record is readable again.
  fs_serial_data_c out;
  if (!fs_revival_c::rv_scenario_s::exclude(sc, {}, &out)) std::abort();
  fs_revival_c::rv_scenario_s again;
  if (out.get_size() && !out.is_bad() && !fs_revival_c::rv_scenario_s::read("@g1s1", out.get_data(), out.get_size(), &again))
    std::abort();
  return 0;
}
