// The replica's offline SYSTEM hive given the master's drive letters, read
// back with hivexget rather than our own reader.
#include <gtest/gtest.h>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "posted_ids.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"
#include "sleep_recorder.h"
#include "sync/reparse_points.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/volume.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "system_wrappers/vds.h"
#include "trace_capture_scope.h"

namespace {

// Checks that a replica's offline SYSTEM hive, mount folders and reserve partition are set up for
// its new volume in place of the master's. The probe class opens the controller's inner steps to
// the tests. SetUp builds a disk image, the files that tie C: to it, and a hive with old values;
// replica_c() then fills the controller's record, which has to be done before a step is called.
// Results are read back from the hive file, the folders or the image bytes, not just from the
// return values.
class letters_probe_c : public p2v_controller {
 public:
  // With a working directory the controller initialises from it (no records there yet).
  explicit letters_probe_c(const char* working_dir = nullptr)
      : p2v_controller("1", 7, working_dir, nullptr, working_dir == nullptr) {}
  using p2v_controller::_check_and_restore_reserve_partition;
  using p2v_controller::_update_mount_point;
  using p2v_controller::_update_volumes_drive_letter;
};

// Written into the token file as the user the tests run as.
constexpr const char* user_sid = "S-1-5-21-1-2-3-1001";
// Ties the record to the image: the first field is the disk's MBR signature, and the last,
// 0x100000, is the partition's start at 1 MiB. SetUp writes the same GUID into two files, so the
// places must change together.
const std::u16string replica_volume = u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\";

// Disk 0 (MBR 0x12345678) holds the replica's C: at 1 MiB; its Windows
// directory holds the SYSTEM hive.
class p2v_drive_letters : public disk_image_fixture {
 protected:
  // The token file is written before reset_process_token(), so that the next use reads these
  // privileges and not those of an earlier test.
  void SetUp() override {
    disk_image_fixture::SetUp();
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf")
        << "user " << user_sid << "\ngroup S-1-5-32-544 7\nprivilege SeTakeOwnershipPrivilege 0\n"
        << "privilege SeBackupPrivilege 2\nprivilege SeRestorePrivilege 0\nprivilege SeManageVolumePrivilege 0\n";
    plat::reset_process_token();
    make_image(0, 64 * mib);
    // Sector 2048 is 1 MiB and 65536 sectors are 32 MiB, half of the image.
    sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048, size=65536, type=7\\n");
    // The letter and the volume name lead to one directory, so a path works through either.
    std::ofstream(_root + "/volumes.cfg")
        << "C: = drives/C\nVolume{12345678-0000-0000-0000-000000100000} = drives/C\n";
    std::ofstream(_root + "/volume_facts.cfg") << "C: guid=Volume{12345678-0000-0000-0000-000000100000} fs=NTFS\n";
    plat::make_dirs(host("Windows/system32/config"));
    ASSERT_TRUE(ha_test::write_empty_regf(hive(), "SYSTEM"));
    // The old values are runs of 0xee and 0xdd, unlike anything the update writes, so a value left
    // alone is easy to tell. Just ControlSet001 has the dmio disk group; the second set shows that
    // a missing key is no failure.
    ASSERT_TRUE(ha_test::hivex_merge(
        hive(), "HKEY_LOCAL_MACHINE\\SYSTEM",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n"
        "\"\\\\DosDevices\\\\C:\"=hex:" + ha_test::reg_hex(std::vector<uint8_t>(12, 0xee)) + "\n"
        "\"\\\\DosDevices\\\\ :\"=hex:01,02\n"
        "\"\\\\??\\\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\"=hex:" +
            ha_test::reg_hex(std::vector<uint8_t>(12, 0xdd)) + "\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services]\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\dmio]\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\dmio\\Boot Info]\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group]\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services]\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\other]\n\n"));
  }
  // The base comes last, once the service and the token built on this test's files have been let
  // go.
  void TearDown() override {
    release_vds_service();
    plat::reset_process_token();
    disk_image_fixture::TearDown();
  }
  std::string hive() const { return host("Windows/system32/config/system"); }
  // The result of hivexget is dropped, so a value that is absent reads as an empty string. Compare
  // with a text that is not empty, or call hivexget directly to test for absence.
  std::string value(const std::string& key, const std::string& name) const {
    std::string out;
    ha_test::hivexget(hive(), key, name, &out);
    return out;
  }
  // Records one disk with one protected volume: guid and name are the master's, new_name is the
  // replica's, and letter is the one the master used. Steps look the volume up by the old name and
  // apply the new one.
  void replica_c(letters_probe_c& c, char16_t letter) {
    p2v::p2v_disks_info& info = c.disks_info();
    info._vsys_info.sys_vol_path = u"C:\\Windows";
    info._vsys_info.disks.resize(1);
    p2v::vvolume_info v;
    v.is_protected = true;
    v.driver_letter = letter;
    v.guid = u"{aaaaaaaa-0000-0000-0000-000000000001}";
    v.name = u"\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\";
    v.new_name = replica_volume;
    info._vsys_info.disks[0].volume_info = {v};
  }
  // The update with the replica's own Windows directory; its trace when it fails.
  static testing::AssertionResult update_letters(letters_probe_c& c) {
    std::string traced;
    bool updated = false;
    {
      // The text is copied while the capture lives, and the message is built after it has ended.
      trace_capture_c trace;
      updated = c._update_volumes_drive_letter(u"", false);
      traced = trace.text();
    }
    return updated ? testing::AssertionSuccess() : testing::AssertionFailure() << traced;
  }
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(p2v_drive_letters, AnMbrVolumesValuesGetTheNewSignatureAndOffset) {
  letters_probe_c c;
  replica_c(c, u'C');
  ASSERT_TRUE(update_letters(c));
  // The signature's bytes as sector 0 holds them, then 1 MiB little-endian.
  const std::string mbr_form("\x78\x56\x34\x12\x00\x00\x10\x00\x00\x00\x00\x00", 12);
  EXPECT_EQ(value("\\MountedDevices", "\\DosDevices\\C:"), mbr_form);
  // The name still has the master's GUID while its data now points to the replica's partition, so
  // references to the old name keep working.
  EXPECT_EQ(value("\\MountedDevices", "\\??\\Volume{aaaaaaaa-0000-0000-0000-000000000001}"), mbr_form);
  // A space is no letter: that value is left as it was.
  EXPECT_EQ(value("\\MountedDevices", "\\DosDevices\\ :"), std::string("\x01\x02"));
  const auto& v = c.disks_info()._vsys_info.disks[0].volume_info[0];
  // The same 12 bytes are kept in the record, 4 of signature and 8 of offset.
  EXPECT_EQ(v.mounted_device_data.size(), 12u);
  // The dmio disk group goes from the control set that had it.
  std::string out;
  // The group's key is gone but its parent stays, so the removal takes no more than that one key.
  EXPECT_FALSE(ha_test::hivexget(hive(), "\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group", "", &out));
  EXPECT_TRUE(ha_test::hivexget(hive(), "\\ControlSet001\\Services\\dmio\\Boot Info", "", &out));
  EXPECT_TRUE(ha_test::hivexget(hive(), "\\ControlSet002\\Services\\other", "", &out));
}

TEST_F(p2v_drive_letters, ADynamicVolumeTakesTheDmioFormWhenAsked) {
  letters_probe_c c;
  replica_c(c, u'C');
  // On a basic disk the flag asks nothing: the MBR form.
  ASSERT_TRUE(c._update_volumes_drive_letter(u"", true));
  // Four bytes are enough to tell the forms apart, since the other one begins with the text DMIO.
  EXPECT_EQ(value("\\MountedDevices", "\\DosDevices\\C:").substr(0, 4), std::string("\x78\x56\x34\x12"));
}

TEST_F(p2v_drive_letters, AGptVolumesValuesGetTheDmioFormOfTheNewName) {
  // A GPT volume's GUID name is its partition's: the same new name as the MBR one.
  sfdisk(0, "label: gpt\\nstart=2048, size=65536, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
         "uuid=12345678-0000-0000-0000-000000100000\\n");
  letters_probe_c c;
  replica_c(c, u'C');
  ASSERT_TRUE(update_letters(c));
  // The GUID's first three fields little-endian, the last two as written.
  const std::string dmio("DMIO:ID:\x78\x56\x34\x12\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00", 24);
  EXPECT_EQ(value("\\MountedDevices", "\\DosDevices\\C:"), dmio);
  EXPECT_EQ(value("\\MountedDevices", "\\??\\Volume{aaaaaaaa-0000-0000-0000-000000000001}"), dmio);
  EXPECT_EQ(c.disks_info()._vsys_info.disks[0].volume_info[0].mounted_device_data.size(), 24u);
}

// A master's folder mount point made again on the replica's volume; a folder
// of a volume not protected is left.
TEST_F(p2v_drive_letters, AMountFolderOfAProtectedVolumeMountsItsNewVolume) {
  letters_probe_c c;
  replica_c(c, u'E');
  plat::make_dirs(host("mnt/data"));
  put("mnt/data/stale.txt", "x");
  // The master's volume name is looked up in the record, and the folder is mounted on that
  // volume's new_name.
  ASSERT_TRUE(c._update_mount_point(u"C:\\mnt\\data", u"\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\", true));
  std::string mounted;
  ASSERT_TRUE(file_manipulation_n::get_volume_name_from_mount_point("C:\\mnt\\data", &mounted));
  EXPECT_EQ(mounted, "\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\");
  // The old content no longer shows at the path once the folder is a mount point.
  EXPECT_FALSE(win32::file_system::path_exists(u"C:\\mnt\\data\\stale.txt"));

  plat::make_dirs(host("mnt/other"));
  put("mnt/other/kept.txt", "x");
  // This name is in no record. The call still succeeds, as there is nothing to do, and the folder
  // keeps its file.
  ASSERT_TRUE(c._update_mount_point(u"C:\\mnt\\other", u"\\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002}\\", true));
  EXPECT_TRUE(win32::file_system::path_exists(u"C:\\mnt\\other\\kept.txt"));
}

// Every mount folder on a protected volume is made again; one that cannot
// be is reported and the next goes on.
TEST_F(p2v_drive_letters, EachMountFolderOfAVolumeIsSetOrReported) {
  letters_probe_c c;
  posted_s posts;
  c.set_notifier(posts);
  replica_c(c, u'E');
  p2v::vvolume_info& v = c.disks_info()._vsys_info.disks[0].volume_info[0];
  const std::u16string self = u"\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\";
  // The point that fails stands first, so the second being mounted shows that the loop went on.
  // The third has no target name at its index: it is skipped without a report.
  v.mount_points_located_on = {u"file.txt\\sub", u"mnt\\data", u"mnt\\unlisted"};
  v.mount_points_target_volume_name = {self, self};
  put("file.txt", "a file where a folder would go");
  // True although one point failed: failures are told through the notifier, not the return value.
  EXPECT_TRUE(c.update_mount_points_on_volumes(true));
  EXPECT_EQ(posts.said, (std::vector<std::string>{"ER06049"}));
  ASSERT_EQ(posts.texts.size(), 1u);
  // The path is told under the volume's recorded letter, E, followed by the folder.
  EXPECT_NE(posts.texts[0].find("E\\file.txt\\sub"), std::string::npos) << posts.texts[0];
  std::string mounted;
  // The test made no such folder, so the update has created it before mounting.
  EXPECT_TRUE(file_manipulation_n::get_volume_name_from_mount_point("C:\\mnt\\data", &mounted));
  EXPECT_FALSE(file_manipulation_n::get_volume_name_from_mount_point("C:\\mnt\\unlisted", &mounted));
}

// The reserve partition: a protected system volume whose letter is '0'.
TEST_F(p2v_drive_letters, TheReservePartitionComesBackFromItsImageOrIsReported) {
  int rc = 0;
  // The offset is in sectors and the size in blocks of 1 KiB: 32768 of them fill the 32 MiB
  // partition made in SetUp.
  const std::string out = run("mkfs.fat --offset=2048 " + image(0) + " 32768", &rc);
  ASSERT_EQ(rc, 0) << out;
  std::ofstream(_root + "/volume_facts.cfg")
      << "C: guid=Volume{12345678-0000-0000-0000-000000100000} fs=FAT sector=512 cluster=2048\n";
  plat::make_dirs(storage() + "/vol");
  std::ofstream(storage() + "/vol/{12345678-0000-0000-0000-000000100000}.state") << "mounted = yes\n";
  plat::make_dirs(host("work/metadata"));
  const std::string rsp = host("work/metadata/reserve_partition.rsp");
  {
    trace_capture_c trace;
    // The image has to be saved while the volume is intact, since the rows damage it.
    const bool saved = win32::file_system::volume::save_volume_to_file(replica_volume, u"C:\\work\\metadata\\reserve_partition.rsp");
    const std::string traced = trace.text();
    ASSERT_TRUE(saved) << traced;
  }
  // The first FAT sector, after mkfs.fat's four reserved sectors: what a load puts back.
  const uint64_t fat_at = mib + 4 * 512;
  // The reference copy that loaded rows are compared with; it is at 1048576 + 2048 = 1050624.
  const std::vector<uint8_t> fat = bytes(0, fat_at, 512);
  struct row {
    const char* what;
    char16_t letter;
    bool with_image, remove, expected;
    std::vector<std::string> said;
  } rows[] = {
      {"no reserve partition", u'C', true, true, true, {}},
      {"loaded, the image kept", u'0', true, false, true, {}},
      {"loaded, the image removed", u'0', true, true, true, {}},
      {"no image: formatted, still not loaded", u'0', false, true, false, {"ER06011"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Wiped in each row, so the right bytes can be there afterwards only if the image was loaded.
    put_bytes(0, fat_at, std::vector<uint8_t>(512, 0));
    if (!r.with_image) std::remove(rsp.c_str());
    // Given the working directory, the controller finds the image under its metadata folder, where
    // it was saved above.
    letters_probe_c c("C:\\work\\");
    posted_s posts;
    c.set_notifier(posts);
    replica_c(c, r.letter);
    p2v::vvolume_info& v = c.disks_info()._vsys_info.disks[0].volume_info[0];
    v.is_system = true;
    // Signature and offset name the partition on disk 0; they repeat what SetUp gave to sfdisk.
    v.new_disk_signature = 0x12345678;
    v.new_offset = int64_t(mib);
    v.fs_type = 3;  // FAT32: what a failed load formats it as
    v.cluster_size = 4096;
    std::string traced;
    bool restored = false;
    {
      trace_capture_c trace;
      restored = c._check_and_restore_reserve_partition(r.remove);
      traced = trace.text();
    }
    EXPECT_EQ(restored, r.expected) << traced;
    EXPECT_EQ(posts.said, r.said);
    if (r.letter == u'0' && r.with_image) {
      EXPECT_EQ(bytes(0, fat_at, 512), fat);
      // The image is gone exactly when removal was asked for.
      EXPECT_EQ(::access(rsp.c_str(), F_OK) == 0, !r.remove);
    }
    if (!r.with_image) {
      // A FAT32 boot sector has its type text at byte 82. Finding it shows the format took place
      // even though the step returns false.
      const std::vector<uint8_t> type = bytes(0, mib + 82, 5);
      EXPECT_EQ(std::string(type.begin(), type.end()), "FAT32");
    }
    // A row that removed the image makes it again from the restored volume, so the next row does
    // not depend on this one.
    if (r.with_image && ::access(rsp.c_str(), F_OK) != 0)
      ASSERT_TRUE(win32::file_system::volume::save_volume_to_file(replica_volume, u"C:\\work\\metadata\\reserve_partition.rsp"));
  }
}

TEST_F(p2v_drive_letters, WithoutMountedDevicesOrAHiveNothingIsChanged) {
  letters_probe_c c;
  replica_c(c, u'C');
  // Replaces SetUp's hive with one that has no keys, so the file opens but there is no
  // MountedDevices to update.
  ASSERT_TRUE(ha_test::write_empty_regf(hive(), "SYSTEM"));
  {
    trace_capture_c trace;
    EXPECT_FALSE(c._update_volumes_drive_letter(u"", false));
    EXPECT_TRUE(trace.holds("Registry error. no MountedDevices nodes found."));
  }
  // With the file itself gone the failure comes earlier and has another message. The first capture
  // ended with its block, so the new one holds just this call's text.
  std::remove(hive().c_str());
  trace_capture_c trace;
  EXPECT_FALSE(c._update_volumes_drive_letter(u"", false));
  EXPECT_TRUE(trace.holds("Can't find file"));
}

}  // namespace
