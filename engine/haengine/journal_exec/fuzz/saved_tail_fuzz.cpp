// A saved tail of a sparse file as a crash can leave it: any bytes are put
// back onto a sparse replica file by an undo of its truncation; a refusal is
// fine, a crash or a write outside the file is not.
#include <sys/xattr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "executor_world.h"
#include "journal/journal_event.h"
#include "journal_exec/event_executor.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "utl/file_mode.h"
#include "utl/root_dir.h"

namespace {

struct saved_tail_world_s : executor_world_s {
  saved_tail_world_s() : executor_world_s("saved_tail_fuzz", {"C:/", "D:/data"}) {
    std::filesystem::create_directories(dir + "/drives/C/undo");
    std::filesystem::create_directories(dir + "/drives/D/data");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static saved_tail_world_s world;
  const std::string target = world.dir + "/drives/D/data/sp.bin";
  std::ofstream(target, std::ios::binary | std::ios::trunc) << "head";
  const uint32_t sparse = zk_attr_sparse_file;
  if (::setxattr(target.c_str(), "user.zk.attributes", &sparse, sizeof sparse, 0) != 0) return 0;
  std::ofstream(world.dir + "/drives/C/undo/tail", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  event_executor_c ex(world.conf.get(), 2);
  // The saved tail is named by full path: accepted only inside the undo directory.
  ex.set_undo_directory("C:/undo");
  undo_truncate_event_c u;
  u.set_name("/sp.bin");
  u.root_index = 1;
  u.set_second_name("C:/undo/tail", 0xFFFF);
  u.tail_offset = 4;
  u.execute(&ex);
  if (event_executor_c::process_open_file_count() != 0) std::abort();
  return 0;
}
