#include "utl/file_system_info.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "remove_tree.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

namespace {

namespace fsi = file_system_info_n;

const std::string guid_c = "Volume{0c0c0c0c-0000-0000-0000-00000000000c}";
const std::string guid_a = "Volume{0a0a0a0a-0000-0000-0000-00000000000a}";

class FileSystemInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_info_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
    std::ofstream(_dir + "/" + plat::volumes_file_name)
        << "C: = drives/C\nD: = drives/D\nE: = drives/E\nF: = drives/F\nG: = drives/G\n"
        << "S: = drives/C/data\nT: = drives/T\n"
        << guid_c << " = drives/C\n"
        << guid_a << " = drives/C/mnt/a\n";
    facts("G: fs=FAT32\n");
  }
  void TearDown() override {
    fsi::release_drives();
    sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
    plat::set_host_root("");
    ha_test::remove_tree(_dir);
  }
  void facts(const std::string& extra) {
    std::ofstream(_dir + "/" + plat::volume_facts_file_name)
        << "D: type=remote\nE: type=cdrom\nF: type=removable\nS: device=\\??\\C:\\data\n"
        << "T: device=\\Device\\TrueCryptVolumeT\n"
        << guid_a << " fs=ReFS\n"
        << extra;
  }
  static std::vector<std::string> listed() {
    std::vector<std::string> r;
    utl_stream_c name;
    for (bool more = fsi::first_drive(name); more; more = fsi::next_drive(nullptr, name)) r.emplace_back(name.c_str());
    return r;
  }
  std::string _dir;
};

TEST_F(FileSystemInfo, DriveListHoldsFixedAndRemoteDrives) {
  utl_stream_c name;
  EXPECT_FALSE(fsi::first_drive(name));  // no list yet
  EXPECT_EQ(fsi::path_fs_type("C:/x"), fsi::fs_none);
  ASSERT_TRUE(fsi::init_drives(false));
  EXPECT_EQ(listed(), (std::vector<std::string>{"C:\\", "D:\\", "G:\\", "S:\\", "T:\\"}));
  ASSERT_TRUE(fsi::next_drive("g:\\", name));
  EXPECT_STREQ(name.c_str(), "S:\\");
  // The names are copies: a rebuild does not disturb them.
  ASSERT_TRUE(fsi::first_drive(name));
  ASSERT_TRUE(fsi::init_drives(true));
  EXPECT_STREQ(name.c_str(), "C:\\");

  struct {
    const char* path;
    uint32_t type;
    uint32_t fs;
    bool subst;
    bool compression;
  } cases[] = {
      {"C:/data/file", 3, 'N', false, true},  {"d:\\x", 4, 'N', false, true}, {"G:/x", 3, 'F', false, false},
      {"S:/x", 3, 'N', true, true},           {"T:/x", 3, 'N', false, true},  {"E:/x", 0, '-', false, false},
      {"F:/x", 0, '-', false, false},         {"Q:/x", 0, '-', false, false}, {"relative/x", 0, '-', false, false},
  };
  // The drives differ (G is FAT), so each path answers for its own drive.
  EXPECT_EQ(fsi::common_fs_type(), fsi::fs_none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fsi::drive_type(c.path), c.type);
    EXPECT_EQ(fsi::path_fs_type(c.path), c.fs);
    EXPECT_EQ(fsi::is_drive_substituted_drive(c.path), c.subst);
    EXPECT_EQ(fsi::is_compression_supported(c.path), c.compression);
  }
  ASSERT_TRUE(fsi::drive_volume_name("c:/data/x", name));
  EXPECT_EQ(std::string(name.c_str()), "\\\\?\\" + guid_c + "\\");
  EXPECT_FALSE(fsi::drive_volume_name("D:/x", name));  // remote: no volume name
  EXPECT_STREQ(name.c_str(), "");
}

TEST_F(FileSystemInfo, CommonTypeAndRefresh) {
  ASSERT_TRUE(fsi::init_drives(false));
  EXPECT_EQ(fsi::path_fs_type("G:/x"), fsi::fs_fat);
  facts("");  // G is NTFS now
  EXPECT_EQ(fsi::path_fs_type("G:/x"), fsi::fs_fat);  // the record keeps what it saw
  EXPECT_EQ(fsi::refresh_drive("G:/x"), fsi::fs_ntfs);
  EXPECT_EQ(fsi::common_fs_type(), fsi::fs_ntfs);
  // Every listed drive is NTFS: any path answers 'N', even one on no drive.
  EXPECT_EQ(fsi::path_fs_type("Q:/nowhere"), fsi::fs_ntfs);
  EXPECT_TRUE(fsi::is_path_fs_accepted("Q:/nowhere", 4));
  EXPECT_EQ(fsi::refresh_drive("E:/x"), fsi::fs_none);  // a CD-ROM is never listed
  EXPECT_EQ(listed().size(), 5u);
  fsi::release_drives();
  EXPECT_EQ(fsi::path_fs_type("C:/x"), fsi::fs_none);
  EXPECT_EQ(fsi::refresh_drive("C:/x"), fsi::fs_none);
}

TEST_F(FileSystemInfo, TypeNamesAndAcceptedLevels) {
  struct {
    uint32_t code;
    const char* name;
  } names[] = {{'-', "None(-)"}, {'?', "Unknown"}, {'E', "REFS"}, {'F', "FAT"},
               {'N', "NTFS"},    {'R', "remote NTFS"}, {'U', "UNIX"}, {'X', "Unknown2"}};
  for (const auto& n : names) EXPECT_STREQ(fsi::fs_type_name(n.code), n.name);

  facts("C: fs=ReFS\nD: fs=ReFS\nS: fs=ReFS\nT: fs=ReFS\nG: fs=FAT32\n");
  ASSERT_TRUE(fsi::init_drives(true));
  struct {
    const char* path;
    int level;
    bool accepted;
  } levels[] = {{"C:/x", 0, true},  {"C:/x", 1, true},  {"C:/x", 4, false}, {"C:/x", 2, false},
                {"G:/x", 0, false}, {"G:/x", 1, false}, {"Q:/x", 0, false}};
  for (const auto& l : levels) EXPECT_EQ(fsi::is_path_fs_accepted(l.path, l.level), l.accepted) << l.path << l.level;
}

TEST_F(FileSystemInfo, ReportLines) {
  ASSERT_TRUE(fsi::init_drives(false));
  utl_stream_c report;
  fsi::print(false, &report);
  const std::string r = report.c_str();
  EXPECT_EQ(r.rfind("Drive List:\n", 0), 0u);
  const std::string c_line = "Drive C:\\ (\\\\?\\" + guid_c +
                             "\\ DosName \\Device\\HarddiskVolume1) FS NTFS, drive type Fixed, sector 512 bytes, "
                             "file-based compression Enabled, total size ";
  EXPECT_NE(r.find(c_line), std::string::npos) << r;
  EXPECT_NE(r.find("Drive D:\\ (? DosName ?) FS NTFS, drive type Remote"), std::string::npos) << r;
  EXPECT_NE(r.find("file-based compression Disabled"), std::string::npos);  // G, FAT
  EXPECT_NE(r.find("\\\\?\\" + guid_a + "\\ mounted on C:\\mnt\\a\\\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("FS flags"), std::string::npos);
  fsi::print(true, &report);
  EXPECT_NE(std::string(report.c_str()).find("Volume C:\\ Information:\nFS name:\tN\nFS flags: "), std::string::npos);

  fsi::drive_info_c d;
  d._drive_name = new char[4]{'X', ':', '\\', 0};
  d._fs_type = 'N';
  d._fs_flags = 0x2 | 0x1 | 0x80 | 0x80000;
  utl_stream_c v;
  d.volume_report(v);
  EXPECT_STREQ(v.c_str(),
               "Volume X:\\ Information:\nFS name:\tN\nFS flags: 524419\n"
               "FS preserves the case of file names when it places a name on disk.\n"
               "FS supports case-sensitive file names.\n"
               "Windows XP: The specified volume is read-only.\n"
               "FS supports reparse points.\n\n\n");
  EXPECT_TRUE(fsi::drive_info_c::print_volume_info("C:\\"));
  EXPECT_FALSE(fsi::drive_info_c::print_volume_info(""));
  EXPECT_FALSE(fsi::drive_info_c::print_volume_info("E:\\"));
}

TEST_F(FileSystemInfo, VolumeQueries) {
  char out[4096];
  for (const char* root : {"C:\\", "C:/", "C:"}) {
    fsi::mount_point_find_t h = fsi::find_first_volume_mount_point(root, out, sizeof out);
    ASSERT_NE(h, fsi::invalid_find_handle) << root;
    EXPECT_STREQ(out, "mnt/a") << root;
    EXPECT_FALSE(fsi::find_next_volume_mount_point(h, out, sizeof out));
    EXPECT_FALSE(fsi::find_next_volume_mount_point(h, nullptr, 0));
    fsi::find_volume_mount_point_close(h);
  }
  EXPECT_EQ(fsi::find_first_volume_mount_point("G:\\", out, sizeof out), fsi::invalid_find_handle);
  EXPECT_EQ(fsi::find_first_volume_mount_point("", out, sizeof out), fsi::invalid_find_handle);
  EXPECT_EQ(fsi::find_first_volume_mount_point(nullptr, out, sizeof out), fsi::invalid_find_handle);

  ASSERT_TRUE(fsi::get_volume_name_for_volume_mount_point("C:/mnt/a", out, sizeof out));
  EXPECT_EQ(std::string(out), "\\\\?\\" + guid_a + "\\");
  EXPECT_FALSE(fsi::get_volume_name_for_volume_mount_point("C:/mnt", out, sizeof out));
  EXPECT_FALSE(fsi::get_volume_name_for_volume_mount_point("", out, sizeof out));
  ASSERT_TRUE(fsi::get_volume_name_outside_nearest_dir("C:/mnt/a/deep/file.txt", out, sizeof out));
  EXPECT_EQ(std::string(out), "\\\\?\\" + guid_a + "\\");
  ASSERT_TRUE(fsi::get_volume_name_outside_nearest_dir("C:/other", out, sizeof out));
  EXPECT_EQ(std::string(out), "\\\\?\\" + guid_c + "\\");

  struct {
    const char* path;
    const char* name;
  } names[] = {{"C:/x", "ntfs"}, {"C:/mnt/a/f", "refs"}, {"G:/x", "fat"}, {"Q:/x", "unknown"}, {"", "unknown"}};
  for (const auto& n : names) EXPECT_STREQ(fsi::fs_name_of_path(n.path), n.name) << n.path;

  facts("G: fs=FAT32 readonly=yes\n");
  sys_info_n::set_os_ver(1000);
  EXPECT_TRUE(fsi::is_volume_readonly("G:/x"));
  EXPECT_FALSE(fsi::is_volume_readonly("C:/x"));
  sys_info_n::set_os_ver(3);  // Windows 2000 and older: never
  EXPECT_FALSE(fsi::is_volume_readonly("G:/x"));

  string_list_c roots;
  ASSERT_TRUE(fsi::_init(roots));
  EXPECT_EQ(roots.num_strings(), 7u);
}

}  // namespace
