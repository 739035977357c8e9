// "cfg_list.xml" and "uuids.xml" as a crash or a hand edit may leave them:
// restored as the engine restores them at start-up. The list written back
// must load again with the same entries.
// About 500 inputs a second, not more: the two files are read as XML six times
// an input (the restore, the uuids, the host-index and uuid lookups, and the
// two checks), each through the file reader's one-byte reads.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "transport/scenario_receivers_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Restores without running anything, and forgets what it restored.
class fuzz_repository_c : public replicators_repository_c {
 public:
  bool restore(const std::string& dir) { return _run_from_file(dir.c_str(), 0); }
  void forget() {
    for (const auto& r : _table())
      scenario_receivers_store_n::remove_receiver(r->scenario_id(), static_cast<int64_t>(r->host_index()));
    _table().clear();
  }

 protected:
  void _send_restore_command(replicator_c*, z_command_c&) override {}
};

size_t count_children(const std::string& path) {
  xml_tree_c tree;
  if (!tree.load(path.c_str()) || !tree.root()) return SIZE_MAX;
  return tree.count_children(tree.root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_root("cfg_list_fuzz");
  char dir[4096] = "";
  if (!replicators_repository_c::get_config_dir(dir, 0)) std::abort();
  const std::string list = std::string(dir) + "/cfg_list.xml";
  const std::string uuids = std::string(dir) + "/uuids.xml";
  for (const std::string& path : {list, uuids})
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  const size_t before = count_children(list);

  fuzz_repository_c repository;
  repository.run_from_file();
  (void)replicators_repository_c::get_host_index_in_cfg_file_by_id(1);
  utl_stream_c id;
  replicators_repository_c::get_uuid("mgr1", id);
  // A list that loaded is written back whole.
  if (before != SIZE_MAX && count_children(list) != before) std::abort();
  repository.forget();
  return 0;
}
