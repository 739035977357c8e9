// A full-system replica on a vCenter Server, across two engine processes
// (haengine_doubles with the program's VMware library): before the scenario
// runs the management side asks the replica's engine what its platform
// offers, and the engine answers from the fake vCenter (vsphere_sim over TLS,
// its authority under the engine's host root).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "application_services/log_in_info.h"
#include "application_services/p2v_ha_info.h"
#include "e2e_engines.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/sspi.h"
#include "test_kdc.h"
#include "test_process.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "vsphere_fixture.h"

namespace {

using engine_test::two_engines;

constexpr const char* vc_password = "Vc-pass-of-the-info";
constexpr const char* vc_admin_password = "Adm1n-of-the-vc-info";
constexpr const char16_t* vc_admin_password16 = u"Adm1n-of-the-vc-info";

std::string vc_swapped(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The engine's appliance is web02 (vm-30, on host-11), running, its guest
// this computer at the engine's address.
std::string vc_inventory() {
  std::string x = ha_test::vsphere_vcenter_inventory(vc_password);
  x = vc_swapped(x, "<hostName>web02.example</hostName>", "<hostName>web01.example</hostName>");
  x = vc_swapped(x, "<powerState>poweredOff</powerState>", "<powerState>poweredOn</powerState>");
  x = vc_swapped(x, "10.0.0.5", "127.0.0.1");
  // The cluster's figures.
  const std::string cluster = "<object type=\"ClusterComputeResource\" id=\"domain-c7\" name=\"Cluster1\">";
  return vc_swapped(x, cluster,
                    cluster + "<prop name=\"summary\" type=\"ComputeResourceSummary\"><totalCpu>67200</totalCpu>"
                              "<totalMemory>274877906944</totalMemory><numCpuCores>32</numCpuCores><numCpuThreads>64"
                              "</numCpuThreads><effectiveCpu>60000</effectiveCpu><effectiveMemory>196608"
                              "</effectiveMemory><numHosts>2</numHosts><numEffectiveHosts>2</numEffectiveHosts>"
                              "<overallStatus>green</overallStatus></prop>");
}

class e2e_vcenter_host_info : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    seed(m, master_port, "");
    seed(r, replica_port, "");
    std::ofstream(r + "/local_addresses.cfg") << "127.0.0.1\n";
    ASSERT_NO_FATAL_FAILURE(ha_test::share_deployment_secret(r));
    // The management side logs on to the replica's engine as a local user with full rights.
    ASSERT_TRUE(kdc.start("HA.TEST"));
    ASSERT_TRUE(kdc.add_user("vc-admin", vc_admin_password));
    const std::string own = plat::host_root();
    plat::set_host_root(r);
    plat::domain_config_s computer;
    computer.computer = "WEB01";
    computer.dns_host = "web01.example";
    const bool named = plat::set_domain_config(computer);
    const uint32_t user = plat::net_user_add(nullptr, u"vc-admin", vc_admin_password16, plat::UF_NORMAL_ACCOUNT);
    const uint32_t group = plat::net_local_group_add(nullptr, u"Keldrane TDX Users");
    const uint32_t member = plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"vc-admin"});
    spn = plat::engine_spn(replica_port);
    const std::string key_table = plat::engine_key_table_path();
    // The fixture's authority goes to the replica engine's "tls/vsphere_ca.pem".
    vc.emplace(ha_test::vsphere_fixture_c::options_s{.inventory = vc_inventory(),
                                                     .product = "vcenter"});
    const bool saved =
        log_in_info_c::save_password("127.0.0.1", std::to_string(vc->port).c_str(), "root", vc_password);
    plat::set_host_root(own);
    ASSERT_TRUE(named);
    ASSERT_EQ(user, 0u);
    ASSERT_EQ(group, 0u);
    ASSERT_EQ(member, 0u);
    ASSERT_TRUE(kdc.add_service(spn, key_table)) << spn;
    ccache = "FILE:" + kdc.dir() + "/vc-admin.ccache";
    ASSERT_TRUE(kdc.kinit("vc-admin", vc_admin_password, ccache));
    ASSERT_NE(vc->port, 0);
    ASSERT_TRUE(saved);
    // The scenario names the vCenter as its replica's platform.
    const std::string platform = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                 ha_test::xml_data("VirtualPlatformType", "vSphere", "VirtualPlatformType") +
                                 ha_test::xml_data("VirtualPlatform", "127.0.0.1", "String") +
                                 ha_test::xml_data("VirtualPlatformPort", std::to_string(vc->port), "Number") +
                                 ha_test::xml_data("storage_id", "datastore-52", "String") +
                                 ha_test::xml_data("VirtualMachineName", "rep", "String") + "</object>";
    const std::string hosts =
        ha_test::local_node(1, master_port, "E:/", "", ha_test::local_node(2, replica_port, "C:/copy", "", platform));
    std::ofstream(config_dir(m, master_port) + "/12_1.vkf")
        << ha_test::scenario_file({.id = 12, .name = "S12", .application = "FullSystem"}, "", hosts);
  }
  void TearDown() override {
    two_engines::TearDown();
    vc.reset();
    kdc.stop();
  }
  // The replica engine's record for scenario 12 as a management connection
  // asks for it with the scenario's platform values.
  bool ask_replica(p2v_ha_info_c& record, std::string& output) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {"127.0.0.1", std::to_string(replica_port), "GetBasicMachineInfo", "prod=0", "cfg=12", "host=2",
                   "logon=" + spn, "ScenarioID=12", "HostIndex=2", "virtual_platform=vSphere", "virtual_server=127.0.0.1",
                   "platform_port=" + std::to_string(vc->port), "platform_use_ssl=True", "storage=datastore-52",
                   "datacenter=datacenter-2", "data.host=domain-c7", "host_system=host-11",
                   "resource_pool=resgroup-8"};
    client.env = {"KRB5CCNAME=" + ccache};
    client.root = r + "/log";
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    output = c.output();
    const std::string end_tag = "</p2v_basic_info>";
    const size_t from = output.find("<p2v_basic_info");
    const size_t end = output.find(end_tag, from == std::string::npos ? 0 : from);
    if (from == std::string::npos || end == std::string::npos) return false;
    xml_tree_c tree;
    return tree.load_from_str(output.substr(from, end + end_tag.size() - from).c_str(), false, true) &&
           record.read_from_xml(tree.root());
  }

  std::optional<ha_test::vsphere_fixture_c> vc;
  test_kdc_c kdc;
  std::string spn, ccache;
};

}  // namespace

// The host's processors and memory, its networks, the free space of the
// datastore the scenario names and the host's version, read from the fake
// vCenter with the stored log-in.
TEST_F(e2e_vcenter_host_info, TheReplicaAnswersWithWhatTheVCenterOffers) {
  ASSERT_NO_FATAL_FAILURE(
      start_engines({&master, m, master_port}, {{&replica, r, replica_port}}, {"HA_DOUBLES_VMWARE=1"}));
  p2v_ha_info_c record;
  std::string output;
  ASSERT_TRUE(ask_replica(record, output)) << output << trace(r);
  const p2v::host_ha_info_s& info = record.info;
  EXPECT_EQ(info.error_code, 0) << output << trace(r);
  EXPECT_EQ(info.platform, 2);
  // The cluster's cores and memory (its effective memory as vCenter gives it,
  // in MB), the datastore's free bytes.
  EXPECT_EQ(info.cpu_number, 32) << output;
  EXPECT_EQ(info.total_memory_size, 262144) << output;
  EXPECT_EQ(info.memory_size, 196608) << output;
  EXPECT_EQ(info.free_storage_size, 549755813888) << output;
  EXPECT_EQ(info.platform_version, "6.7.0.42") << output;
  // host-11's networks, the uplink port group left out.
  std::vector<std::u16string> networks;
  for (const p2v::adapter_info& a : info.adapters) networks.push_back(a.adapter_name);
  std::sort(networks.begin(), networks.end());
  EXPECT_EQ(networks, (std::vector<std::u16string>{u"VM Network", u"broken", u"dv-prod", u"untagged"})) << output;
  // Logged in over TLS with the stored password, which went nowhere else.
  EXPECT_NE(vc->requests().find("Login "), std::string::npos) << vc->requests();
  EXPECT_EQ(vc->requests().find(vc_password), std::string::npos);
  EXPECT_EQ(trace(r).find(vc_password), std::string::npos);
  EXPECT_EQ(output.find(vc_password), std::string::npos);
}
