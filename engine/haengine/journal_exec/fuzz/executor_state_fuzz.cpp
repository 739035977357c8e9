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

#include "executor_world.h"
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

struct executor_state_world_s : executor_world_s {
  executor_state_world_s() : executor_world_s("executor_state_fuzz", {"C:/", "D:/data"}) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static executor_state_world_s world;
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
