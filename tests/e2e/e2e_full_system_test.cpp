// A full-system scenario across two engine processes (haengine_doubles with
// the real synchronisation): the master packs its disk's layout and sends
// it; the replica deploys the virtual disk on the simulated ESX server beside
// it, mounts its volume in the machine's folder and takes the master's
// volume into it by the first synchronisation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "application_services/log_in_info.h"
#include "e2e_engines.h"
#include "ec2/cloud_account.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "orphaned_attachments.h"
#include "platform/volumes.h"
#include "storage/disk_attach.h"
#include "vplat_sim/vplat_sim.h"

namespace {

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
  // active unless told, disk id 0x11111111 unless told.
  static void write_mbr_disk(const std::string& path, uint32_t id = 0x11111111, bool active = true, char type = 6) {
    std::string mbr(512, '\0');
    auto le32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) mbr[at + i] = char((v >> (8 * i)) & 0xff);
    };
    le32(440, id);
    mbr[446] = char(active ? 0x80 : 0);  // active: the system partition
    mbr[446 + 4] = type;
    le32(446 + 8, 2048);
    le32(446 + 12, 40960);
    mbr[510] = char(0x55);
    mbr[511] = char(0xaa);
    std::ofstream(path, std::ios::binary) << mbr;
    std::filesystem::resize_file(path, 48u << 20);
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
    std::ofstream(m + "/volume_facts.cfg") << "E: guid=" << volume_guid << " fs=NTFS cluster=4096\nF: guid=" << data_guid
                                           << " fs=FAT cluster=512\n";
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

// The replica an EC2 instance: the master sends its cloud accounts
// ("cloud_config.xml", file kind 24) to it when it connects.
class e2e_full_system_ec2 : public e2e_full_system {
 protected:
  void SetUp() override {
    e2e_full_system::SetUp();
    const std::string platform = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                 ha_test::xml_data("VirtualPlatformType", "EC2", "VirtualPlatformType") +
                                 ha_test::xml_data("VirtualMachineName", "rep", "String") + "</object>";
    const std::string hosts =
        ha_test::local_node(1, master_port, "E:/", "", ha_test::local_node(2, replica_port, "C:/copy", "", platform));
    std::ofstream(config_dir(m, master_port) + "/12_1.vkf")
        << ha_test::scenario_file({.id = 12, .name = "S12", .application = "FullSystem"}, "", hosts);
  }
  struct account_s {
    std::string id, key, secret, region;
  };
  // The engine's "cloud_config.xml" holding the accounts, their values
  // protected under the keys of keys_root's deployment.
  static void write_accounts(const std::string& root, uint16_t port, const std::vector<account_s>& accounts,
                             const std::string& keys_root = "") {
    const std::string own = plat::host_root();
    plat::set_host_root(keys_root.empty() ? root : keys_root);
    std::string text = "<?xml version=\"1.0\"?>\n<zk_cloud>\n";
    bool protected_all = true;
    for (const account_s& a : accounts) {
      std::string key, secret;
      protected_all = cloud_value_n::protect(a.key, false, &key) && cloud_value_n::protect(a.secret, false, &secret) &&
                      protected_all;
      text += " <cloud_account provider=\"AmazonEC2\" id=\"" + a.id + "\">\n  <credential version=\"1.1\" access_key_id=\"" +
              key + "\" private_access_key=\"" + secret + "\"/>\n  <region region_name=\"" + a.region +
              "\"/>\n </cloud_account>\n";
    }
    plat::set_host_root(own);
    ASSERT_TRUE(protected_all);
    text += "</zk_cloud>\n";
    std::filesystem::create_directories(config_dir(root, port));
    std::ofstream(config_dir(root, port) + "/cloud_config.xml") << text;
  }
  // The accounts of an engine's file as a manager under root's keys reads
  // them: "id region key secret" each.
  static std::vector<std::string> accounts_of(const std::string& root, uint16_t port) {
    const std::string own = plat::host_root();
    plat::set_host_root(root);
    std::vector<std::string> out;
    {
      cloud_account_mng_c manager;
      std::vector<cloud_account_s> accounts;
      if (manager.load_cloud_config(config_dir(root, port)) && manager.copy_accounts(&accounts))
        for (const cloud_account_s& a : accounts)
          out.push_back(a.key.account_id + " " + a.info.region_name + " " + a.info.get_credential("access_key_id") + " " +
                        a.info.get_credential("private_access_key"));
    }
    plat::set_host_root(own);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The master's file protected under the keys of this deployment, or of
  // another one (a file brought from elsewhere): the replica of this
  // deployment merges the first and cannot read the second.
  void travel(bool other_keys) {
    ASSERT_NO_FATAL_FAILURE(ha_test::share_deployment_secret(m));
    const std::string elsewhere = _root + "/elsewhere";
    if (other_keys) ASSERT_NO_FATAL_FAILURE(ha_test::give_own_deployment_secret(elsewhere));
    const account_s master_account{"acct-1", "AKIDMASTERKEY0001", "master-secret-text-42", "us-east-1"};
    const account_s replica_own{"acct-2", "AKIDREPLICAKEY002", "replica-secret-text-7", "eu-west-1"};
    // The replica's account of the same id stays as it was.
    const account_s same_id{"ACCT-1", "AKIDREPLICAKEY003", "replica-secret-text-8", "ap-south-1"};
    ASSERT_NO_FATAL_FAILURE(write_accounts(m, master_port, {master_account}, other_keys ? elsewhere : ""));
    ASSERT_NO_FATAL_FAILURE(write_accounts(r, replica_port, {other_keys ? same_id : replica_own}));
    // The replica's run ends at its platform (no EC2 here): the file travels
    // when the master connects, before it.
    ASSERT_NO_FATAL_FAILURE(
        start_engines({&master, m, master_port}, {{&replica, r, replica_port}}, {"HA_DOUBLES_CLOUD=1"}));
    const std::string run = send(m, master_port, "Run");
    ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run;
    ASSERT_TRUE(wait_for([&] { return trace(m).find("Cloud config file ") != std::string::npos; },
                         std::chrono::seconds(60)))
        << trace(m);
    // Sending leaves the master's own file as it was.
    if (!other_keys)
      EXPECT_EQ(accounts_of(m, master_port),
                (std::vector<std::string>{"acct-1 us-east-1 AKIDMASTERKEY0001 master-secret-text-42"}));
    const std::string replica_file = config_dir(r, replica_port) + "/cloud_config.xml";
    if (!other_keys) {
      EXPECT_TRUE(wait_for([&] { return ha_test::read_text(replica_file).find("id=\"acct-1\"") != std::string::npos; },
                           std::chrono::seconds(60)))
          << ha_test::read_text(replica_file) << trace(r);
      EXPECT_EQ(accounts_of(r, replica_port),
                (std::vector<std::string>{"acct-1 us-east-1 AKIDMASTERKEY0001 master-secret-text-42",
                                          "acct-2 eu-west-1 AKIDREPLICAKEY002 replica-secret-text-7"}));
    } else {
      const std::string unreadable = "The received cloud account acct-1 ";
      EXPECT_TRUE(wait_for([&] { return trace(r).find(unreadable) != std::string::npos; }, std::chrono::seconds(60)))
          << trace(r);
      EXPECT_EQ(accounts_of(r, replica_port),
                (std::vector<std::string>{"ACCT-1 ap-south-1 AKIDREPLICAKEY003 replica-secret-text-8"}));
    }
    for (const std::string& file : {config_dir(m, master_port) + "/cloud_config.xml", replica_file}) {
      const std::string text = ha_test::read_text(file);
      EXPECT_FALSE(text.empty()) << file;
      for (const char* clear : {"AKIDMASTERKEY", "master-secret-text", "AKIDREPLICAKEY", "replica-secret-text"})
        EXPECT_EQ(text.find(clear), std::string::npos) << file << " holds " << clear << "\n" << text;
    }
  }
};

}  // namespace

TEST_F(e2e_full_system, TheMastersVolumeLandsInTheReplicasVirtualDisk) {
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1"}));
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  // The replica's root is the volume's mount folder in the machine's folder.
  const std::string mounted = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(mounted.empty()) << trace(r);
  EXPECT_TRUE(wait_for([&] { return tree(mounted) == tree(m + "/drives/E"); }, std::chrono::seconds(60)))
      << mounted << "\n"
      << trace(r) << "\n----- master\n"
      << trace(m);
}

// Stopped (the disk concealed from the replica's host) and run again with the
// same platform and disks: the replica finds its virtual disk again, deploys
// nothing and does not say it redeploys.
TEST_F(e2e_full_system, ASecondRunDeploysNothingNew) {
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1"}));
  const std::string esx_journal = _root + "/esx1/vplat/journal";
  auto created = [&] {
    const std::string j = ha_test::read_text(esx_journal);
    size_t n = 0;
    for (size_t at = j.find("create_disk "); at != std::string::npos; at = j.find("create_disk ", at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(created(), 1u) << ha_test::read_text(esx_journal);
  const std::string prepared = "IR06001";
  ASSERT_EQ(ha_test::count_filed(trace(r), prepared), 1u);
  const std::string stopped = send(m, master_port, "Stop");
  ASSERT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  ASSERT_TRUE(wait_for([&] { return engine_test::scenario_state(config_dir(r, replica_port), 12) != "Running"; },
                       std::chrono::seconds(60)))
      << scenario_list(r, replica_port);
  // The user's stop conceals the replica's disk: it leaves this host.
  EXPECT_TRUE(wait_for([&] { return ha_test::read_text(esx_journal).find("detach_disk app-1 ") != std::string::npos; },
                       std::chrono::seconds(60)))
      << ha_test::read_text(esx_journal);
  const std::string again = send(m, master_port, "Run");
  ASSERT_NE(again.find("Result=\"True\""), std::string::npos) << again;
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), prepared) == 2; }, std::chrono::seconds(60)))
      << trace(r);
  ASSERT_TRUE(wait_running(r, replica_port, std::chrono::seconds(60))) << trace(r);
  EXPECT_EQ(created(), 1u) << ha_test::read_text(esx_journal);
  for (const char* redeploy : {"SR04502", "SR04505"})
    EXPECT_EQ(ha_test::count_filed(trace(r), redeploy), 0u) << redeploy;
}

// Both of the master's disks deployed on the replica's platform with the
// package's layout (one partition each, of the master's file system), both
// volumes mounted in the machine's folder and holding the master's files after
// the first synchronisation.
TEST_F(e2e_full_system_two_disks, BothDisksDeployedMountedAndFilled) {
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1"}));
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  const std::string esx = _root + "/esx1";
  std::map<std::string, std::string> deployed;  // "DISK00" -> its file system
  for (const std::string& disk : plat::vplat::server_c(esx).disk_files()) {
    const size_t close = disk.find(']');
    ASSERT_TRUE(disk.size() > 1 && disk[0] == '[' && close != std::string::npos) << disk;
    const std::string file =
        esx + "/vplat/datastores/" + disk.substr(1, close - 1) + "/" + disk.substr(disk.find_first_not_of("/ ", close + 1));
    const size_t at = disk.rfind("DISK");
    ASSERT_NE(at, std::string::npos) << disk;
    deployed[disk.substr(at, 6)] = first_file_system(file);
  }
  EXPECT_EQ(deployed, (std::map<std::string, std::string>{{"DISK00", "NTFS"}, {"DISK01", "FAT"}}))
      << ha_test::read_text(esx + "/vplat/journal");
  for (const char* drive : {"E", "F"}) {
    const std::string mounted = volume_folder(r, std::string("P:/vm/12/") + drive + "/");
    ASSERT_FALSE(mounted.empty()) << drive << "\n" << trace(r);
    EXPECT_TRUE(wait_for([&] { return tree(mounted) == tree(m + "/drives/" + drive); }, std::chrono::seconds(60)))
        << drive << " " << mounted << "\n"
        << trace(r) << "\n----- master\n"
        << trace(m);
  }
}

// Both engines under one deployment's keys: the master's account reaches the
// replica and is merged beside the replica's own; neither file holds a key
// text in clear.
TEST_F(e2e_full_system_ec2, TheMastersCloudAccountReachesTheReplica) {
  ASSERT_NO_FATAL_FAILURE(travel(false));
}

// A file under the keys of another deployment: the replica cannot read its
// values, keeps its own account of that id as it was, and says why. (Engines
// of different deployments do not connect at all.)
TEST_F(e2e_full_system_ec2, ValuesUnderAnotherDeploymentsKeysAreNotMerged) {
  ASSERT_NO_FATAL_FAILURE(travel(true));
}

// After the first synchronisation and a user's stop (the disks concealed: the
// replica's mounts end and their last writes reach the images), the NTFS
// disk's image read by ntfs-3g's own tools: a clean file system holding every
// file of the master's volume, equal in bytes and modification time.
TEST_F(e2e_full_system_two_disks, TheReplicasImageHoldsTheMastersFilesReadByNtfsTools) {
  std::filesystem::last_write_time(m + "/drives/E/readme.txt",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1"}));
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  const std::string mounted = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(mounted.empty()) << trace(r);
  const auto master_tree = tree(m + "/drives/E");
  ASSERT_TRUE(wait_for([&] { return tree(mounted) == master_tree; }, std::chrono::seconds(60))) << trace(r);
  const std::string stopped = send(m, master_port, "Stop");
  ASSERT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  const std::string esx_journal = _root + "/esx1/vplat/journal";
  ASSERT_TRUE(wait_for([&] { return ha_test::read_text(esx_journal).find("detach_disk app-1 ") != std::string::npos; },
                       std::chrono::seconds(60)))
      << ha_test::read_text(esx_journal);
  ASSERT_TRUE(wait_for([&] { return plat::storage::attached_images().empty(); }, std::chrono::seconds(60)));
  const std::string part = _root + "/disk00.ntfs";
  ASSERT_TRUE(first_partition(deployed_disk(0), part)) << deployed_disk(0);
  const std::string fix = output_of({"/usr/bin/ntfsfix", "-n", part});
  EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
  const std::string listing = output_of({"/usr/bin/ntfsls", "-R", part});
  for (const auto& [name, bytes] : master_tree) {
    SCOPED_TRACE(name);
    EXPECT_NE(listing.find(std::filesystem::path(name).filename().string()), std::string::npos) << listing;
    EXPECT_EQ(output_of({"/usr/bin/ntfscat", part, name}), bytes);
    const auto since = std::filesystem::last_write_time(m + "/drives/E/" + name).time_since_epoch();
    const std::time_t when = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(std::filesystem::file_time_type(since)).time_since_epoch()).count();
    char text[64];
    std::strftime(text, sizeof text, "File Altered Time:\t %a %b %e %H:%M:%S %Y UTC", std::gmtime(&when));
    EXPECT_NE(output_of({"/usr/bin/ntfsinfo", "-F", name, part}).find(text), std::string::npos) << text;
  }
}
