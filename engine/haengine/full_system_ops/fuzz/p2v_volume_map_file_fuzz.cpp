// The volume map file a restore left in its working directory, as the next
// restore step loads it: any bytes load without harm, and what loaded saves
// a file that loads to the same map.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("p2v_volume_map_file_fuzz");
  static const bool made = plat::make_dirs(root + "/drives/C/fs/7");
  (void)made;
  std::ofstream(root + "/drives/C/fs/7/7_volume_map.dat", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  p2v_bmr_restore_controller c("7", "7", "1", "C:/fs/7/");
  if (!c._load_volumes_mapping()) std::abort();
  std::string first;
  c._volume_map.serialize(first, nullptr);
  if (!c._save_volumes_mapping()) std::abort();
  p2v_bmr_restore_controller again("7", "7", "1", "C:/fs/7/");
  if (!again._load_volumes_mapping()) std::abort();
  std::string second;
  again._volume_map.serialize(second, nullptr);
  if (first != second) std::abort();
  return 0;
}
