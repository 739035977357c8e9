/*
 * Checks which files and folders are reported as the system's own, such as paging files, the
 * hibernation file, recycle bins and volume information, on a made-up host with two drives and
 * volumes mounted inside C. The tests start with the paths of a single directory, go on to the
 * walk that adds those of the volumes mounted below a root, and end with a root_dir_c that keeps
 * them out of synchronisation. The drive list is shared by the whole process: it is built from the
 * volumes file, so that file is written before init_drives, and release_drives drops it after each
 * test. The Windows version is process-wide too and is reset whenever a test changes it.
 */
#include "utl/system_owned_paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/volumes.h"
#include "remove_tree.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/sys_info.h"

namespace special_paths_test {
namespace {

namespace fsi = file_system_info_n;

// The volume behind drive C itself: the fixture gives it the same folder, drives/C, as the letter
// C:.
const std::string guid_c = "Volume{0c0c0c0c-0000-0000-0000-00000000000c}";
// Mounted at C:\data\a; b inside it at C:\data\a\b, o at C:\other.
const std::string guid_a = "Volume{0a0a0a0a-0000-0000-0000-00000000000a}";
const std::string guid_b = "Volume{0b0b0b0b-0000-0000-0000-00000000000b}";
const std::string guid_o = "Volume{0e0e0e0e-0000-0000-0000-00000000000e}";

std::string long_name(const std::string& guid) { return "\\\\?\\" + guid + "\\"; }

// Walks the list from its first string until a null comes back. Order and duplicates are kept, and
// tests below rely on both.
std::vector<std::string> strings(string_list_c& list) {
  std::vector<std::string> r;
  for (const char* s = list.first_string(); s; s = list.next_string()) r.emplace_back(s);
  return r;
}

// Writes each entry as volume=path, for example the long name of a, then "=data/a", so that one
// comparison covers both halves and their order.
std::vector<std::string> entries(fsi::mount_point_list_t& list) {
  std::vector<std::string> r;
  for (std::string* v = list.first(); v; v = list.next()) r.push_back(std::string(list.get_current_name(v)) + "=" + *v);
  return r;
}

class SystemOwnedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_special_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
    // The mounted volumes lie in folders below drives/C, which is what places them inside the
    // drive: drives/C/data/a appears as C:\data\a. The file has to be complete before init_drives
    // reads it.
    std::ofstream(_dir + "/" + plat::volumes_file_name)
        << "C: = drives/C\nD: = drives/D\n"
        << guid_c << " = drives/C\n"
        << guid_a << " = drives/C/data/a\n"
        << guid_b << " = drives/C/data/a/b\n"
        << guid_o << " = drives/C/other\n";
    version("6.3");
    ASSERT_TRUE(fsi::init_drives(true));
  }
  void TearDown() override {
    fsi::release_drives();
    sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
    plat::set_host_root("");
    ha_test::remove_tree(_dir);
  }
  // The host's Windows version; the next question reads it.
  void version(const std::string& v) {
    std::ofstream(_dir + "/" + plat::host_facts_file_name) << "version = " << v << "\n";
    // Writing the record is not enough, since a version already found is kept. The reset makes the
    // next question read the new one.
    sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
  }
  // An output stream does not create missing folders, so the parents of rel are made first.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(_dir + "/" + rel).parent_path());
    std::ofstream(_dir + "/" + rel) << text;
  }
  // The paging files the system was told to use (a multi-string value).
  static void paging(const char16_t* name, const std::u16string& text) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE,
                                   u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                                   plat::KEY_ALL_ACCESS, &k, nullptr),
              0u);
    // The size is in bytes, two for each UTF-16 unit, and includes the zeros between and after the
    // strings. "?:\pagefile.sys" with its two closing zeros is 17 units, so 34 bytes.
    ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_MULTI_SZ, text.data(), uint32_t(text.size() * 2)), 0u);
    plat::reg_close_key(k);
  }
  std::string _dir;
};

// The files and folders of one directory: what each version of the system owns.
TEST_F(SystemOwnedPaths, DirectPathsFollowTheSystemVersion) {
  // A version of the host's facts, or without one a code set directly.
  struct {
    const char* version;
    int code;
    const char* dir;
    std::vector<std::string> dirs;
  } cases[] = {
      {"5.2", 8, "C:/", {"C:/$Extend/$RmMetadata", "C:/System Volume Information", "C:/RECYCLER", "C:/RECYCLED"}},
      {"6.0", 13, "C:/x/", {"C:/x/System Volume Information", "C:/x/$RECYCLE.BIN"}},
      {"6.3", 1000, "C:/x/", {"C:/x/System Volume Information"}},
      {"10.0.14393", 1001, "C:/", {"C:/$Extend/$RmMetadata", "C:/System Volume Information"}},
      {"5.5", 40, "C:/x/", {"C:/x/dev", "C:/x/sys", "C:/x/tmp", "C:/x/proc"}},
      {nullptr, 10, "C:/x/", {"C:/x/System Volume Information"}},
      {nullptr, 11, "C:/x/", {"C:/x/System Volume Information"}},
      {nullptr, 1101, "\\\\?\\" "Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\",
       {"\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\$Extend/$RmMetadata"}},
  };
  for (const auto& c : cases) {
    if (c.version) {
      version(c.version);
      ASSERT_EQ(sys_info_n::os_ver(), c.code) << c.version;
    } else {
      // These codes are set directly, so the getters use them as they stand and do not consult the
      // host's record.
      sys_info_n::set_os_ver(c.code);
    }
    string_list_c files, dirs;
    EXPECT_TRUE(fsi::_get_direct_special_paths(c.dir, files, dirs));
    EXPECT_EQ(strings(dirs), c.dirs) << c.code;
    const std::string d = c.dir;
    // Every row expects the same two files, whatever the version, because no paging files are set
    // in the registry here and the fixed page file name is used.
    EXPECT_EQ(strings(files), (std::vector<std::string>{d + "pagefile.sys", d + "hiberfil.sys"})) << c.code;
  }
}

TEST_F(SystemOwnedPaths, PageFilesComeFromTheRepositoryInsideTheDirectory) {
  using namespace std::string_literals;
  // The s suffix keeps the zeros inside the literal. Built from a plain pointer, the string would
  // end at the first zero and hold only one paging file. The sizes after each path must not show
  // up in the results.
  paging(u"PagingFiles", u"C:\\pagefile.sys 1024 2048\0D:\\pagefile.sys 0 0\0C:\\data\\swap.sys\0\0"s);
  string_list_c files, dirs;
  EXPECT_TRUE(fsi::_get_direct_special_paths("C:/", files, dirs));
  EXPECT_EQ(strings(files), (std::vector<std::string>{"C:/pagefile.sys", "C:/data/swap.sys", "C:/hiberfil.sys"}));
  string_list_c below;
  // The directory is given without a closing slash and still counts as a folder: C:/data/swap.sys
  // is inside it, C:/pagefile.sys is not.
  EXPECT_TRUE(fsi::_get_file_sys_path("C:/data", "Win32_Pagefile", below));
  EXPECT_EQ(strings(below), (std::vector<std::string>{"C:/data/swap.sys"}));
  string_list_c none;
  // The paging file of D lies in the root, not below D:/x/, so nothing matches. The call then
  // returns false and leaves the list empty.
  EXPECT_FALSE(fsi::_get_file_sys_path("D:/x/", "Win32_Pagefile", none));
  EXPECT_EQ(none.num_strings(), 0u);

  // "?": the files the system chose, with their NT prefix.
  paging(u"PagingFiles", u"?:\\pagefile.sys\0\0"s);
  paging(u"ExistingPageFiles", u"\\??\\C:\\pagefile.sys\0\\??\\D:\\pagefile.sys\0\0"s);
  string_list_c chosen;
  EXPECT_TRUE(fsi::_get_file_sys_path("C:/", "Win32_Pagefile", chosen));
  EXPECT_EQ(strings(chosen), (std::vector<std::string>{"C:/pagefile.sys"}));

  // A fetch that keeps failing ends the enumeration; the fixed name stands in.
  paging(u"PagingFiles", u"C:\\pagefile.sys\0C:\\second.sys\0\0"s);
  write("cim/faults.cfg", "next Win32_PageFile 0x80041001\n");
  string_list_c failing, unused;
  EXPECT_TRUE(fsi::_get_direct_special_paths("C:/", failing, unused));
  // The page file appears twice, once from the enumeration before it fails and once as the fixed
  // name. second.sys is never reached, and duplicates are not removed.
  EXPECT_EQ(strings(failing), (std::vector<std::string>{"C:/pagefile.sys", "C:/pagefile.sys", "C:/hiberfil.sys"}));
}

TEST_F(SystemOwnedPaths, DriveRootWalksEveryMountedVolumeOnce) {
  string_list_c files, dirs;
  ASSERT_TRUE(fsi::get_special_paths("C:\\", files, dirs));
  const std::vector<std::string> dir_list = strings(dirs);
  EXPECT_EQ(dir_list, (std::vector<std::string>{"C:/$Extend/$RmMetadata", "C:/System Volume Information",
                                                "C:/data/a/System Volume Information",
                                                "C:/data/a/b/System Volume Information",
                                                "C:/other/System Volume Information"}));
  // Four volumes, C, a, b and o, with two files each make 8. Volume b can be reached from both C
  // and a, so counting it twice would give 10.
  EXPECT_EQ(strings(files).size(), 8u);
  EXPECT_EQ(strings(files).front(), "C:/pagefile.sys");
}

TEST_F(SystemOwnedPaths, RootBelowTheDriveLeavesOutsideMountsAlone) {
  string_list_c files, dirs;
  // C:\other is not below C:\data, so volume o drops out. The root itself gets its paths although
  // no volume is mounted there.
  ASSERT_TRUE(fsi::get_special_paths("C:\\data", files, dirs));
  EXPECT_EQ(strings(dirs), (std::vector<std::string>{"C:/data/System Volume Information",
                                                     "C:/data/a/System Volume Information",
                                                     "C:/data/a/b/System Volume Information"}));
  EXPECT_EQ(strings(files), (std::vector<std::string>{"C:/data/pagefile.sys", "C:/data/hiberfil.sys",
                                                      "C:/data/a/pagefile.sys", "C:/data/a/hiberfil.sys",
                                                      "C:/data/a/b/pagefile.sys", "C:/data/a/b/hiberfil.sys"}));
  // A root inside a mounted volume is not below the drive's mount points.
  string_list_c inner_files, inner_dirs;
  ASSERT_TRUE(fsi::get_special_paths("C:/data/a/b/x", inner_files, inner_dirs));
  EXPECT_EQ(strings(inner_dirs), (std::vector<std::string>{"C:/data/a/b/x/System Volume Information"}));
}

TEST_F(SystemOwnedPaths, RefusedRoots) {
  // Three characters longer than the limit. The string is a named variable because the table keeps
  // only its c_str() pointer, which must stay valid through the loop.
  const std::string too_long = "C:/" + std::string(fsi::max_special_root, 'x');
  struct {
    const char* root;
    const char* message;
  } cases[] = {
      {nullptr, "The root path is not specified."},
      {too_long.c_str(), "The root path is too long."},
      {"data/x", "Need full path. Path specified is data/x."},
  };
  for (const auto& c : cases) {
    string_list_c files, dirs;
    trace_capture_c trace;
    EXPECT_FALSE(fsi::get_special_paths(c.root, files, dirs));
    EXPECT_TRUE(trace.holds(c.message)) << trace.text();
    // A refused root adds nothing to either list, which is not so for every failure, as the next
    // block shows.
    EXPECT_EQ(files.num_strings() + dirs.num_strings(), 0u);
  }
  {
    // A volume GUID root gets its own paths, but has no drive to walk from.
    string_list_c files, dirs;
    trace_capture_c trace;
    EXPECT_FALSE(fsi::get_special_paths(long_name(guid_a).c_str(), files, dirs));
    EXPECT_TRUE(trace.holds("No volume name for drive")) << trace.text();
    // The root's own paths are already in the list when the walk fails, so a false result does not
    // mean that the lists are empty.
    EXPECT_EQ(strings(dirs).front(), long_name(guid_a) + "$Extend/$RmMetadata");
  }
  fsi::release_drives();
  string_list_c files, dirs;
  trace_capture_c trace;
  EXPECT_FALSE(fsi::get_special_paths("C:/", files, dirs));
  EXPECT_TRUE(trace.holds("Drive list is not initialized. Input param path is C:/."));
}

// The drive may be in either case and may end in a slash or backslash, but "C" without a colon and
// a path below the root find nothing. D: finds nothing because Windows is not on it, and neither
// does a version that is not recognised.
TEST_F(SystemOwnedPaths, TemporaryFoldersOnTheWindowsVolumeOnly) {
  struct {
    const char* version;
    const char* drive;
    size_t found;
  } cases[] = {
      {"6.3", "C:", 1}, {"6.3", "c:\\", 1}, {"5.2", "C:/", 1}, {"6.0", "C:", 1}, {"6.3", "D:", 0},
      {"6.3", "C", 0},  {"6.3", "C:\\x", 0}, {"5.5", "C:", 0},
  };
  for (const auto& c : cases) {
    version(c.version);
    string_list_c names;
    fsi::get_special_tmp_dirs(c.drive, names);
    // Has to stop the test on a mismatch, because the next check reads the first string of the
    // list.
    ASSERT_EQ(names.num_strings(), c.found) << c.version << " " << c.drive;
    if (c.found) {
      EXPECT_STREQ(names.first_string(), "Temporary Internet Files");
    }
  }
  string_list_c names;
  trace_capture_c trace;
  fsi::get_special_tmp_dirs("Q:", names);
  EXPECT_TRUE(trace.holds("Unable to retrieve volume name for Q:."));
  char windows[4096];
  ASSERT_NE(fsi::windows_dir_path(windows), nullptr);
  EXPECT_STREQ(windows, "C:/Windows");
}

TEST_F(SystemOwnedPaths, MountPointWalks) {
  fsi::mount_point_list_t flat;
  // This form gives one flat list with paths relative to the drive and no closing slash, "data/a"
  // for volume a. The recursive form below gives full paths with backslashes.
  EXPECT_TRUE(fsi::drive_info_c::get_drive_mount_points(flat, "C:/"));
  EXPECT_EQ(entries(flat), (std::vector<std::string>{long_name(guid_a) + "=data/a", long_name(guid_b) + "=data/a/b",
                                                     long_name(guid_o) + "=other"}));
  flat.remove_all();
  EXPECT_FALSE(fsi::drive_info_c::get_drive_mount_points(flat, ""));
  EXPECT_FALSE(fsi::drive_info_c::get_drive_mount_points(flat, "D:"));

  // b is reached from C and from a, and entered once.
  string_list_c visited;
  fsi::mount_point_list_t all;
  trace_capture_c trace;
  EXPECT_TRUE(fsi::drive_info_c::get_drive_mount_points(1, visited, all, "C:/", nullptr));
  // The walk goes into a volume before it moves on to the next mount point, so b is first listed
  // by its path inside a and then by its path on C. Both routes are listed, while visited holds b
  // once, and that is what keeps the walk from entering it again.
  EXPECT_EQ(entries(all), (std::vector<std::string>{long_name(guid_a) + "=C:\\data\\a\\",
                                                    long_name(guid_b) + "=" + long_name(guid_a) + "b\\",
                                                    long_name(guid_b) + "=C:\\data\\a\\b\\",
                                                    long_name(guid_o) + "=C:\\other\\"}));
  EXPECT_EQ(strings(visited), (std::vector<std::string>{long_name(guid_c), long_name(guid_a), long_name(guid_b),
                                                        long_name(guid_o)}));
  all.remove_all();

  string_list_c visited2;
  fsi::mount_point_list_t filtered;
  // The filter ignores case and the kind of slash. Of the four entries only the one for C:\other
  // falls away, which leaves a and both routes to b.
  EXPECT_TRUE(fsi::drive_info_c::get_drive_mount_points(1, visited2, filtered, "C:", "c:/Data"));
  EXPECT_EQ(entries(filtered).size(), 3u);
  EXPECT_EQ(entries(filtered).back(), long_name(guid_b) + "=C:\\data\\a\\b\\");
  filtered.remove_all();

  fsi::mount_point_list_t direct;
  // A root on another drive cannot lie above mount points of C, so the call fails and adds
  // nothing.
  EXPECT_FALSE(fsi::_get_direct_mount_points(direct, "C:\\", "D:\\x"));
  EXPECT_EQ(direct.num(), 0u);
}

TEST_F(SystemOwnedPaths, SmallHelpers) {
  struct {
    const char* in;
    const char* out;
  } conversions[] = {{"C:/a/b", "C:\\a\\b\\"}, {"C:\\", "C:\\"}, {"", ""}};
  // A closing backslash is added where it is missing and not doubled where it is there. Empty
  // input stays empty and does not become a lone backslash.
  for (const auto& c : conversions) {
    utl_stream_c s;
    fsi::_convert_slash_to_backslash(c.in, s);
    EXPECT_STREQ(s.c_str(), c.out);
  }
  // Converted in place, so this has to be a writable array.
  char text[] = "C:\\a\\b";
  fsi::backslash_to_slash(text);
  EXPECT_STREQ(text, "C:/a/b");

  // Both the name and the attributes must match. The name is compared without regard to case, and
  // the attributes need the 0x100 bit, which 0x116 also contains: pagefile.sys with 0x20 is not
  // special. A null name gives false.
  struct {
    const char* name;
    uint32_t attributes;
    bool special;
  } names[] = {{"PAGEFILE.SYS", 0x100, true}, {"system volume information", 0x116, true}, {"RECYCLED", 0x100, true},
               {"pagefile.sys", 0x20, false}, {"swapfile.sys", 0x100, false}, {nullptr, 0x100, false}};
  for (const auto& n : names) EXPECT_EQ(fsi::is_system_special_name(n.name, n.attributes), n.special);
}

// A scenario's root directory leaves the system's paths out of synchronisation.
TEST_F(SystemOwnedPaths, RootDirectoryExcludesThem) {
  root_dir_c root("C:/data", true);
  char buf[512];
  size_t size = sizeof buf;
  // The list of excluded paths is written as debug trace, so debug output for root_dir.cpp is
  // switched on before the filters are built and off again afterwards.
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File root_dir.cpp +debug")) << buf;
  // Declared outside the block so that the text survives the capture, which ends before tracing is
  // switched off.
  std::string text;
  {
    trace_capture_c trace;
    EXPECT_EQ(root._add_temp_exclude_filt(nullptr), 1);
    text = trace.text();
  }
  size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File root_dir.cpp -debug")) << buf;
  EXPECT_NE(text.find("System special paths, excluded from synchronization: "), std::string::npos) << text;
  EXPECT_NE(text.find("\tFile C:/data/pagefile.sys"), std::string::npos);
  EXPECT_NE(text.find("\tDirectory C:/data/a/System Volume Information"), std::string::npos);
  EXPECT_TRUE(root.filters_active());
  EXPECT_FALSE(root.is_path_included("C:/data/pagefile.sys", false, true));
  // tracking.log is not in the list itself. It is left out because its folder is, so an excluded
  // folder covers what lies below it.
  EXPECT_FALSE(root.is_path_included("C:/data/System Volume Information/tracking.log", false, true));
  EXPECT_FALSE(root.is_path_included("C:/data/a/b/System Volume Information", true, true));
  EXPECT_TRUE(root.is_path_included("C:/data/a/file.txt", false, true));
  // "System" is only the beginning of "System Volume Information" and must stay included, which
  // shows that whole names are compared and not prefixes.
  EXPECT_TRUE(root.is_path_included("C:/data/System", true, true));
}

}  // namespace
}  // namespace special_paths_test
