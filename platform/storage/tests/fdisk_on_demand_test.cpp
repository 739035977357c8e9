// libfdisk is loaded by the disk layer's first table call, not at start: an
// engine that never opens a disk image maps neither it nor libblkid and
// libuuid.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "storage/disk_ioctl.h"
#include "test_process.h"

namespace {

// What is loaded is the process's: the other suites of this program open disk
// images, so the first call must be the test's own.
HA_TEST_OWN_PROCESS(fdisk_on_demand);

bool fdisk_loaded() {
  void* held = ::dlopen(HA_LIBFDISK_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (held) ::dlclose(held);
  return held != nullptr;
}

}  // namespace

TEST(fdisk_on_demand, the_library_is_loaded_by_the_first_table_read) {
  EXPECT_FALSE(fdisk_loaded());
  const std::string image = ::testing::TempDir() + "/blank.img";
  std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
  std::vector<uint8_t> out(plat::storage::drive_layout_size(4));
  uint32_t returned = 0;
  // A blank image has no table to read; the read still went through libfdisk.
  plat::storage::read_layout_of_file(image.c_str(), 512, out.data(), uint32_t(out.size()), &returned);
  EXPECT_TRUE(fdisk_loaded());
}
