// The scratch replica of the journal executor's fuzz targets and benchmarks:
// a host root of its own under $TMPDIR (removed at the end) with a volume
// table, the built-in schema with a configurator, and a scenario whose hosts
// 1 and 2 have the given root directories. A target derives its own world from
// it for what else it needs.
//
//   struct world_s : executor_world_s {
//     world_s() : executor_world_s("saved_tail_fuzz", {"C:/", "D:/data"}) {}
//   };
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "utl/root_dir.h"

struct executor_world_s {
  executor_world_s(const std::string& name, std::initializer_list<const char*> roots,
                   const char* volumes = "C: = drives/C\nD: = drives/D\n") {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "_XXXXXX";
    if (!::mkdtemp(t.data())) std::abort();
    dir = t;
    plat::set_host_root(dir);
    std::ofstream(dir + "/volumes.cfg") << volumes;
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    builder = std::make_unique<generic_conf_builder_c>();
    scenario_conf_env().generic = builder->configurator();
    conf = std::make_unique<scenario_conf_c>();
    while (conf->master_root_dir_count() < roots.size())
      if (!conf->add_root_dir("C:/master")) std::abort();
    for (uint64_t h : {uint64_t{1}, uint64_t{2}}) {
      uint32_t i = 0;
      for (const char* root : roots) conf->set_root_dir(i++, h, root_dir_c(root));
    }
  }
  virtual ~executor_world_s() {
    conf.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  executor_world_s(const executor_world_s&) = delete;
  executor_world_s& operator=(const executor_world_s&) = delete;

  std::string dir;
  std::unique_ptr<generic_conf_builder_c> builder;
  std::unique_ptr<scenario_conf_c> conf;
};
