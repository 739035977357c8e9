// A scenario state file as an outside product or a crash may leave it, in the
// root directory's ".qv_zk_prefix" or its parent's (the first byte chooses):
// read by get_sync_state, then updated; what the engine writes back must read.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "stats/stats_saver.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/statefile.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  if (size == 0) return 0;
  const std::string own = base + "/drives/C/a/b/.qv_zk_prefix", parent = base + "/drives/C/a/.qv_zk_prefix";
  std::error_code ec;
  fs::remove_all(base + "/drives", ec);
  fs::create_directories(own, ec);
  fs::create_directories(parent, ec);
  {
    std::ofstream out((data[0] & 1 ? parent : own) + "/stats.xml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  stats_saver_ex_c saver(nullptr, 2);
  saver.set_root_dir("C:/a/b");
  int state = 0;
  bool synced = false;
  saver.get_sync_state(state, synced);
  if (state < 0 || state > 3) std::abort();
  if (!saver._set_state(2, data[0] & 2) || !saver._set_sync_state(2, data[0] & 4, 7)) std::abort();
  int after = 0;
  if (!saver.get_sync_state(after, synced)) std::abort();
  // The own file wins unless the parent's carries a later time.
  if (!(data[0] & 1) && after != ((data[0] & 4) ? 0 : 2)) std::abort();
  return 0;
}
