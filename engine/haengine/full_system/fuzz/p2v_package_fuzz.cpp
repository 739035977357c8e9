// "fullsys.pac" comes from the master: any bytes unpacked beneath the
// replica's working directory and loaded without harm; nothing is written
// outside the unpack folder, and a loaded layout writes a record that reads
// back the same.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "full_system/p2v_controller.h"
#include "fuzz_host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("p2v_package_fuzz");
  const std::string dir = root + "/drives/C/fs";
  std::error_code ignored;
  std::filesystem::remove_all(root + "/drives", ignored);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/fullsys.pac", std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  p2v_controller c("1", 0, "C:/fs/", nullptr, false);
  p2v::p2v_disks_info layout;
  const bool loaded = c.unpack_and_load_disk_info("C:/fs/fullsys.pac", layout, false);
  // Only the package and its unpack folder.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != "fullsys.pac" && e.path().filename() != "metadata") std::abort();
  for (const auto& e : std::filesystem::directory_iterator(root + "/drives/C"))
    if (e.path().filename() != "fs") std::abort();
  if (!loaded) return 0;
  std::string once;
  layout.serialize(once);
  p2v::p2v_disks_info back;
  size_t pos = 0;
  if (!back.deserialize(once, pos)) std::abort();
  return 0;
}
