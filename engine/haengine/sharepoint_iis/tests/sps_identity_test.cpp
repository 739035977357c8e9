// The replica taking over the master's identity on a host of its own: the
// configuration database's DSN, the rename by stsadm (sp_tool) and through
// the farm file, the ids, and the master's keys copied from a second host
// root reached through the remote-hosts table.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sps_component.h"
#include "utl/message_store.h"
#include "env_scope.h"
#include "iis_world.h"
#include "platform/accounts.h"
#include "platform/remote_hosts.h"
#include "platform/shares.h"
#include "platform/utf.h"
#include "sharepoint_iis/sps_support.h"
#include "spfarm/spfarm.h"
#include "trace_capture_scope.h"
#include "utl/message.h"

namespace {

const std::string sps_idt_spkey = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
const std::string sps_idt_oskey = "SOFTWARE\\Microsoft\\Office Server\\14.0";

class sps_identity : public iis_world {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    iis_world::SetUp();
    _env.emplace(plat::host_root_env, _root.c_str());
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    ha_test::place_sps_component();
    reg(sps_idt_spkey, "Location", "C:\\SP");
    reg(sps_idt_spkey + "\\WSS", "ServerRole", "APPLICATION");
    for (const char* tool : {"psconfig.exe", "stsadm.exe"}) {
      plat::make_dirs(host("SP/Bin"));
      std::filesystem::copy_file(SP_TOOL_PATH, host(std::string("SP/Bin/") + tool),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(_config.initialize());
  }
  void TearDown() override {
    sps_browse_manager_c::forget_process_state();
    mix_n::forget_exe_dir();
    _env.reset();
    iis_world::TearDown();
  }
  static void reg(const std::string& key, const std::string& name, const std::string& value,
                  plat::hkey_t root = plat::HKEY_LOCAL_MACHINE) {
    plat::hkey_t k = nullptr;
    bool created = false;
    const std::u16string sub = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    ASSERT_EQ(plat::reg_create_key(root, sub.c_str(), plat::KEY_ALL_ACCESS, &k, &created), 0u) << key;
    EXPECT_EQ(plat::reg_set_value(k, n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))), 0u);
    plat::reg_close_key(k);
  }
  static std::string value(const std::string& key, const char* name) {
    std::string out;
    return sps_registry_text(key, name, out) ? out : "<none>";
  }
  void stsadm(const std::string& script) {
    std::filesystem::remove(host("SP/Bin/stsadm.exe.argv"));
    std::ofstream(host("SP/Bin/stsadm.exe.script")) << script;
  }
  std::string stsadm_argv() { return content("SP/Bin/stsadm.exe.argv"); }
  static void farm(const std::vector<spfarm::server_s>& servers, const std::string& faults = {}) {
    spfarm::farm_s f;
    f.id = "farm-1";
    f.version[0] = 14;
    f.servers = servers;
    for (const auto& s : servers) f.services.push_back({s.name, 0x2});
    f.root.type = 1;
    f.root.name = "Farm";
    std::string text = spfarm::farm_text(f);
    if (!faults.empty()) text.replace(text.find("<faults"), 7, "<faults " + faults);
    plat::make_dirs(plat::host_path("spfarm"));
    std::ofstream(spfarm::farm_file()) << text;
  }
  static spfarm::farm_s farm_now() {
    spfarm::farm_s f;
    std::string why;
    EXPECT_TRUE(spfarm::load_farm(&f, &why)) << why;
    return f;
  }
  static std::vector<std::string> farm_servers() {
    std::vector<std::string> names;
    for (const auto& s : farm_now().servers) names.push_back(s.name);
    return names;
  }
  std::optional<env_scope_c> _env;
  sps_config_c _config;
};

// The DSN's host is read from the farm record and moved in place: only the
// host of "Data Source" changes, wherever the part stands.
TEST_F(sps_identity, configuration_database_host_read_and_moved) {
  const std::string cfg = sps_idt_spkey + "\\Secure\\ConfigDB";
  reg(cfg, "dsn", "Data Source=SQL01\\SHAREPOINT;Initial Catalog=SharePoint_Config;Integrated Security=True");
  sps_farm_config_s read;
  read.sql_auth = 1;
  ASSERT_TRUE(_config.query_farm_config(read));
  EXPECT_EQ(read.db_inst, "SQL01\\SHAREPOINT");
  EXPECT_EQ(read.config_db, "SharePoint_Config");
  EXPECT_EQ(read.sql_auth, 0);
  std::string host;
  EXPECT_TRUE(_config.get_cfgdb_dsn_hostname_reg(host));
  EXPECT_EQ(host, "SQL01");

  const struct {
    const char* dsn;
    const char* host;
    bool result;
    const char* after;
  } cases[] = {
      {"Data Source=A\\I;Initial Catalog=C", "B", true, "Data Source=B\\I;Initial Catalog=C"},
      {"Data Source=A\\I;Initial Catalog=C", "a", true, "Data Source=A\\I;Initial Catalog=C"},
      {"Data Source=A", "B", true, "Data Source=B"},
      {"Initial Catalog=C; data source = A\\I ;Integrated Security=True", "B", true,
       "Initial Catalog=C; data source = B\\I ;Integrated Security=True"},
      {"Initial Catalog=C;Integrated Security=True", "B", false, "Initial Catalog=C;Integrated Security=True"},
      // A host that would add or change parts of the DSN.
      {"Data Source=A;Initial Catalog=C", "B;User ID=sa", false, "Data Source=A;Initial Catalog=C"},
      {"Data Source=A;Initial Catalog=C", "B\\J", false, "Data Source=A;Initial Catalog=C"},
      {"Data Source=A;Initial Catalog=C", "", false, "Data Source=A;Initial Catalog=C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dsn) + " -> " + c.host);
    reg(cfg, "dsn", c.dsn);
    EXPECT_EQ(_config.set_cfgdb_dsn_host_reg(c.host), c.result);
    EXPECT_EQ(value(cfg, "dsn"), c.after);
  }
}

// stsadm first; when it fails the farm decides: only the old name is renamed
// through the configuration database, only the new one is already done,
// both or neither fail.
TEST_F(sps_identity, rename_by_the_tool_or_through_the_farm) {
  const std::string wss = sps_idt_spkey + "\\WSS";
  farm({{"MASTER", 3, "id-m"}});
  reg(wss, "CentralAdministrationURL", "http://master:2080/");
  stsadm("");
  ASSERT_TRUE(_config.rename_server("master", "Replica"));
  EXPECT_EQ(stsadm_argv(), "-o\trenameserver\t-oldservername\tmaster\t-newservername\tReplica\n");
  EXPECT_EQ(value(wss, "CentralAdministrationURL"), "HTTP://REPLICA:2080/");
  // A URL without the old name stays as it is.
  reg(wss, "CentralAdministrationURL", "http://other:2080/");
  EXPECT_TRUE(_config._update_server_name("master", "replica"));
  EXPECT_EQ(value(wss, "CentralAdministrationURL"), "http://other:2080/");

  const struct {
    std::vector<spfarm::server_s> servers;
    const char* faults;
    bool result;
    std::vector<std::string> after;
  } cases[] = {
      {{{"MASTER", 3}, {"WFE1", 3}}, "", true, {"REPLICA", "WFE1"}},
      {{{"REPLICA", 3}}, "", true, {"REPLICA"}},
      {{{"MASTER", 3}}, "rename=\"true\"", false, {"MASTER"}},
      {{{"MASTER", 3}, {"REPLICA", 3}}, "", false, {"MASTER", "REPLICA"}},
      {{{"WFE1", 3}}, "", false, {"WFE1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.front() + " " + c.faults);
    farm(c.servers, c.faults);
    stsadm("out the rename failed\nexit 1\n");
    EXPECT_EQ(_config.rename_server("master", "REPLICA"), c.result);
    EXPECT_EQ(farm_servers(), c.after);
  }
  // Names that would be options of the tool never reach it.
  farm({{"MASTER", 3}});
  stsadm("");
  EXPECT_FALSE(_config._rename_server_by_tool("-master", "REPLICA"));
  EXPECT_FALSE(_config._rename_server_by_tool("MASTER", "REP\"LICA"));
  EXPECT_EQ(stsadm_argv(), "");
}

// Ids in the registry against the farm, the old server's removal with its
// timer jobs, the content databases and the alternate domains.
TEST_F(sps_identity, ids_removal_and_alternate_domains) {
  const std::string cfg = sps_idt_spkey + "\\Secure\\ConfigDB";
  std::string id;
  EXPECT_FALSE(_config.query_farm_id(id));
  EXPECT_FALSE(_config.set_farm_id("f-2"));
  reg(cfg, "Id", "");
  EXPECT_FALSE(_config.query_farm_id(id));
  EXPECT_TRUE(_config.set_farm_id("f-2"));
  EXPECT_TRUE(_config.query_farm_id(id));
  EXPECT_EQ(id, "f-2");
  EXPECT_TRUE(_config.set_server_id("s-old"));
  EXPECT_EQ(value(sps_idt_spkey, "ServerId"), "s-old");

  const std::string self = _config.host_name();
  farm({{"MASTER", 3, "s-master"}, {self, 3, "s-self"}});
  EXPECT_TRUE(_config.verify_local_server_id());
  EXPECT_EQ(value(sps_idt_spkey, "ServerId"), "s-self");
  EXPECT_TRUE(_config.verify_local_server_id("master"));
  EXPECT_EQ(value(sps_idt_spkey, "ServerId"), "s-master");
  // Asked twice, the component shut down between: both fail, the id stays.
  farm({{"MASTER", 3, "s-master"}}, "server_id=\"true\"");
  EXPECT_FALSE(_config.verify_local_server_id("master"));
  EXPECT_FALSE(_config.verify_local_server_id("nobody"));
  EXPECT_EQ(value(sps_idt_spkey, "ServerId"), "s-master");

  spfarm::farm_s f;
  f.id = "farm-1";
  f.servers = {{"MASTER", 3}, {self, 3}};
  f.services = {{self, 0x2}, {"MASTER", 0x6}};
  f.jobs = {{self, "job-a"}, {"MASTER", "job-b"}, {self, "job-c"}};
  f.root.type = 1;
  ASSERT_TRUE(spfarm::save_farm(f));
  EXPECT_TRUE(_config.remove_server_from_DB(""));
  spfarm::farm_s now = farm_now();
  ASSERT_EQ(now.servers.size(), 1u);
  EXPECT_EQ(now.servers[0].name, "MASTER");
  ASSERT_EQ(now.jobs.size(), 1u);
  EXPECT_EQ(now.jobs[0].name, "job-b");
  ASSERT_EQ(now.services.size(), 1u);
  EXPECT_FALSE(_config.remove_server_from_DB("nobody"));
  EXPECT_TRUE(_config.re_associate_webapp_contentDB());
  EXPECT_TRUE(_config.re_associate_webapp_contentDB());
  EXPECT_EQ(farm_now().reassociated, 2);

  // The first content database node (kind 402) of the browse tree, depth first.
  auto node = [](int32_t type, const char* name, std::vector<spfarm::node_s> children = {}) {
    spfarm::node_s n;
    n.type = type;
    n.name = name;
    n.children = std::move(children);
    return n;
  };
  f.root = node(1, "Farm", {node(100, "Web", {node(200, "Site")}),
                            node(300, "Service", {node(401, "Other", {node(402, "ContentDB1")}), node(402, "ContentDB2")})});
  ASSERT_TRUE(spfarm::save_farm(f));
  for (const bool fail : {false, true}) {
    f.root.children[1].fail_children = fail;
    ASSERT_TRUE(spfarm::save_farm(f));
    sps_browse_manager_c browser;
    std::string error, name;
    ASSERT_TRUE(browser.init_manager(error)) << error;
    sps_browse_node_c start;
    ASSERT_TRUE(browser.browse_farm(start));
    EXPECT_EQ(_config._find_browse_node_name(browser, start, name), !fail);
    EXPECT_EQ(name, fail ? "" : "ContentDB1");
  }

  stsadm("");
  EXPECT_TRUE(_config.delete_alternate_domain("http://replica", "http://master"));
  EXPECT_FALSE(_config.delete_alternate_domain("-url", "http://master"));
  stsadm("exit 2\n");
  EXPECT_FALSE(_config.delete_alternate_domain("http://replica", "http://master"));
  EXPECT_EQ(stsadm_argv(), "-o\tdeletealternatedomain\t-url\thttp://replica\t-incomingurl\thttp://master\n");

}

// The master's IIS metadata taken over by the IIS configuration script: this
// host's metabase becomes the master's; a wrong password, an unknown server or
// a metabase that cannot be read changes nothing. The password is never traced.
TEST_F(sps_identity, iis_metadata_copied_from_the_master) {
  char tmpl[] = "/tmp/sps_iis_master_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string master_root = tmpl;
  std::ofstream(plat::host_path(plat::remote_hosts_file)) << "MASTER " << master_root << "\n";
  plat::make_dirs(master_root + "/iis");
  iis::metabase_c master(master_root);
  ASSERT_TRUE(master.put({"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "Portal"}, {"ServerState", "2"}}}));
  ASSERT_TRUE(master.put({"/LM/W3SVC/AppPools/SharePoint", "IIsApplicationPool"}));
  ASSERT_TRUE(master.save());
  metabase({{"/LM/W3SVC/7", "IIsWebServer", {{"ServerComment", "Old"}}}});
  const std::string before = loaded().to_text();
  ASSERT_EQ(plat::net_user_add(nullptr, u"farmadmin", u"iis-s3cret", plat::UF_NORMAL_ACCOUNT), 0u);
  struct case_s {
    const char* what;
    const char* source;
    const char* password;
    bool copied;
  } cases[] = {
      {"a wrong password", "MASTER", "wrong-one", false},
      {"an unknown server", "NOWHERE", "iis-s3cret", false},
      {"the master", "MASTER", "iis-s3cret", true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    trace_capture_c trace;
    EXPECT_EQ(_config.sync_iis(c.source, "localhost", ".\\farmadmin", c.password), c.copied);
    EXPECT_FALSE(trace.holds(c.password)) << trace.text();
    EXPECT_EQ(loaded().to_text(), c.copied ? master.to_text() : before);
  }
  // A master whose metabase cannot be read: this host's stays.
  metabase({{"/LM/W3SVC/7", "IIsWebServer", {{"ServerComment", "Old"}}}});
  std::ofstream(master_root + "/iis/metabase.xml", std::ios::trunc) << "<metabase";
  EXPECT_FALSE(_config.sync_iis("MASTER", "localhost", ".\\farmadmin", "iis-s3cret"));
  EXPECT_EQ(loaded().to_text(), before);
  std::filesystem::remove_all(master_root);
}

// The master's keys saved on its own host root, copied and restored here;
// no hive file is left on either host on any path, and the share's
// connection is recorded without its password.
TEST_F(sps_identity, registry_taken_over_from_the_master) {
  char tmpl[] = "/tmp/sps_master_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string master_root = tmpl;
  std::ofstream(plat::host_path(plat::remote_hosts_file)) << "MASTER " << master_root << "\n";
  plat::hkey_t master = nullptr;
  ASSERT_EQ(plat::reg_connect_registry("\\\\MASTER", plat::HKEY_LOCAL_MACHINE, &master), 0u);
  reg(sps_idt_spkey, "ServerId", "s-master", master);
  reg(sps_idt_spkey + "\\WSS", "ServerRole", "APPLICATION", master);
  reg(sps_idt_oskey + "\\Search\\Global", "Contact", "admin@example.test", master);
  plat::reg_close_key(master);
  reg(sps_idt_spkey, "ServerId", "s-replica");
  reg(sps_idt_oskey, "Stale", "yes");

  auto hives_left = [&] {
    size_t n = 0;
    for (const std::string& root : {master_root, _root}) {
      const std::string dir = root + "/" + sps_config_c::hive_folder;
      if (!std::filesystem::exists(dir)) continue;
      struct stat st{};
      EXPECT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
      for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ".hiv";
    }
    return n;
  };
  {
    trace_capture_c trace;
    ASSERT_TRUE(_config.copy_registry_from_server("MASTER", "HA\\admin", "pa55-s3cret"));
    EXPECT_FALSE(trace.holds("pa55-s3cret")) << trace.text();
  }
  EXPECT_EQ(value(sps_idt_spkey, "ServerId"), "s-master");
  EXPECT_EQ(value(sps_idt_spkey + "\\WSS", "ServerRole"), "APPLICATION");
  EXPECT_EQ(value(sps_idt_oskey + "\\Search\\Global", "Contact"), "admin@example.test");
  EXPECT_EQ(value(sps_idt_oskey, "Stale"), "<none>");
  EXPECT_EQ(hives_left(), 0u);
  const std::string log = [&] {
    std::ifstream in(plat::host_path(plat::net_connections_file));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  EXPECT_EQ(log, "\\\\MASTER\\IPC$\tHA\\admin\t0\n");

  // The local Office Server key is gone: the restore fails, the files still go.
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Office Server\\14.0\\Search",
                               plat::KEY_ALL_ACCESS, &k), 0u);
  EXPECT_EQ(plat::reg_delete_key(k, u"Global", 0), 0u);
  plat::reg_close_key(k);
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Office Server", plat::KEY_ALL_ACCESS,
                               &k), 0u);
  EXPECT_EQ(plat::reg_delete_key(k, u"14.0\\Search", 0), 0u);
  EXPECT_EQ(plat::reg_delete_key(k, u"14.0", 0), 0u);
  plat::reg_close_key(k);
  EXPECT_FALSE(_config.copy_registry_from_server("MASTER", "HA\\admin", "pa55-s3cret"));
  EXPECT_EQ(hives_left(), 0u);
  // A host the table does not know: after one try through its share, nothing.
  EXPECT_FALSE(_config.copy_registry_from_server("NOWHERE", "HA\\admin", "pa55-s3cret"));
  EXPECT_FALSE(_config.copy_registry_from_server("-x", "HA\\admin", "pa55-s3cret"));
  std::filesystem::remove_all(master_root);
}

}  // namespace
