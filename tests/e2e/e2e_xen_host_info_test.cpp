// A full-system replica on a Xen host, across two engine processes
// (haengine_doubles with the program's Xen library): before the scenario runs
// the management side asks the replica's engine what its platform offers, and
// the engine answers from the simulated XenAPI host (xenapi_sim over TLS, its
// authority under the engine's host root).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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
#include "xenapi_fixture.h"

namespace {

using engine_test::two_engines;

constexpr const char* xen_host_uuid = "b0000000-0000-4000-8000-000000000001";
constexpr const char* xen_sr_uuid = "c0000000-0000-4000-8000-000000000001";
constexpr const char* xen_admin_password = "Adm1n-of-the-xen-info";
constexpr const char16_t* xen_admin_password16 = u"Adm1n-of-the-xen-info";

// The engine's appliance on the host (its guest reports the engine's
// address) and a second network beside the pool's.
std::string appliance_world() {
  using ha_test::xenapi_field;
  using ha_test::xenapi_object;
  return xenapi_object("VM", "OpaqueRef:app1", "e2000000-0000-4000-8000-000000000001",
                       xenapi_field("name_label", "appliance") + xenapi_field("power_state", "Running") +
                           xenapi_field("is_a_template", "0", "bool") + xenapi_field("is_a_snapshot", "0", "bool") +
                           xenapi_field("guest_metrics", "OpaqueRef:gm2")) +
         xenapi_object("VM_guest_metrics", "OpaqueRef:gm2", "a2000000-0000-4000-8000-000000000002",
                       xenapi_field("live", "1", "bool") +
                           xenapi_field("networks", "<entry key=\"0/ip\">127.0.0.1</entry>", "map")) +
         xenapi_object("network", "OpaqueRef:net2", "a1000000-0000-4000-8000-000000000002",
                       xenapi_field("name_label", "Replica LAN") + xenapi_field("name_description", "") +
                           xenapi_field("bridge", "xenbr1") + xenapi_field("other_config", "", "map"));
}

class e2e_xen_host_info : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    seed(m, master_port, "");
    seed(r, replica_port, "");
    std::ofstream(r + "/local_addresses.cfg") << "127.0.0.1\n";
    ASSERT_NO_FATAL_FAILURE(ha_test::share_deployment_secret(r));
    // The management side logs on to the replica's engine as a local user with full rights.
    ASSERT_TRUE(kdc.start("HA.TEST"));
    ASSERT_TRUE(kdc.add_user("xen-admin", xen_admin_password));
    const std::string own = plat::host_root();
    plat::set_host_root(r);
    const uint32_t user = plat::net_user_add(nullptr, u"xen-admin", xen_admin_password16, plat::UF_NORMAL_ACCOUNT);
    const uint32_t group = plat::net_local_group_add(nullptr, u"Keldrane TDX Users");
    const uint32_t member = plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"xen-admin"});
    spn = plat::engine_spn(replica_port);
    const std::string key_table = plat::engine_key_table_path();
    // The fixture's authority goes to the replica engine's "tls/xen_ca.pem".
    xen.emplace(ha_test::xenapi_fixture_c::options_s{.world = ha_test::xenapi_world(appliance_world()), .tls = true});
    const bool saved = log_in_info_c::save_password("127.0.0.1", std::to_string(xen->port).c_str(), "root",
                                                    ha_test::xenapi_password);
    plat::set_host_root(own);
    ASSERT_EQ(user, 0u);
    ASSERT_EQ(group, 0u);
    ASSERT_EQ(member, 0u);
    ASSERT_TRUE(kdc.add_service(spn, key_table)) << spn;
    ccache = "FILE:" + kdc.dir() + "/xen-admin.ccache";
    ASSERT_TRUE(kdc.kinit("xen-admin", xen_admin_password, ccache));
    ASSERT_NE(xen->port, 0);
    ASSERT_TRUE(saved);
    // The scenario names the Xen host as its replica's platform.
    const std::string platform = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                 ha_test::xml_data("VirtualPlatformType", "Xen", "VirtualPlatformType") +
                                 ha_test::xml_data("VirtualPlatform", "127.0.0.1", "String") +
                                 ha_test::xml_data("VirtualPlatformPort", std::to_string(xen->port), "Number") +
                                 ha_test::xml_data("storage_id", xen_sr_uuid, "String") +
                                 ha_test::xml_data("VirtualMachineName", "rep", "String") + "</object>";
    const std::string hosts =
        ha_test::local_node(1, master_port, "E:/", "", ha_test::local_node(2, replica_port, "C:/copy", "", platform));
    std::ofstream(config_dir(m, master_port) + "/12_1.vkf")
        << ha_test::scenario_file({.id = 12, .name = "S12", .application = "FullSystem"}, "", hosts);
  }
  void TearDown() override {
    two_engines::TearDown();
    xen.reset();
    kdc.stop();
  }
  // The replica engine's record for scenario 12 as a management connection
  // asks for it with the scenario's platform values.
  bool ask_replica(p2v_ha_info_c& record, std::string& output) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {"127.0.0.1", std::to_string(replica_port), "GetBasicMachineInfo", "prod=0", "cfg=12", "host=2",
                   "logon=" + spn, "ScenarioID=12", "HostIndex=2", "virtual_platform=Xen", "virtual_server=127.0.0.1",
                   "platform_port=" + std::to_string(xen->port), "platform_use_ssl=True",
                   std::string("storage=") + xen_sr_uuid, std::string("resource_pool=") + xen_host_uuid};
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

  std::optional<ha_test::xenapi_fixture_c> xen;
  test_kdc_c kdc;
  std::string spn, ccache;
};

}  // namespace

// The host's two processors, 16 GiB of which 8 GiB free, its two networks and
// the free space of the storage repository the scenario names; no replica
// machine yet, the appliance found by the engine's address.
TEST_F(e2e_xen_host_info, TheReplicaAnswersWithWhatTheXenHostOffers) {
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port}, {{&replica, r, replica_port}}));
  p2v_ha_info_c record;
  std::string output;
  ASSERT_TRUE(ask_replica(record, output)) << output << trace(r);
  const p2v::host_ha_info_s& info = record.info;
  EXPECT_EQ(info.error_code, 0) << output << trace(r);
  EXPECT_EQ(info.platform, 3);
  EXPECT_EQ(info.cpu_number, 2);
  EXPECT_EQ(info.total_memory_size, 16384);
  EXPECT_EQ(info.memory_size, 8192);
  EXPECT_EQ(info.free_storage_size, 107374182400 - 10737418240);
  std::vector<std::u16string> networks;
  for (const p2v::adapter_info& a : info.adapters) networks.push_back(a.adapter_name);
  std::sort(networks.begin(), networks.end());
  EXPECT_EQ(networks, (std::vector<std::u16string>{u"Pool-wide network", u"Replica LAN"})) << output;
  EXPECT_TRUE(info.is_appliance_in_server) << output;
  EXPECT_EQ(info.switchover_vm_state, 1);  // no replica machine yet
  // The engine logged in over TLS with the stored log-in; the password went
  // nowhere else.
  EXPECT_NE(xen->requests().find("session.login_with_password root ***"), std::string::npos) << xen->requests();
  EXPECT_EQ(trace(r).find(ha_test::xenapi_password), std::string::npos);
  EXPECT_EQ(output.find(ha_test::xenapi_password), std::string::npos);
}

// The log-in as a user gives it: the management connection's discovery of the
// host's storage (p2v_Autodiscovery, the Xen guest agent running here), the
// password on z_sender's standard input. The replica keeps it and answers with
// it after; the password is in no argument, answer or trace.
TEST_F(e2e_xen_host_info, TheLogInGivenOnStandardInputIsKeptForTheReplica) {
  std::filesystem::remove(r + "/vm/virtual_server_log_in.xml");
  std::filesystem::create_directories(r + "/services");
  std::ofstream(r + "/services/xensvc.svc")
      << "name xensvc\ndisplay Citrix Xen Guest Agent\ncommand /bin/true\ntype 16\nstart 2\nerror 1\nstate 4\n"
         "win32_exit 0\nspecific_exit 0\n";
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port}, {{&replica, r, replica_port}}));
  ha_test::launch_s client;
  client.program = Z_SENDER_PATH;
  client.args = {"127.0.0.1", std::to_string(replica_port), "p2v_Autodiscovery", "prod=0", "cfg=0",
                 "logon=" + spn, "IP=127.0.0.1", "platform_name=127.0.0.1",
                 "platform_port=" + std::to_string(xen->port), "platform_type=Xen", "info_type=2",
                 "user_name=root", "stdin=db_password", "platform_use_ssl=True"};
  client.env = {"KRB5CCNAME=" + ccache};
  client.stdin_text = std::string(ha_test::xenapi_password) + "\n";
  client.root = r + "/log";
  ha_test::process_c c = ha_test::spawn(client);
  c.wait();
  const std::string said = c.output();
  EXPECT_NE(said.find("Result=\"True\""), std::string::npos) << said << trace(r);
  EXPECT_NE(said.find(xen_sr_uuid), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::exists(r + "/vm/virtual_server_log_in.xml"));
  p2v_ha_info_c record;
  std::string output;
  ASSERT_TRUE(ask_replica(record, output)) << output << trace(r);
  EXPECT_EQ(record.info.error_code, 0) << output << trace(r);
  for (const std::string& text : {said, output, trace(r), xen->requests()})
    EXPECT_EQ(text.find(ha_test::xenapi_password), std::string::npos);
}
