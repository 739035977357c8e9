// The full-system scenario's fixtures across two engine processes
// (haengine_doubles with the real synchronisation): the master packs its
// disks' layout and sends it; the replica deploys the virtual disks on the
// simulated ESX server beside it, mounts their volumes in the machine's
// folder and takes the master's volumes into them by the first
// synchronisation (tests/e2e/e2e_full_system_test.cpp, and the benchmark
// tests/e2e/bench/full_system_sync_bench.cpp).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "application_services/log_in_info.h"
#include "e2e_engines.h"
#include "orphaned_attachments.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/volumes.h"
#include "regf_fixture.h"
#include "storage/disk_attach.h"
#include "vplat_sim/vplat_sim.h"

namespace e2e_full_system_fixtures {

constexpr const char* volume_guid = "Volume{11111111-0000-0000-0000-000000100000}";

using engine_test::two_engines;

class e2e_full_system : public two_engines {
 protected:
  void SetUp() override {
    ha_test::clear_orphaned_attachments();
    two_engines::SetUp();
    seed(m, master_port, "");
    seed(r, replica_port, "");
    // The master: drive E on the one FAT partition of disk 0.
    std::filesystem::create_directories(m + "/storage");
    write_mbr_disk(m + "/storage/disk0.img");
    ASSERT_TRUE(tool({"/usr/sbin/mkfs.fat", "--offset=2048", m + "/storage/disk0.img", "20480"}));
    std::ofstream(m + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\n";
    std::ofstream(m + "/volume_facts.cfg") << "E: guid=" << volume_guid << " fs=FAT cluster=512\n";
    // E: is the system volume, protected with the rest.
    std::filesystem::create_directories(m + "/storage/vol");
    std::ofstream(m + "/storage/vol/{11111111-0000-0000-0000-000000100000}.state") << "system = yes\nmounted = yes\n";
    std::filesystem::create_directories(m + "/security");
    std::ofstream(m + "/security/domain.conf") << "computer=SRV\n";
    std::filesystem::create_directories(m + "/drives/E/docs/deep");
    std::ofstream(m + "/drives/E/readme.txt") << "the master's volume\n";
    std::ofstream(m + "/drives/E/docs/deep/data.bin") << std::string(70000, 'x') + "end";
    // The replica: its appliance on the simulated ESX server answers for it.
    const std::string esx = _root + "/esx1";
    std::filesystem::create_directories(esx + "/vplat/datastores/ds1/vm");
    std::ofstream(r + "/remote_hosts.cfg") << "esx1.test " << esx << "\n";
    std::ofstream(r + "/local_addresses.cfg") << "127.0.0.1\n";
    // The controller's pauses between disk steps pass ten times as fast.
    std::ofstream(r + "/clock_speed") << "10\n";
    // The engine's directory (its host root) on a drive: the machine's
    // volumes are mounted in folders below it.
    std::ofstream(r + "/volumes.cfg") << "C: = drives/C\nP: = " << r << "\n";
    std::ofstream(esx + "/vplat/server.cfg") << "kind esx\nversion 6.5.0\nuser root "
                                             << plat::vplat::sha256_hex("secret") << "\nappliance app-1 127.0.0.1\n";
    plat::vplat::vm_s app;
    app.uuid = "app-1";
    app.name = "appliance";
    plat::vplat::server_c(esx).save_vm(app);
    // The log-in is kept under the deployment's key, the one both engines share.
    ASSERT_NO_FATAL_FAILURE(ha_test::share_deployment_secret(r));
    const std::string own = plat::host_root();
    plat::set_host_root(r);
    const bool saved = log_in_info_c::save_password("esx1.test", "443", "root", "secret");
    // The replica's mount manager, whose records the new disks' volumes get.
    plat::hkey_t key = nullptr;
    const uint32_t made =
        plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\MountMgr",
                             plat::KEY_ALL_ACCESS, &key, nullptr);
    if (made == 0) plat::reg_close_key(key);
    plat::set_host_root(own);
    ASSERT_TRUE(saved);
    ASSERT_EQ(made, 0u);
    const std::string platform = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                 ha_test::xml_data("VirtualPlatformType", "Esx", "VirtualPlatformType") +
                                 ha_test::xml_data("VirtualPlatform", "esx1.test", "String") +
                                 ha_test::xml_data("VirtualPlatformPort", "443", "Number") +
                                 ha_test::xml_data("storage_id", "[ds1]", "String") +
                                 ha_test::xml_data("VirtualMachineName", "rep", "String") + "</object>";
    const std::string hosts =
        ha_test::local_node(1, master_port, "E:/", "", ha_test::local_node(2, replica_port, "C:/copy", "", platform));
    std::ofstream(config_dir(m, master_port) + "/12_1.vkf")
        << ha_test::scenario_file({.id = 12, .name = "S12", .application = "FullSystem"}, "", hosts);
  }
  // The replica's disks are attached to its host and their NTFS volumes
  // mounted: taken away once its engine has ended.
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    for (const std::string& root : {r, m}) {
      const std::string own = plat::host_root();
      plat::set_host_root(root);
      plat::storage::detach_all_images();
      plat::set_host_root(own);
    }
    two_engines::TearDown();
  }
  // A tool by its argument vector; true when it ends with 0.
  static bool tool(const std::vector<std::string>& argv) {
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    uint32_t code = 1;
    return p.start(argv, o) && p.wait(60000) && p.exit_code(&code) && code == 0;
  }
  // A 48 MiB disk of one MBR partition of type 6 (sectors 2048 to 43007),
  // active unless told, disk id 0x11111111 unless told; or of the sectors and
  // bytes given.
  static void write_mbr_disk(const std::string& path, uint32_t id = 0x11111111, bool active = true, char type = 6,
                             uint32_t sectors = 40960, uint64_t bytes = uint64_t(48) << 20) {
    std::string mbr(512, '\0');
    auto le32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) mbr[at + i] = char((v >> (8 * i)) & 0xff);
    };
    le32(440, id);
    mbr[446] = char(active ? 0x80 : 0);  // active: the system partition
    mbr[446 + 4] = type;
    le32(446 + 8, 2048);
    le32(446 + 12, sectors);
    mbr[510] = char(0x55);
    mbr[511] = char(0xaa);
    std::ofstream(path, std::ios::binary) << mbr;
    std::filesystem::resize_file(path, bytes);
  }
  // The host directory of an engine path of the host.
  static std::string volume_folder(const std::string& root, const std::string& engine_path) {
    const std::string own = plat::host_root();
    plat::set_host_root(root);
    std::string host;
    const bool mapped = plat::map_engine_path(engine_path, &host, false);
    plat::set_host_root(own);
    return mapped ? host : std::string();
  }
  // Every file below dir with its bytes, by its path below dir.
  static std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream f(it->path(), std::ios::binary);
      out[std::filesystem::relative(it->path(), dir).string()] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return out;
  }
};

// The master's system volume E: holds a Windows with the hives the offline
// fix-up edits, and the engine installed there (its helper needs no copy);
// its changes are captured (the caller starts the capture).
inline void put_windows_system_volume(const std::string& m) {
  std::ofstream(m + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\n" << volume_guid << " = drives/E\n"
                                    << "Volume{33333333-0000-0000-0000-000000100000} = drives/C\n";
  std::ofstream(m + "/haengine_doubles.cfg", std::ios::app)
      << "SpoolDirectory = \"C:/spool\"\nVazeRotateJournalTimeout = 1\n";
  std::ofstream(m + "/host_facts.cfg", std::ios::app) << "system_root = E:\\Windows\n";
  const std::string config = m + "/drives/E/Windows/system32/config";
  std::filesystem::create_directories(config);
  const std::string top = "HKEY_LOCAL_MACHINE\\SYSTEM";
  const std::string reg = "[" + top + "\\Select]\n\"Current\"=dword:00000001\n\n[" + top + "\\ControlSet001]\n\n[" +
                          top + "\\ControlSet001\\Services]\n\n[" + top + "\\MountedDevices]\n\n";
  ASSERT_TRUE(ha_test::write_empty_regf(config + "/system", "SYSTEM"));
  ASSERT_TRUE(ha_test::hivex_merge(config + "/system", top, reg));
  const std::string software = "HKEY_LOCAL_MACHINE\\SOFTWARE";
  ASSERT_TRUE(ha_test::write_empty_regf(config + "/SOFTWARE", "SOFTWARE"));
  ASSERT_TRUE(ha_test::hivex_merge(config + "/SOFTWARE", software,
                                   "[" + software + "\\QV]\n\n[" + software + "\\QV\\Keldrane TDX]\n\n[" + software +
                                       "\\QV\\Keldrane TDX\\Engine]\n\"Install_Dir\"=\"E:\\\\Program Files\\\\QV\\\\"
                                       "Keldrane TDX\\\\Engine\"\n\n"));
}

// The master of two disks: disk 0 an NTFS system volume (E:, made by mkntfs),
// disk 1 a FAT data volume (F:), each with a file tree, both replicated.
class e2e_full_system_two_disks : public e2e_full_system {
 protected:
  void SetUp() override {
    e2e_full_system::SetUp();
    write_mbr_disk(m + "/storage/disk0.img", 0x11111111, true, 7);
    const std::string part = m + "/storage/part0.ntfs";
    std::ofstream(part).close();
    std::filesystem::resize_file(part, 40960u * 512);
    ASSERT_TRUE(tool({"/usr/sbin/mkntfs", "-F", "-f", "-q", "-c", "4096", "-p", "2048", "-H", "255", "-S", "63", part}));
    ASSERT_TRUE(put_at(m + "/storage/disk0.img", 2048u * 512, ha_test::read_text(part)));
    std::filesystem::remove(part);
    write_mbr_disk(m + "/storage/disk1.img", 0x22222222, false);
    ASSERT_TRUE(tool({"/usr/sbin/mkfs.fat", "--offset=2048", m + "/storage/disk1.img", "20480"}));
    std::ofstream(m + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\nF: = drives/F\n";
    // Each volume the size of its partition, as a volume of a disk reports it.
    std::ofstream(m + "/volume_facts.cfg") << "E: guid=" << volume_guid << " fs=NTFS cluster=4096 size=" << partition_bytes
                                           << "\nF: guid=" << data_guid << " fs=FAT cluster=512 size=" << partition_bytes
                                           << "\n";
    std::ofstream(m + "/storage/vol/{22222222-0000-0000-0000-000000100000}.state") << "mounted = yes\n";
    std::filesystem::create_directories(m + "/drives/F/reports/2026");
    std::ofstream(m + "/drives/F/reports/2026/q4.csv") << "quarter,total\n4,1200\n";
    std::ofstream(m + "/drives/F/notes.txt") << "the data volume\n";
    const std::string platform = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                 ha_test::xml_data("VirtualPlatformType", "Esx", "VirtualPlatformType") +
                                 ha_test::xml_data("VirtualPlatform", "esx1.test", "String") +
                                 ha_test::xml_data("VirtualPlatformPort", "443", "Number") +
                                 ha_test::xml_data("storage_id", "[ds1]", "String") +
                                 ha_test::xml_data("VirtualMachineName", "rep", "String") + "</object>";
    const std::string replica = ha_test::local_node(2, replica_port, "C:/copy", ha_test::root_dir("C:/copy2", "8") + platform);
    const std::string hosts = ha_test::local_node(1, master_port, "E:/", ha_test::root_dir("F:/", "8"), replica);
    std::ofstream(config_dir(m, master_port) + "/12_1.vkf")
        << ha_test::scenario_file({.id = 12, .name = "S12", .application = "FullSystem"}, "", hosts);
  }
  static constexpr const char* data_guid = "Volume{22222222-0000-0000-0000-000000100000}";
  static constexpr uint64_t partition_bytes = 40960u * 512;
  static bool put_at(const std::string& path, uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(f);
  }
  // The first partition of a raw disk image copied out to a file of its own
  // (ntfs-3g's tools read a partition, not a disk).
  static bool first_partition(const std::string& image, const std::string& out) {
    std::ifstream f(image, std::ios::binary);
    std::string mbr(512, '\0');
    if (!f.read(mbr.data(), 512)) return false;
    uint64_t start = 0, count = 0;
    for (int i = 3; i >= 0; --i) {
      start = (start << 8) | uint8_t(mbr[446 + 8 + i]);
      count = (count << 8) | uint8_t(mbr[446 + 12 + i]);
    }
    std::string bytes(count * 512, '\0');
    f.seekg(std::streamoff(start * 512));
    return count && f.read(bytes.data(), std::streamsize(bytes.size())) &&
           bool(std::ofstream(out, std::ios::binary) << bytes);
  }
  // What a tool prints; empty (and the test failed) when it does not end with 0.
  static std::string output_of(const std::vector<std::string>& argv) {
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    uint32_t code = 1;
    std::string out, err;
    const bool ran = p.start(argv, o) && p.wait(60000);
    if (ran) p.take_output(&out, &err);
    EXPECT_TRUE(ran && p.exit_code(&code) && code == 0) << argv[0] << " " << argv.back() << ": " << err;
    return out;
  }
  // The file name of the NTFS partition part holds the master's bytes and its
  // modification time, as ntfscat and ntfsinfo read them.
  void expect_master_file_in(const std::string& part, const std::string& name, const std::string& bytes) const {
    EXPECT_EQ(output_of({"/usr/bin/ntfscat", part, name}), bytes);
    const auto since = std::filesystem::last_write_time(m + "/drives/E/" + name).time_since_epoch();
    const std::time_t when = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(std::filesystem::file_time_type(since)).time_since_epoch()).count();
    char text[64];
    std::strftime(text, sizeof text, "File Altered Time:\t %a %b %e %H:%M:%S %Y UTC", std::gmtime(&when));
    EXPECT_NE(output_of({"/usr/bin/ntfsinfo", "-F", name, part}).find(text), std::string::npos) << text;
  }
  // How many images are attached to the replica's host.
  size_t replica_attachments() const {
    const std::string own = plat::host_root();
    plat::set_host_root(r);
    const size_t n = plat::storage::attached_images().size() + plat::storage::mounted_volumes().size();
    plat::set_host_root(own);
    return n;
  }
  // The host file of the deployed disk "DISK0<n>" on the simulated server.
  std::string deployed_disk(int n) const {
    const std::string esx = _root + "/esx1";
    for (const std::string& disk : plat::vplat::server_c(esx).disk_files()) {
      const size_t close = disk.find(']');
      if (disk.size() < 2 || disk[0] != '[' || close == std::string::npos ||
          disk.find("DISK0" + std::to_string(n)) == std::string::npos)
        continue;
      return esx + "/vplat/datastores/" + disk.substr(1, close - 1) + "/" +
             disk.substr(disk.find_first_not_of("/ ", close + 1));
    }
    return {};
  }
  // The file system named in the boot sector of the first partition of a raw
  // disk image: "NTFS", "FAT" or "".
  static std::string first_file_system(const std::string& image) {
    std::ifstream f(image, std::ios::binary);
    std::string mbr(512, '\0');
    if (!f.read(mbr.data(), 512)) return {};
    uint64_t start = 0;
    for (int i = 3; i >= 0; --i) start = (start << 8) | uint8_t(mbr[446 + 8 + i]);
    std::string boot(512, '\0');
    f.seekg(std::streamoff(start * 512));
    if (start == 0 || !f.read(boot.data(), 512)) return {};
    if (boot.compare(3, 8, "NTFS    ") == 0) return "NTFS";
    if (boot.compare(54, 3, "FAT") == 0 || boot.compare(82, 3, "FAT") == 0) return "FAT";
    return {};
  }
};

}  // namespace e2e_full_system_fixtures
