// A fuzz input as a peer's scenario file, loaded through the HA core: written to a
// file of a host root made once per process, read against the built-in schema.
#pragma once
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ha_core/zkha.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"

inline const std::string& scenario_input_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/ha_scenario_input_XXXXXX";
    if (!mkdtemp(d.data())) return std::string();
    plat::set_host_root(d);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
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

// Scenario 10 from the input; null when the load refuses it (or the input is over 256 KiB).
inline std::unique_ptr<scenario_conf_c> load_scenario_input(zkha_c& core, const uint8_t* data, size_t size) {
  const std::string& dir = scenario_input_dir();
  if (dir.empty() || size > 256 * 1024) return nullptr;
  const std::string path = dir + "/10_1.vkf";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  return core.get_scenario(10, path.c_str());
}
