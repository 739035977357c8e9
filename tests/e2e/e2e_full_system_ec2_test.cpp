// A full-system HA pair whose replica is an EC2 instance, across two engine
// processes (haengine_doubles with the real synchronisation, capture,
// receiver and HA core; the program's EC2 library against the simulated
// endpoint): the replica's volumes are disks of its appliance, the master's
// account travels to it, and a switch-over makes the recovery instance and
// looks its address up with that account for the delayed DNS redirection.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_full_system.h"
#include "ec2/cloud_account.h"
#include "ec2_fixture.h"
#include "named_fixture.h"
#include "regf_fixture.h"

namespace {

using e2e_full_system_fixtures::e2e_full_system;
using ha_test::xml_data;
using ha_test::wait_for;

class e2e_full_system_ec2_ha : public e2e_full_system {
 protected:
  void SetUp() override {
    e2e_full_system::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(e2e_full_system_fixtures::put_windows_system_volume(m));
    capture.start(VAZED_PATH, m);
    // The EC2 road's polls and pauses pass 25 times as fast (its requests'
    // times stay within the endpoint's five minutes for the test's length).
    std::ofstream(r + "/clock_speed") << clock_speed << "\n";
    // EC2's paravirtual drivers as saved from the image's initial disk, which
    // the switch-over puts into the recovery instance's system.
    const std::string kit = r + "/vm/12/DMPS/VM_INIT/ec2/DRV_INJECT";
    std::filesystem::create_directories(kit + "/XenPV");
    std::ofstream(kit + "/install_PV_drivers.bat") << "rem the image's script\r\n";
    std::ofstream(kit + "/XenPV/dpinst") << "dpinst";
    // The appliance instance the replica's engine runs on: this test's host r.
    ha_test::ec2_fixture_c::options_s o;
    o.model = "<model><volume id=\"vol-root\" size=\"8\" zone=\"us-east-1a\" state=\"in-use\"/>"
              "<instance id=\"i-app\" type=\"t2.micro\" zone=\"us-east-1a\" state=\"running\" "
              "private_ip=\"10.0.0.5\" devices=\"/dev/sda1=vol-root\" host=\"" + r + "\"/>"
              "<instance_states polls=\"1\"/><new_snapshot state=\"completed\"/></model>\n";
    const std::string own = plat::host_root();
    plat::set_host_root(r);  // the replica trusts the endpoint's authority
    ec2 = std::make_unique<ha_test::ec2_fixture_c>(o);
    plat::set_host_root(own);
    ASSERT_NE(ec2->port, 0);
    ASSERT_NO_FATAL_FAILURE(ha_test::share_deployment_secret(m));
    std::string key, secret;
    plat::set_host_root(m);
    const bool protected_both = cloud_value_n::protect(ha_test::ec2_access_key, false, &key) &&
                                cloud_value_n::protect(ha_test::ec2_secret_key, false, &secret);
    plat::set_host_root(own);
    ASSERT_TRUE(protected_both);
    std::filesystem::create_directories(config_dir(m, master_port));
    std::ofstream(config_dir(m, master_port) + "/cloud_config.xml")
        << "<?xml version=\"1.0\"?>\n<zk_cloud>\n <cloud_account provider=\"AmazonEC2\" id=\"acct-1\">\n"
        << "  <credential version=\"1.1\" access_key_id=\"" << key << "\" private_access_key=\"" << secret
        << "\"/>\n  <region region_name=\"us-east-1\"/>\n </cloud_account>\n</zk_cloud>\n";
    std::filesystem::create_directories(config_dir(r, replica_port));
    std::ofstream(config_dir(r, replica_port) + "/cloud_config.xml")
        << "<?xml version=\"1.0\"?>\n<zk_cloud><AmazonEC2><ec2_api url=\"127.0.0.1:" << ec2->port
        << "\"/></AmazonEC2></zk_cloud>\n";
    const std::string replica_props =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") +
        xml_data("VirtualPlatformType", "EC2", "VirtualPlatformType") + xml_data("VirtualMachineName", "rep", "String") +
        xml_data("CPUInfo", "1", "String") + xml_data("MemoryInfo", "1024", "String") + "</object>";
    // The account and region on the master's node too: a backward
    // configuration's address look-up reads host 1's.
    const std::string account = xml_data("CloudProvider", "AmazonEC2", "CloudProviderType") +
                                xml_data("CloudAccount", "acct-1", "String") +
                                xml_data("CloudRegion", "us-east-1", "String");
    const std::string cloud = xml_data("Role", "Replica", "String") + account +
                              xml_data("CloudInstanceID", "i-app", "String");
    // The DNS redirection of the master's name, on a name server of the
    // test's own, waits for the recovery instance's address.
    named_server_c::options_s named;
    named.records = "master 300 IN A 127.0.0.1\n";
    ASSERT_TRUE(dns.start(named));
    for (const std::string& root : {m, r}) {
      std::filesystem::create_directories(root + "/dns");
      std::ofstream(root + "/dns/resolver.cfg") << "nameserver 127.0.0.1:" << dns.port() << "\n";
    }
    const auto addresses = [](const std::string& label, const std::string& address) {
      return "<data label=\"" + label + "\" val=\"IPAddr\" type=\"MultiEntry\">" +
             xml_data(label, address, "IPAddr") + "</data>";
    };
    const std::string redirection = "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">"
                                    "<object label=\"RedirectDNS\" id=\"4700\" status=\"True\">" +
                                    addresses("DNS_ServerIPs", "127.0.0.1") + xml_data("DNS_TTL", "60", "Number") +
                                    addresses("MasterIPinDNS", "127.0.0.1") +
                                    addresses("ReplicaIPinDNS", "127.0.0.2") + "</object></object>";
    const std::string pair =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("FromMasterPingIP", "127.0.0.1", "IPAddr") + xml_data("FromReplicaPingIP", "127.0.0.1", "IPAddr") +
        xml_data("Automatic", "True", "Bool") + xml_data("RunReverse", "False", "Bool") +
        xml_data("MasterFQName", "master.ha.test", "String") + redirection + "</object>";
    const std::string hosts =
        ha_test::local_node(1, master_port, "E:/", xml_data("Role", "Master", "String") + account,
                            ha_test::local_node(2, replica_port, "C:/copy", cloud, replica_props));
    std::ofstream(config_dir(m, master_port) + "/12_1.vkf")
        << ha_test::scenario_file({.id = 12, .name = "S12", .application = "FullSystem", .product = "Ha"}, pair,
                                  hosts);
  }
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    e2e_full_system::TearDown();
    ec2.reset();
  }
  static constexpr int clock_speed = 25;
  ha_test::capture_daemon_s capture;
  named_server_c dns;
  std::unique_ptr<ha_test::ec2_fixture_c> ec2;
};

}  // namespace

// The switch-over by the management's command: the replica makes the
// recovery instance from its volume's snapshot and starts it; the DNS
// redirection, delayed until then, asks the endpoint for that instance's
// address with the account the master sent, and the master's name points
// there.
TEST_F(e2e_full_system_ec2_ha, TheSwitchOverLooksTheRecoveryInstancesAddressUpWithTheMergedAccount) {
  // The endpoint's clock keeps pace with the replica's.
  ec2->clock(std::to_string(std::time(nullptr)) + "*" + std::to_string(clock_speed));
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port}, {{&replica, r, replica_port}},
                                        {"HA_DOUBLES_CLOUD=1", "HA_DOUBLES_EC2=1", "HA_DOUBLES_REAL_SYNC=1",
                                         "HA_DOUBLES_REAL_HA=1", "HA_DOUBLES_REAL_CAPTURE=1",
                                         "HA_DOUBLES_REAL_RECEIVER=1"}));
  const std::string run = send(m, master_port, "Run", {"CheckNetRes=True", "HATimestamp=5"});
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << ha_test::notification_lines(trace(m));
  ASSERT_TRUE(wait_running(r, replica_port, std::chrono::seconds(60))) << ha_test::notification_lines(trace(r));
  const std::string synced = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(synced.find("Result=\"True\""), std::string::npos) << synced;
  const std::string mounted = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(mounted.empty()) << trace(r);
  ASSERT_TRUE(wait_for([&] { return tree(mounted) == tree(m + "/drives/E"); }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(r));
  const std::string over = send(m, master_port, "StartSwitchover", {"run_reverse_scenario=False"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << ha_test::notification_lines(trace(m));
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "SR00318") == 1; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(r)) << ec2->requests();
  const std::string notices = ha_test::notification_lines(trace(r));
  // The instance made and started, then the delayed redirection done.
  EXPECT_NE(notices.find("SR00317 scenario 12 host 2: The switch-over to the cloud instance i-new1 finished"),
            std::string::npos)
      << notices;
  EXPECT_EQ(ha_test::count_filed(trace(r), "SR00294"), 1u) << notices;
  for (const char* failed : {"ER00400", "ER00296", "WR00298", "WR03111"})
    EXPECT_EQ(ha_test::count_filed(trace(r), failed), 0u) << failed << "\n" << notices;
  // The look-up of the started instance, and every request signed with the
  // keys of the account the master sent.
  const std::string log = ec2->requests();
  const size_t started = log.find("StartInstances InstanceId.1=i-new1 ");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_NE(log.find("DescribeInstances InstanceId.1=i-new1 ", started), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.ends_with(" signature held")) << line;
  // The master's name now points at the recovery instance's private address.
  EXPECT_EQ(dns.dig("master.ha.test", "A"), "10.0.0.101\n") << dns.log();
}
