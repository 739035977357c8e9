// The SharePoint configuration package across two engine processes: the
// master engine of a SharePoint scenario backs the farm server's configuration
// up when the scenario runs and sends the package; the replica engine keeps
// it as the scenario's newest in its restore folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "engine_tree.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "scenario_file.h"
#include "sps_component.h"
#include "spfarm/spfarm.h"
#include "test_process.h"
#include "transport/zlib_zk.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_sharepoint_config);

namespace {

// Writes one string value as UTF-16 into the current host root's registry. A failed ASSERT here
// returns from this helper alone, so the test wraps the whole set-up in ASSERT_NO_FATAL_FAILURE to
// stop on it.
void spc_put(const std::string& key, const std::string& name, const std::string& value) {
  const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  // The size is in bytes and counts the terminating null: "WFE" has 3 characters, so 2 * (3 + 1) =
  // 8.
  ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
}

// A SharePoint 2010 web server with IIS 7, its tools and worker groups, on the current host root.
void spc_farm_server(const std::string& root) {
  // Files go below root by path, while the registry and group calls take the current host root, so
  // the caller must have set that to the same folder first.
  const std::string c = root + "/drives/C/";
  const std::string sp = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
  spc_put(sp, "Location", "C:\\SP");
  spc_put(sp + "\\WSS", "ServerRole", "WFE");
  spc_put(sp + "\\Secure\\ConfigDB", "dsn", "Data Source=SQL1;Initial Catalog=Cfg");
  spc_put(sp + "\\Secure\\ConfigDB", "Id", "{farm-1}");
  spc_put("SOFTWARE\\Microsoft\\Office Server\\14.0\\Search\\Applications\\app-1", "Name", "Search");
  // A DWORD is passed as its 4 raw bytes, which spc_put cannot do because it writes only strings.
  const uint32_t seven = 7;
  ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MajorVersion", plat::REG_DWORD, &seven, 4));
  spc_put("SOFTWARE\\Microsoft\\.NETFramework", "InstallRoot", "C:\\Windows\\Microsoft.NET\\Framework\\");
  const std::string net = "Windows/Microsoft.NET/Framework/v2.0.50727/";
  // copy_file does not create parent folders, so these must exist before the tools are copied.
  for (const std::string& d : {net, std::string("Windows/system32/inetsrv/config"), std::string("SP/Bin")})
    std::filesystem::create_directories(c + d);
  // One test program stands under all four tool names.
  for (const std::string& t : {net + "aspnet_regiis.exe", std::string("Windows/system32/reg.exe"),
                               std::string("SP/Bin/stsadm.exe"), std::string("SP/Bin/psconfig.exe")})
    std::filesystem::copy_file(SP_TOOL_PATH, c + t, std::filesystem::copy_options::overwrite_existing);
  for (const char* f : {"administration.config", "applicationHost.config", "redirection.config"})
    std::ofstream(c + "Windows/system32/inetsrv/config/" + f) << "master " << f;
  // No members are added to either group, yet the package is still expected to hold a user file
  // for each.
  plat::net_local_group_add(nullptr, u"IIS_IUSRS");
  plat::net_local_group_add(nullptr, u"WSS_WPG");
  ha_test::place_sps_component();
  spfarm::farm_s f;
  // The id repeats the "Id" value written under ConfigDB above, and version 14 goes with the 14.0
  // keys.
  f.id = "{farm-1}";
  f.version[0] = 14;
  // "web01" here and "WEB01" in the configs are the DNS and computer names given to the domain
  // configuration below.
  f.services = {{"web01", 0x2}};
  f.configs = {{"WEB01", "<spfarmconfigdata/>"}};
  std::filesystem::create_directories(root + "/spfarm");
  std::ofstream(root + "/spfarm/farm.xml") << spfarm::farm_text(f);
  plat::domain_config_s d;
  d.computer = "WEB01";
  d.dns_host = "web01";
  ASSERT_TRUE(plat::set_domain_config(d));
}

class e2e_sharepoint_config : public engine_test::capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    seed_pair();
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body before its stop() calls, so an engine may still be
    // running here. It is killed before the base class tears down.
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    capture_engines::TearDown();
  }
  ha_test::process_c master, replica;
};

}  // namespace

TEST_F(e2e_sharepoint_config, TheMastersPackageReachesTheReplicasRestoreFolder) {
  const std::string m = master_root, r = replica_root;
  // Registry, groups and farm are written with the master's folder as host root, then the test's
  // own root is put back. The replica gets no farm server.
  plat::set_host_root(m);
  ASSERT_NO_FATAL_FAILURE(spc_farm_server(m));
  plat::set_host_root(_root);
  // The replica's node is nested in the master's, which makes it the master's target.
  const std::string hosts =
      ha_test::local_node(1, master_port, "C:/data", "", ha_test::local_node(2, replica_port, "C:/copy"));
  ha_test::write_text(config_dir(m, master_port) + "/12_1.vkf",
                      ha_test::scenario_file({.id = 12, .name = "S12", .application = "SharePoint", .assured_recovery = "True"},
                                             "", hosts));
  ASSERT_NO_FATAL_FAILURE(run_engines({&master, m, master_port}, {{&replica, r, replica_port}}, {},
                                      std::chrono::seconds(60), runs_12));
  const std::string kept = r + "/SpsConfig/RestoreDir";
  std::string name;
  // Until the folder exists, the error code leaves the iterator at its end, so the poll simply
  // tries again instead of throwing.
  ASSERT_TRUE(ha_test::wait_for([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(kept, ec))
      if (e.path().extension() == ".zkgz") name = e.path().filename().string();
    return !name.empty();
  })) << trace(m) << "\n----- replica\n" << trace(r);
  // Searching back from position 0 can match only at the start, so this checks that the name
  // begins with the scenario's id.
  EXPECT_EQ(name.rfind("12_", 0), 0u) << name;
  // Every part of the farm server is in it.
  const std::string opened = _root + "/opened";
  std::filesystem::create_directories(opened);
  zlib_zk_c zk;
  ASSERT_TRUE(zk.uncompress_dir((kept + "/" + name).c_str(), opened.c_str()));
  std::set<std::string> members;
  for (const auto& e : std::filesystem::directory_iterator(opened)) members.insert(e.path().filename().string());
  // Drops the 5 characters of ".zkgz": "12_x.zkgz" gives "12_x", and the package must then hold
  // "12_x.xml".
  const std::string base = name.substr(0, name.size() - 5);
  // Comparing whole sets fails on an unexpected extra file as well as on a missing one.
  EXPECT_EQ(members, (std::set<std::string>{base + ".xml", "administration.config", "applicationHost.config",
                                            "redirection.config", "iisConfigurationKey.xml", "iisWasKey.xml",
                                            "osearch_app.reg", "iis_wpg_users.xml", "wss_wpg_users.xml"}));
  // The master's work folder goes once its run ends.
  EXPECT_TRUE(ha_test::wait_for([&] {
    std::error_code ec;
    // RestoreDir may stay; any other folder keeps the wait going. A folder that cannot be opened
    // yields no entries and counts as done.
    for (const auto& e : std::filesystem::directory_iterator(m + "/SpsConfig", ec))
      if (e.is_directory() && e.path().filename() != "RestoreDir") return false;
    return true;
  }));
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
