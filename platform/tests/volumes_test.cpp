#include "platform/volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/volume_facts.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "remove_tree.h"
#include "run_program.h"

namespace {

class volumes_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/volumes_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _base = tmpl;
  }
  void TearDown() override {
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(_base));
  }
  std::string host(const std::string& name) {
    const std::string dir = _base + "/" + name;
    plat::make_dirs(dir);
    return dir;
  }
  static std::string map(const std::string& path) {
    std::string out;
    plat::set_last_error(0);
    if (!plat::map_engine_path(path, &out)) return "refused " + std::to_string(plat::last_error());
    return out;
  }
  static bool is_dir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string _base;
};

TEST_F(volumes_test, two_hosts_have_separate_c_drives) {
  const std::string a = host("a"), b = host("b");
  plat::set_host_root(a);
  EXPECT_EQ(map("C:/data/x"), a + "/drives/C/data/x");
  EXPECT_TRUE(is_dir(a + "/drives/C"));  // created on demand
  plat::set_host_root(b);
  EXPECT_EQ(map("C:/data/x"), b + "/drives/C/data/x");
  EXPECT_EQ(plat::volume_dir("c:"), b + "/drives/C");
}

TEST_F(volumes_test, default_table_forms) {
  const std::string a = host("a");
  plat::set_host_root(a);
  const std::string c = a + "/drives/C";
  struct map_case {
    std::string in;
    std::string out;
  };
  const map_case cases[] = {
      {"C:", c},
      {"C:/", c},
      {"c:\\dir\\\\sub\\", c + "/dir/sub"},
      {"\\\\?\\C:\\x", c + "/x"},
      {"//?/c:/x", c + "/x"},
      {"\\\\.\\C:", c},
      {"C:/a/./b/../c", c + "/a/c"},
      {"C:/a/..", c},
      // ".." cannot climb out of the drive, whatever the spelling.
      {"C:/..", "refused 3"},
      {"C:/a/../../etc/passwd", "refused 3"},
      {"\\\\?\\C:\\..\\x", "refused 3"},
      {"C:..", "refused 3"},
      // Not in the table, or not a drive at all.
      {"D:/x", "refused 3"},
      {"\\\\server\\share\\x", "refused 3"},
      {"//server/share/x", "refused 3"},
      {"\\\\?\\UNC\\server\\share", "refused 3"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x", "refused 3"},
      // Host paths and relative paths are left to the host.
      {"/tmp/x", "/tmp/x"},
      {"rel\\x", "rel/x"},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.in);
    EXPECT_EQ(map(m.in), m.out);
  }
}

TEST_F(volumes_test, table_file_maps_drives_and_volumes) {
  const std::string a = host("a");
  plat::set_host_root(a);
  {
    std::ofstream cfg(a + "/volumes.cfg");
    cfg << "# drives of host a\n"
           "c = /\n"
           "D: = data/d   # below the host root\n"
           "\\\\?\\Volume{01234567-89AB-cdef-0123-456789abcdef}\\ = vols/v1\n"
           "bad line\n"
           "Q1: = /nowhere\n";
  }
  const std::string guid = "\\\\?\\volume{01234567-89ab-CDEF-0123-456789abcdef}";
  struct map_case {
    std::string in;
    std::string out;
  };
  const map_case cases[] = {
      {"C:/etc/hosts", "/etc/hosts"},
      {"C:/", "/"},
      {"C:/..", "refused 3"},
      {"d:/x", a + "/data/d/x"},
      {guid + "\\dir\\f", a + "/vols/v1/dir/f"},
      {guid, a + "/vols/v1"},
      {guid + "/../x", "refused 3"},
      {"\\\\?\\Volume{ffffffff-89ab-cdef-0123-456789abcdef}\\x", "refused 3"},
      {"E:/x", "refused 3"},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.in);
    EXPECT_EQ(map(m.in), m.out);
  }
  EXPECT_FALSE(is_dir(a + "/drives/C"));  // the table replaces the default
  EXPECT_EQ(plat::volume_dir("Volume{01234567-89ab-cdef-0123-456789abcdef}"), a + "/vols/v1");
  EXPECT_EQ(plat::volume_dir("E:"), "");
}

// A line of the table that names by its absolute path a directory not there is
// told apart from the default table's drive and the directories below the host
// root (made on first use) and from a drive the table lacks; nothing makes it.
TEST_F(volumes_test, a_table_line_whose_directory_is_not_there) {
  const std::string a = host("a");
  plat::set_host_root(a);
  std::string name = "?", dir = "?";
  EXPECT_FALSE(plat::missing_volume_dir("C:/data", &name, &dir));  // the default table
  host("a/data/d");
  std::ofstream(a + "/data/file") << "x";
  std::ofstream(a + "/volumes.cfg") << "C: = drives/C\nD: = " << a << "/data/d\nE: = " << a << "/data/dd\nF: = " << a
                                    << "/data/file\nR: = data/r\nVolume{01234567-89ab-cdef-0123-456789abcdef} = " << a
                                    << "/data/dd\n";
  struct case_s {
    const char* path;
    const char* name;  // null: not missing
    const char* dir;
  };
  const case_s cases[] = {
      {"C:/data", nullptr, nullptr},
      {"d:\\x", nullptr, nullptr},
      {"e:/", "E:", "data/dd"},
      {"E:", "E:", "data/dd"},
      {"\\\\?\\E:\\x", "E:", "data/dd"},
      {"F:/x", "F:", "data/file"},
      {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x", "Volume{01234567-89ab-cdef-0123-456789abcdef}",
       "data/dd"},
      {"R:/x", nullptr, nullptr},
      {"G:/x", nullptr, nullptr},
      {"/srv/x", nullptr, nullptr},
      {"relative", nullptr, nullptr},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.path);
    name = dir = "";
    EXPECT_EQ(plat::missing_volume_dir(c.path, &name, &dir), c.name != nullptr);
    if (!c.name) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(dir, a + "/" + c.dir);
  }
  // A mapping makes the directory below the host root, never the missing one.
  EXPECT_EQ(map("R:/x"), a + "/data/r/x");
  EXPECT_TRUE(is_dir(a + "/data/r"));
  EXPECT_EQ(map("E:/x"), a + "/data/dd/x");
  EXPECT_FALSE(is_dir(a + "/data/dd"));
  // Once it is there it is no longer missing.
  host("a/data/dd");
  EXPECT_FALSE(plat::missing_volume_dir("E:/x", &name, &dir));
}

TEST_F(volumes_test, raw_volume_images_and_geometry) {
  const std::string a = host("a");
  plat::set_host_root(a);
  {
    std::ofstream cfg(a + "/volumes.cfg");
    cfg << "C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = vols/v1\n";
  }
  EXPECT_EQ(plat::raw_volume_image("\\\\.\\c:"), a + "/rawvol/C.img");
  EXPECT_EQ(plat::raw_volume_image("\\\\?\\C:"), a + "/rawvol/C.img");
  EXPECT_EQ(plat::raw_volume_image("\\\\?\\Volume{01234567-89AB-cdef-0123-456789abcdef}"),
            a + "/rawvol/volume{01234567-89ab-cdef-0123-456789abcdef}.img");
  plat::set_last_error(0);
  EXPECT_EQ(plat::raw_volume_image("\\\\.\\D:"), "");
  EXPECT_EQ(plat::last_error(), plat::ERROR_PATH_NOT_FOUND);

  const std::string image = a + "/rawvol/C.img";
  plat::raw_volume_geometry_s g = plat::raw_volume_geometry(image);
  EXPECT_EQ(g.bytes_per_sector, 512u);
  EXPECT_EQ(g.cluster_size, 4096u);
  EXPECT_EQ(g.file_system, "");
  plat::make_dirs(a + "/rawvol");
  std::ofstream(image + ".geometry") << "bytes_per_sector = 4096\ncluster_size = 1000\nfile_system = NTFS\n";
  g = plat::raw_volume_geometry(image);
  EXPECT_EQ(g.bytes_per_sector, 4096u);
  EXPECT_EQ(g.cluster_size, 4096u);  // not a power of two: the default stays
  EXPECT_EQ(g.file_system, "NTFS");
}

TEST_F(volumes_test, host_paths_back_to_engine_paths) {
  const std::string a = host("a");
  plat::set_host_root(a);
  std::ofstream(a + "/volumes.cfg") << "C: = /\nD: = data/d\nVolume{01234567-89ab-cdef-0123-456789abcdef} = data/d\n";
  struct back_case {
    std::string host;
    std::string engine;
  };
  const back_case cases[] = {
      {a + "/data/d/x/y", "D:/x/y"},  // the deepest drive directory wins
      {a + "/data/d", "D:/"},
      {a + "/data/dd", "C:" + a + "/data/dd"},
      {"/etc/hosts", "C:/etc/hosts"},
      // Names with '\' and ':' in the engine's form, and back to the host's.
      {a + "/data/d/x:y/a\\b.txt", "D:/x\xEF\x80\xBAy/a\xEF\x81\x9C" "b.txt"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(plat::host_to_engine_path(c.host, &out)) << c.host;
    EXPECT_EQ(out, c.engine);
  }
  EXPECT_EQ(map("D:\\x\xEF\x80\xBAy\\a\xEF\x81\x9C" "b.txt"), a + "/data/d/x:y/a\\b.txt");
  EXPECT_EQ(map("D:/12\xEF\x80\xBA" "30.log:s1"), a + "/data/d/12:30.log:s1");  // a stream's ':' stays
  const auto mounts = plat::volume_mount_paths("\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0], "D:\\");
  EXPECT_EQ(plat::volume_mounted_at(a + "/data/d/"), "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\");
  EXPECT_EQ(plat::volume_mounted_at(a + "/data"), "");
}

// The table is kept between look-ups: each way it can change under it, by this
// process or another, at once, is seen by the next look-up.
TEST_F(volumes_test, every_change_of_the_table_is_seen_by_the_next_look_up) {
  const std::string a = host("a");
  plat::set_host_root(a);
  const std::string cfg = a + "/" + plat::volumes_file_name;
  // Changes made by other processes: each tool from its argument vector, dd writing
  // (or appending) its input as a shell's redirection would.
  const auto outside = [](const std::vector<std::string>& argv, const std::string& input = "") {
    std::string out;
    ASSERT_EQ(ha_test::run_with_input(argv, input, &out), 0) << argv[0] << " " << argv.back() << ": " << out;
  };
  const auto write_outside = [&](const std::string& path, const std::string& text) {
    outside({"/usr/bin/dd", "of=" + path, "status=none"}, text);
  };
  EXPECT_EQ(map("C:/x"), a + "/drives/C/x");
  // Rewritten in place with the same length, quicker than the file time's steps.
  for (const char* d : {"D", "E", "D", "E"}) {
    std::ofstream(cfg) << "C: = drives/" << d << "\n";
    EXPECT_EQ(map("C:/x"), a + "/drives/" + d + "/x");
  }
  write_outside(cfg, "C: = drives/F\n");
  EXPECT_EQ(map("C:/x"), a + "/drives/F/x");
  write_outside(cfg + ".new", "C: = drives/G\n");
  outside({"/usr/bin/mv", cfg + ".new", cfg});
  EXPECT_EQ(map("C:/x"), a + "/drives/G/x");
  outside({"/usr/bin/dd", "of=" + cfg, "oflag=append", "conv=notrunc", "status=none"}, "C: = drives/G\nD: = drives/H\n");
  EXPECT_EQ(map("D:/x"), a + "/drives/H/x");
  // The host's own mount points, written by another process.
  write_outside(a + "/" + plat::mount_points_file_name, "Volume{0a0a0a0a-0000-0000-0000-00000000000a} = " + a +
                                                           "/v\nmount Z:\\ = Volume{0a0a0a0a-0000-0000-0000-00000000000a}\n");
  EXPECT_EQ(map("Z:/x"), a + "/v/x");
  outside({"/usr/bin/rm", a + "/" + plat::mount_points_file_name});
  EXPECT_EQ(map("Z:/x"), "refused 3");
  outside({"/usr/bin/rm", cfg});
  EXPECT_EQ(map("C:/x"), a + "/drives/C/x");
  // A drive directory removed after it was made is made again.
  outside({"/usr/bin/rm", "-r", a + "/drives/C"});
  EXPECT_EQ(map("C:/x"), a + "/drives/C/x");
  EXPECT_TRUE(is_dir(a + "/drives/C"));
  // The whole root removed and made again at the same path.
  outside({"/usr/bin/rm", "-r", a});
  outside({"/usr/bin/mkdir", a});
  write_outside(cfg, "C: = drives/K\n");
  EXPECT_EQ(map("C:/x"), a + "/drives/K/x");
  EXPECT_TRUE(is_dir(a + "/drives/K"));
  // A forked child keeps its own view, and so does its parent.
  const pid_t child = ::fork();
  if (child == 0) {
    std::ofstream(cfg) << "C: = drives/M\n";
    std::string out;
    _exit(plat::map_engine_path("C:/x", &out) && out == a + "/drives/M/x" ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(map("C:/x"), a + "/drives/M/x");
  std::ofstream(cfg) << "C: = drives/N\n";
  EXPECT_EQ(map("C:/x"), a + "/drives/N/x");
}

}  // namespace

namespace {

class HostMountPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mount_points_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
    std::ofstream(_dir + "/" + plat::volumes_file_name) << "C: = drives/C\n";
    plat::make_dirs(_dir + "/drives/C/empty");
    plat::make_dirs(_dir + "/drives/C/full/x");
    // Folders Windows cannot name: a line end would split the mount table's line.
    plat::make_dirs(_dir + "/drives/C/a\nmount Q:\\ ");
    plat::make_dirs(_dir + "/drives/C/tab\there");
    plat::make_dirs(_dir + "/vol");
  }
  void TearDown() override {
    plat::set_host_root("");
    ha_test::remove_tree(_dir);
  }
  std::string _dir;
};

TEST_F(HostMountPoints, MountingNeedsAFreeLetterOrAnEmptyFolder) {
  const char* vol = "\\\\?\\Volume{0b0b0b0b-0000-0000-0000-00000000000b}\\";
  ASSERT_TRUE(plat::add_volume(vol, _dir + "/vol", "\\Device\\Test1", false));
  EXPECT_FALSE(plat::add_volume(vol, _dir + "/vol", "", false));
  struct row {
    const char* mount_point;
    bool ok;
  };
  for (const auto& r : {row{"C:\\", false}, row{"C:\\full\\", false}, row{"C:\\missing\\", false},
                        row{"C:\\empty", false}, row{"C:\\..\\empty\\", false}, row{"C:\\empty\\", true},
                        row{"C:\\empty\\", false}, row{"C:\\a\nmount Q:\\ \\", false},
                        row{"C:\\tab\there\\", false}, row{"Z:\\", true}})
    EXPECT_EQ(plat::set_volume_mount_point(r.mount_point, vol), r.ok) << r.mount_point;
  EXPECT_FALSE(plat::set_volume_mount_point("Y:\\", "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\"));
  std::string target;
  ASSERT_TRUE(plat::query_dos_device(vol, &target));
  EXPECT_EQ(target, "\\Device\\Test1");
  ASSERT_TRUE(plat::delete_volume_mount_point("c:\\EMPTY\\"));
  EXPECT_FALSE(plat::delete_volume_mount_point("C:\\empty\\"));
  EXPECT_EQ(plat::volume_mount_paths(vol), (std::vector<std::string>{"Z:\\"}));
  ASSERT_TRUE(plat::remove_volume(vol));
  EXPECT_TRUE(plat::volume_dir("Z:").empty());
  EXPECT_TRUE(plat::volume_dir(vol).empty());
}

}  // namespace
