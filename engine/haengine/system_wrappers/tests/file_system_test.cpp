#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "host_root_fixture.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/volume_names.h"

namespace {

using namespace win32::file_system;

class file_system : public host_root_fixture {};

TEST_F(file_system, PathTestsAndNormalisation) {
  plat::make_dirs(host("Windows"));
  put("Windows/hal.dll", "12345");
  struct row {
    const char16_t* path;
    bool found;
  } rows[] = {
      {u"C:\\Windows", true},  {u"C:\\Windows\\", true},   {u"C:/Windows/hal.dll", true},
      {u"", false},            {u"C:\\", false},           {u"C:", false},
      {u"C:\\Win*", false},    {u"C:\\Windows\\no", false}, {u"Q:\\Windows", false},
  };
  for (const row& r : rows) EXPECT_EQ(path_exists(r.path), r.found) << wstring_to_utf8(r.path);
  find_data_s d;
  ASSERT_TRUE(path_exists(u"C:\\Windows\\hal.dll", &d));
  EXPECT_EQ(d.size, 5u);
  EXPECT_EQ(wstring_to_utf8(d.name), "hal.dll");
  EXPECT_EQ(d.attributes & 0x10, 0u);
  ASSERT_TRUE(path_exists(u"C:\\Windows\\", &d));
  EXPECT_EQ(d.attributes & 0x10, 0x10u);
  ASSERT_EQ(::symlink("hal.dll", host("Windows/link").c_str()), 0);
  ASSERT_TRUE(path_exists(u"C:\\Windows\\link", &d));
  EXPECT_EQ(d.attributes & 0x400, 0x400u);  // the link itself, not its target

  std::u16string p = u"C:/Windows";
  normalize_path(p);
  EXPECT_EQ(wstring_to_utf8(p), "C:\\Windows\\");
  normalize_path(p);
  EXPECT_EQ(wstring_to_utf8(p), "C:\\Windows\\");
  EXPECT_EQ(wstring_to_utf8(make_normalized_path(u"C:/Windows/hal.dll")), "C:\\Windows\\hal.dll");
  EXPECT_EQ(wstring_to_utf8(make_normalized_path(u"C:/none")), "C:\\none");
}

TEST_F(file_system, VolumesByDeviceName) {
  plat::make_dirs(_root + "/drives/C");
  plat::make_dirs(_root + "/drives/D");
  plat::make_dirs(_root + "/vol");
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n"
                                        << "Volume{11111111-2222-3333-4444-555555555555} = vol\n";
  const auto m = win32::volume_device_name_map();
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : m) got[wstring_to_utf8(k)] = wstring_to_utf8(v);
  // The volume without a mount path has no entry.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"\\Device\\HarddiskVolume1", "C:\\"},
                                                     {"\\Device\\HarddiskVolume2", "D:\\"}}));
}

}  // namespace
