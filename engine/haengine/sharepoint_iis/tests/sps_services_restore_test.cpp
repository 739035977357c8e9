// The SharePoint services record applied on the replica after a switch-over:
// the providers re-associated only for the Office search roles, the server
// roles' components started unless the server stands alone, the cache
// cleared and IIS reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "authentication/acl_based.h"
#include "platform/deploy_secret.h"
#include "platform/registry.h"
#include "reg_value_fixture.h"
#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/sps_config_mng.h"
#include "sharepoint_iis/sps_support.h"
#include "sp_component_world.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

class sps_services_restore : public sp_component_impl {
 protected:
  void SetUp() override {
    sp_component_impl::SetUp();
    installed("14.0");
    reg("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData", "C:\\ProgramData");
    cache_file = host("ProgramData/Microsoft/SharePoint/Config/guid-1/cache.ini");
    plat::make_dirs(std::filesystem::path(cache_file).parent_path().string());
    plat::make_dirs(host("Windows/system32"));
    std::filesystem::copy_file(SP_TOOL_PATH, host("Windows/system32/iisreset.exe"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The record written as the backup writes it, the root's name as given.
  bool restore(const sps_services_config_s& record, const char* role, std::vector<std::string>& errors,
               const char* root = "service") {
    reg(spci_key + "14.0\\WSS", "ServerRole", role);
    std::ofstream(cache_file, std::ios::trunc) << "42";
    std::filesystem::remove(plat::host_path("spfarm/complus.log"));
    for (const char* log : {"SP/Bin/stsadm.exe.argv", "Windows/system32/iisreset.exe.argv"})
      std::filesystem::remove(host(log));
    xml_tree_c tree;
    EXPECT_TRUE(tree.add_child(record.to_xml(nullptr, root), nullptr, 1));
    utl_stream_c text;
    tree.save_to_stream(text, true);
    const std::string work = plat::host_path("work");
    plat::make_dirs(work);
    std::ofstream(work + "/7_100.xml", std::ios::trunc) << text.c_str();
    sps_services_mng_c m(0, 0);
    EXPECT_TRUE(m.initialize("7_100", work.c_str()));
    return m.restore_config(&errors);
  }
  std::string cache() { return content("ProgramData/Microsoft/SharePoint/Config/guid-1/cache.ini"); }
  std::string cache_file;
};

}  // namespace

TEST_F(sps_services_restore, providers_only_for_the_office_search_roles) {
  sps_services_config_s record;
  record.role_mark = 0x2;
  record.osearch.ssps = {"SSP1", "SSP2"};
  std::vector<std::string> errors;
  EXPECT_TRUE(restore(record, "WFE", errors, "SERVICE"));
  EXPECT_EQ(argv("stsadm.exe").find("editssp"), std::string::npos);
  EXPECT_TRUE(errors.empty());
  EXPECT_NE(farm_provisions(), "");
  EXPECT_EQ(cache(), "1");
  EXPECT_EQ(content("Windows/system32/iisreset.exe.argv"), "/noforce\n");

  // The first provider refused, also after the cache is cleared: listed, the
  // restore still true.
  record.role_mark = 0x10;
  script("stsadm.exe",
         "out SSP1 has no such index server\nexit 1\nnext\nout SSP1 has no such index server\nexit 1\nnext\nexit 0\n");
  EXPECT_TRUE(restore(record, "APPLICATION", errors));
  ASSERT_EQ(errors.size(), 1u) << argv("stsadm.exe");
  EXPECT_NE(errors[0].find("SSP1 has no such index server"), std::string::npos) << errors[0];
  const std::string runs = argv("stsadm.exe");
  EXPECT_NE(runs.find("-o\teditssp\t-title\tSSP1\t-indexserver\t"), std::string::npos) << runs;
  EXPECT_NE(runs.find("-o\teditssp\t-title\tSSP2\t-indexserver\t"), std::string::npos) << runs;
}

TEST_F(sps_services_restore, single_server_starts_nothing_and_a_failed_reset_fails) {
  sps_services_config_s record;
  record.role_mark = 0x2 | 0x4;
  std::vector<std::string> errors;
  EXPECT_TRUE(restore(record, "singleServer", errors));
  EXPECT_EQ(farm_provisions(), "");
  EXPECT_EQ(cache(), "1");
  EXPECT_EQ(content("Windows/system32/iisreset.exe.argv"), "/noforce\n");

  // IIS that does not reset fails the restore after the components started.
  std::ofstream(host("Windows/system32/iisreset.exe.script")) << "out busy\nexit 1\n";
  EXPECT_FALSE(restore(record, "WFE", errors));
  EXPECT_NE(farm_provisions(), "");
  EXPECT_EQ(content("Windows/system32/iisreset.exe.argv"), "/noforce\n");

  // A record that is no services record, or no file at all.
  const std::string work = plat::host_path("work");
  std::ofstream(work + "/7_100.xml", std::ios::trunc) << "<services role_mark=\"2\"/>";
  sps_services_mng_c m(0, 0);
  ASSERT_TRUE(m.initialize("7_100", work.c_str()));
  EXPECT_FALSE(m.restore_config(&errors));
  std::filesystem::remove(work + "/7_100.xml");
  EXPECT_FALSE(m.restore_config(nullptr));
  EXPECT_FALSE(m.initialize("", work.c_str()));
}

namespace {

void sps_rt_put(const std::string& key, const std::string& name, const std::string& value) {
  const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
}

std::string sps_rt_get(const std::string& key, const std::string& name) {
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, plat::utf8_to_utf16(key).c_str(), plat::KEY_READ, &k) != 0)
    return "<no key>";
  char16_t buf[256] = {};
  uint32_t type = 0, size = sizeof buf;
  const uint32_t rc = plat::reg_query_value(k, plat::utf8_to_utf16(name).c_str(), &type, buf, &size);
  plat::reg_close_key(k);
  return rc == 0 ? plat::utf16_to_utf8(buf) : "<no value>";
}

}  // namespace

// A whole package of a farm server: backed up on one host root, restored on
// another in the order IIS, search keys, services; the replica's IIS files,
// search keys and worker groups end as the master's and its roles start.
TEST_F(sps_services_restore, a_whole_package_from_the_master_to_the_replica) {
  const std::string apps = "SOFTWARE\\Microsoft\\Office Server\\14.0\\Search\\Applications";
  const std::string net = "Windows/Microsoft.NET/Framework/v2.0.50727/";
  // What both hosts have: IIS 7 with its tools, reg.exe, the worker groups.
  auto host_tools = [&] {
    const uint32_t seven = 7;
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MajorVersion", plat::REG_DWORD, &seven, 4));
    sps_rt_put("SOFTWARE\\Microsoft\\.NETFramework", "InstallRoot", "C:\\Windows\\Microsoft.NET\\Framework\\");
    plat::make_dirs(host(net));
    plat::make_dirs(host("Windows/system32/inetsrv/config"));
    for (const std::string& t : {net + "aspnet_regiis.exe", std::string("Windows/system32/reg.exe"),
                                std::string("Windows/system32/iisreset.exe")})
      std::filesystem::copy_file(SP_TOOL_PATH, host(t), std::filesystem::copy_options::overwrite_existing);
    plat::net_local_group_add(nullptr, u"IIS_IUSRS");
    plat::net_local_group_add(nullptr, u"WSS_WPG");
    ASSERT_EQ(plat::net_user_add(nullptr, u"spadmin", u"Pa55word!long", plat::UF_NORMAL_ACCOUNT), 0u);
    reg(spci_key + "14.0\\WSS", "ServerRole", "WFE");
    plat::make_dirs(plat::host_path("tools"));
  };
  host_tools();
  for (const char* f : {"administration.config", "applicationHost.config", "redirection.config"})
    std::ofstream(host(std::string("Windows/system32/inetsrv/config/") + f)) << "master " << f;
  sps_rt_put(apps + "\\app-1", "Name", "Search Service Application");
  ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"WSS_WPG", {u"spadmin"}), 0u);
  std::string package;
  // This server's configuration data in the farm: a web server.
  spfarm::farm_s f;
  f.id = "{farm-1}";
  f.version[0] = 14;
  f.services = {{"web01", 0x2}};
  f.configs = {{"WEB01", "<spfarmconfigdata/>"}};
  std::ofstream(plat::host_path("spfarm/farm.xml"), std::ios::trunc) << spfarm::farm_text(f);
  {
    sps_config_mng_c m(7, true, sps_config_mng_c::all_parts);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    ASSERT_TRUE(m.backup_config(errors));
    ASSERT_TRUE(m.compress(&package));
  }

  // The replica: a host of the same deployment and farm, without the master's settings.
  const std::string replica = plat::host_path("replica_root");
  std::filesystem::create_directories(replica + "/SpsConfig/RestoreDir");
  std::filesystem::create_directories(replica + "/secrets");
  std::filesystem::permissions(replica + "/secrets", std::filesystem::perms::owner_all);
  std::filesystem::copy_file(plat::deploy_secret_path(), replica + "/secrets/deployment.key");
  std::filesystem::create_directories(replica + "/spfarm");
  std::filesystem::copy_file(plat::host_path("spfarm/farm.xml"), replica + "/spfarm/farm.xml");
  std::filesystem::copy_file(package, replica + "/SpsConfig/RestoreDir/" + std::filesystem::path(package).filename().string());
  struct root_back {
    std::string& root;
    const std::string kept;
    ~root_back() {
      root = kept;
      plat::set_host_root(kept);
    }
  } back{_root, _root};
  _root = replica;
  plat::set_host_root(replica);
  env_scope_c replica_env(plat::host_root_env, replica.c_str());
  ha_test::place_sps_component();
  installed("14.0");
  plat::make_dirs(host("SP/Bin"));
  for (const char* tool : {"psconfig.exe", "stsadm.exe"})
    std::filesystem::copy_file(SP_TOOL_PATH, host(std::string("SP/Bin/") + tool),
                               std::filesystem::copy_options::overwrite_existing);
  reg("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData", "C:\\ProgramData");
  plat::make_dirs(host("ProgramData/Microsoft/SharePoint/Config/guid-1"));
  host_tools();
  std::ofstream(host("Windows/system32/inetsrv/config/applicationHost.config")) << "replica's own";
  {
    sps_config_mng_c m(7, false, sps_config_mng_c::all_parts);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    EXPECT_TRUE(m.restore_config(errors));
    EXPECT_TRUE(errors.empty());
  }
  for (const char* f : {"administration.config", "applicationHost.config", "redirection.config"})
    EXPECT_EQ(content(std::string("Windows/system32/inetsrv/config/") + f), std::string("master ") + f);
  EXPECT_EQ(sps_rt_get(apps + "\\app-1", "Name"), "Search Service Application");
  std::vector<std::string> wss;
  ASSERT_TRUE(sps_group_members_mng_c::get_group_members("WSS_WPG", &wss));
  EXPECT_EQ(wss, std::vector<std::string>{"spadmin"});
  EXPECT_NE(farm_provisions(), "");
  // The tools in the restore's order: IIS keys, search keys, then the
  // services' components (stsadm) and IIS reset.
  std::ifstream log(plat::host_path("tools/argv.log"));
  std::vector<std::string> order;
  for (std::string line; std::getline(log, line);) {
    const std::string tool = line.substr(0, line.find('\t'));
    if (order.empty() || order.back() != tool) order.push_back(tool);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"aspnet_regiis.exe", "reg.exe", "stsadm.exe", "iisreset.exe"}));
}

// Query components get their folder opened to the worker groups up to the
// first one without an index location.
TEST_F(sps_services_restore, query_component_rights_stop_at_the_first_without_a_location) {
  plat::net_local_group_add(nullptr, u"WSS_WPG");
  plat::net_local_group_add(nullptr, u"WSS_ADMIN_WPG");
  for (const char* d : {"idx1", "idx3"}) plat::make_dirs(host(d));
  sps_services_config_s record;
  record.role_mark = 0x20;
  record.osearch.query_components = {{"qc1", "a", "A", "C:\\idx1"}, {"qc2", "a", "A", ""}, {"qc3", "a", "A", "C:\\idx3"}};
  std::vector<std::string> errors;
  EXPECT_TRUE(restore(record, "WFE", errors));
  auto wss_level = [&](const char* dir) {
    acl_based_c::level_list_t list;
    int level = 0;
    if (acl_based_c::get_file_dacl(dir, list)) {
      void* wss = get_sid("WSS_WPG", nullptr);
      for (auto* e = list.first(); e; e = list.next(e))
        if (wss && e->is_same_sid(wss)) level = e->level;
      std::free(wss);
    }
    list.remove_all();
    return level;
  };
  EXPECT_EQ(wss_level("C:\\idx1"), 'C');
  EXPECT_EQ(wss_level("C:\\idx3"), 0);
}
