// The executor's saved state as a suspended replica leaves it on disk: any
// document is loaded, saved again, and the saved form loads back the same
// operators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "journal_exec/event_executor.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "utl/root_dir.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

struct world_s {
  world_s() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/executor_state_fuzz_XXXXXX";
    char* tmpl = t.data();
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    plat::set_host_root(tmpl);
    std::ofstream(std::string(tmpl) + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    builder = std::make_unique<generic_conf_builder_c>();
    scenario_conf_env().generic = builder->configurator();
    conf = std::make_unique<scenario_conf_c>();
    while (conf->master_root_dir_count() < 2)
      if (!conf->add_root_dir("C:/master")) std::abort();
    for (uint64_t h : {uint64_t{1}, uint64_t{2}}) {
      conf->set_root_dir(0, h, root_dir_c("C:/"));
      conf->set_root_dir(1, h, root_dir_c("D:/data"));
    }
  }
  ~world_s() {
    conf.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<generic_conf_builder_c> builder;
  std::unique_ptr<scenario_conf_c> conf;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world_s world;
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c doc;
  if (!doc.load_from_str(text.c_str()) || !doc.root()) return 0;
  event_executor_c first(world.conf.get(), 2);
  if (!first.load_state(doc.root())) return 0;
  xml_item_c saved("Executor");
  if (!first.save_state(&saved)) std::abort();
  event_executor_c second(world.conf.get(), 2);
  if (!second.load_state(&saved) || second._num_open_files() != first._num_open_files()) std::abort();
  return 0;
}
