// A SharePoint web server pair across real engines on the hosts of a
// switch-over (testing/ha_world.h): the master engine backs the farm server's
// configuration up and sends the package; the replica keeps it, and the
// switch-over by command restores it there before SharePoint starts: the
// search keys, the IIS configuration files and the worker groups' members end
// as the master's, the search services are restarted to read their keys,
// and the server's components are provisioned in the farm.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "ha_pair_fixture.h"
#include "ha_world.h"
#include "platform/accounts.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "scenario_file.h"
#include "sharepoint_iis/config_managers.h"
#include "sps_component.h"
#include "spfarm/spfarm.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's mount and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_sharepoint_switchover);

using namespace engine_test;
using ha_test::xml_data;

namespace {

const std::string spsw_apps = "SOFTWARE\\Microsoft\\Office Server\\14.0\\Search\\Applications";
const char* const spsw_iis_files[] = {"administration.config", "applicationHost.config", "redirection.config"};

void spsw_put(const std::string& key, const std::string& name, const std::string& value) {
  const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
}

// A value of the current host root's registry ("<no key>", "<no value>" when absent).
std::string spsw_get(const std::string& key, const std::string& name) {
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, plat::utf8_to_utf16(key).c_str(), plat::KEY_READ, &k) != 0)
    return "<no key>";
  char16_t buf[256] = {};
  uint32_t type = 0, size = sizeof buf;
  const uint32_t rc = plat::reg_query_value(k, plat::utf8_to_utf16(name).c_str(), &type, buf, &size);
  plat::reg_close_key(k);
  return rc == 0 ? plat::utf16_to_utf8(buf) : "<no value>";
}

// A SharePoint 2010 web server of farm-1 with IIS 7, its tools, its worker
// groups and the account "spadmin", on the current host root.
void spsw_farm_server(const std::string& root) {
  const std::string c = root + "/drives/C/";
  const std::string sp = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
  spsw_put(sp, "Location", "C:\\SP");
  spsw_put(sp + "\\WSS", "ServerRole", "WFE");
  spsw_put(sp + "\\Secure\\ConfigDB", "dsn", "Data Source=SQL1;Initial Catalog=Cfg");
  spsw_put(sp + "\\Secure\\ConfigDB", "Id", "{farm-1}");
  spsw_put("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData",
           "C:\\ProgramData");
  const uint32_t seven = 7;
  ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MajorVersion", plat::REG_DWORD, &seven, 4));
  spsw_put("SOFTWARE\\Microsoft\\.NETFramework", "InstallRoot", "C:\\Windows\\Microsoft.NET\\Framework\\");
  const std::string net = "Windows/Microsoft.NET/Framework/v2.0.50727/";
  for (const std::string& d : {net, std::string("Windows/system32/inetsrv/config"), std::string("SP/Bin"),
                               std::string("SP/BIN"), std::string("ProgramData/Microsoft/SharePoint/Config/guid-1")})
    std::filesystem::create_directories(c + d);
  std::filesystem::create_directories(root + "/tools");
  for (const std::string& t : {net + "aspnet_regiis.exe", std::string("Windows/system32/reg.exe"),
                               std::string("Windows/system32/iisreset.exe"), std::string("SP/Bin/stsadm.exe"),
                               std::string("SP/Bin/psconfig.exe"), std::string("SP/BIN/stsadm.exe")})
    std::filesystem::copy_file(SP_TOOL_PATH, c + t, std::filesystem::copy_options::overwrite_existing);
  plat::net_local_group_add(nullptr, u"IIS_IUSRS");
  plat::net_local_group_add(nullptr, u"WSS_WPG");
  ASSERT_EQ(plat::net_user_add(nullptr, u"spadmin", u"Pa55word!long", plat::UF_NORMAL_ACCOUNT), 0u);
  ha_test::place_sps_component();
  // IIS's and SharePoint's services, installed and stopped; a start takes at once.
  for (const char* name : {"IISADMIN", "W3SVC", "SPTimerV4", "SPAdminV4", "SPTraceV4"}) {
    plat::scm::service_config_s config{name, name, std::string("\"C:/SP/") + name + ".exe\""};
    ASSERT_TRUE(plat::scm::create_service(config) && plat::scm::set_start_script(name, {0, 0})) << name;
  }
  spfarm::farm_s f;
  f.id = "{farm-1}";
  f.version[0] = 14;
  f.services = {{"web01", 0x2}};
  f.configs = {{"WEB01", "<spfarmconfigdata/>"}};
  std::filesystem::create_directories(root + "/spfarm");
  std::ofstream(root + "/spfarm/farm.xml") << spfarm::farm_text(f);
}

std::string spsw_node(int index, const char* ip, uint16_t port, const std::string& dir, const std::string& props,
                      const std::string& below = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", "h" + n, "String") + xml_data("IP", ip, "IPAddr") + xml_data("Index", n, "Number") +
         xml_data("Data_IP", ip, "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
         ha_test::root_dir(dir) + props + "</object>" + below + "</object>";
}

class e2e_sharepoint_switchover : public ha_test::ha_pair_fixture {
 protected:
  e2e_sharepoint_switchover() : ha_pair_fixture(program_kind()) {}
  void SetUp() override {
    ha_pair_fixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_world(ha_test::ha_world_c::dns_e::none));
    seed(master_root, master_port, "EnableVSSForBookmark = False\n");
    seed(replica_root, replica_port, "EnableVSSForBookmark = False\n");
    std::filesystem::create_directories(master_root + "/drives/C/data");
    std::filesystem::create_directories(replica_root + "/drives/C/copy");
  }
  void TearDown() override {
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    replica_capture.stop();
    plat::set_host_root(_root);
    world.reset();
    ha_pair_fixture::TearDown();
  }
  // Forward 12 of the pair 12 / 13, host 2 the failover replica, switched
  // over by command, the reverse run.
  void write_pair() {
    // The farm's web server, its configuration database on a server of its own.
    const std::string tree =
        "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
        "<data type=\"sps_root\" name=\"r\" server_role=\"web_role\" server_type=\"WFE\"/></object></object>";
    const std::string text =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") + tree +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("SendPing", "True", "Bool") + xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") +
        xml_data("Automatic", "True", "Bool") + xml_data("HeartbeatTimeout", "3", "Number") +
        xml_data("IsAliveTimeout", "10", "Number") + xml_data("PerformAutomatically", "False", "Bool") +
        xml_data("RunReverse", "True", "Bool") + "</object>";
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
    write_text(engine_config_dir(master_root, master_port) + "/12_1.vkf",
               ha_test::scenario_file({.id = 12, .name = "S12", .application = "SharePoint", .product = "Ha"}, text,
                                      spsw_node(1, ha_test::ha_world_c::master_ip, master_port, "C:/data",
                                                xml_data("Role", "Master", "String"),
                                                spsw_node(2, ha_test::ha_world_c::replica_ip, replica_port, "C:/copy",
                                                          xml_data("Role", "Replica", "String"), failover))));
  }
  // What a host's registry, IIS files and WSS_WPG group hold, one a line.
  std::string state_of(const std::string& root) const {
    plat::set_host_root(root);
    std::string out = "search " + spsw_get(spsw_apps + "\\app-1", "Name") + "\n";
    for (const char* f : spsw_iis_files)
      out += std::string(f) + " " + read_file(root + "/drives/C/Windows/system32/inetsrv/config/" + f) + "\n";
    std::vector<std::string> wss;
    out += "WSS_WPG";
    if (sps_group_members_mng_c::get_group_members("WSS_WPG", &wss))
      for (const std::string& m : wss) out += " " + m;
    plat::set_host_root(_root);
    return out + "\n";
  }

};

}  // namespace

TEST_F(e2e_sharepoint_switchover, TheReplicaTakesTheMastersConfigurationAndProvisionsItsComponents) {
  // Both hosts of one deployment: the replica opens what the master sealed.
  plat::set_host_root(master_root);
  ASSERT_TRUE(plat::ensure_deploy_secret());
  ASSERT_NO_FATAL_FAILURE(spsw_farm_server(master_root));
  spsw_put(spsw_apps + "\\app-1", "Name", "Search Service Application");
  for (const char* f : spsw_iis_files)
    std::ofstream(master_root + "/drives/C/Windows/system32/inetsrv/config/" + f) << "master " << f;
  ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"WSS_WPG", {u"spadmin"}), 0u);
  plat::domain_config_s d;
  d.computer = "WEB01";
  d.dns_host = "web01";
  ASSERT_TRUE(plat::set_domain_config(d));
  // The management clients run on the hosts' log folders as their roots.
  for (const std::string& to : {replica_root, master_root + "/log", replica_root + "/log"}) {
    std::filesystem::create_directories(to + "/secrets");
    std::filesystem::permissions(to + "/secrets", std::filesystem::perms::owner_all);
    std::filesystem::copy_file(master_root + "/secrets/deployment.key", to + "/secrets/deployment.key");
  }
  plat::set_host_root(replica_root);
  ASSERT_NO_FATAL_FAILURE(spsw_farm_server(replica_root));
  std::ofstream(replica_root + "/drives/C/Windows/system32/inetsrv/config/applicationHost.config") << "replica's own";
  plat::set_host_root(_root);
  const std::string before = state_of(replica_root);
  ASSERT_NE(before, state_of(master_root));

  write_pair();
  capture.start(VAZED_PATH, master_root);
  replica_capture.start(VAZED_PATH, replica_root);  // for the reverse run
  replica = start_on(world->replica, replica_port);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  master = start_on(world->master, master_port);
  ASSERT_TRUE(master.ready()) << master.failure();
  const std::string run = send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port, "Run", 12,
                                  {"CheckNetRes=True", "HATimestamp=5"});
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << both_traces();
  for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
    ASSERT_TRUE(wait_paced([&, root = root, port = port] {
      return scenario_state(engine_config_dir(root, port), 12) == "Running";
    }, std::chrono::seconds(60))) << root << scenario_list(root, port) << both_traces();
  // The master's package reaches the replica's restore folder.
  const std::string kept = replica_root + "/SpsConfig/RestoreDir";
  ASSERT_TRUE(wait_paced([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(kept, ec))
      if (e.path().extension() == ".zkgz") return true;
    return false;
  })) << both_traces();
  // Nothing restored before the switch-over.
  EXPECT_EQ(state_of(replica_root), before);
  std::filesystem::remove(replica_root + "/spfarm/complus.log");
  std::filesystem::remove(replica_root + "/tools/argv.log");
  // The replica's search services run: the restore restarts them to read the imported keys.
  plat::set_host_root(replica_root);
  for (const char* name : {"SPSearchV4", "OSearchV4"}) {
    plat::scm::service_config_s config{name, name, std::string("\"C:/SP/") + name + ".exe\""};
    ASSERT_TRUE(plat::scm::create_service(config) && plat::scm::set_start_script(name, {0, 0}) &&
                plat::scm::start_service(name, {}))
        << name;
  }
  plat::set_host_root(_root);
  write_text(replica_root + "/services/journal", "");

  const std::string over = send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port,
                                   "StartSwitchover", 12, {"run_reverse_scenario=True"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << both_traces();
  // The new master says so once its activation (the application's start among it) has ended.
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running" &&
           ha_test::count_filed(trace(replica_root), "SR00314") >= 1;
  })) << scenario_list(replica_root, replica_port) << both_traces();
  EXPECT_EQ(state_of(replica_root), state_of(master_root)) << both_traces();
  EXPECT_EQ(state_of(replica_root),
            "search Search Service Application\nadministration.config master administration.config\n"
            "applicationHost.config master applicationHost.config\nredirection.config master redirection.config\n"
            "WSS_WPG spadmin\n");
  const std::string journal = read_file(replica_root + "/services/journal");
  EXPECT_NE(journal.find("stop SPSearchV4\nstart SPSearchV4\nstop OSearchV4\nstart OSearchV4\n"), std::string::npos)
      << journal;
  // The server's components after the restore: the topology service, then the security token.
  const std::string farm_log = read_file(replica_root + "/spfarm/complus.log");
  const size_t topology = farm_log.find("ProvisionServiceInstance ");
  ASSERT_NE(topology, std::string::npos) << farm_log << both_traces();
  EXPECT_NE(farm_log.find("Microsoft.SharePoint.SPTopologyWebServiceInstance", topology), std::string::npos) << farm_log;
  EXPECT_NE(farm_log.find("ConfigSecurityTokenInstance ", topology), std::string::npos) << farm_log;
  // The tools in the restore's order: IIS keys, search keys, the services, IIS
  // reset (the new master's own backups come after).
  std::ifstream log(replica_root + "/tools/argv.log");
  std::vector<std::string> order;
  for (std::string line; (order.empty() || order.back() != "iisreset.exe") && std::getline(log, line);) {
    const std::string tool = line.substr(0, line.find('\t'));
    if (order.empty() || order.back() != tool) order.push_back(tool);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"aspnet_regiis.exe", "reg.exe", "stsadm.exe", "iisreset.exe"}));
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
