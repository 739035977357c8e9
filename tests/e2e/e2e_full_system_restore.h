// The bare-metal restore's fixture across three engine processes
// (haengine_doubles with the real synchronisation): the replica host keeps
// the protected machine's disks on the simulated ESX server after the first
// synchronisation; a blank machine inside Windows PE ("b", two empty disk
// images whose NTFS volumes are mounted for real) is laid out after the
// replica's record and runs the recovery scenario the replica sends
// (tests/e2e/e2e_full_system_restore_test.cpp, and the benchmark
// tests/e2e/bench/full_system_restore_bench.cpp).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bcd_store.h"
#include "e2e_full_system.h"
#include "platform/host_facts.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace e2e_full_system_fixtures {

// One value of a command's answer as the test client prints it (a line,
// then the answer's element).
inline std::string answer_value(const std::string& answer, const char* name) {
  const size_t at = answer.find('<');
  xml_tree_c tree;
  if (at == std::string::npos || !tree.load_from_str(answer.c_str() + at, false, false) || !tree.root()) return {};
  const char* v = tree.root()->attribute_text(name);
  return v ? v : "";
}

class e2e_full_system_restore_base : public e2e_full_system_two_disks {
 protected:
  void SetUp() override {
    e2e_full_system_two_disks::SetUp();
    if (HasFatalFailure()) return;
    // The master's volumes are folders standing for the file systems on the
    // 20 MiB partitions of its disks, each of the size it reports: NTFS all
    // but the partition's last sector in whole clusters, FAT its data area
    // (10211 clusters of 2048 bytes as mkfs.fat made it).
    std::ofstream(m + "/volume_facts.cfg") << "E: guid=" << e2e_full_system_fixtures::volume_guid
                                           << " fs=NTFS cluster=4096 size=" << ntfs_bytes << "\nF: guid=" << data_guid
                                           << " fs=FAT cluster=512 size=" << fat_bytes << "\n";
    b = _root + "/b";
    restored_port = ha_test::free_port();
    seed(b, restored_port, "");
    std::filesystem::create_directories(b + "/storage");
    for (int n = 0; n < 2; ++n) {
      const std::string disk = b + "/storage/disk" + std::to_string(n) + ".img";
      std::ofstream(disk).close();
      std::filesystem::resize_file(disk, uint64_t(64) << 20);
    }
    std::ofstream(b + "/host_facts.cfg", std::ios::app) << "version = 6.2.9200\nwinpe_version = 4.0\nfirmware = bios\n";
    // The blank machine's NTFS volumes are file systems in its disks' images.
    std::ofstream(b + "/storage/vds.cfg") << "mount_host_ntfs = yes\n";
  }
  void TearDown() override {
    if (restored.running()) restored.kill();
    if (inject_server.started() && !inject_server.wait(0)) {
      inject_server.terminate(1);
      inject_server.wait(plat::process_c::infinite);
    }
    const std::string own = plat::host_root();
    plat::set_host_root(b);
    plat::storage::detach_all_images();
    plat::set_host_root(own);
    e2e_full_system_two_disks::TearDown();
  }
  // Each partition of a disk image as "start size type", from sfdisk's dump.
  static std::vector<std::string> partitions_of(const std::string& image) {
    std::vector<std::string> rows;
    std::istringstream dump(output_of({"/usr/sbin/sfdisk", "--dump", image}));
    for (std::string line; std::getline(dump, line);) {
      if (line.find("start=") == std::string::npos) continue;
      std::string row;
      for (const char* key : {"start=", "size=", "type="}) {
        size_t at = line.find(key);
        if (at == std::string::npos) continue;
        at = line.find_first_not_of(' ', at + std::strlen(key));
        row += (row.empty() ? "" : " ") + line.substr(at, line.find(',', at) - at);
      }
      rows.push_back(row);
    }
    return rows;
  }
  // The first partition of a disk image, MBR or GPT, copied out to a file of its own.
  static bool partition_file(const std::string& image, const std::string& out) {
    const std::vector<std::string> rows = partitions_of(image);
    uint64_t start = 0, count = 0;
    if (rows.empty() || !(std::istringstream(rows.front()) >> start >> count) || !count) return false;
    std::ifstream f(image, std::ios::binary);
    std::string bytes(count * 512, '\0');
    f.seekg(std::streamoff(start * 512));
    return f.read(bytes.data(), std::streamsize(bytes.size())) && bool(std::ofstream(out, std::ios::binary) << bytes);
  }
  // A GPT disk image's GUID and its first partition's, from sfdisk's dump.
  static std::pair<std::string, std::string> gpt_ids(const std::string& image) {
    std::pair<std::string, std::string> ids;
    std::istringstream dump(output_of({"/usr/sbin/sfdisk", "--dump", image}));
    for (std::string line; std::getline(dump, line);) {
      if (line.rfind("label-id: ", 0) == 0) ids.first = line.substr(10);
      const size_t at = line.find("uuid=");
      if (at != std::string::npos && ids.second.empty()) ids.second = line.substr(at + 5, 36);
    }
    return ids;
  }
  // The first synchronisation fills the replica's disks, the protected
  // machine is gone; the blank machine's disks are laid out (GetHostInformation
  // on the replica, GetDiskLayoutMapping and SetDiskLayout on the blank
  // machine, started with restored_env) and the recovery scenario runs from
  // the replica, started anew with replica_env, until the blank machine runs it.
  void lay_out_and_run(const std::vector<std::string>& replica_env, const std::vector<std::string>& restored_env) {
    ASSERT_NO_FATAL_FAILURE(run_engines({&master, m, master_port, {}, master_program}, {{&replica, r, replica_port}},
                                        {"HA_DOUBLES_REAL_SYNC=1"}, std::chrono::seconds(60)));
    const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
    const std::string mounted = volume_folder(r, "P:/vm/12/E/");
    ASSERT_FALSE(mounted.empty()) << trace(r);
    ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_filed(trace(m), "SR00193") >= 1; }, forward_patience))
        << trace(m);
    const std::string stopped = send(m, master_port, "Stop");
    ASSERT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
    ASSERT_TRUE(ha_test::wait_for([&] { return replica_attachments() == 0; }, std::chrono::seconds(60)));
    master.kill();

    restored = start(b, restored_port, restored_env);
    ASSERT_TRUE(restored.ready()) << restored.failure();
    const std::string host_info =
        send(r, replica_port, "GetHostInformation",
             {"ScenarioID=12", "HostIndex=2", "is_appliance_machine=True", "p2v_snapshot_guid="});
    const std::string layout = answer_value(host_info, "Disk_layout_data");
    ASSERT_FALSE(layout.empty()) << host_info << trace(r);
    const std::string mapped =
        send(b, restored_port, "GetDiskLayoutMapping", {"ScenarioID=12", "HostIndex=2", "Disk_layout_data=" + layout});
    const std::string mapping = answer_value(mapped, "Disk_layout_data");
    ASSERT_FALSE(mapping.empty()) << mapped << trace(b);
    const std::string set =
        send(b, restored_port, "SetDiskLayout", {"ScenarioID=12", "HostIndex=2", "disk_layout_mapping=" + mapping});
    ASSERT_NE(set.find("Result=\"True\""), std::string::npos) << set << trace(b);
    // The recovery scenario, run from the host that keeps the disks.
    const std::string platform = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                 ha_test::xml_data("VirtualPlatformType", "Esx", "VirtualPlatformType") +
                                 ha_test::xml_data("VirtualPlatform", "esx1.test", "String") +
                                 ha_test::xml_data("VirtualPlatformPort", "443", "Number") +
                                 ha_test::xml_data("storage_id", "[ds1]", "String") +
                                 ha_test::xml_data("VirtualMachineName", "rep", "String") + "</object>";
    const std::string body = ha_test::xml_data("OriginalID", "12", "Number") +
                             ha_test::xml_data("RecoveryNodeID", "1", "Number") +
                             ha_test::xml_data("IsBMRRestore", "True", "Bool");
    const std::string hosts = ha_test::local_node(
        1, replica_port, "E:/", ha_test::root_dir("F:/", "8") + platform,
        ha_test::local_node(2, restored_port, "E:/",
                            ha_test::root_dir("F:/", "8") + ha_test::xml_data("SpoolDirectory", "", "FullPath")));
    std::ofstream(config_dir(r, replica_port) + "/13_1.vkf") << ha_test::scenario_file(
        {.id = 13, .name = "S13", .application = "FullSystem", .product = "Dr", .mode = "Recovery"}, body, hosts);
    replica.kill();
    replica = start(r, replica_port, replica_env);
    ASSERT_TRUE(replica.ready()) << replica.failure();
    const std::string run = send(r, replica_port, "Run", {"out_of_band_sync=True"}, 13);
    ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << trace(r);
    ASSERT_TRUE(wait_running(b, restored_port, std::chrono::seconds(60)))
        << trace(b) << "\n----- replica\n" << trace(r);
  }
  // The source's E: holds a Windows (its hives and its boot store, whose
  // devices name its partition at 1 MiB of disk 0x11111111), and its engine
  // runs from its drive C:, the installation folder its record names; the
  // blank machine restarts once it is made bootable.
  void put_windows_source() {
    ASSERT_NO_FATAL_FAILURE(put_windows_system_volume(m));
    std::ofstream(m + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\nF: = drives/F\n";
    // E: is the boot volume too (it holds the Windows folder).
    std::ofstream(m + "/storage/vol/{11111111-0000-0000-0000-000000100000}.state")
        << "system = yes\nboot = yes\nmounted = yes\n";
    std::filesystem::create_directories(m + "/drives/E/Boot");
    const std::vector<uint8_t> device = source_device();
    ASSERT_TRUE(ha_test::write_store(m + "/drives/E/Boot/BCD", ha_test::windows_store(device, device)));
    const std::string installed = m + "/drives/C/Program Files/QV/Keldrane TDX/Engine";
    std::filesystem::create_directories(installed);
    master_program = installed + "/haengine_doubles";
    std::error_code linked;
    std::filesystem::create_hard_link(HAENGINE_DOUBLES_PATH, master_program, linked);
    if (linked) std::filesystem::copy_file(HAENGINE_DOUBLES_PATH, master_program);
    std::ofstream(b + "/haengine_doubles.cfg", std::ios::app) << "BMRReboot = True\n";
    // Windows PE's drive X:, where the wizard's side of the injection writes its device list.
    std::ofstream(b + "/volumes.cfg") << "C: = drives/C\nX: = drives/X\n";
    std::filesystem::create_directories(b + "/drives/X");
    // The blank machine's disk controller, which the restored system knew
    // already: no driver to inject.
    std::filesystem::create_directories(b + "/devices");
    std::ofstream(b + "/devices/" + std::string(ahci_class) + ".cfg")
        << "[a]\nDeviceDesc = AHCI\nInstanceId = PCI\\VEN_8086&DEV_2922\\3&9\nHardwareIds = PCI\\VEN_8086&DEV_2922\n"
           "CompatibleIds = PCI\\CC_010601\n";
    const std::string top = "HKEY_LOCAL_MACHINE\\SYSTEM";
    auto multi = [](const std::string& text) {
      std::vector<uint8_t> units;
      for (char c : text + std::string(2, '\0')) units.insert(units.end(), {uint8_t(c), 0});
      return "hex(7):" + ha_test::reg_hex(units);
    };
    ASSERT_TRUE(ha_test::hivex_merge(
        m + "/drives/E/Windows/system32/config/system", top,
        "[" + top + "\\ControlSet001\\Enum]\n\n[" + top + "\\ControlSet001\\Enum\\PCI]\n\n[" + top +
            "\\ControlSet001\\Enum\\PCI\\VEN_8086&DEV_2922]\n\n[" + top +
            "\\ControlSet001\\Enum\\PCI\\VEN_8086&DEV_2922\\3&9]\n\"ClassGUID\"=\"" + ahci_class +
            "\"\n\"Service\"=\"storahci\"\n\"Mfg\"=\"Intel\"\n\"DeviceDesc\"=\"AHCI\"\n\"HardwareID\"=" +
            multi("PCI\\VEN_8086&DEV_2922") + "\n\"CompatibleIDs\"=" + multi("PCI\\CC_010601") + "\n\n"));
  }
  // A UEFI source: F: is its EFI system partition, on a GPT disk 1 (disk
  // GUID esp_disk, partition GUID the F: volume's), whose boot store
  // (EFI\Microsoft\Boot\BCD) names the ESP and E:'s partition; E: is the boot
  // volume only. The blank machine is a UEFI one of Hyper-V, whose stand-in
  // bcdedit logs each run.
  void put_uefi_source() {
    ASSERT_NO_FATAL_FAILURE(put_windows_source());
    write_gpt_disk(m + "/storage/disk1.img", esp_disk, esp_partition);
    ASSERT_TRUE(tool({"/usr/sbin/mkfs.fat", "--offset=2048", m + "/storage/disk1.img", "20480"}));
    std::filesystem::remove(m + "/drives/E/Boot/BCD");
    std::filesystem::remove(m + "/drives/E/Boot");
    std::ofstream(m + "/storage/vol/{11111111-0000-0000-0000-000000100000}.state") << "boot = yes\nmounted = yes\n";
    std::ofstream(m + "/storage/vol/{22222222-0000-0000-0000-000000100000}.state") << "system = yes\nmounted = yes\n";
    std::filesystem::create_directories(m + "/drives/F/EFI/Microsoft/Boot");
    ASSERT_TRUE(ha_test::write_store(m + "/drives/F/EFI/Microsoft/Boot/BCD",
                                     ha_test::windows_store(ha_test::partition_element(true, guid_bytes(esp_disk),
                                                                                       guid_bytes(esp_partition)),
                                                            source_device())));
    std::ofstream(m + "/host_facts.cfg", std::ios::app) << "firmware = uefi\n";
    std::string facts = ha_test::read_text(b + "/host_facts.cfg");
    facts.replace(facts.find("firmware = bios"), 15, "firmware = uefi");
    std::ofstream(b + "/host_facts.cfg") << facts;
    const std::string own = plat::host_root();
    plat::set_host_root(b);
    std::string tool_file;
    const bool mapped = plat::map_engine_path(plat::system_directory() + "\\bcdedit.exe", &tool_file);
    plat::set_host_root(own);
    ASSERT_TRUE(mapped);
    bcdedit = tool_file;
    std::filesystem::create_directories(std::filesystem::path(bcdedit).parent_path());
    std::filesystem::copy_file(AUTOMOUNT_TOOL_DOUBLE_PATH, bcdedit);
    // Hyper-V's machine: the NVRAM import follows an enumeration.
    plat::set_host_root(b);
    plat::hkey_t key = nullptr;
    uint32_t made = plat::reg_create_key(plat::HKEY_LOCAL_MACHINE,
                                         u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                                         plat::KEY_ALL_ACCESS, &key, nullptr);
    for (const auto& [name, value] : {std::pair{u"SystemManufacturer", std::u16string(u"Microsoft Corporation")},
                                      std::pair{u"SystemProductName", std::u16string(u"Virtual Machine")}})
      if (made == 0)
        made = plat::reg_set_value(key, name, plat::REG_SZ, value.c_str(), uint32_t((value.size() + 1) * 2));
    if (key) plat::reg_close_key(key);
    plat::set_host_root(own);
    ASSERT_EQ(made, 0u);
  }
  // A GPT disk of one EFI system partition at sectors 2048 to 43007, of the
  // size write_mbr_disk gives: protective MBR, both headers and entry arrays.
  static void write_gpt_disk(const std::string& path, const std::string& disk, const std::string& partition,
                             uint64_t bytes = uint64_t(48) << 20) {
    const uint64_t last = bytes / 512 - 1;
    // The table's sectors at the start and at the end: the disk file between stays sparse.
    std::string image(34 * 512, '\0'), tail(33 * 512, '\0');
    auto le = [&](size_t at, uint64_t v, int n) {
      for (int i = 0; i < n; ++i) image[at + i] = char((v >> (8 * i)) & 0xff);
    };
    auto put_guid = [&](size_t at, const std::string& text) {
      const std::vector<uint8_t> g = guid_bytes(text);
      std::copy(g.begin(), g.end(), image.begin() + std::ptrdiff_t(at));
    };
    image[446 + 4] = char(0xee);
    le(446 + 8, 1, 4);
    le(446 + 12, std::min<uint64_t>(last, 0xffffffff), 4);
    image[510] = char(0x55);
    image[511] = char(0xaa);
    const size_t entries = 2 * 512;
    put_guid(entries, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    put_guid(entries + 16, partition);
    le(entries + 32, 2048, 8);
    le(entries + 40, 2048 + 40960 - 1, 8);
    const std::string array = image.substr(entries, 128 * 128);
    std::copy(array.begin(), array.end(), tail.begin());
    for (const bool primary : {true, false}) {
      if (!primary) image.swap(tail);
      const size_t h = primary ? 512 : 32 * 512;
      image.replace(h, 8, "EFI PART");
      le(h + 8, 0x00010000, 4);
      le(h + 12, 92, 4);
      le(h + 24, primary ? 1 : last, 8);
      le(h + 32, primary ? last : 1, 8);
      le(h + 40, 34, 8);
      le(h + 48, last - 33, 8);
      put_guid(h + 56, disk);
      le(h + 72, primary ? 2 : last - 32, 8);
      le(h + 80, 128, 4);
      le(h + 84, 128, 4);
      le(h + 88, crc32(array), 4);
      le(h + 16, crc32(image.substr(h, 92)), 4);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << tail;
    std::filesystem::resize_file(path, bytes);
    ASSERT_TRUE(put_at(path, (last - 32) * 512, image));
  }
  static uint32_t crc32(const std::string& bytes) {
    uint32_t c = 0xffffffff;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
    }
    return ~c;
  }
  // A GUID's 16 bytes as Windows keeps them (its first three fields little-endian).
  static std::vector<uint8_t> guid_bytes(const std::string& text) {
    std::string hex;
    for (char c : text)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    std::vector<uint8_t> b(16);
    for (size_t i = 0; i < 16 && hex.size() == 32; ++i) b[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    std::reverse(b.begin(), b.begin() + 4);
    std::reverse(b.begin() + 4, b.begin() + 6);
    std::reverse(b.begin() + 6, b.begin() + 8);
    return b;
  }
  static constexpr const char* esp_disk = "5EC0D15C-0000-4000-8000-000000000001";
  static constexpr const char* esp_partition = "22222222-0000-0000-0000-000000100000";
  std::string bcdedit;
  static constexpr const char* ahci_class = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
  // The wizard's side of the driver injection on the blank machine, which
  // its engine asks once the data is back; it ends with the injection's release.
  void start_inject_server() {
    ASSERT_TRUE(inject_server.start({DEVINJECT_INJECT_SERVER_PATH, b}, plat::process_options_s{}));
    ASSERT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(b + "/inject_server.ready"); },
                                  std::chrono::seconds(30)));
  }
  // A device element naming the partition at 1 MiB of the MBR disk of the signature.
  static std::vector<uint8_t> partition_device(const std::vector<uint8_t>& signature) {
    std::vector<uint8_t> offset(8, 0);
    offset[2] = 0x10;  // 1 MiB, little-endian
    return ha_test::partition_element(false, signature, offset);
  }
  static std::vector<uint8_t> source_device() { return partition_device({0x11, 0x11, 0x11, 0x11}); }
  static constexpr uint64_t ntfs_bytes = (40960 - 1) / 8 * 4096, fat_bytes = 10211 * 2048;
  std::string b, master_program;
  uint16_t restored_port = 0;
  std::chrono::seconds forward_patience{60};  // the first synchronisation's
  ha_test::process_c restored;
  plat::process_c inject_server;
};

}  // namespace e2e_full_system_fixtures
