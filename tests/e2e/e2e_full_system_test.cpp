// A full-system scenario across two engine processes (haengine_doubles with
// the real synchronisation): the master packs its disk's layout and sends
// it; the replica deploys the virtual disk on the simulated ESX server beside
// it, mounts its volume in the machine's folder and takes the master's
// volume into it by the first synchronisation.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_full_system.h"
#include "ec2/cloud_account.h"
#include "ec2_fixture.h"

namespace {

using ha_test::wait_for;
using e2e_full_system_fixtures::e2e_full_system;
using e2e_full_system_fixtures::e2e_full_system_two_disks;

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
  // The images attached to a host's disk stand-in.
  static std::vector<std::string> attached_to(const std::string& root) {
    const std::string own = plat::host_root();
    plat::set_host_root(root);
    std::vector<std::string> out;
    for (const plat::storage::attached_image_s& a : plat::storage::attached_images()) out.push_back(a.image);
    plat::set_host_root(own);
    return out;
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

// The replica's EC2 road with the account the master sent it: the replica's
// run goes to the simulated endpoint its own file names, and every request it
// makes there is signed with the merged account's keys. The appliance is the
// replica's host: the EBS volume attached to it is a new disk of that host,
// which the first synchronisation fills.
TEST_F(e2e_full_system_ec2, TheReplicaReachesTheEndpointWithTheMergedAccount) {
  ha_test::ec2_fixture_c::options_s o;
  // The appliance instance this replica runs on, its system on its root volume.
  o.model = "<model><volume id=\"vol-root\" size=\"8\" zone=\"us-east-1a\" state=\"in-use\"/>"
            "<instance id=\"i-app\" type=\"t2.micro\" zone=\"us-east-1a\" state=\"running\" "
            "private_ip=\"10.0.0.5\" devices=\"/dev/sda1=vol-root\" host=\"" + r + "\"/></model>\n";
  const std::string own = plat::host_root();
  plat::set_host_root(r);  // the replica trusts the endpoint's authority
  ha_test::ec2_fixture_c ec2(o);
  plat::set_host_root(own);
  ASSERT_NE(ec2.port, 0);
  ASSERT_NO_FATAL_FAILURE(ha_test::share_deployment_secret(m));
  ASSERT_NO_FATAL_FAILURE(
      write_accounts(m, master_port, {{"acct-1", ha_test::ec2_access_key, ha_test::ec2_secret_key, "us-east-1"}}));
  // The replica's own file names the endpoint and holds no account.
  std::filesystem::create_directories(config_dir(r, replica_port));
  std::ofstream(config_dir(r, replica_port) + "/cloud_config.xml")
      << "<?xml version=\"1.0\"?>\n<zk_cloud><AmazonEC2><ec2_api url=\"127.0.0.1:" << ec2.port
      << "\"/></AmazonEC2></zk_cloud>\n";
  const std::string platform = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                               ha_test::xml_data("VirtualPlatformType", "EC2", "VirtualPlatformType") +
                               ha_test::xml_data("VirtualMachineName", "rep", "String") + "</object>";
  const std::string cloud = ha_test::xml_data("CloudAccount", "acct-1", "String") +
                            ha_test::xml_data("CloudInstanceID", "i-app", "String") +
                            ha_test::xml_data("CloudRegion", "us-east-1", "String");
  const std::string hosts =
      ha_test::local_node(1, master_port, "E:/", "", ha_test::local_node(2, replica_port, "C:/copy", cloud, platform));
  std::ofstream(config_dir(m, master_port) + "/12_1.vkf")
      << ha_test::scenario_file({.id = 12, .name = "S12", .application = "FullSystem"}, "", hosts);
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port}, {{&replica, r, replica_port}},
                                        {"HA_DOUBLES_CLOUD=1", "HA_DOUBLES_EC2=1", "HA_DOUBLES_REAL_SYNC=1"}));
  const std::string run = send(m, master_port, "Run");
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run;
  // The replica's virtual disk made as a volume and attached to the appliance
  // beside its root volume.
  ASSERT_TRUE(wait_for([&] { return ec2.requests().find("AttachVolume ") != std::string::npos; },
                       std::chrono::seconds(60)))
      << ec2.requests() << "\n----- replica\n" << ha_test::notification_lines(trace(r));
  const std::string log = ec2.requests();
  EXPECT_NE(log.find("CreateVolume AvailabilityZone=us-east-1a "), std::string::npos) << log;
  EXPECT_NE(log.find("AttachVolume Device=xvdf InstanceId=i-app "), std::string::npos) << log;
  // Every request signed with the keys the master sent.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.ends_with(" signature held")) << line;
  EXPECT_EQ(accounts_of(r, replica_port),
            (std::vector<std::string>{std::string("acct-1 us-east-1 ") + ha_test::ec2_access_key + " " +
                                      ha_test::ec2_secret_key}));
  // The new volume is a disk of the replica's host: the replica runs, and
  // the first synchronisation fills the volume's file system with the
  // master's files.
  ASSERT_TRUE(wait_running(r, replica_port, std::chrono::seconds(60))) << ha_test::notification_lines(trace(r));
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  const std::string mounted = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(mounted.empty()) << trace(r);
  EXPECT_TRUE(wait_for([&] { return tree(mounted) == tree(m + "/drives/E"); }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(r)) << "\n----- master\n"
      << ha_test::notification_lines(trace(m));
  EXPECT_EQ(attached_to(r), std::vector<std::string>{ec2.root + "/ec2/volumes/vol-new1.img"});
  // A user's stop conceals the disk: the volume is detached, and the disk
  // leaves the host.
  const std::string stopped = send(m, master_port, "Stop");
  ASSERT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  EXPECT_TRUE(wait_for([&] { return ec2.requests().find("DetachVolume ") != std::string::npos; },
                       std::chrono::seconds(60)))
      << ec2.requests() << "\n----- replica\n" << ha_test::notification_lines(trace(r));
  EXPECT_TRUE(wait_for([&] { return attached_to(r).empty(); }, std::chrono::seconds(60)));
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
  ASSERT_TRUE(wait_for([&] { return replica_attachments() == 0; }, std::chrono::seconds(60)));
  const std::string part = _root + "/disk00.ntfs";
  ASSERT_TRUE(first_partition(deployed_disk(0), part)) << deployed_disk(0);
  const std::string fix = output_of({"/usr/bin/ntfsfix", "-n", part});
  EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
  const std::string listing = output_of({"/usr/bin/ntfsls", "-R", part});
  for (const auto& [name, bytes] : master_tree) {
    SCOPED_TRACE(name);
    EXPECT_NE(listing.find(std::filesystem::path(name).filename().string()), std::string::npos) << listing;
    expect_master_file_in(part, name, bytes);
  }
}

// The replica's engine killed (-9) while the first synchronisation writes into
// its mounted virtual disk, then started again: it finds its disks (none made
// anew, no redeployment said), mounts their volumes again (the mounts a killed
// engine leaves are found, or cleaned and made anew) and a synchronisation
// then completes with the master's tree, which the image holds after a stop.
TEST_F(e2e_full_system_two_disks, AReplicaKilledDuringTheFirstSynchronisationFindsItsDisksAndCompletes) {
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 7919) >> 5);
  std::filesystem::create_directories(m + "/drives/E/bulk");
  for (int i = 0; i < 12; ++i) std::ofstream(m + "/drives/E/bulk/f" + std::to_string(i) + ".bin") << block << i;
  // The replica's engine ends itself (kill -9) after its 40th write into the
  // mounted volume's bulk files: a few files in, never after the end.
  std::ofstream(r + "/faults") << "crash_write 40 */bulk/*\n";
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_FAULTS=1"}));
  const std::string esx_journal = _root + "/esx1/vplat/journal";
  auto created = [&] {
    const std::string j = ha_test::read_text(esx_journal);
    size_t n = 0;
    for (size_t at = j.find("create_disk "); at != std::string::npos; at = j.find("create_disk ", at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(created(), 2u) << ha_test::read_text(esx_journal);
  const std::string mounted = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(mounted.empty()) << trace(r);
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  const auto master_tree = tree(m + "/drives/E");
  const int status = replica.wait(std::chrono::seconds(120));
  ASSERT_TRUE(WIFSIGNALED(status)) << status << trace(r);
  ASSERT_EQ(ha_test::count_filed(trace(m), "SR00193"), 0u);
  ASSERT_FALSE(tree(mounted + "/bulk").empty());
  ASSERT_NE(tree(mounted), master_tree);
  std::filesystem::remove(r + "/faults");
  ASSERT_TRUE(replica.restart()) << replica.failure();
  ASSERT_TRUE(wait_running(r, replica_port, std::chrono::seconds(60))) << trace(r);
  size_t finished = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        finished = ha_test::count_filed(trace(m), "SR00193");
        return send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"}).find("Result=\"True\"") !=
               std::string::npos;
      },
      std::chrono::seconds(120)))
      << trace(m);
  const std::string again = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(again.empty()) << trace(r);
  EXPECT_TRUE(wait_for([&] { return ha_test::count_filed(trace(m), "SR00193") > finished && tree(again) == master_tree; },
                       std::chrono::seconds(120)))
      << trace(r) << "\n----- master\n"
      << trace(m);
  EXPECT_EQ(created(), 2u) << ha_test::read_text(esx_journal);
  for (const char* redeploy : {"SR04502", "SR04505", "SR04504"})
    EXPECT_EQ(ha_test::count_filed(trace(m), redeploy), 0u) << redeploy;
  // Stopped: the image's file system is clean and holds the tree.
  const std::string stopped = send(m, master_port, "Stop");
  ASSERT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  ASSERT_TRUE(wait_for([&] { return replica_attachments() == 0; }, std::chrono::seconds(60)));
  const std::string part = _root + "/disk00.ntfs";
  ASSERT_TRUE(first_partition(deployed_disk(0), part)) << deployed_disk(0);
  EXPECT_NE(output_of({"/usr/bin/ntfsfix", "-n", part}).find("processed successfully"), std::string::npos);
  EXPECT_EQ(output_of({"/usr/bin/ntfscat", part, "bulk/f11.bin"}), block + "11");
}

// The replica's engine killed (-9) once its first synchronisation is over
// (the whole tree reported it: the master's record of changed files is empty
// again), then started again. Its start lays its disks out anew (the master's
// system volume is larger than its partition, as one extended since), which
// empties them: what the replica acknowledged is gone, so it is out of step,
// and the master's resynchronisation compares every file, not only the none
// its record names.
TEST_F(e2e_full_system_two_disks, AReplicaWhoseDisksAreLaidOutAgainAfterItsFirstSynchronisationGetsEveryFile) {
  std::ofstream(m + "/volume_facts.cfg") << "E: guid=" << e2e_full_system_fixtures::volume_guid
                                         << " fs=NTFS cluster=4096 size=" << 2 * partition_bytes << "\nF: guid=" << data_guid
                                         << " fs=FAT cluster=512 size=" << partition_bytes << "\n";
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1"}));
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  const auto master_tree = tree(m + "/drives/E");
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(m), "SR00193") == 1; }, std::chrono::seconds(60)))
      << trace(m);
  ASSERT_EQ(ha_test::count_filed(trace(m), "SR00202"), 1u);
  ASSERT_EQ(tree(volume_folder(r, "P:/vm/12/E/")), master_tree);
  const size_t laid_out = ha_test::count_filed(trace(m), "SR04504");
  replica.kill();
  ASSERT_TRUE(replica.restart()) << replica.failure();
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(m), "SR04504") > laid_out; }, std::chrono::seconds(60)))
      << trace(m);
  // The replica's end of the resynchronisation the restart brings (the
  // engine's own, of this replica alone: no whole-tree report follows it).
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(m), "SR00202") == 2; }, std::chrono::seconds(120)))
      << trace(m);
  EXPECT_NE(trace(m).find("Replica h2 is out of step: what it held on its virtual disks"), std::string::npos);
  EXPECT_EQ(trace(m).find("compares only the"), std::string::npos) << trace(m);
  const std::string again = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(again.empty()) << trace(r);
  EXPECT_EQ(tree(again), master_tree) << trace(r) << "\n----- master\n" << trace(m);
  const std::string stopped = send(m, master_port, "Stop");
  ASSERT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  ASSERT_TRUE(wait_for([&] { return replica_attachments() == 0; }, std::chrono::seconds(60)));
  const std::string part = _root + "/disk00.ntfs";
  ASSERT_TRUE(first_partition(deployed_disk(0), part)) << deployed_disk(0);
  EXPECT_NE(output_of({"/usr/bin/ntfsfix", "-n", part}).find("processed successfully"), std::string::npos);
  for (const auto& [name, bytes] : master_tree) EXPECT_EQ(output_of({"/usr/bin/ntfscat", part, name}), bytes) << name;
}


namespace {

// The capture daemon over the master's volumes (C:, and E: and F: also by
// their volume names, as the rewritten roots name them): what a writer
// changes on the master while the scenario runs goes to the replica as journals.
class e2e_full_system_live : public e2e_full_system_two_disks {
 protected:
  void SetUp() override {
    e2e_full_system_two_disks::SetUp();
    std::ofstream(m + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\nF: = drives/F\n"
                                      << e2e_full_system_fixtures::volume_guid << " = drives/E\n"
                                      << data_guid << " = drives/F\n"
                                      << "Volume{33333333-0000-0000-0000-000000100000} = drives/C\n";
    // The captured journals are collected and spooled on a captured volume.
    std::ofstream(m + "/haengine_doubles.cfg", std::ios::app) << "SpoolDirectory = \"C:/spool\"\nVazeRotateJournalTimeout = 1\n";
    capture.start(VAZED_PATH, m);
  }
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    e2e_full_system_two_disks::TearDown();
  }
  // Both engines with the real paths, the first synchronisation asked, and
  // the replica's volume (its mount folder into mounted) found holding the master's tree.
  void synchronise_live(std::string& mounted) {
    ASSERT_NO_FATAL_FAILURE(
        run_pair({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_REAL_CAPTURE=1", "HA_DOUBLES_REAL_RECEIVER=1"}));
    const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
    mounted = volume_folder(r, "P:/vm/12/E/");
    ASSERT_FALSE(mounted.empty()) << trace(r);
    ASSERT_TRUE(wait_for([&] { return tree(mounted) == tree(m + "/drives/E"); }, std::chrono::seconds(60))) << trace(r);
  }
  ha_test::capture_daemon_s capture;
};

}  // namespace

// After the first synchronisation a writer changes, adds, grows and deletes
// files on the master's volumes; the replica takes each change; then a stop:
// the NTFS image is clean and every file the replica holds is the master's.
TEST_F(e2e_full_system_live, AWritersChangesDuringReplicationReachTheReplicasImage) {
  std::string mounted;
  ASSERT_NO_FATAL_FAILURE(synchronise_live(mounted));
  // The writer, through the capture's mounts as any program writes.
  const std::string e = m + "/drives/E";
  std::ofstream(e + "/readme.txt", std::ios::trunc) << "changed while replicating\n";
  std::ofstream(e + "/docs/deep/data.bin", std::ios::app) << std::string(9000, 'y');
  std::filesystem::create_directories(e + "/new/dir");
  for (int i = 0; i < 5; ++i) std::ofstream(e + "/new/dir/n" + std::to_string(i) + ".txt") << std::string(3000 * i, 'a' + i);
  std::ofstream(e + "/gone.txt") << "short-lived";
  std::filesystem::remove(e + "/gone.txt");
  std::ofstream(m + "/drives/F/notes.txt", std::ios::app) << "more notes\n";
  const auto master_tree = tree(e);
  EXPECT_TRUE(wait_for([&] { return tree(mounted) == master_tree; }, std::chrono::seconds(90)))
      << trace(r) << "\n----- master\n"
      << trace(m);
  const std::string data_mounted = volume_folder(r, "P:/vm/12/F/");
  EXPECT_TRUE(wait_for([&] { return tree(data_mounted) == tree(m + "/drives/F"); }, std::chrono::seconds(60)));
  const std::string stopped = send(m, master_port, "Stop");
  ASSERT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  ASSERT_TRUE(wait_for([&] { return replica_attachments() == 0; }, std::chrono::seconds(60)));
  const std::string part = _root + "/disk00.ntfs";
  ASSERT_TRUE(first_partition(deployed_disk(0), part)) << deployed_disk(0);
  EXPECT_NE(output_of({"/usr/bin/ntfsfix", "-n", part}).find("processed successfully"), std::string::npos);
  const std::string listing = output_of({"/usr/bin/ntfsls", "-R", part});
  EXPECT_EQ(listing.find("gone.txt"), std::string::npos) << listing;
  for (const auto& [name, bytes] : master_tree) EXPECT_EQ(output_of({"/usr/bin/ntfscat", part, name}), bytes) << name;
}

// A bookmark asked of the master through its management connection travels
// in the journals to the replica, which makes a restore point of its machine
// on the platform and goes on replicating: a file written after it arrives.
TEST_F(e2e_full_system_live, ABookmarkOnTheMasterMakesARestorePointOfTheReplicaMachine) {
  // The master's bookmark without a shadow copy of its own volumes.
  std::ofstream(m + "/haengine_doubles.cfg", std::ios::app) << "EnableVSSForBookmark = False\n";
  // A bookmark reaches a replica that keeps its points in time.
  const std::string vkf = config_dir(m, master_port) + "/12_1.vkf";
  std::string text = ha_test::read_text(vkf);
  const std::string props = "<object label=\"SpecificReplicaProps\" id=\"150\">";
  ASSERT_NE(text.find(props), std::string::npos);
  text.insert(text.find(props) + props.size(), ha_test::xml_data("DataRewind", "True", "Bool"));
  std::ofstream(vkf) << text;
  std::string mounted;
  ASSERT_NO_FATAL_FAILURE(synchronise_live(mounted));
  const std::string esx_journal = _root + "/esx1/vplat/journal";
  const std::string marked = send(m, master_port, "AddUserEvent", {"Message=before the patch"});
  ASSERT_NE(marked.find("Result=\"True\""), std::string::npos) << marked << trace(m);
  EXPECT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "SR00104") == 1; }, std::chrono::seconds(60)))
      << trace(r) << "\n----- master\n"
      << trace(m);
  EXPECT_EQ(ha_test::count_filed(trace(r), "IR00583"), 1u) << ha_test::read_text(esx_journal);
  EXPECT_EQ(ha_test::count_of(ha_test::read_text(esx_journal), "create_snapshot "), 1u) << ha_test::read_text(esx_journal);
  std::ofstream(m + "/drives/E/after.txt") << "written after the bookmark\n";
  EXPECT_TRUE(wait_for([&] { return tree(mounted) == tree(m + "/drives/E"); }, std::chrono::seconds(60))) << trace(r);
}

// A writer changing files on the master while the first synchronisation
// walks them, then a stop: the NTFS image is clean and every file is the master's.
TEST_F(e2e_full_system_live, AWriterDuringTheFirstSynchronisationLeavesEveryFileEqual) {
  // Enough bytes that the writer's rounds fall inside the synchronisation's walk.
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 7919) >> 5);
  std::filesystem::create_directories(m + "/drives/E/bulk");
  for (int i = 0; i < 6; ++i) std::ofstream(m + "/drives/E/bulk/f" + std::to_string(i) + ".bin") << block << i;
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_REAL_CAPTURE=1", "HA_DOUBLES_REAL_RECEIVER=1"}));
  const std::string mounted = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(mounted.empty()) << trace(r);
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  // Each round rewrites the head of a file the walk may have sent already and adds one.
  for (int round = 0; round < 20; ++round) {
    std::ofstream(m + "/drives/E/bulk/f" + std::to_string(round % 6) + ".bin", std::ios::in | std::ios::out) << "round" << round;
    std::ofstream(m + "/drives/E/w" + std::to_string(round) + ".txt") << std::string(500 * round, 'q');
  }
  const auto master_tree = tree(m + "/drives/E");
  EXPECT_TRUE(wait_for([&] { return tree(mounted) == master_tree; }, std::chrono::seconds(90))) << trace(r);
  const std::string stopped = send(m, master_port, "Stop");
  ASSERT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  ASSERT_TRUE(wait_for([&] { return replica_attachments() == 0; }, std::chrono::seconds(60)));
  const std::string part = _root + "/disk00.ntfs";
  ASSERT_TRUE(first_partition(deployed_disk(0), part));
  EXPECT_NE(output_of({"/usr/bin/ntfsfix", "-n", part}).find("processed successfully"), std::string::npos);
  for (const auto& [name, bytes] : master_tree) EXPECT_TRUE(output_of({"/usr/bin/ntfscat", part, name}) == bytes) << name;  // no megabytes in the output
}
