#include "platform/volume_facts.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "remove_tree.h"

namespace {

constexpr const char* guid_a = "Volume{0a0a0a0a-0000-0000-0000-00000000000a}";
constexpr const char* guid_c = "Volume{0c0c0c0c-0000-0000-0000-00000000000c}";

class VolumeFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/volume_facts_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
    std::ofstream(_dir + "/" + plat::volumes_file_name)
        << "C: = drives/C\nD: = drives/D\nE: = drives/E\nS: = drives/C/data\n"
        << guid_c << " = drives/C\n"
        << guid_a << " = drives/C/mnt/a\n";
    std::ofstream(_dir + "/" + plat::volume_facts_file_name)
        << "D: type=remote\nE: type=cdrom\nS: device=\\??\\C:\\data\n" << guid_a << " fs=ReFS\n";
  }
  void TearDown() override {
    plat::set_host_root("");
    ha_test::remove_tree(_dir);
  }
  std::string _dir;
};

TEST_F(VolumeFacts, DrivesTypesAndDevices) {
  std::vector<std::string> roots;
  ASSERT_TRUE(plat::get_logical_drive_strings(&roots));
  EXPECT_EQ(roots, (std::vector<std::string>{"C:\\", "D:\\", "E:\\", "S:\\"}));
  EXPECT_EQ(plat::get_drive_type("C:\\"), plat::DRIVE_FIXED);
  EXPECT_EQ(plat::get_drive_type("d:"), plat::DRIVE_REMOTE);
  EXPECT_EQ(plat::get_drive_type("E:\\"), plat::DRIVE_CDROM);
  EXPECT_EQ(plat::get_drive_type("Q:\\"), plat::DRIVE_NO_ROOT_DIR);
  std::string device;
  ASSERT_TRUE(plat::query_dos_device("C:", &device));
  EXPECT_EQ(device, "\\Device\\HarddiskVolume1");
  ASSERT_TRUE(plat::query_dos_device("S:", &device));
  EXPECT_EQ(device, "\\??\\C:\\data");
  EXPECT_FALSE(plat::query_dos_device("Q:", &device));
}

TEST_F(VolumeFacts, FileSystemsSpaceAndNames) {
  std::string fs;
  uint32_t flags = 0;
  ASSERT_TRUE(plat::get_volume_information("C:\\", &fs, &flags));
  EXPECT_EQ(fs, "NTFS");
  EXPECT_TRUE(flags & plat::FILE_UNICODE_ON_DISK);
  EXPECT_TRUE(flags & plat::FILE_FILE_COMPRESSION);
  EXPECT_FALSE(plat::get_volume_information("E:\\", &fs, &flags));  // no medium
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_READY);
  ASSERT_TRUE(plat::get_volume_information(std::string("\\\\?\\") + guid_a + "\\", &fs, &flags));
  EXPECT_EQ(fs, "ReFS");
  EXPECT_FALSE(flags & plat::FILE_FILE_COMPRESSION);

  uint32_t spc = 0, bps = 0;
  uint64_t free_clusters = 0, total_clusters = 0;
  ASSERT_TRUE(plat::get_disk_free_space("C:\\", &spc, &bps, &free_clusters, &total_clusters));
  EXPECT_EQ(bps, 512u);
  EXPECT_GE(spc, 1u);
  EXPECT_LE(free_clusters, total_clusters);
  EXPECT_GT(total_clusters, 0u);

  std::string name;
  ASSERT_TRUE(plat::get_volume_name_for_volume_mount_point("C:\\", &name));
  EXPECT_EQ(name, std::string("\\\\?\\") + "Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\");
  ASSERT_TRUE(plat::get_volume_name_for_volume_mount_point("C:\\mnt\\a\\", &name));
  EXPECT_EQ(name, std::string("\\\\?\\") + "Volume{0a0a0a0a-0000-0000-0000-00000000000a}\\");
  EXPECT_FALSE(plat::get_volume_name_for_volume_mount_point("C:\\mnt\\", &name));
  EXPECT_FALSE(plat::get_volume_name_for_volume_mount_point("C:", &name));
  // A drive without a volume of its own in the table gets a stable derived name.
  std::string s1, s2;
  ASSERT_TRUE(plat::get_volume_name_for_volume_mount_point("S:\\", &s1));
  ASSERT_TRUE(plat::get_volume_name_for_volume_mount_point("s:\\", &s2));
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1.size(), 49u);
  EXPECT_NE(s1, name);
  // The derived name reaches the drive's volume.
  ASSERT_TRUE(plat::get_volume_information(s1, &fs, &flags));
  EXPECT_EQ(fs, "NTFS");
}

// A stated free space stands for the real one (rounded down to clusters).
TEST_F(VolumeFacts, StatedFreeSpace) {
  std::ofstream(_dir + "/" + plat::volume_facts_file_name) << "C: free=1000000 sector=512\n";
  uint32_t spc = 0, bps = 0;
  uint64_t free_clusters = 0, total_clusters = 0;
  ASSERT_TRUE(plat::get_disk_free_space("C:\\", &spc, &bps, &free_clusters, &total_clusters));
  const uint64_t cluster = uint64_t(spc) * bps;
  EXPECT_EQ(free_clusters, 1000000 / cluster);
  EXPECT_GT(total_clusters, 0u);
  // A stated size stands for the directory's file system; the free space
  // (real or stated) is at most that.
  for (const char* line : {"C: size=20971520 cluster=4096\n", "C: size=20971520 free=99999999 cluster=4096\n"}) {
    SCOPED_TRACE(line);
    std::ofstream(_dir + "/" + plat::volume_facts_file_name) << line;
    ASSERT_TRUE(plat::get_disk_free_space("C:\\", &spc, &bps, &free_clusters, &total_clusters));
    EXPECT_EQ(uint64_t(spc) * bps, 4096u);
    EXPECT_EQ(total_clusters, 20971520u / 4096);
    EXPECT_EQ(free_clusters, total_clusters);
  }
}

TEST_F(VolumeFacts, MountPoints) {
  std::vector<std::string> points;
  ASSERT_TRUE(plat::find_volume_mount_points("C:\\", &points));
  EXPECT_EQ(points, std::vector<std::string>{"mnt\\a\\"});
  EXPECT_FALSE(plat::find_volume_mount_points("S:\\", &points));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NO_MORE_FILES);
  std::string root;
  ASSERT_TRUE(plat::get_volume_path_name("C:\\mnt\\a\\x\\y.txt", &root));
  EXPECT_EQ(root, "C:\\mnt\\a\\");
  ASSERT_TRUE(plat::get_volume_path_name("C:/other/file", &root));
  EXPECT_EQ(root, "C:\\");
  ASSERT_TRUE(plat::get_volume_path_name("S:\\file", &root));
  EXPECT_EQ(root, "S:\\");
  // A volume GUID path lies on its volume; a mount point the host made at a
  // folder holds what lies below it.
  ASSERT_TRUE(plat::get_volume_path_name(std::string("\\\\?\\") + guid_a + "\\x\\y.txt", &root));
  EXPECT_EQ(root, "\\\\?\\Volume{0a0a0a0a-0000-0000-0000-00000000000a}\\");
  std::filesystem::create_directories(_dir + "/drives/C/Windows/TEMP/m");
  ASSERT_TRUE(plat::set_volume_mount_point("C:\\Windows\\TEMP\\m\\", guid_a));
  ASSERT_TRUE(plat::get_volume_path_name("c:\\windows\\temp\\M\\x\\y.txt", &root));
  EXPECT_EQ(root, "C:\\windows\\temp\\m\\");
  // A second letter of a volume holds what lies below it, as its first does.
  std::ofstream(_dir + "/" + plat::volumes_file_name, std::ios::app) << "X: = drives/E\nA: = drives/E\n";
  for (const char* letter : {"A", "E", "X"}) {
    SCOPED_TRACE(letter);
    ASSERT_TRUE(plat::get_volume_path_name(std::string(letter) + ":\\Windows\\system32", &root));
    EXPECT_EQ(root, std::string(letter) + ":\\");
  }
}

// A volume the host gave a device ("\Device\HarddiskVolume7") is reached by
// its GLOBALROOT device path as by its GUID path: files below it, its raw
// image, its facts and its GUID name (an EFI system partition, which Windows
// gives no GUID path, is reached so); another device is not.
TEST_F(VolumeFacts, AVolumesDevicePathNamesTheVolume) {
  const std::string esp = "Volume{0e0e0e0e-0000-0000-0000-00000000000e}";
  ASSERT_TRUE(plat::add_volume(esp, _dir + "/esp", "\\Device\\HarddiskVolume7", false));
  std::filesystem::create_directories(_dir + "/esp");
  for (const char* path : {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\EFI\\Boot\\BCD",
                           "//?/globalroot/device/harddiskvolume7/EFI/Boot/BCD"}) {
    SCOPED_TRACE(path);
    std::string host;
    ASSERT_TRUE(plat::map_engine_path(path, &host));
    EXPECT_EQ(host, _dir + "/esp/EFI/Boot/BCD");
  }
  std::string host;
  EXPECT_TRUE(plat::map_engine_path("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7", &host));
  EXPECT_EQ(host, _dir + "/esp");
  EXPECT_EQ(plat::raw_volume_image("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7"),
            plat::raw_volume_image("\\\\?\\" + esp));
  std::string name;
  ASSERT_TRUE(plat::get_volume_name_for_volume_mount_point("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\", &name));
  EXPECT_EQ(name, "\\\\?\\" + esp + "\\");
  uint32_t spc = 0, bps = 0;
  uint64_t free = 0, total = 0;
  EXPECT_TRUE(plat::get_disk_free_space("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\", &spc, &bps, &free, &total));
  // Another device, a climb out of the volume and a device's look-alike stay refused.
  for (const char* path : {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume8\\x",
                           "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\..\\..\\x",
                           "\\\\?\\GLOBALROOT\\Devices\\HarddiskVolume7\\x", "\\\\?\\GLOBALROOT\\Device\\"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(plat::map_engine_path(path, &host));
    EXPECT_EQ(plat::last_error(), plat::ERROR_PATH_NOT_FOUND);
  }
  EXPECT_TRUE(plat::raw_volume_image("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\x").empty());
  EXPECT_FALSE(plat::get_volume_name_for_volume_mount_point("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume8\\", &name));
}

}  // namespace
