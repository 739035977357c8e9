#include "utl/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host_root_fixture.h"
#include "platform/short_names.h"
#include "utl/multi_lang.h"
#include "utl/stream.h"

namespace {

const std::string guid = "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}";

std::string standard(const std::string& in, bool strip, size_t size = path_n::max_path) {
  std::string out(size, 'x');
  path_n::standard_dir_path(in.c_str(), out.data(), size, strip);
  return out.c_str();
}

std::string wide_of(const char* in, bool long_prefix) {
  char16_t wide[path_n::max_path];
  path_n::path_to_wide_char_path(in, wide, long_prefix);
  char back[path_n::max_path];
  return path_n::wide_char_path_to_path(wide, back);
}

TEST(path_test, standard_form_table) {
  struct form_case {
    std::string in;
    bool strip;
    std::string out;
  };
  const form_case cases[] = {
      {"c:\\dir\\\\sub\\", true, "c:/dir/sub"},
      {"C:", true, "C:"},
      {"C:\\", true, "C:/"},
      {"\\\\?\\C:\\x", true, "C:/x"},
      {"\\\\?\\C:\\x", false, "\\\\?\\C:/x"},
      {"\\\\server\\share\\", true, "\\\\server\\share"},
      {"\\\\?\\UNC\\server\\share\\x", true, "\\\\?\\UNC\\server\\share/x"},
      {guid + "\\dir\\", true, guid + "/dir"},
      {guid + "\\dir\\", false, guid + "/dir"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7", true,
       "GLOBALROOT/Device/HarddiskVolumeShadowCopy7/"},
      // A deeper device path keeps its trailing '/' and its "." parts.
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\\a\\.\\", true,
       "GLOBALROOT/Device/HarddiskVolumeShadowCopy7/a/./"},
      {"C:/a/./b/../c", true, "C:/a/c"},
      {"/a/..", true, "/"},
      {"C:/a/..", true, "C:/"},
      {"./x", true, "x"},
      {"C:/a/.hidden/", true, "C:/a/.hidden"},
      {"", true, ""},
      {"/", true, "/"},
      // ".." never climbs above a root.
      {"C:/..", true, "C:/"},
      {"C:/a/../../b", true, "C:/b"},
      {"\\\\srv\\sh\\..\\x", true, "\\\\srv\\sh/x"},
      {"//srv/sh//x/", true, "//srv/sh/x"},
      {"/../x", true, "/x"},
      {"../x", true, "../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + (c.strip ? " strip" : " keep"));
    EXPECT_EQ(standard(c.in, c.strip), c.out);
  }
}

TEST(path_test, standard_form_never_passes_its_buffer) {
  const std::string long_path = "C:/" + std::string(5000, 'a');
  EXPECT_EQ(standard(long_path, true).size(), path_n::max_path - 1);
  EXPECT_EQ(standard("C:/abcdef/ghi", true, 8), "C:/abcd");
}

TEST(path_test, wide_long_path_table) {
  struct wide_case {
    const char* in;
    bool long_prefix;
    std::string out;
  };
  const wide_case cases[] = {
      {"C:/x", true, "\\\\?\\C:\\x"},
      {"c:\\dir\\sub\\", false, "c:\\dir\\sub"},
      {"\\\\server\\share/x", true, "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\?\\UNC\\server\\share/x", true, "\\\\?\\UNC\\server\\share\\x"},
      {"GLOBALROOT/Device/HarddiskVolumeShadowCopy1/x", true,
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x"},
      {"relative/x", true, "relative\\x"},
      {"", true, ""},
      {nullptr, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_EQ(wide_of(c.in, c.long_prefix), c.out);
  }
  EXPECT_EQ(wide_of((guid + "/dir").c_str(), true), guid + "\\dir");
}

TEST(path_test, kinds_of_path) {
  EXPECT_TRUE(path_n::is_volume_guid_path(guid.c_str(), false));
  EXPECT_TRUE(path_n::is_volume_guid_path((guid + "\\").c_str(), false));
  EXPECT_FALSE(path_n::is_volume_guid_path((guid + "\\x").c_str(), false));
  EXPECT_TRUE(path_n::is_volume_guid_path((guid + "/x").c_str(), true));
  EXPECT_TRUE(path_n::is_volume_guid_path("//./volume{01234567-89ab-cdef-0123-456789abcdef}", false));
  EXPECT_FALSE(path_n::is_volume_guid_path("\\\\?\\Volume{short}", true));
  EXPECT_STREQ(path_n::volume_guid_relative_path((guid + "/d/e").c_str()), "d/e");
  EXPECT_STREQ(path_n::volume_guid_relative_path(guid.c_str()), "");
  EXPECT_EQ(path_n::volume_guid_relative_path("C:/x"), nullptr);
  EXPECT_TRUE(path_n::is_same_volume_guid((guid + "\\x").c_str(), "//?/VOLUME{01234567-89AB-CDEF-0123-456789ABCDEF}"));

  EXPECT_TRUE(path_n::is_unc_path("\\\\srv\\sh"));
  EXPECT_TRUE(path_n::is_unc_path("//srv/sh"));
  EXPECT_TRUE(path_n::is_unc_path("\\\\?\\unc\\srv\\sh"));
  EXPECT_TRUE(path_n::is_unc_path("\\\\.\\C:"));
  EXPECT_FALSE(path_n::is_unc_path("\\\\?\\C:\\x"));
  EXPECT_FALSE(path_n::is_unc_path("C:/x"));

  const char* shadow = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\dir\\f";
  char root[path_n::max_path];
  EXPECT_TRUE(path_n::is_shadow_copy_path(shadow));
  EXPECT_FALSE(path_n::is_shadow_copy_path("\\\\?\\globalroot\\Device\\HarddiskVolumeShadowCopy12"));
  EXPECT_STREQ(path_n::shadow_copy_relative_path(shadow), "dir\\f");
  ASSERT_NE(path_n::get_root_volumeshadowcopy(shadow, root), nullptr);
  EXPECT_STREQ(root, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12");

  EXPECT_TRUE(path_n::is_volume_pseudo_path("C:/$$zk-volume"));
  EXPECT_FALSE(path_n::is_volume_pseudo_path("C:/$$ZK-volume"));
  EXPECT_FALSE(path_n::is_volume_pseudo_path("zk-volume"));

  for (const char* full : {"/x", "~/x", "C:/x", "c:\\x", "\\\\s"}) EXPECT_TRUE(path_n::is_full_path_name(full)) << full;
  for (const char* rel : {"x", "C:x", "\\\\", "", "\\x"}) EXPECT_FALSE(path_n::is_full_path_name(rel)) << rel;
}

TEST(path_test, raw_volume_device_paths) {
  struct device_case {
    std::string in;
    bool ok;
    std::string out;
  };
  const device_case cases[] = {
      {"C:/$$zk-volume", true, "\\\\.\\C:"},
      {"C:$$zk-volume", false, ""},
      {"\\\\?\\D:\\$$zk-volume", true, "\\\\?\\D:"},
      {guid + "\\$$zk-volume", true, guid},
      {"C:/mnt/data/$$zk-volume", false, ""},  // nothing mounted there
      {"C:/x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    utl_stream_c s;
    s << c.in.c_str();
    EXPECT_EQ(path_n::volume_pseudo_path_to_device_path(s), c.ok);
    EXPECT_EQ(std::string(s.c_str()), c.ok ? c.out : c.in);

    char16_t wide[path_n::max_path];
    int units = int(path_n::max_path);
    ASSERT_TRUE(multi_lang_str_n::utf8_to_unicode(c.in.c_str(), wide, &units));
    EXPECT_EQ(path_n::volume_pseudo_path_to_device_path(wide), c.ok);
    char back[path_n::max_path];
    EXPECT_EQ(std::string(path_n::wide_char_path_to_path(wide, back)), c.ok ? c.out : c.in);
  }
}

TEST(path_test, roots_parents_and_names) {
  struct root_case {
    std::string in;
    bool ok;
    std::string root;
  };
  const root_case roots[] = {
      {"d:/x/y", true, "D:\\"},
      {"\\\\srv\\sh/x", true, "\\\\srv\\sh\\"},
      {"\\\\?\\C:\\x", true, "\\\\?\\C:\\"},
      {"\\\\?\\UNC\\srv\\sh\\x", true, "\\\\?\\UNC\\srv\\sh\\"},
      {guid + "/a", true, guid + "\\"},
      {"x", false, ""},
      {"relative/x", false, ""},
  };
  for (const auto& c : roots) {
    SCOPED_TRACE(c.in);
    char out[path_n::max_path] = "";
    EXPECT_EQ(path_n::drive_name_from_path(c.in.c_str(), out), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(out), c.root);
    }
  }
  EXPECT_FALSE(path_n::drive_name_from_path(nullptr, nullptr));

  EXPECT_EQ(path_n::parent_dir_path("\\\\srv\\sh"), "//srv/sh");
  EXPECT_EQ(path_n::parent_dir_path("\\\\srv\\sh\\d"), "//srv/sh");
  EXPECT_EQ(path_n::parent_dir_path("C:/a/b/"), "C:/a");
  EXPECT_EQ(path_n::parent_dir_path("name"), "name");

  EXPECT_STREQ(path_n::file_from_path("C:/a\\b/c\\d.txt"), "d.txt");
  EXPECT_STREQ(path_n::file_from_path("C:/a\\b/c\\d.txt", true), "c\\d.txt");
  EXPECT_STREQ(path_n::file_from_path("plain"), "plain");
  utl_stream_c dir;
  EXPECT_STREQ(path_n::dir_from_path("C:/a/b.txt", dir), "C:/a/");
  EXPECT_STREQ(path_n::dir_from_path("b.txt", dir), "");
  utl_stream_c back;
  EXPECT_STREQ(path_n::to_backslash_path("C:/a/b", back), "C:\\a\\b");

  char combined[path_n::max_path];
  EXPECT_STREQ(path_n::combine_full_path(combined, "%s/%s", "C:/", "x"), "C:/x");
  EXPECT_STREQ(path_n::combine_full_path(combined, "%s/%d", "/tmp", 5), "/tmp/5");
}

TEST(path_test, containment) {
  struct in_dir_case {
    const char* dir;
    const char* path;
    bool case_sensitive;
    bool allow_equal;
    bool result;
  };
  const in_dir_case cases[] = {
      {"C:/a", "C:/ab", false, false, false},
      {"C:/a/", "c:/A/b", false, false, true},
      {"C:/a/", "c:/A/b", true, false, false},
      {"C:/a", "C:/a\\b", true, false, true},
      {"C:/a", "C:/a", false, false, false},
      {"C:/a", "C:/a", false, true, true},
      {"C:/a/b", "C:/a", false, true, false},
      {nullptr, "C:/a", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir ? c.dir : "(null)") + " " + c.path);
    EXPECT_EQ(path_n::is_file_in_dir(c.dir, c.path, c.case_sensitive, c.allow_equal), c.result);
  }

  EXPECT_TRUE(path_n::is_stream_in_path("C:/f.txt:s1", "C:/f.txt:s1", true));
  EXPECT_TRUE(path_n::is_stream_in_path("C:/f.txt", "c:/F.txt:s1", false));
  EXPECT_FALSE(path_n::is_stream_in_path("C:/f.txt", "C:/f.txtx:s1", false));
  EXPECT_FALSE(path_n::is_stream_in_path("C:/dir", "C:/dir", true));
  char file[path_n::max_path];
  ASSERT_TRUE(path_n::stream_path_to_file("C:/f.txt:s1", file));
  EXPECT_STREQ(file, "C:/f.txt");
  EXPECT_FALSE(path_n::stream_path_to_file("C:/dir", file));
}

TEST(path_test, comparison_ignores_form_and_case) {
  EXPECT_EQ(path_n::pathcmp("C:/Dir/x", "c:\\dir\\\\X\\"), 0);
  EXPECT_EQ(path_n::pathcmp("\\\\?\\C:\\a\\b\\..\\c", "C:/a/c"), 0);
  EXPECT_NE(path_n::pathcmp("C:/a", "C:/b"), 0);
  bool failed = true;
  EXPECT_FALSE(path_n::is_short_name("C:/PROGRA~1", &failed));
  EXPECT_FALSE(failed);
  path_n::is_short_name(nullptr, &failed);
  EXPECT_TRUE(failed);
}

}  // namespace

namespace {

// Volume look-ups ask the host's drive table: C: and volume g share a
// directory, volume h is mounted at C:/mnt/data.
class path_volume_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n"
                                             "Volume{11111111-89ab-cdef-0123-456789abcdef} = drives/C\n"
                                             "Volume{22222222-89ab-cdef-0123-456789abcdef} = drives/C/mnt/data\n";
    plat::make_dirs(_root + "/drives/C/mnt/data");
  }
  const std::string g = "\\\\?\\Volume{11111111-89ab-cdef-0123-456789abcdef}";
  const std::string h = "\\\\?\\Volume{22222222-89ab-cdef-0123-456789abcdef}";
  const std::string h_name = "\\\\?\\Volume{22222222-89ab-cdef-0123-456789abcdef}\\";
};

TEST_F(path_volume_test, mount_points_and_mount_paths) {
  utl_stream_c out;
  EXPECT_TRUE(path_n::dir_is_mount_point("C:/mnt/data", out));
  EXPECT_EQ(std::string(out.c_str()), h_name);
  EXPECT_FALSE(path_n::dir_is_mount_point("C:/mnt", out));
  EXPECT_STREQ(out.c_str(), "");
  EXPECT_FALSE(path_n::dir_is_mount_point("C:/", out));

  utl_stream_c device;
  device << "C:/mnt/data/$$zk-volume";
  EXPECT_TRUE(path_n::volume_pseudo_path_to_device_path(device));
  EXPECT_EQ(std::string(device.c_str()), h);

  char mount[path_n::max_path];
  ASSERT_TRUE(path_n::volume_guid_path_to_mount_path((g + "\\dir\\f").c_str(), mount));
  EXPECT_STREQ(mount, "C:\\dir\\f");
  EXPECT_FALSE(path_n::volume_guid_path_to_mount_path((h + "\\x").c_str(), mount));  // no drive letter
  EXPECT_FALSE(path_n::volume_guid_path_to_mount_path("C:/x", mount));

  char real[path_n::max_path];
  int size = 3;
  EXPECT_FALSE(path_n::realpath((g + "/a/b").c_str(), real, &size));
  EXPECT_EQ(size, 7);  // "C:\a\b" and its terminator
  EXPECT_TRUE(path_n::realpath((g + "/a/b").c_str(), real, &size));
  EXPECT_STREQ(real, "C:\\a\\b");
  size = 100;
  EXPECT_FALSE(path_n::realpath("C:/no/volume", real, &size));
  EXPECT_EQ(size, 0);
  size = -1;
  EXPECT_FALSE(path_n::realpath((g + "/a").c_str(), real, &size));

  EXPECT_TRUE(path_n::is_volume_root("C:/"));
  EXPECT_TRUE(path_n::is_volume_root("c:\\"));
  EXPECT_TRUE(path_n::is_volume_root("C:/mnt/data/"));
  EXPECT_TRUE(path_n::is_volume_root((g + "\\").c_str()));
  EXPECT_FALSE(path_n::is_volume_root("C:/mnt"));
  EXPECT_FALSE(path_n::is_volume_root("D:/"));
}

TEST_F(path_volume_test, final_name_resolves_links) {
  std::ofstream(_root + "/drives/C/target.txt") << "x";
  ASSERT_EQ(::symlink((_root + "/drives/C/target.txt").c_str(), (_root + "/drives/C/link.txt").c_str()), 0);
  utl_stream_c out;
  EXPECT_TRUE(path_n::get_final_path_name("C:/link.txt", out));
  EXPECT_STREQ(out.c_str(), "C:/target.txt");
  utl_stream_c same;
  EXPECT_FALSE(path_n::get_final_path_name("C:/target.txt", same));
  EXPECT_FALSE(path_n::get_final_path_name("C:/missing.txt", same));
  EXPECT_FALSE(path_n::get_final_path_name("Q:/x", same));
}

TEST(path_dll_test, functions_of_loaded_modules_only) {
  EXPECT_NE(path_n::is_dll_func_available(u"libc.so.6", "strlen"), nullptr);
  EXPECT_EQ(path_n::is_dll_func_available(u"libc.so.6", "no_such_function_here"), nullptr);
  EXPECT_EQ(path_n::is_dll_func_available(u"Kernel32.dll", "GetFinalPathNameByHandleW"), nullptr);
}

TEST_F(path_volume_test, short_aliases_are_told_from_long_names) {
  plat::make_dirs(_root + "/drives/C/Program Files/sub");
  ASSERT_TRUE(plat::set_short_name(_root + "/drives/C/Program Files", "PROGRA~1"));
  struct case_s {
    const char* path;
    bool is_short;
  } cases[] = {
      {"C:/PROGRA~1", true},
      {"c:\\progra~1\\sub", true},
      {"C:/Program Files/sub", false},
      {"C:/PROGRA~2", false},  // names nothing: only missing
      {"Q:/PROGRA~1", false},  // no such drive
  };
  for (const case_s& c : cases) {
    bool failed = true;
    EXPECT_EQ(path_n::is_short_name(c.path, &failed), c.is_short) << c.path;
    EXPECT_FALSE(failed) << c.path;
  }
  plat::clear_short_names();
  EXPECT_FALSE(path_n::is_short_name("C:/PROGRA~1"));
}

}  // namespace
