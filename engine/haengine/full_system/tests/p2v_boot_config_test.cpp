// The replica's boot.ini and BCD store given its own disks and partitions,
// on disk images the disk model serves; the files read back as text or with
// hivexget rather than by our own readers.
#include <gtest/gtest.h>

#include "bcd_store.h"
#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "posted_ids.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"
#include "sleep_recorder.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/vds.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "utl/notify_sink.h"

namespace {

// Publishes the steps that rewrite the boot files, so each can be run alone. Two tests go through
// update_boot_information instead, which runs the steps in order. In both cases the input is what
// source() put into disks_info(), and the result is read back from the drive's directory or the
// disk image.
class boot_probe_c : public p2v_controller {
 public:
  boot_probe_c() : p2v_controller("1", 7, nullptr, nullptr, true) {}
  using p2v_controller::_check_and_update_chs;
  using p2v_controller::_update_bcd_file;
  using p2v_controller::_update_bootini_file;
};

constexpr const char* token_user_sid = "S-1-5-21-1-2-3-1001";
// Names partition 2, while the test disks have a single partition. An entry that was not rewritten
// is therefore told apart from a right one.
const char* const replica_old_arc = "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS";

// Builds both the file given and the file expected, so a comparison covers every line and line
// ending and not just the changed entry.
std::string boot_ini_text(const std::string& default_entry, const std::string& os_lines) {
  return "[boot loader]\r\ntimeout=30\r\ndefault=" + default_entry + "\r\n[operating systems]\r\n" + os_lines;
}

// Disk n (MBR 0x1234567<n>) holds one NTFS-typed partition at 1 MiB; its
// volume's GUID name, as the disk model gives it, maps to drives/<letter>.
class p2v_boot_config : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf")
        << "user " << token_user_sid << "\ngroup S-1-5-32-544 7\nprivilege SeTakeOwnershipPrivilege 0\n"
        << "privilege SeBackupPrivilege 2\nprivilege SeRestorePrivilege 2\n";
    plat::reset_process_token();
    // Maps the volumes of both disks although only disk 0 is made here; a test that needs the
    // second calls disk(1) itself.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n" << volume_line(0, 'C') << volume_line(1, 'D');
    disk(0);
  }
  void TearDown() override {
    release_vds_service();
    plat::reset_process_token();
    disk_image_fixture::TearDown();
  }
  static std::string guid_name(int n) {
    // An MBR volume's name is made of the disk's signature and the partition's offset: sector 2048
    // times 512 is 0x100000, the digits at the end. The number has to be a single digit.
    return "Volume{1234567" + std::to_string(n) + "-0000-0000-0000-000000100000}";
  }
  static std::string volume_line(int n, char letter) {
    return guid_name(n) + " = drives/" + std::string(1, letter) + "\n";
  }
  void disk(int n) {
    // Disk 0 goes with letter C and disk 1 with D. The 65536 sectors make a partition of 32 MiB on
    // a disk of 64 MiB.
    make_image(n, 64 * mib);
    sfdisk(n, "label: dos\\nlabel-id: 0x1234567" + std::to_string(n) + "\\nstart=2048, size=65536, type=7\\n");
    plat::make_dirs(_root + "/drives/" + std::string(1, char('C' + n)));
  }
  // The VDS name of disk n's volume, as the new-disk step records it.
  static std::u16string dos_name(int n) {
    // Looks among the volumes this host knows for the one whose disk signature is 0x12345670 + n.
    // Disk n has to exist before this is asked, as the name is otherwise empty.
    for (vds_volume_c& v : vds_volume_c::get_all_volumes()) {
      mbr_volume_path_s p;
      vds_volume_prop_s prop;
      if (v.refresh_property(prop) && v.get_mbr_basic_volume_path(p, u"") && p.signature == 0x12345670u + uint32_t(n))
        return prop.name;
    }
    return {};
  }
  // The replica's volume on disk n as the source's volume with that letter.
  p2v::vvolume_info volume(int n, char16_t letter, bool boot, bool system) {
    // guid and name stand for the source's volume, the fields with "new" in them for the replica's
    // volume on this host. The steps translate from the first to the second, so the two must
    // differ.
    p2v::vvolume_info v;
    v.is_protected = true;
    v.is_boot = boot;
    v.is_system = system;
    v.driver_letter = letter;
    v.guid = u"{aaaaaaaa-0000-0000-0000-00000000000" + std::u16string(1, char16_t(u'1' + n)) + u"}";
    v.name = u"\\\\?\\Volume" + v.guid + u"\\";
    const std::string g = guid_name(n);
    v.new_name = u"\\\\?\\" + std::u16string(g.begin(), g.end()) + u"\\";
    // Leaves out the 6 characters of "Volume" and keeps the braces.
    v.new_guid = std::u16string(g.begin() + 6, g.end());
    v._new_dos_device_name = dos_name(n);
    v.new_disk_signature = int32_t(0x12345670 + n);
    return v;
  }
  // Replaces the controller's record of the source: each inner list becomes one disk, in order.
  // The position in this list is what the rdisk number in boot.ini is checked against.
  void source(boot_probe_c& c, int32_t os, std::vector<std::vector<p2v::vvolume_info>> disks,
              const char16_t* windows_dir = u"C:\\WINDOWS") {
    p2v::p2v_disks_info& info = c.disks_info();
    info._vsys_info.os = os;
    info._vsys_info.sys_vol_path = windows_dir;
    info._vsys_info.disks.clear();
    int n = 0;
    for (auto& volumes : disks) {
      p2v::vdisk_info d;
      // The source's signatures are aabbccd0, aabbccd1 and so on, unlike the replica's 0x1234567n,
      // so an old signature left in place can be told from a new one.
      d.signature = u"aabbccd" + std::u16string(1, char16_t(u'0' + n++));
      d.partition_style = 1;
      d.volume_info = std::move(volumes);
      info._vsys_info.disks.push_back(std::move(d));
    }
  }
  // Writes a new hive each time and thereby drops what an earlier row merged into it. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  void windows_on(char letter) {
    const std::string hive = _root + "/drives/" + std::string(1, letter) + "/WINDOWS/system32/config/system";
    plat::make_dirs(_root + "/drives/" + std::string(1, letter) + "/WINDOWS/system32/config");
    ASSERT_TRUE(ha_test::write_empty_regf(hive, "SYSTEM"));
    ASSERT_TRUE(ha_test::hivex_merge(hive, "HKEY_LOCAL_MACHINE\\SYSTEM",
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control]\n"
                                     "\"SystemBootDevice\"=\"multi(0)disk(0)rdisk(0)partition(2)\"\n"));
  }
  std::string bcd() const { return _root + "/drives/C/Boot/BCD"; }
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(p2v_boot_config, EachStoreIsLeftToItsOwnSystems) {
  // Without disks or files either step that ran would fail.
  struct row {
    int32_t os;
    bool bcd;
    const char* what;
  } rows[] = {{2, true, "a 2003 source's store"}, {5, false, "a 2008 source's boot.ini"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    boot_probe_c c;
    source(c, r.os, {});
    trace_capture_c trace;
    // The system's number decides before anything else is looked at: 2 has a boot.ini and 5 a BCD
    // store. Success with an empty trace shows that the other step returned at once.
    EXPECT_TRUE(r.bcd ? c._update_bcd_file(u"") : c._update_bootini_file(u"", u""));
    EXPECT_EQ(trace.text(), "");
  }
}

TEST_F(p2v_boot_config, BootIniNamesTheReplicasDiskAndPartition) {
  const std::string os = std::string(replica_old_arc) + "=\"Windows Server 2003\" /fastdetect\r\n";
  struct row {
    const char* what;
    bool second_disk;
    std::string arc;
  } rows[] = {
      // One partition both boot and system: one disk, index 0.
      {"one volume", false, "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS"},
      // Windows on the list's second disk outside Windows PE: index 1, another disk.
      {"boot volume on the second disk", true, "multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    boot_probe_c c;
    // Windows moves to D on the second disk, so the hive is there, while boot.ini stays on C, the
    // system volume. Disk 1 is made before volume(1, ...) asks for its name.
    if (r.second_disk) {
      disk(1);
      windows_on('D');
      source(c, 2, {{volume(0, u'C', false, true)}, {volume(1, u'D', true, false)}}, u"D:\\WINDOWS");
    } else {
      windows_on('C');
      source(c, 2, {{volume(0, u'C', true, true)}});
    }
    put("boot.ini", boot_ini_text(replica_old_arc, os));
    std::string traced;
    bool updated = false;
    {
      trace_capture_c trace;
      updated = c._update_bootini_file(u"", u"");
      traced = trace.text();
    }
    ASSERT_TRUE(updated) << traced;
    // The path is replaced in the default line and in the system's own entry, as the two have to
    // agree. The entry keeps its title and switches and gets /BOOTLOG at its end.
    EXPECT_EQ(content("boot.ini"), boot_ini_text(r.arc, r.arc + "=\"Windows Server 2003\" /fastdetect /BOOTLOG\r\n"));
  }
}

TEST_F(p2v_boot_config, WhatTheStepsCannotFindOrNeedNot) {
  windows_on('C');
  struct row {
    const char* what;
    // A source without a boot or system volume to work on is no failure: the step says so and
    // returns true. A missing boot.ini, or a volume that is recorded but cannot be found, returns
    // false.
    int32_t os;
    bool boot, system, with_ini, known_volume, expected;
    const char* traced;
  } rows[] = {
      {"no boot.ini", 2, true, true, false, true, false, "Unable to find file"},
      {"no boot volume for boot.ini", 2, false, true, true, true, true, "No boot volume protected."},
      {"a volume VDS does not know", 2, true, true, true, false, false, "Failed to get vds volume"},
      {"no boot volume for the store", 5, false, true, false, true, true, "No boot volume protected."},
      {"no system volume for the store", 5, true, false, false, true, true, "No system volume protected."},
      {"a store's volume VDS does not know", 5, true, true, false, false, false, "Failed to get vds volume"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Removes the file an earlier row may have left, since the first row depends on its absence.
    std::remove(host("boot.ini").c_str());
    if (r.with_ini) put("boot.ini", boot_ini_text(replica_old_arc, ""));
    boot_probe_c c;
    p2v::vvolume_info v = volume(0, u'C', r.boot, r.system);
    // A well-formed device name that none of this host's volumes has, so it is the lookup that
    // fails.
    if (!r.known_volume) v._new_dos_device_name = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume99";
    std::vector<p2v::vvolume_info> volumes = {v};
    // The system disk is still found by a system volume left unprotected.
    if (!r.system) {
      volumes.push_back(volume(0, u'C', false, true));
      volumes.back().is_protected = false;
    }
    source(c, r.os, {volumes});
    trace_capture_c trace;
    EXPECT_EQ(r.os >= 4 ? c._update_bcd_file(u"") : c._update_bootini_file(u"", u""), r.expected);
    EXPECT_TRUE(trace.holds(r.traced)) << trace.text();
  }
}

TEST_F(p2v_boot_config, TheStoreNamesTheReplicasSignatureAndOffsets) {
  plat::make_dirs(_root + "/drives/C/Boot");
  ASSERT_TRUE(ha_test::write_empty_regf(bcd(), "BCD"));
  ASSERT_TRUE(ha_test::hivex_merge(bcd(), "HKEY_LOCAL_MACHINE\\BCD", ha_test::store_text(ha_test::store_s())));
  boot_probe_c c;
  source(c, 5, {{volume(0, u'C', true, true)}});
  std::string traced;
  bool updated = false;
  {
    trace_capture_c trace;
    updated = c._update_bcd_file(u"");
    traced = trace.text();
  }
  ASSERT_TRUE(updated) << traced;
  // The partition's offset at 32, the MBR style at 52, the signature at 56.
  for (const char* object : {ha_test::boot_manager, ha_test::loader}) {
    SCOPED_TRACE(object);
    // 11000001 is the device an entry's own program is loaded from. The boot manager and the
    // loader each have one, and both have to be changed.
    const std::vector<uint8_t> device = ha_test::bcd_element(bcd(), object, "11000001");
    ASSERT_EQ(device.size(), 88u);
    // 1 MiB is 0x100000, which puts 0x10 in the third byte when stored low byte first. The
    // signature 0x12345670 is stored the same way, as 70 56 34 12.
    EXPECT_EQ(std::vector<uint8_t>(device.begin() + 32, device.begin() + 40),
              (std::vector<uint8_t>{0, 0, 0x10, 0, 0, 0, 0, 0}));
    EXPECT_EQ(device[52], 1);
    EXPECT_EQ(std::vector<uint8_t>(device.begin() + 56, device.begin() + 60),
              (std::vector<uint8_t>{0x70, 0x56, 0x34, 0x12}));
  }
}

TEST_F(p2v_boot_config, TheGeometryStepStopsAtTheVolumeThatCannotBeWritten) {
  int rc = 0;
  // The offset counts sectors and the size blocks of 1 KiB: 32768 of them are 32 MiB, exactly the
  // partition's 65536 sectors.
  const std::string out = run("mkfs.fat --offset=2048 " + image(0) + " 32768", &rc);
  ASSERT_EQ(rc, 0) << out;
  boot_probe_c c;
  source(c, 5, {{volume(0, u'C', true, true)}});
  // Byte 446 begins the MBR's first partition entry: the active flag, then three bytes of starting
  // CHS. With these zeroed, a later value shows that the step wrote them.
  put_bytes(0, 446, {0x80, 0, 0, 0});  // made active, its first CHS zeroed
  const std::vector<uint8_t> mbr = bytes(0, 0, 512);
  // Makes writes to the disk fail. The step has to report the volume, and the sector has to stay
  // as it was read just before.
  put_faults("disk0.write = 5\n");
  {
    trace_capture_c trace;
    EXPECT_FALSE(c._check_and_update_chs());
    EXPECT_TRUE(trace.holds("Failed to update CHS information for volume")) << trace.text();
  }
  EXPECT_EQ(bytes(0, 0, 512), mbr);

  // Clears the fault and runs the same controller again, so the write error was the one thing in
  // its way.
  put_faults("");
  std::string traced;
  bool updated = false;
  {
    trace_capture_c trace;
    updated = c._check_and_update_chs();
    traced = trace.text();
  }
  EXPECT_TRUE(updated) << traced;
  EXPECT_NE(bytes(0, 446 + 1, 3), (std::vector<uint8_t>{0, 0, 0}));
}

// The whole boot update: a drive-letter step that fails (the replica's hive
// has no MountedDevices) leaves boot.ini and the BCD store byte for byte as
// they were; with the key there every step runs and the file changes.
TEST_F(p2v_boot_config, ABootUpdateStopsBeforeTheBootFilesWhenTheLettersFail) {
  int rc = 0;
  const std::string out = run("mkfs.fat --offset=2048 " + image(0) + " 32768", &rc);
  ASSERT_EQ(rc, 0) << out;
  put_bytes(0, 446, {0x80});
  plat::make_dirs(_root + "/drives/C/Boot");
  struct row {
    const char* what;
    int32_t os;
    const char* file;
  } rows[] = {{"boot.ini of a 2003 source", 2, "boot.ini"}, {"the BCD store of a 2008 source", 5, "Boot/BCD"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new hive for each row, without MountedDevices. The first row merges that key in, and
    // without the new hive the second row would have no failing step.
    windows_on('C');
    put("boot.ini", boot_ini_text(replica_old_arc, std::string(replica_old_arc) + "=\"Windows\" /fastdetect\r\n"));
    ASSERT_TRUE(ha_test::write_empty_regf(bcd(), "BCD"));
    ASSERT_TRUE(ha_test::hivex_merge(bcd(), "HKEY_LOCAL_MACHINE\\BCD", ha_test::store_text(ha_test::store_s())));
    const std::string before = content(r.file);
    boot_probe_c c;
    posted_s posts;
    c.set_notifier(posts);
    source(c, r.os, {{volume(0, u'C', true, true)}});
    {
      trace_capture_c trace;
      EXPECT_FALSE(c.update_boot_information(u"", false));
      // One message and no more: the update starts, then ends at the drive letters.
      EXPECT_EQ(posts.said, std::vector<std::string>{"IR03200"});
      EXPECT_TRUE(trace.holds("Failed to update volumes drive letter.")) << trace.text();
    }
    EXPECT_EQ(content(r.file), before);

    // Adds the key the letter step needs. The value for C: has the 12 bytes of an MBR volume, 4 of
    // signature and 8 of offset, filled with 0xee so that they name no volume here.
    ASSERT_TRUE(ha_test::hivex_merge(host("WINDOWS/system32/config/system"), "HKEY_LOCAL_MACHINE\\SYSTEM",
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=hex:" +
                                         ha_test::reg_hex(std::vector<uint8_t>(12, 0xee)) + "\n"));
    std::string traced;
    bool updated = false;
    {
      trace_capture_c trace;
      updated = c.update_boot_information(u"", false);
      traced = trace.text();
    }
    EXPECT_TRUE(updated) << traced;
    // Only a difference is checked here; what the files come to say is the matter of the tests for
    // each step.
    EXPECT_NE(content(r.file), before);
  }
}

// The whole boot update over the stores a copied system may carry: a Windows
// system's partitions come to name the replica's disk and offset; a store of
// RAM disks keeps its devices; a store whose boot manager device is too short
// to be one stops the update and is left as it was.
TEST_F(p2v_boot_config, TheBootUpdatePointsTheStoresPartitionsAtTheReplicasDisk) {
  int rc = 0;
  const std::string out = run("mkfs.fat --offset=2048 " + image(0) + " 32768", &rc);
  ASSERT_EQ(rc, 0) << out;
  put_bytes(0, 446, {0x80});
  plat::make_dirs(_root + "/drives/C/Boot");
  const std::vector<uint8_t> source_offset{0, 0, 0x10, 0, 0, 0, 0, 0};
  // Both devices have the same offset, 0x100000, and differ in the signature: the source's in this
  // one, the replica's 0x12345670 in the next. A device equal to the second has therefore been
  // rewritten.
  const std::vector<uint8_t> copied = ha_test::partition_element(false, {0xaa, 0xbb, 0xcc, 0xd0}, source_offset);
  const std::vector<uint8_t> replica = ha_test::partition_element(false, {0x70, 0x56, 0x34, 0x12}, source_offset);
  struct row {
    const char* what;
    std::vector<ha_test::bcd_object_s> store;
    bool updated;
    std::vector<uint8_t> device;  // the manager's and the loader's afterwards; empty: as before
  } rows[] = {
      {"a Windows system's store", ha_test::windows_store(copied, copied), true, replica},
      {"a recovery medium's store", ha_test::medium_store(), true, {}},
      {"a manager device too short to be one", ha_test::windows_store(std::vector<uint8_t>(16, 0), copied), false, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    windows_on('C');
    // Lets the letter step succeed, so a row's outcome depends on its store alone.
    ASSERT_TRUE(ha_test::hivex_merge(host("WINDOWS/system32/config/system"), "HKEY_LOCAL_MACHINE\\SYSTEM",
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=hex:" +
                                         ha_test::reg_hex(std::vector<uint8_t>(12, 0xee)) + "\n"));
    ASSERT_TRUE(ha_test::write_store(bcd(), r.store));
    const ha_test::store_values_t before = ha_test::store_values(bcd());
    boot_probe_c c;
    posted_s posts;
    c.set_notifier(posts);
    source(c, 5, {{volume(0, u'C', true, true)}});
    std::string traced;
    bool updated = false;
    {
      trace_capture_c trace;
      updated = c.update_boot_information(u"", false);
      traced = trace.text();
    }
    EXPECT_EQ(updated, r.updated) << traced;
    const ha_test::store_values_t after = ha_test::store_values(bcd());
    // The manager's and the loader's own device, and 21000001, the loader's device for the Windows
    // it starts. If one of the three kept the source's signature, the replica's start would look
    // for a disk that is not there.
    for (const auto& [object, element] : {std::pair{ha_test::boot_manager, "11000001"},
                                          std::pair{ha_test::loader, "11000001"}, std::pair{ha_test::loader, "21000001"}})
      EXPECT_EQ(ha_test::store_value(after, object, element),
                r.device.empty() ? ha_test::store_value(before, object, element) : r.device)
          << object << " " << element;
    // What hivexget reads from the file.
    if (!r.device.empty()) EXPECT_EQ(ha_test::bcd_element(bcd(), ha_test::loader, "21000001"), r.device);
    // After a failed update the whole store is compared, not just the three devices, so that no
    // element can have been written before the short one was met.
    if (!r.updated) EXPECT_TRUE(after == before);
  }
}

}  // namespace
