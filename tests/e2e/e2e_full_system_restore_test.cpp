// A bare-metal restore across three engine processes (haengine_doubles with
// the real synchronisation): the replica host keeps the protected machine's
// disks on the simulated ESX server after the first synchronisation; a blank
// machine inside Windows PE is laid out after the replica's record and takes
// the replica's volumes back over a recovery scenario run from the replica.
// The restored NTFS volume is a file system in the blank machine's disk
// image (mounted through ntfs-3g as a replica's disks are), read back from
// the image; the FAT one keeps the disk stand-in's folder under storage/vol,
// written into its partition by the engine's stop, and read back so too.
// The source's E: holds a Windows: once the data is back the restored system
// is made bootable (its boot store names the restored disk), its drivers are
// asked of the wizard's side and the machine is restarted once.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_full_system_restore.h"

namespace {

using ha_test::wait_for;

class e2e_full_system_restore : public e2e_full_system_fixtures::e2e_full_system_restore_base {
 protected:
  // A volume's files but those the restored system's boot step changes (its
  // boot store and system hive) or adds (its copy of the restore's logs).
  static std::map<std::string, std::string> unedited(std::map<std::string, std::string> files) {
    std::erase_if(files, [](const auto& f) {
      return f.first == "Boot/BCD" || f.first == "EFI/Microsoft/Boot/BCD" || f.first == "Windows/system32/config/system" ||
             f.first.rfind("Windows/temp/tdx_logs_", 0) == 0;
    });
    return files;
  }
  // The device the host gave the volume at a drive of root ("\\Device\\HarddiskVolume2").
  static std::string device_of_drive(const std::string& root, const char* drive) {
    const std::string own = plat::host_root();
    plat::set_host_root(root);
    const std::string device = plat::volume_device(drive);
    plat::set_host_root(own);
    return device;
  }
  static std::string slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }
  static std::vector<std::string> lines_of(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(ha_test::read_text(file));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The source's Windows restored onto the blank machine, made bootable and
  // restarted once; with uefi its ESP is F: (put_uefi_source).
  void restores_windows(bool uefi) {
    std::filesystem::last_write_time(m + "/drives/E/readme.txt",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    ASSERT_NO_FATAL_FAILURE(uefi ? put_uefi_source() : put_windows_source());
    ASSERT_NO_FATAL_FAILURE(lay_out_and_run({"HA_DOUBLES_REAL_SYNC=1"}, {"HA_DOUBLES_REAL_SYNC=1"}));
    ASSERT_NO_FATAL_FAILURE(start_inject_server());
    const std::string sync = send(r, replica_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"}, 13);
    ASSERT_NE(sync.find("Result=\"True\""), std::string::npos) << sync << trace(r);
    ASSERT_TRUE(wait_for([&] { return ha_test::count_of(trace(r), "SR00193") >= 1; }, std::chrono::seconds(120)))
        << trace(r) << "\n----- restored\n" << trace(b);
    // Once the data is back the restored system is made bootable, its drivers
    // injected, and the machine restarted once ("BMRReboot").
    const std::string requests = b + "/reboot/shutdown_requests";
    ASSERT_TRUE(wait_for([&] { return ha_test::count_of(ha_test::read_text(requests), "\n") >= 1; },
                         std::chrono::seconds(60)))
        << trace(b);
    EXPECT_EQ(ha_test::count_of(trace(b), "Successfully make the destination machine to be bootable."), 1u) << trace(b);
    EXPECT_EQ(ha_test::count_of(trace(b), "P2V BMR Restore controller perform driver injection completely."), 1u)
        << trace(b);
    // Every file of the source's volumes on the restored machine's volumes, at
    // the letters the source gave them; of E: the boot step changes the boot
    // store and the system hive and adds its copy of the restore's logs.
    for (const char* drive : {"E", "F"}) {
      SCOPED_TRACE(drive);
      const std::string restored_volume = volume_folder(b, std::string(drive) + ":/");
      ASSERT_FALSE(restored_volume.empty()) << trace(b);
      EXPECT_TRUE(wait_for([&] { return unedited(tree(restored_volume)) == unedited(tree(m + "/drives/" + drive)); },
                           std::chrono::seconds(60)))
          << restored_volume << "\n" << trace(b);
    }
    // Each restored volume's device opened at once for its consistency check
    // (its bytes are its disk's partition), with no attempt retried.
    EXPECT_EQ(ha_test::count_of(trace(b), "Failed to open volume"), 0u) << trace(b);
    // The ESP's by its device name (it has no volume GUID path).
    const std::string esp_device = uefi ? device_of_drive(b, "F:") : std::string();
    EXPECT_EQ(ha_test::count_of(trace(b), "-000000100000}: done"), uefi ? 1u : 2u) << trace(b);
    if (uefi) {
      ASSERT_FALSE(esp_device.empty());
      EXPECT_EQ(ha_test::count_of(trace(b), "//?/GLOBALROOT" + slashed(esp_device) + "/: done"), 1u) << trace(b);
      // The firmware's boot entries imported from the restored ESP's store,
      // after the enumeration Hyper-V's machine asks first.
      const std::string store = "\\\\?\\GLOBALROOT" + esp_device + "\\EFI\\Microsoft\\Boot\\BCD";
      EXPECT_EQ(lines_of(bcdedit + ".log"), (std::vector<std::string>{"/enum|all|", "/import|" + store + "|/clean|"}))
          << trace(b);
    }
    // The spool moved onto the restored volume with the most room.
    EXPECT_TRUE(wait_for([&] { return ha_test::count_of(trace(b), "Change spool directory successfully") == 1; },
                         std::chrono::seconds(30)))
        << trace(b);
    EXPECT_EQ(ha_test::count_of(trace(b), "ER09002"), 0u) << trace(b);
    // The NTFS volume's files are in the restored disk's image: its file
    // system unmounted (the engine stopped first), read by ntfs-3g's own tools,
    // each file equal in bytes and modification time.
    restored.stop();
    {
      const std::string own = plat::host_root();
      plat::set_host_root(b);
      plat::storage::detach_all_images();
      plat::set_host_root(own);
    }
    const std::string part = _root + "/restored0.ntfs";
    ASSERT_TRUE(first_partition(b + "/storage/disk0.img", part));
    const std::string fix = output_of({"/usr/bin/ntfsfix", "-n", part});
    EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
    for (const auto& [name, bytes] : unedited(tree(m + "/drives/E"))) {
      SCOPED_TRACE(name);
      expect_master_file_in(part, name, bytes);
    }
    // The FAT volume's files too: the engine's stop wrote its folder into its
    // partition, whose files mtools copies out.
    const std::string fat_part = _root + "/restored1.fat", fat_files = _root + "/restored1";
    ASSERT_TRUE(partition_file(b + "/storage/disk1.img", fat_part));
    std::filesystem::create_directories(fat_files);
    output_of({"/usr/bin/env", "MTOOLS_SKIP_CHECK=1", "/usr/bin/mcopy", "-s", "-n", "-i", fat_part, "::/*", fat_files + "/"});
    EXPECT_EQ(unedited(tree(fat_files)), unedited(tree(m + "/drives/F")));
    // The restored boot store's devices name the restored disk (its new
    // signature) at its partition's offset, read back with hivexget; a UEFI
    // one's boot manager the restored ESP (its disk's and partition's GUIDs).
    const std::string store = _root + "/restored.bcd";
    if (uefi)
      std::filesystem::copy_file(fat_files + "/EFI/Microsoft/Boot/BCD", store);
    else
      std::ofstream(store, std::ios::binary) << output_of({"/usr/bin/ntfscat", part, "Boot/BCD"});
    std::vector<uint8_t> signature(4);
    {
      std::ifstream disk(b + "/storage/disk0.img", std::ios::binary);
      disk.seekg(440);
      disk.read(reinterpret_cast<char*>(signature.data()), 4);
    }
    EXPECT_NE(signature, std::vector<uint8_t>({0x11, 0x11, 0x11, 0x11}));
    const auto [esp_disk_id, esp_id] = gpt_ids(b + "/storage/disk1.img");
    EXPECT_NE(esp_id, esp_partition);
    for (const auto& [object, element] : std::vector<std::pair<std::string, std::string>>{
             {ha_test::boot_manager, "11000001"}, {ha_test::loader, "11000001"}, {ha_test::loader, "21000001"}}) {
      SCOPED_TRACE(object + " " + element);
      const bool on_esp = uefi && object == ha_test::boot_manager;
      EXPECT_EQ(ha_test::reg_hex(ha_test::bcd_element(store, object, element)),
                ha_test::reg_hex(on_esp ? ha_test::partition_element(true, guid_bytes(esp_disk_id), guid_bytes(esp_id))
                                        : partition_device(signature)))
          << trace(b);
    }
    // One restart asked for, when the machine was made bootable.
    EXPECT_EQ(ha_test::count_of(ha_test::read_text(requests), "InitiateSystemShutdownEx"), 1u)
        << ha_test::read_text(requests);
    // The restored disks are partitioned after the source's: each partition at
    // its start, with the type byte its file system gives it, of its volume's
    // size and 8 sectors. The NTFS partition is the source's to the sector; the
    // FAT one is its data area's size and 8 sectors, short of the source's.
    EXPECT_EQ(partitions_of(m + "/storage/disk0.img"), std::vector<std::string>{"2048 40960 7"});
    EXPECT_EQ(partitions_of(b + "/storage/disk0.img"), partitions_of(m + "/storage/disk0.img")) << trace(b);
    const std::string fat_type = uefi ? "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" : "6";
    EXPECT_EQ(partitions_of(m + "/storage/disk1.img"), std::vector<std::string>{"2048 40960 " + fat_type});
    // A UEFI machine's ESP has its type back once it is made bootable, and
    // the 8192 sectors a GPT system partition is given beyond its volume.
    EXPECT_EQ(partitions_of(b + "/storage/disk1.img"),
              std::vector<std::string>{"2048 " + std::to_string(fat_bytes / 512 + (uefi ? 8192 : 8)) + " " + fat_type})
        << trace(b);
  }
};

// The first synchronisation fills the replica's disks, the protected machine
// is gone; the blank machine's disks are laid out (GetHostInformation on the
// replica, GetDiskLayoutMapping and SetDiskLayout on the blank machine), the
// recovery scenario sends the package, the blank machine prepares its volumes
// and moves its roots onto them, and the synchronisation brings every file.
TEST_F(e2e_full_system_restore, ABlankMachineIsRestoredFromTheReplicasDisks) { restores_windows(false); }

// A UEFI machine: its EFI system partition (F:, reached by its device name,
// as it has no volume GUID path on Windows) comes back with its files, its
// type and a boot store naming the restored disks, and the firmware's boot
// entries are imported from that store, after an enumeration (Hyper-V).
TEST_F(e2e_full_system_restore, AUefiMachineIsRestoredAndItsBootEntriesImportedFromTheRestoredEsp) {
  restores_windows(true);
}

// The sending engine killed (-9) while the restore streams, once the first
// bulk file is whole on the restored volume (the restored machine's writes
// slowed so that the rest is still to come): started again, a rerun of the
// recovery scenario completes, and every file of both volumes is restored.
TEST_F(e2e_full_system_restore, ASendingEngineKilledMidRestoreLosesNothingAndARerunCompletes) {
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 7919) >> 5);
  std::filesystem::create_directories(m + "/drives/E/bulk");
  for (int i = 0; i < 8; ++i) std::ofstream(m + "/drives/E/bulk/f" + std::to_string(i) + ".bin") << block << i;
  std::ofstream(b + "/faults") << "slow 20 */storage/vol/*\n";
  ASSERT_NO_FATAL_FAILURE(
      lay_out_and_run({"HA_DOUBLES_REAL_SYNC=1"}, {"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_FAULTS=1"}));
  const std::string volume = volume_folder(b, "E:/");
  ASSERT_FALSE(volume.empty()) << trace(b);
  const std::string sync = send(r, replica_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"}, 13);
  ASSERT_NE(sync.find("Result=\"True\""), std::string::npos) << sync << trace(r);
  ASSERT_TRUE(wait_for([&] { return ha_test::read_text(volume + "/bulk/f0.bin") == block + "0"; },
                       std::chrono::seconds(120)))
      << trace(b);
  replica.kill();
  ASSERT_EQ(ha_test::count_of(trace(r), "SR00193"), 0u) << "the restore ended before the kill";
  std::filesystem::remove(b + "/faults");
  ASSERT_TRUE(replica.restart()) << replica.failure();
  // Started again, the engine resumes the scenario, which an out-of-band
  // synchronisation cannot do by itself: it stops (ER03001); the user's
  // rerun starts it anew.
  ASSERT_TRUE(wait_for([&] { return ha_test::count_of(trace(r), "SR00096") >= 1; }, std::chrono::seconds(60)))
      << trace(r);
  ASSERT_GE(ha_test::count_of(trace(r), "ER03001"), 1u) << trace(r);
  ASSERT_TRUE(wait_for(
      [&] {
        return scenario_list(r, replica_port).find("State=\"Running\"") == std::string::npos &&
               scenario_list(b, restored_port).find("State=\"Running\"") == std::string::npos;
      },
      std::chrono::seconds(60)))
      << scenario_list(r, replica_port) << scenario_list(b, restored_port) << trace(r) << "\n----- restored\n"
      << trace(b);
  const std::string again = send(r, replica_port, "Run", {"out_of_band_sync=True"}, 13);
  ASSERT_NE(again.find("Result=\"True\""), std::string::npos) << again << trace(r);
  ASSERT_TRUE(wait_running(b, restored_port, std::chrono::seconds(60))) << trace(b) << "\n----- replica\n" << trace(r);
  const std::string resync = send(r, replica_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"}, 13);
  ASSERT_NE(resync.find("Result=\"True\""), std::string::npos) << resync << trace(r);
  ASSERT_TRUE(wait_for([&] { return ha_test::count_of(trace(r), "SR00193") >= 1; }, std::chrono::seconds(120)))
      << trace(r) << "\n----- restored\n" << trace(b);
  for (const char* drive : {"E", "F"}) {
    SCOPED_TRACE(drive);
    const std::string restored_volume = volume_folder(b, std::string(drive) + ":/");
    EXPECT_TRUE(wait_for([&] { return tree(restored_volume) == tree(m + "/drives/" + drive); },
                         std::chrono::seconds(60)))
        << restored_volume << "\n" << trace(b);
  }
}

}  // namespace
