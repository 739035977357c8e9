/*
 * Checks the functions and classes of win32::file_system, along with the volume name map, by
 * giving them Windows paths that lead into folders under the fixture's root. Files are prepared
 * from the host side with put, make_dirs and symlink, the code under test is called with paths
 * such as C:\into, and the outcome is read back from either side. Drive letters and volume GUID
 * names are tied to folders by volumes.cfg, which a test writes before it uses a volume other than
 * the default C:. Most results are turned into UTF-8 first, so that gtest prints them readably.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host_root_fixture.h"
#include "platform/file_security.h"
#include "platform/wintoken.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/volume_names.h"

namespace {

using namespace win32::file_system;

class file_system : public host_root_fixture {};

TEST_F(file_system, PathTestsAndNormalisation) {
  plat::make_dirs(host("Windows"));
  put("Windows/hal.dll", "12345");
  // The drive letter and the volume GUID name lead to the same folder, so one file can be looked
  // up under both names.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nVolume{12345678-0000-0000-0000-000000000001} = drives/C\n";
  struct row {
    const char16_t* path;
    bool found;
  } rows[] = {
      {u"C:\\Windows", true},  {u"C:\\Windows\\", true},   {u"C:/Windows/hal.dll", true},
      {u"", false},            {u"C:\\", false},           {u"C:", false},
      {u"C:\\Win*", false},    {u"C:\\Windows\\no", false}, {u"Q:\\Windows", false},
      // The '?' of a long or volume GUID prefix is no wildcard; one after it is.
      {u"\\\\?\\C:\\Windows\\hal.dll", true},
      {u"\\\\?\\Volume{12345678-0000-0000-0000-000000000001}\\Windows\\hal.dll", true},
      {u"\\\\?\\C:\\Windows\\hal.dl?", false},
  };
  // A folder is found with or without its closing backslash, but the root of a drive is not, in
  // either spelling, although its folder exists. A path with a wildcard matches nothing, even
  // where C:\Win* would fit Windows.
  for (const row& r : rows) EXPECT_EQ(path_exists(r.path), r.found) << wstring_to_utf8(r.path);
  find_data_s d;
  ASSERT_TRUE(path_exists(u"C:\\Windows\\hal.dll", &d));
  EXPECT_EQ(d.size, 5u);
  EXPECT_EQ(wstring_to_utf8(d.name), "hal.dll");
  // Bit 0x10 tells a folder from a file, here and for C:\Windows below; 0x400 marks a link.
  EXPECT_EQ(d.attributes & 0x10, 0u);
  ASSERT_TRUE(path_exists(u"C:\\Windows\\", &d));
  EXPECT_EQ(d.attributes & 0x10, 0x10u);
  ASSERT_EQ(::symlink("hal.dll", host("Windows/link").c_str()), 0);
  ASSERT_TRUE(path_exists(u"C:\\Windows\\link", &d));
  EXPECT_EQ(d.attributes & 0x400, 0x400u);  // the link itself, not its target

  std::u16string p = u"C:/Windows";
  // An existing folder gets a closing backslash, and a second pass must not add another.
  normalize_path(p);
  EXPECT_EQ(wstring_to_utf8(p), "C:\\Windows\\");
  normalize_path(p);
  EXPECT_EQ(wstring_to_utf8(p), "C:\\Windows\\");
  EXPECT_EQ(wstring_to_utf8(make_normalized_path(u"C:/Windows/hal.dll")), "C:\\Windows\\hal.dll");
  // The backslash depends on what is on disk: a path that does not exist gets none, just like a
  // file.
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

TEST_F(file_system, PathObjectsSplitTheirComponents) {
  struct row {
    const char16_t* path;
    const char* normal;
    size_t components;
    const char *parent, *name, *stem, *extension;
  } rows[] = {
      {u"C:/Data/x.vhd", "C:\\Data\\x.vhd", 3, "C:\\Data\\", "x.vhd", "x", "vhd"},
      {u"C:\\a\\README", "C:\\a\\README", 3, "C:\\a\\", "README", "README", ""},
      {u"C:\\a\\b.tar.gz", "C:\\a\\b.tar.gz", 3, "C:\\a\\", "b.tar.gz", "b.tar", "gz"},
      {u"C:\\a\\dir\\", "C:\\a\\dir\\", 3, "C:\\a\\", "dir", "dir", ""},
      {u"C:\\.config", "C:\\.config", 2, "C:\\", ".config", "", "config"},
  };
  // The drive counts as a component, so C:\a\README has three. Name and extension split at the
  // last dot: b.tar.gz gives b.tar and gz, and .config has an empty stem. A closing backslash
  // stays in the path but is not part of the name.
  for (const row& r : rows) {
    const file f(r.path);
    const std::string at = wstring_to_utf8(r.path);
    EXPECT_EQ(wstring_to_utf8(f.path()), r.normal) << at;
    EXPECT_EQ(f.components().size(), r.components) << at;
    EXPECT_EQ(wstring_to_utf8(f.parent_path()), r.parent) << at;
    EXPECT_EQ(wstring_to_utf8(f.name()), r.name) << at;
    EXPECT_EQ(wstring_to_utf8(f.stem()), r.stem) << at;
    EXPECT_EQ(wstring_to_utf8(f.extension()), r.extension) << at;
  }
  const file deep(u"C:\\a\\b\\c\\d.txt");
  // Counts components from the drive on and adds no closing backslash. depth() leaves the drive
  // out: five components give 4.
  EXPECT_EQ(wstring_to_utf8(deep.sub_path(2)), "C:\\a");
  EXPECT_EQ(deep.depth(), 4u);
  // The result ends in a backslash even though the path names a file, so it cannot be opened as it
  // is.
  EXPECT_EQ(wstring_to_utf8(deep.relative_to(u"C:\\a")), "b\\c\\d.txt\\");
  // The folder behind C: has to exist before folders can be made below it.
  plat::make_dirs(host(""));
  ASSERT_TRUE(deep.create_parent_folders());
  EXPECT_TRUE(is_directory(u"C:\\a\\b\\c"));
  EXPECT_FALSE(path_exists(u"C:\\a\\b\\c\\d.txt"));
  // The parent is the root itself, so there is nothing to create and the call succeeds.
  EXPECT_TRUE(file(u"C:\\x").create_parent_folders());
  EXPECT_TRUE(is_directory(u"C:\\"));
  // The root is a folder to is_directory but not found by path_exists, so the two cannot stand in
  // for each other when a parent is tested.
  EXPECT_FALSE(path_exists(u"C:\\"));
  // Below a volume named by its GUID path (a mounted disk's volume, as a switch-over names
  // the replica machine's system volume), whose root is three components.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nVolume{12345678-0000-0000-0000-000000000002} = vol2\n";
  plat::make_dirs(_root + "/vol2");
  const file below(u"\\\\?\\Volume{12345678-0000-0000-0000-000000000002}\\Program Files\\Engine\\vm\\12\\12.dat");
  ASSERT_TRUE(below.create_parent_folders());
  EXPECT_TRUE(std::filesystem::is_directory(_root + "/vol2/Program Files/Engine/vm/12"));
  EXPECT_FALSE(std::filesystem::exists(_root + "/vol2/Program Files/Engine/vm/12/12.dat"));
}

TEST_F(file_system, CopiesMovesAndListings) {
  put("src.txt", "source");
  put("old.txt", "old");
  plat::make_dirs(host("into"));
  // A move onto an existing file leaves both as they were.
  EXPECT_TRUE(move_file(u"C:\\src.txt", u"C:\\old.txt"));
  EXPECT_EQ(content("src.txt"), "source");
  EXPECT_EQ(content("old.txt"), "old");
  // A copy into a folder named without its '\\' takes the source's name.
  ASSERT_TRUE(copy_file(u"C:\\src.txt", u"C:\\into"));
  EXPECT_EQ(content("into/src.txt"), "source");
  ASSERT_TRUE(copy_file(u"C:\\src.txt", u"C:\\old.txt"));
  EXPECT_EQ(content("old.txt"), "source");
  ASSERT_TRUE(move_file(u"C:\\old.txt", u"C:\\moved.txt"));
  EXPECT_FALSE(path_exists(u"C:\\old.txt"));
  EXPECT_FALSE(copy_file(u"C:\\none.txt", u"C:\\x.txt"));
  ASSERT_TRUE(set_attributes(u"C:\\moved.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(is_read_only(u"C:\\moved.txt"));
  EXPECT_FALSE(copy_file(u"C:\\src.txt", u"C:\\moved.txt"));  // read-only targets stay
  EXPECT_FALSE(delete_file(u"C:\\moved.txt"));
  // The attribute has to be cleared before the file can be deleted.
  ASSERT_TRUE(set_attributes(u"C:\\moved.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(delete_file(u"C:\\moved.txt"));

  auto names = [](const std::u16string& f) {
    std::vector<std::string> out;
    for (folder::enumerator e(f); e.has_next();) out.push_back(wstring_to_utf8(e.next().name));
    // Sorted because the order in which entries come is not something to rely on. The entries "."
    // and ".." are included, so a caller that descends has to skip them; a path to a file yields
    // no entries.
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(folder::create(u"C:\\empty"));
  EXPECT_EQ(names(u"C:\\empty"), (std::vector<std::string>{".", ".."}));
  EXPECT_TRUE(names(u"C:\\src.txt").empty());
  EXPECT_FALSE(folder::create(u"C:\\empty"));
  EXPECT_TRUE(folder::remove(u"C:\\empty"));

  // Folders whose names begin with a dot and links to folders are not entered.
  plat::make_dirs(host("into/.hidden"));
  put("into/.hidden/h.txt", "h");
  plat::make_dirs(host("into/sub"));
  put("into/sub/s.txt", "s");
  put("into/.dotfile", "d");
  // The link leads from into/sub back to into, so a walk that entered it would keep coming round
  // to the same folders.
  ASSERT_EQ(::symlink("..", host("into/sub/up").c_str()), 0);
  std::vector<std::u16string> files;
  list_files_recursive(u"C:/into", files);
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(wstring_to_utf8(f));
  std::sort(got.begin(), got.end());
  // A file whose name begins with a dot is listed; the rule about dots is for folders.
  EXPECT_EQ(got, (std::vector<std::string>{"C:\\into\\.dotfile", "C:\\into\\src.txt", "C:\\into\\sub\\s.txt"}));

  std::u16string a, b;
  // The name comes with an empty file already created under it, as the checks below show, so the
  // caller has to delete that file when done.
  ASSERT_TRUE(make_temp_file_name(a));
  ASSERT_TRUE(make_temp_file_name(b));
  EXPECT_NE(a, b);
  EXPECT_EQ(wstring_to_utf8(file(a).name()).rfind("NEW", 0), 0u);
  EXPECT_TRUE(is_file(a));
  EXPECT_TRUE(is_empty_file(b));
}

TEST_F(file_system, SecurityCopiedWholeUnderTheSecurityPrivilege) {
  put("a.txt", "a");
  put("b.txt", "b");
  plat::sd_parts_s parts;
  const std::string admins = plat::well_known_sid(plat::SID_ADMINISTRATORS);
  parts.owner.assign(admins.begin(), admins.end());
  parts.group = parts.owner;
  parts.dacl_present = true;
  parts.dacl = plat::allowed_acl({{plat::SID_EVERYONE, 0x1F01FF}});
  // An audit list that is present but empty differs from none at all, so the copy has to carry
  // this as well.
  parts.sacl_present = true;
  parts.sacl = plat::allowed_acl({});
  const std::vector<uint8_t> sd = plat::make_self_relative_sd(parts);
  const uint32_t all = plat::OWNER_SECURITY_INFORMATION | plat::GROUP_SECURITY_INFORMATION |
                       plat::DACL_SECURITY_INFORMATION | plat::SACL_SECURITY_INFORMATION;
  {
    // Reading or setting the audit list needs the security privilege. It is given back at the end
    // of this block, so copy_security has to enable it by itself, and the check after the call
    // shows that it does not leave it on.
    win32::privilege::scoped_privilege audit(win32::privilege::security);
    ASSERT_TRUE(plat::set_file_security(host("a.txt"), all, sd.data(), sd.size()));
  }
  ASSERT_TRUE(copy_security(u"C:\\a.txt", u"C:\\b.txt"));
  EXPECT_FALSE(win32::privilege::manager().is_privilege_enable(win32::privilege::security));
  win32::privilege::scoped_privilege audit(win32::privilege::security);
  std::vector<uint8_t> got;
  ASSERT_TRUE(plat::get_file_security(host("b.txt"), all, &got));
  // A self-relative descriptor is one block with offsets instead of pointers, which makes a
  // comparison byte by byte meaningful.
  EXPECT_EQ(got, sd);
}

TEST_F(file_system, HandleFilesShareTheirDescriptor) {
  plat::make_dirs(host(""));
  {
    handle_file out(u"C:\\data.bin", handle_file::writing());
    ASSERT_TRUE(out.valid());
    ASSERT_TRUE(out.write(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    handle_file copy = out;  // the same descriptor: the position moves for both
    EXPECT_EQ(copy.tell(), 6);
    // Moves the shared position to 2 through one object; set_end through the other then cuts the
    // file there, leaving 2 of the 6 bytes.
    ASSERT_TRUE(copy.seek(2, 0));
    ASSERT_TRUE(out.set_end());
    EXPECT_EQ(out.size(), 2u);
  }
  handle_file in(u"C:\\data.bin", handle_file::reading());
  std::vector<uint8_t> b(10);
  // The vector shrinks from 10 to the 2 bytes that were there, so a short read is no failure here.
  ASSERT_TRUE(in.read(b));
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2}));
  int64_t at = 0;
  // Origin 2 counts from the end: in a file of 2 bytes, -1 leads to position 1.
  ASSERT_TRUE(in.seek(-1, 2, &at));
  EXPECT_EQ(at, 1);
  uint8_t one = 0;
  EXPECT_TRUE(in.read_exact(&one, 1));
  EXPECT_EQ(one, 2);
  // At the end of the file read_exact fails, where read would accept fewer bytes than asked for.
  EXPECT_FALSE(in.read_exact(&one, 1));
  EXPECT_FALSE(in.write(&one, 1));  // opened for reading
  EXPECT_FALSE(handle_file(u"C:\\none.bin", handle_file::reading()).valid());
}

}  // namespace
