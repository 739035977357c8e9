/*
 * Checks how volumes are listed, named, found by device path and grouped by disk, on a host
 * described by files under _root and by registry values. The fixture gives disk 0 two partitions,
 * `first` at 1 MiB and `second` at 4 MiB, the latter bound to C:. A test then changes the host, by
 * its firmware kind, a shadow copy, another disk or a raw image, and compares the names that come
 * back. Several tests rewrite a file halfway and expect the next call to see it, so writes and
 * checks must keep their order.
 */
#include "system_wrappers/volume_enum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "system_wrappers/vds_ops.h"
#include "volume_fixture.h"

namespace {

namespace fs = win32::file_system;

class volume_enum_test : public volume_fixture {
 protected:
  const std::u16string partition_path = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\";
  // Opening the stream truncates the file, so a second call replaces the firmware kind. The
  // registry value is the same for both kinds, which leaves the firmware as the one difference
  // between the two halves of a test.
  void firmware(const char* kind) {
    std::ofstream(_root + "/host_facts.cfg") << "firmware = " << kind << "\n";
    // The explicit count keeps the terminator in the stored value: the path has 23 characters, the
    // NUL is the 24th, and set_value writes size() * 2 = 48 bytes.
    set_value(u"SYSTEM\\Setup", u"SystemPartition", plat::REG_SZ, std::u16string(u"\\Device\\HarddiskVolume1\0", 24));
  }
  // The model writes its volume ids in upper case, the drive table as given.
  static std::u16string upper_id(std::u16string s) {
    // Changes a-z alone; digits, braces and backslashes of a volume name pass through.
    for (auto& c : s)
      if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return s;
  }
  static std::vector<std::u16string> names(std::vector<fs::volume> volumes) {
    std::vector<std::u16string> out;
    for (const auto& v : volumes) out.push_back(v.name());
    return out;
  }
};

TEST_F(volume_enum_test, a_uefi_host_appends_its_system_partition_and_a_bios_host_does_not) {
  firmware("uefi");
  EXPECT_EQ(fs::get_system_volume_global_root_name(), partition_path);
  const std::vector<std::u16string> with_partition = {first, second, partition_path};
  EXPECT_EQ(names(fs::enum_volumes()), with_partition);
  EXPECT_EQ(names(fs::enum_all_volumes()), with_partition);
  std::vector<std::u16string> listed;
  ASSERT_TRUE(fs::enum_fixed_volume_names(listed));
  EXPECT_EQ(listed, with_partition);
  // Listed twice: the look-up by device gives the first.
  EXPECT_EQ(fs::volume_from_path(u"\\Device\\HarddiskVolume1").name(), first);
  EXPECT_TRUE(fs::enum_cdrom_volumes().empty());

  firmware("bios");
  EXPECT_EQ(names(fs::enum_volumes()), (std::vector<std::u16string>{first, second}));
  // `listed` still holds the three names from the uefi half, so the match with two names also
  // shows that the call replaces the contents instead of appending.
  ASSERT_TRUE(fs::enum_fixed_volume_names(listed));
  EXPECT_EQ(listed, (std::vector<std::u16string>{first, second}));
}

TEST_F(volume_enum_test, volume_from_path_matches_whole_device_names_in_any_case) {
  struct row {
    std::u16string path;
    std::u16string want;
  };
  // The first four rows vary the prefix and the case and still match. The last three must find
  // nothing: a trailing backslash, a mere prefix of both device names, and an empty path. A miss
  // is a volume with an empty name and an invalid handle.
  for (const row& r :
       {row{u"\\Device\\HarddiskVolume2", second}, row{u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2", second},
        row{u"\\device\\harddiskvolume2", second}, row{u"\\\\?\\globalroot\\DEVICE\\HARDDISKVOLUME1", first},
        row{u"\\Device\\HarddiskVolume2\\", u""}, row{u"\\Device\\HarddiskVolume", u""}, row{u"", u""}}) {
    const fs::volume v = fs::volume_from_path(r.path);
    EXPECT_EQ(v.name(), r.want) << u8(r.path);
    EXPECT_EQ(v.handle().valid(), !r.want.empty()) << u8(r.path);
  }
}

TEST_F(volume_enum_test, dos_devices_drive_letters_and_shadow_copies) {
  plat::make_dirs(_root + "/shadow");
  ASSERT_TRUE(plat::add_volume("\\\\?\\Volume{0000000b-0000-0000-0000-00000000000b}\\", _root + "/shadow",
                               "\\Device\\HarddiskVolumeShadowCopy3", true));
  // The stale entry must be gone afterwards, as the output vector is replaced.
  std::vector<std::u16string> devices{u"stale"};
  ASSERT_TRUE(fs::get_fixed_volumes_dos_device_name(devices));
  EXPECT_EQ(devices, (std::vector<std::u16string>{u"\\Device\\HarddiskVolume2", u"\\Device\\HarddiskVolume1"}));
  EXPECT_EQ(names(fs::enum_all_volumes()), (std::vector<std::u16string>{first, second})) << "no shadow copy";
  const auto map = fs::device_to_drive_map();
  // A volume without a drive letter stays in the map with an empty root, here the partition at 1
  // MiB.
  EXPECT_EQ(map, (std::map<std::u16string, std::u16string>{{u"\\Device\\HarddiskVolume1", u""},
                                                           {u"\\Device\\HarddiskVolume2", u"C:\\"}}));
  EXPECT_EQ(fs::system_volume_name(), u"") << "the service knows no system volume";
  // The id is that of `first`, so the state file marks that volume as the system volume for the
  // next look-up.
  put_state("{12345678-0000-0000-0000-000000100000}", "system = yes\n");
  EXPECT_EQ(fs::system_volume_name(), first);
}

TEST_F(volume_enum_test, volumes_grouped_by_disk_in_offset_order) {
  // Start sector 2048 * 512 bytes is 1 MiB, or 0x100000, which is the tail of the name expected
  // below; its head is the label id in upper case.
  mbr_disk(1, "start=2048,size=4096,type=7\n", "0x0000abcd", 8 * mib);
  const std::u16string other = u"\\\\?\\Volume{0000ABCD-0000-0000-0000-000000100000}\\";
  auto all = fs::enum_volumes();
  ASSERT_EQ(names(all), (std::vector<std::u16string>{first, second, other}));
  const auto by_disk = fs::group_volumes_by_disk(all);
  ASSERT_EQ(by_disk.size(), 2u);
  ASSERT_EQ(by_disk.at(0).size(), 2u);
  EXPECT_EQ(by_disk.at(0)[0].first, first);
  EXPECT_EQ(by_disk.at(0)[0].second.starting_offset, first_at);
  EXPECT_EQ(by_disk.at(0)[1].first, second);
  EXPECT_EQ(by_disk.at(1).at(0).first, other);
  // The argument picks the disks by number: disk 0 must be absent from the map, not present with
  // an empty list.
  const auto only_one = fs::fixed_volumes_by_disk({1});
  ASSERT_EQ(only_one.size(), 1u);
  EXPECT_EQ(only_one.at(1).size(), 1u);

  EXPECT_TRUE(fs::lies_before(all[0], all[1]));
  EXPECT_FALSE(fs::lies_before(all[1], all[0]));
  // Volumes on different disks are unordered: the answer is false in both directions, so false
  // alone does not mean "lies after".
  EXPECT_FALSE(fs::lies_before(all[0], all[2])) << "no shared disk";
  EXPECT_FALSE(fs::lies_before(all[2], all[0])) << "no shared disk";
}


TEST_F(volume_enum_test, a_raw_volume_image_of_a_drive_is_listed_found_and_read_as_a_volume_of_its_own_disk) {
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\n";
  std::string e8;
  ASSERT_TRUE(plat::get_volume_name_for_volume_mount_point("E:\\", &e8));
  EXPECT_EQ(names(fs::enum_all_volumes()), (std::vector<std::u16string>{first, second, utf8_to_wstring(e8)}))
      << "without an image the drive is a volume of the table alone";
  EXPECT_EQ(fs::volume_from_path(u"\\Device\\HarddiskVolume3").name(), u"");
  plat::make_dirs(_root + "/rawvol");
  std::string image(1 * mib, '\0');
  // 251 does not divide 512, so neighbouring sectors differ: sector 1 starts with 512 % 251 = 10,
  // sector 0 with 0. A read from the wrong sector would show.
  for (size_t i = 0; i < image.size(); ++i) image[i] = char(i % 251);
  std::ofstream(_root + "/rawvol/E.img", std::ios::binary) << image;

  const auto all = fs::enum_all_volumes();
  ASSERT_EQ(all.size(), 3u) << "the drive's GUID name is listed once";
  EXPECT_EQ(all[0].name(), first);
  EXPECT_EQ(all[1].name(), second);
  // The drive table and the disk model may differ in the case of the same GUID, so both sides are
  // folded before comparing.
  EXPECT_EQ(u8(upper_id(all[2].name())), u8(upper_id(utf8_to_wstring(e8))));

  fs::volume e = fs::volume_from_path(u"\\Device\\HarddiskVolume3");
  ASSERT_EQ(upper_id(e.name()), upper_id(all[2].name()));
  EXPECT_EQ(e.nt_device_name(), u"\\Device\\HarddiskVolume3");
  const auto extents = e.disk_extent();
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].disk_number, 1u) << "a disk of its own past disk 0";
  EXPECT_EQ(extents[0].starting_offset, 0u);
  EXPECT_EQ(extents[0].length, image.size());
  ASSERT_EQ(e.sector_size(), 512u);
  std::vector<uint8_t> boot(512);
  ASSERT_TRUE(e.read_boot_sector(boot));
  EXPECT_EQ(std::string(boot.begin(), boot.end()), image.substr(0, 512)) << "the bytes of the old raw path";

  IVdsVolume* seen = find_vds_volume_by_name(u"\\Device\\HarddiskVolume3");
  EXPECT_NE(seen, nullptr) << "the service lists it";
  // The look-up hands over a reference that the caller has to release.
  if (seen) seen->Release();
}

}  // namespace
