#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "system_wrappers/guid_text.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "volume_fixture.h"

namespace {

namespace fs = win32::file_system;

// Disk 1: GPT with an EFI system, a recovery and a data partition.
class partition_facts_test : public volume_fixture {
 protected:
  const std::u16string efi = u"\\\\?\\Volume{11111111-1111-1111-1111-111111111111}\\";
  const std::u16string recovery = u"\\\\?\\Volume{22222222-2222-2222-2222-222222222222}\\";
  const std::u16string data = u"\\\\?\\Volume{33333333-3333-3333-3333-333333333333}\\";
  void SetUp() override {
    volume_fixture::SetUp();
    make_image(1, 16 * mib);
    sfdisk(
        1,
        "label: gpt\\n"
        "start=2048,size=2048,type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B,uuid=11111111-1111-1111-1111-111111111111\\n"
        "start=4096,size=2048,type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC,uuid=22222222-2222-2222-2222-222222222222\\n"
        "start=6144,size=4096,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,uuid=33333333-3333-3333-3333-333333333333\\n");
  }
};

TEST_F(partition_facts_test, styles_and_the_efi_and_recovery_partitions_at_their_first_extent) {
  struct row {
    std::u16string name;
    int style;
    bool efi, winre;
    std::u16string id;
  };
  for (const row& r : {row{efi, 2, true, false, u"{11111111-1111-1111-1111-111111111111}"},
                       row{recovery, 2, false, true, u"{22222222-2222-2222-2222-222222222222}"},
                       row{data, 2, false, false, u""}, row{second, 1, false, false, u""},
                       row{u"\\\\?\\Volume{44444444-4444-4444-4444-444444444444}\\", 0, false, false, u""}}) {
    fs::volume v(r.name, 0);
    EXPECT_EQ(v.partition_style(), r.style) << u8(r.name);
    std::u16string id;
    EXPECT_EQ(v.is_uefi_partiton(id), r.efi) << u8(r.name);
    EXPECT_EQ(v.is_winre_partiton(id), r.winre) << u8(r.name);
    EXPECT_EQ(id, r.id) << u8(r.name);
    EXPECT_FALSE(v.is_dynamic()) << u8(r.name);
  }
  trace_log_c trace;
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File partition_facts.cpp +debug")) << buf;
  std::u16string id;
  EXPECT_FALSE(fs::volume(second, 0).is_uefi_partiton(id));
  EXPECT_TRUE(trace.holds("Disk 0 is MBR style.")) << trace.text();
}

TEST_F(partition_facts_test, the_mbr_identity_is_the_signature_and_the_offset) {
  fs::volume v(second, 0);
  uint8_t identity[fs::mbr_identity_size] = {};
  ASSERT_TRUE(fs::mbr_signature_and_offset(v, identity));
  const std::vector<uint8_t> want = {0x78, 0x56, 0x34, 0x12, 0, 0, 0x40, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(identity, identity + 12), want);
  fs::volume none(u"\\\\?\\Volume{44444444-4444-4444-4444-444444444444}\\", 0);
  EXPECT_FALSE(fs::mbr_signature_and_offset(none, identity));
}

TEST_F(partition_facts_test, volumes_of_a_disk_in_on_disk_order_with_the_efi_partition_once) {
  // The data partition's number is beyond the look-up's range.
  plat::make_dirs(storage());
  std::ofstream(storage() + "/volumes.cfg") << "{12345678-0000-0000-0000-000000100000} = 1\n"
                                               "{12345678-0000-0000-0000-000000400000} = 2\n"
                                               "{11111111-1111-1111-1111-111111111111} = 3\n"
                                               "{22222222-2222-2222-2222-222222222222} = 2999\n"
                                               "{33333333-3333-3333-3333-333333333333} = 3000\n";
  std::vector<std::u16string> devices;
  ASSERT_TRUE(fs::harddisk_volumes_on_disk(1, devices));
  EXPECT_EQ(devices, (std::vector<std::u16string>{u"\\Device\\HarddiskVolume3", u"\\Device\\HarddiskVolume2999"}));
  std::u16string path, id;
  ASSERT_TRUE(fs::find_uefi_partition_on_disk(1, path, id));
  EXPECT_EQ(id, u"{11111111-1111-1111-1111-111111111111}");
  EXPECT_EQ(path, u"\\\\?\\GLOBALROOT" + devices[0] + u"\\");
  ASSERT_TRUE(fs::harddisk_volumes_on_disk(0, devices));
  EXPECT_EQ(devices.size(), 2u);

  for (const char* firmware : {"bios", "uefi"}) {
    std::ofstream(_root + "/host_facts.cfg") << "firmware = " << firmware << "\n";
    set_value(u"SYSTEM\\Setup", u"SystemPartition", plat::REG_SZ, path.substr(14, path.size() - 15));
    std::vector<std::u16string> names;
    ASSERT_TRUE(fs::volumes_on_disk(1, names));
    EXPECT_EQ(std::count(names.begin(), names.end(), path), 1) << firmware;
    ASSERT_EQ(names.size(), 4u) << firmware;
    EXPECT_EQ(names[0], efi) << firmware;
    EXPECT_EQ(names[1], path) << firmware;
    EXPECT_EQ(names[2], recovery) << firmware;
    EXPECT_EQ(names[3], data) << firmware;
  }
}

TEST_F(partition_facts_test, a_gpt_partition_changes_type_and_back_retrying_while_its_volume_is_away) {
  const GUID data_type = wstring_to_guid(u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
  const GUID recovery_type = wstring_to_guid(u"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}");
  const std::u16string id = u"{22222222-2222-2222-2222-222222222222}";
  const auto info = [&] { return run("sgdisk --info=2 " + image(1)); };
  trace_log_c trace;
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File partition_facts.cpp +debug")) << buf;

  GUID old;
  ASSERT_TRUE(fs::convert_gpt_partition(1, recovery, id, data_type, &old));
  EXPECT_EQ(old, recovery_type);
  EXPECT_NE(info().find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << info();
  EXPECT_TRUE(trace.holds("Converting GPT partition succeeded.")) << trace.text();
  EXPECT_EQ(run("sgdisk --verify " + image(1)).find("Problem"), std::string::npos) << "checksums rewritten";

  // To the type it has: nothing is written, its type is the old one.
  const auto table = bytes(1, 512, 33 * 512);
  ASSERT_TRUE(fs::convert_gpt_partition(1, recovery, id, data_type, &old));
  EXPECT_EQ(old, data_type);
  EXPECT_EQ(bytes(1, 512, 33 * 512), table);
  EXPECT_TRUE(trace.holds("is same as the expected type")) << trace.text();

  // Back, with a volume that comes back on the third open.
  put_state("{22222222-2222-2222-2222-222222222222}", "hidden_opens = 2\n");
  pauses.clear();
  ASSERT_TRUE(fs::convert_gpt_partition(1, recovery, id, recovery_type, &old));
  EXPECT_EQ(old, data_type);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{500, 500}));
  EXPECT_TRUE(trace.holds("Converting GPT partition succeeded after 2 retries.")) << trace.text();
  EXPECT_NE(info().find("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"), std::string::npos) << info();

  // A volume that never comes back: 120 tries, a pause each, the type kept.
  put_state("{22222222-2222-2222-2222-222222222222}", "hidden_opens = 1000\n");
  pauses.clear();
  EXPECT_FALSE(fs::convert_gpt_partition(1, recovery, id, data_type, nullptr));
  EXPECT_EQ(pauses.size(), 120u);
  EXPECT_TRUE(trace.holds("Failed to update partition after 120 tries")) << trace.text();
  EXPECT_NE(info().find("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"), std::string::npos) << info();

  // No such partition; an MBR disk.
  EXPECT_FALSE(fs::convert_gpt_partition(1, recovery, u"{99999999-2222-2222-2222-222222222222}", data_type, nullptr));
  EXPECT_FALSE(fs::convert_gpt_partition(0, second, id, data_type, nullptr));
  EXPECT_TRUE(trace.holds("Disk type is MBR. Do not support this function.")) << trace.text();
}

}  // namespace
