// An undo journal as a crash or a damaged disk leaves it: the input is its
// records after the 22-byte header. The rewind through it may fail, but it
// never writes outside the replica's roots and the undo directory.
// Not 500 inputs a second (about 250 under the sanitizers on a loaded machine):
// each input lays out fresh roots and an undo directory on disk, rewinds
// through them with a whole undo journal manager, and reads every file outside
// the roots before and after to show that nothing there changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "executor_world.h"
#include "journal/journal_header.h"
#include "journal_exec/undo_journal_manager.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_value.h"
#include "sleep_recorder.h"
#include "utl/root_dir.h"

namespace {

namespace fs = std::filesystem;

struct undo_journal_world_s : executor_world_s {
  undo_journal_world_s() : executor_world_s("undo_journal_fuzz", {"C:/root", "D:/data"}) {
    conf->set_host_data(3, 2, vkf_value_c("25000"));
    conf->set_host_data(8, 2, vkf_value_c("C:/spool"));
    conf->set_host_data(10, 2, vkf_value_c("0"));
    if (!undo_journal_manager_c::obtain_undo_dir_path(&undo_dir, conf.get(), 2)) std::abort();
    fs::create_directories(dir + "/outside");
    fs::create_directories(dir + "/drives/C");
    std::ofstream(dir + "/outside/secret") << "secret";
    std::ofstream(dir + "/drives/C/keep") << "keep";
  }
  // Every file outside the replica's roots and the spool, with its bytes.
  std::string outside() {
    std::ostringstream out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      const std::string p = it->path().string();
      if (p.rfind(dir + "/drives/D/data", 0) == 0 || p.rfind(dir + "/drives/C/root", 0) == 0 ||
          p.rfind(dir + "/drives/C/spool", 0) == 0 || p.rfind(dir + "/streams", 0) == 0 ||
          // The engine's own: its temporary folder (failed journals are kept
          // there) and its registry.
          p.rfind(dir + "/tmp", 0) == 0 || p.rfind(dir + "/registry", 0) == 0)
        continue;
      out << p << (it->is_symlink() ? " link" : it->is_directory() ? " dir" : " file");
      if (it->is_regular_file() && !it->is_symlink()) out << std::ifstream(p).rdbuf();
      out << "\n";
    }
    return out.str();
  }
  std::string undo_dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static undo_journal_world_s world;
  std::error_code ec;
  fs::remove_all(world.dir + "/drives/D/data", ec);
  fs::remove_all(world.dir + "/drives/C/root", ec);
  fs::remove_all(world.dir + "/drives/C/spool", ec);
  fs::create_directories(world.dir + "/drives/D/data/sub");
  fs::create_directories(world.dir + "/drives/C/root");
  std::ofstream(world.dir + "/drives/D/data/f.txt") << "0123456789";
  std::ofstream(world.dir + "/drives/D/data/sub/g.txt") << "g";
  const std::string before = world.outside();
  std::string host_undo;
  plat::map_engine_path(world.undo_dir, &host_undo, true);
  fs::create_directories(host_undo + "/1_0");
  std::ofstream(host_undo + "/1_0/del_1.tmp") << "saved";
  journal_header_s header;
  header.timestamp = 1700000000;
  header.flags = journal_header_s::flag_undo;
  unsigned char head[journal_header_s::size_on_disk];
  header.to_bytes(head);
  {
    std::ofstream out(host_undo + "/1_0.ulog", std::ios::binary);
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    // A failing event is retried after a pause; the pauses pass at once here.
    sleep_recorder_c no_pauses([](uint32_t) {});
    undo_journal_manager_c manager(world.conf.get(), 2);
    manager.execute_untill(nullptr);
  }
  if (world.outside() != before) std::abort();
  return 0;
}
