// A scenario file as a peer sends it (signed, saved beside the others), read
// back through the HA core and recorded as a running pair: whatever it
// holds, the load refuses it or the record takes it, its other direction
// derived or left out; nothing reads a value that is not there.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/zkha.h"
#include "platform/host_root.h"
#include "quiet_core.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"

namespace {

// The core without the scenario runtime behind it.
const std::string& work_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/ha_scenario_file_fuzz_XXXXXX";
    if (!mkdtemp(d.data())) return std::string();
    plat::set_host_root(d);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    // The loader reads a file against the built-in schema.
    static generic_conf_builder_c builder;
    if (!builder.configurator()) return std::string();
    static std::string keep = d;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(keep, ignored);
    });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = work_dir();
  if (dir.empty() || size > 256 * 1024) return 0;
  const std::string path = dir + "/10_1.vkf";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  quiet_core_c core;
  std::unique_ptr<scenario_conf_c> conf = core.get_scenario(10, path.c_str());
  if (!conf) return 0;
  // The master's start: the pair is recorded, the other direction derived.
  core.add_running_scenario(*conf, 1, 7);
  uint32_t other = 0;
  core.get_scenario_timestamp(10, &other);
  core.get_scenario(11);
  core.update_ha_scenario(*conf);
  return 0;
}
