// A group file as it lies in the configuration directory (received from a
// peer or the management side): read bounded, its version and signature
// checked before any field is used, then started and asked as the engine
// asks it. Whatever it holds, the group is refused or answers; no query
// reads a value that is not there.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quiet_groups.h"
#include "scenario_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = scenario_input_dir();
  if (dir.empty() || size > 256 * 1024) return 0;
  std::filesystem::create_directories(dir + "/drives/C/cfg");
  {
    std::ofstream f(dir + "/drives/C/cfg/7.vkf", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  quiet_groups_c groups;
  groups.init("C:/cfg", nullptr);
  if (!groups.start_group(7)) {
    groups.update_group("C:/cfg/7.vkf");
    return 0;
  }
  groups.update_group("C:/cfg/7.vkf");
  groups.is_group_failover(7);
  groups.is_exec_scen_failover_config(7);
  bool primary = false;
  groups.is_scen_primary(7, 1, primary);
  groups.is_group_host(7, "127.0.0.1");
  std::unique_ptr<scenario_conf_c> conf = groups.get_group_conf(7);
  std::vector<uint32_t> candidates;
  group_mng_c::get_coordinator_candidates(conf.get(), candidates);
  for (uint32_t id : candidates) {
    uint32_t s = 0, d = 0;
    group_mng_c::entry_of(*conf, id, s, d);
    groups.set_scen_failover_state(7, id, true);
    groups.clear_scen_failover_state(7, id);
  }
  return 0;
}
