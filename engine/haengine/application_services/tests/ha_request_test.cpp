// The request "System_information_initialization_data": read, and built from a scenario.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "application_services/ha_info.h"
#include "builtin_scenario_support.h"
#include "platform/utf.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

using builtin_scenario::data;

// A request for host 2 of scenario 41; host_attributes and children are added.
std::string ha_request(const std::string& children, const std::string& host_attributes = "",
                       const std::string& type = "4") {
  return "<System_information_initialization_data get_info_flags=\"9\"><rep_config name=\"S\" id=\"41\">"
         "<host name=\"h2\" id=\"1\" ip=\"10.0.0.2\" index=\"2\" " + host_attributes +
         "><DBServerType label=\"SQL\" val=\"" + type + "\"/></host></rep_config>" + children +
         "</System_information_initialization_data>";
}

const char* const ha_request_db_trees =
    "<data type=\"db_root\" name=\"R\"><data type=\"dbinstance\" name=\"I\"/></data>";

std::string db_root_type(ha_info_params_s& p) {
  db_obj_c* root = p.db_conf.tree().root();
  const char* t = root ? root->attribute_text("type") : nullptr;
  return t ? t : "<none>";
}

std::string request_attr(xml_item_c* start, const char* element, const char* name) {
  xml_item_c* item = xml_tree_find(start, element, true);
  const char* t = item ? item->attribute_text(name) : nullptr;
  return t ? t : "<none>";
}

class ha_request_reading : public ::testing::Test {};

}  // namespace

TEST_F(ha_request_reading, EdgeCases) {
  struct row_s {
    const char* name;
    std::string text;
    bool result;
    std::function<void(ha_info_params_s&)> check;
    const char* trace = nullptr;
  } rows[] = {
      {"without rep_config nothing further is read",
       "<System_information_initialization_data><failover><PingCheck PingIP=\"1.2.3.4\"/></failover>" +
           std::string(ha_request_db_trees) + "</System_information_initialization_data>",
       false,
       [](ha_info_params_s& p) {
         EXPECT_EQ(p.config_id, ha_info_params_s::unset);
         EXPECT_EQ(p.host_id, ha_info_params_s::unset);
         EXPECT_EQ(p.server_type, 13);
         EXPECT_EQ(p.get_info_flags, 15u);
         EXPECT_FALSE(p.ping_check);
         EXPECT_EQ(db_root_type(p), "<none>");
       },
       "Unable to receive config id from ha_info_c input"},
      {"a lower-case true is false", ha_request("<exclude_PF val=\"true\"/>"), true,
       [](ha_info_params_s& p) { EXPECT_FALSE(p.exclude_pf); }},
      {"True is true", ha_request("<exclude_PF val=\"True\"/><IsBMRRestore val=\"True\"/>"), true,
       [](ha_info_params_s& p) {
         EXPECT_TRUE(p.exclude_pf);
         EXPECT_TRUE(p.bmr_restore);
         EXPECT_EQ(p.get_info_flags, 9u);
         EXPECT_EQ(p.config_id, 41u);
         EXPECT_EQ(p.host_index, 2u);
         EXPECT_EQ(p.host_ip, "10.0.0.2");
       }},
      {"a script of status 0 is not taken",
       ha_request("<failover><ScriptCheck val=\"C:/check.cmd\" status=\"0\" args=\"-a\"/>"
                  "<NetworkResourceVerifyScript val=\"C:/verify.cmd\" status=\"1\" args=\"-v x\"/></failover>"),
       true,
       [](ha_info_params_s& p) {
         EXPECT_EQ(p.check_script + p.check_script_args, "");
         EXPECT_EQ(p.verify_script + "|" + p.verify_script_args, "C:/verify.cmd|-v x");
       }},
      {"public DNS servers drop empty pieces",
       ha_request("<failover><TryUpdateDNSRecord DNSKeyFileName=\"k.key\" PublicDnsList=\"1.1.1.1;;2.2.2.2;\"/>"
                  "<GetDNSSettings val=\"1\"/><AutoDBCheck val=\"1\"/><AutoDBRun val=\"0\"/></failover>"),
       true,
       [](ha_info_params_s& p) {
         EXPECT_TRUE(p.try_dns_update);
         EXPECT_EQ(p.dns_key_file_name, "k.key");
         EXPECT_EQ(p.public_dns_list, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
         EXPECT_TRUE(p.get_dns_settings);
         EXPECT_TRUE(p.auto_db_check);
         EXPECT_FALSE(p.auto_db_run);
         EXPECT_FALSE(p.ping_check);
       }},
      {"platform names are exact", ha_request("", "platform=\"esx\" virtual_server_port=\"902\""), true,
       [](ha_info_params_s& p) {
         EXPECT_EQ(p.platform, 5);
         EXPECT_EQ(p.virtual_server_port, 902);
       }},
      {"a known platform", ha_request("", "platform=\"Esx\" virtual_server_use_ssl=\"1\" virtual_cloud_region=\"\""),
       true,
       [](ha_info_params_s& p) {
         EXPECT_EQ(p.platform, 1);
         EXPECT_TRUE(p.virtual_server_use_ssl);
         EXPECT_TRUE(p.cloud_region.empty());
       }},
      {"SQL takes the db_root tree", ha_request(ha_request_db_trees), true,
       [](ha_info_params_s& p) { EXPECT_EQ(db_root_type(p), "db_root"); }},
      {"IIS takes the dbinstance tree", ha_request(ha_request_db_trees, "", "5"), true,
       [](ha_info_params_s& p) { EXPECT_EQ(db_root_type(p), "dbinstance"); }},
      {"Hyper-V takes the dbinstance tree", ha_request(ha_request_db_trees, "", "7"), true,
       [](ha_info_params_s& p) { EXPECT_EQ(db_root_type(p), "dbinstance"); }},
      {"the domain password stays protected",
       ha_request("<IsBMRReverseReplication val=\"True\" domain_admin_name=\"adm\" domain_password=\"c2VhbGVk\"/>"), true,
       [](ha_info_params_s& p) { EXPECT_EQ(p.domain_admin_name + "|" + p.domain_password, "adm|c2VhbGVk"); }},
      {"no host address",
       "<System_information_initialization_data><rep_config id=\"4\"><host id=\"1\"/></rep_config>"
       "</System_information_initialization_data>",
       false, [](ha_info_params_s& p) { EXPECT_EQ(p.config_id, 4u); }, "Unable to receive host IP"},
      {"no server type",
       "<System_information_initialization_data><rep_config id=\"4\"><host id=\"1\" ip=\"\"/></rep_config>"
       "</System_information_initialization_data>",
       false, [](ha_info_params_s& p) { EXPECT_TRUE(p.has_host_ip); }, "Unable to receive server type"},
  };
  for (row_s& r : rows) {
    SCOPED_TRACE(r.name);
    xml_tree_c tree;
    ASSERT_TRUE(tree.load_from_str(r.text.c_str(), false, true)) << r.text;
    ha_info_params_s params;
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File ha_info_request.cpp +debug")) << buf;
    bool result = false;
    std::string traced;
    {
      trace_capture_c trace;
      result = ha_info_c::read_init_params(tree.root(), params);
      traced = trace.text();
    }
    EXPECT_EQ(result, r.result);
    if (r.trace) EXPECT_NE(traced.find(r.trace), std::string::npos) << traced;
    r.check(params);
  }
}

namespace {

// Scenario 41, HA for SQL, with its switch-over properties; host 2 has an
// assured-recovery test.
std::string ha_request_scenario(bool move_ip) {
  const std::string switchover =
      "<object label=\"Switchover\" id=\"4500\">" + data("MasterFQName", "m.ha.test", "String") +
      data("ReplicaFQName", "r.ha.test", "String") + data("VirtualMachineFQName", "vm.ha.test", "String") +
      data("SendPing", "True", "Bool") + data("PingIP", "10.9.9.9", "IPAddr") +
      data("FromMasterPingIP", "10.9.9.1", "IPAddr") + data("FromReplicaPingIP", "10.9.9.2", "IPAddr") +
      data("ConnectToDB", "True", "Bool") + data("Automatic", "False", "Bool") +
      "<object label=\"TraficRedirection\" id=\"4600\">" + data("MoveIP", move_ip ? "True" : "False", "Bool") +
      "<object label=\"RedirectDNS\" id=\"4700\" status=\"True\">"
      "<data label=\"DNS_ServerIPs\" val=\"IPAddr\" type=\"MultiEntry\">" +
      data("DNS_ServerIPs", "10.0.0.53", "IPAddr") + data("DNS_ServerIPs", "10.0.0.54", "IPAddr") + "</data>" +
      data("DNS_KeyFilename", "/keys/ha.key", "String") + "</object>" +
      "<object label=\"IdentifyTraffic\" id=\"300\" status=\"True\">" + data("Path", "C:/ident.cmd", "String") +
      data("Args", "-i", "String") + "</object></object>" + "<object label=\"OnActive\" id=\"300\" status=\"True\">" +
      data("Path", "C:/active.cmd", "String") + data("Args", "-x 1", "String") + "</object></object>";
  return builtin_scenario::scenario(
      data("ScenarioID", "41", "Number") + data("FullQualifiedName", "scen.ha.test", "String") + switchover,
      builtin_scenario::node(1, "", builtin_scenario::node(2, data("Data_IP", "192.168.7.2", "IPAddr"))));
}

class ha_request_building : public builtin_scenario::fixture_c {
 protected:
  void load_scenario(bool move_ip) {
    load(ha_request_scenario(move_ip), 2);
    conf->set_header(1, 1, 4, false);  // Regular, Ha, SQL
  }
  static bool read(xml_tree_c& tree, ha_info_params_s& p) { return ha_info_c::read_init_params(tree.root(), p); }
};

}  // namespace

TEST_F(ha_request_building, FromTheScenarioForEachHost) {
  load_scenario(false);
  for (uint64_t host : {1, 2}) {
    SCOPED_TRACE(host);
    xml_tree_c tree;
    ASSERT_TRUE(ha_info_c::make_init_xml_from_cfg(*conf, tree, host, true, true, false, true));
    xml_item_c* root = tree.root();
    EXPECT_EQ(request_attr(root, "System_information_initialization_data", "get_info_flags"), "<none>");
    EXPECT_EQ(request_attr(root, "host", "name"), "h" + std::to_string(host));
    EXPECT_EQ(request_attr(root, "DBServerType", "label"), "SQL");
    EXPECT_EQ(request_attr(root, "PingCheck", "PingIP"), host == 1 ? "10.9.9.1" : "10.9.9.2");
    EXPECT_EQ(request_attr(root, "TryUpdateDNSRecord", "PublicDnsList"), host == 1 ? "<none>" : "10.0.0.53;10.0.0.54;");
    ha_info_params_s p;
    EXPECT_TRUE(read(tree, p));
    EXPECT_EQ(p.config_id, 41u);
    EXPECT_EQ(p.host_index, host);
    EXPECT_EQ(p.host_id, 1u);
    EXPECT_EQ(p.host_ip, host == 1 ? "10.0.0.1" : "192.168.7.2");
    EXPECT_EQ(p.server_type, 4);
    EXPECT_EQ(p.get_info_flags, 15u);
    EXPECT_TRUE(p.exclude_pf);
    EXPECT_TRUE(p.bmr_restore);
    EXPECT_FALSE(p.check_for_restore);
    EXPECT_EQ(p.vm_fqdn, "vm.ha.test");
    EXPECT_EQ(p.master_fqdn + "|" + p.replica_fqdn, "m.ha.test|r.ha.test");
    EXPECT_EQ(p.check_script + "|" + p.check_script_args, "C:/active.cmd|-x 1");
    EXPECT_EQ(p.verify_script + "|" + p.verify_script_args, "C:/ident.cmd|-i");
    EXPECT_TRUE(p.get_dns_settings);
    EXPECT_TRUE(p.try_dns_update);
    EXPECT_EQ(p.dns_key_file_name, "/keys/ha.key");
    EXPECT_EQ(p.public_dns_list.size(), host == 1 ? 0u : 2u);
    EXPECT_TRUE(p.ping_check);
    EXPECT_TRUE(p.auto_db_check);
    EXPECT_FALSE(p.auto_db_run);
    EXPECT_EQ(p.p2v_sc_id, 41u);
  }
  // With MoveIP the scenario's own ping address.
  load_scenario(true);
  xml_tree_c tree;
  ASSERT_TRUE(ha_info_c::make_init_xml_from_cfg(*conf, tree, 1, false, false, false, false));
  EXPECT_EQ(request_attr(tree.root(), "PingCheck", "PingIP"), "10.9.9.9");
  EXPECT_EQ(request_attr(tree.root(), "TryUpdateDNSRecord", "DNSKeyFileName"), "<none>");
}

TEST_F(ha_request_building, ForOneHostsTest) {
  load_scenario(false);
  struct row_s {
    uint64_t host;
    const char* master;
    const char* replica;
    const char* master_read;
    const char* replica_read;
  } rows[] = {{1, nullptr, "", "scen.ha.test", "h1"}, {2, "given.m", "given.r", "given.m", "given.r"}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.host);
    xml_tree_c tree;
    ha_info_c::make_init_xml_for_host(*conf, tree, r.host, true, 9, r.master, r.replica);
    xml_item_c* root = tree.root();
    EXPECT_EQ(request_attr(root, "ScriptCheck", "val") + "|" + request_attr(root, "ScriptCheck", "status"), "|0");
    EXPECT_EQ(request_attr(root, "AutoDBCheck", "val") + request_attr(root, "AutoDBRun", "val"), "10");
    EXPECT_EQ(request_attr(root, "NetworkResourceVerifyScript", "status"), "0");
    EXPECT_EQ(request_attr(root, "TryUpdateDNSRecord", "PublicDnsList"), "<none>");
    ha_info_params_s p;
    EXPECT_TRUE(read(tree, p));
    EXPECT_EQ(p.get_info_flags, 9u);
    EXPECT_EQ(p.host_index, r.host);
    EXPECT_TRUE(p.exclude_pf);
    EXPECT_EQ(p.master_fqdn, r.master_read);
    EXPECT_EQ(p.replica_fqdn, r.replica_read);
    EXPECT_TRUE(p.auto_db_check);
    EXPECT_FALSE(p.try_dns_update);
  }
}

TEST_F(ha_request_building, FullSystemAttributesOfARecoveryScenario) {
  const std::string specific = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                               data("VirtualPlatformType", "EC2", "VirtualPlatformType") +
                               data("VirtualPlatform", "aws", "String") + data("VirtualPlatformPort", "443", "Number") +
                               data("VMLocalDirectory", "D:/vms", "String") + "</object>";
  load(builtin_scenario::scenario(data("ScenarioID", "77", "Number") + data("OriginalID", "41", "Number") +
                                      data("RecoveryP2VSnapshot", "snap-1", "String"),
                                  builtin_scenario::node(1, data("CloudAccount", "acct-1", "String"),
                                                         builtin_scenario::node(2, "", specific))),
       2);
  conf->set_header(5, 0, 11, false);  // Recovery, full system
  xml_tree_c tree;
  ASSERT_TRUE(ha_info_c::make_init_xml_from_cfg(*conf, tree, 1, false, false, false, false));
  xml_item_c* root = tree.root();
  EXPECT_EQ(request_attr(root, "host", "p2v_sc_id"), "41");
  EXPECT_EQ(request_attr(root, "host", "platform"), "EC2");
  EXPECT_EQ(request_attr(root, "host", "virtual_server"), "aws");
  EXPECT_EQ(request_attr(root, "host", "local_dir"), "");
  EXPECT_EQ(request_attr(root, "host", "virtual_appliance"), "10.0.0.1");
  EXPECT_EQ(request_attr(root, "host", "virtual_cloud_account"), "acct-1");
  EXPECT_EQ(request_attr(root, "host", "recovery_instance_id"), "snap-1");
  EXPECT_EQ(request_attr(root, "failover", "val"), "<none>");  // neither HA nor P2P
  ha_info_params_s p;
  EXPECT_TRUE(read(tree, p));
  EXPECT_EQ(p.platform, 4);
  EXPECT_EQ(p.virtual_server_port, 443);
  EXPECT_EQ(p.p2v_sc_id, 41u);
  EXPECT_EQ(plat::utf16_to_utf8(p.cloud_account), "acct-1");
  EXPECT_EQ(plat::utf16_to_utf8(p.recovery_instance_id), "snap-1");
}
