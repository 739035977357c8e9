// The SharePoint configuration packages: their names and time stamps, the
// parts a mask selects, the work folder's and the package's life, and the
// worker-process groups' members from one host to another.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "authentication/logon_user.h"
#include "env_scope.h"
#include "authentication/net_names.h"
#include "iis/metabase.h"
#include "iis_world.h"
#include "mtk/mix.h"
#include "platform/accounts.h"
#include "platform/deploy_secret.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "sharepoint_iis/sps_config_mng.h"
#include "trace_capture_scope.h"
#include "transport/zlib_zk.h"
#include "utl/stream.h"

namespace fs = std::filesystem;

namespace {

class sps_config_mng_test : public iis_world {
 protected:
  void SetUp() override {
    iis_world::SetUp();
    mix_n::forget_exe_dir();
    iis_major(7);
  }
  void TearDown() override {
    mix_n::forget_exe_dir();
    iis_world::TearDown();
  }
  static void iis_major(uint32_t v) {
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MajorVersion", plat::REG_DWORD, &v, sizeof v));
  }
  static std::string restore_dir() { return plat::host_path("SpsConfig/RestoreDir"); }
  static std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  static void touch(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A package of mask 0 holding one file, stored as the newest of scenario 7.
  static std::string stored_package(uint64_t stamp) {
    const std::string src = plat::host_path("src");
    fs::create_directories(src);
    fs::create_directories(restore_dir());
    touch(src + "/marker.txt", "from the master");
    zlib_zk_c zk;
    const std::string path = restore_dir() + "/7_" + std::to_string(stamp) + ".zkgz";
    EXPECT_TRUE(zk.compress_dir(src.c_str(), path.c_str()));
    return path;
  }
  static void group_with(const char16_t* group, const std::vector<std::u16string>& members) {
    plat::net_local_group_add(nullptr, group);
    if (!members.empty()) ASSERT_EQ(plat::net_local_group_add_members(nullptr, group, members), 0u);
  }
  static std::vector<std::string> members(const char* group) {
    std::vector<std::string> out;
    EXPECT_TRUE(sps_group_members_mng_c::get_group_members(group, &out));
    return out;
  }
};

}  // namespace

TEST_F(sps_config_mng_test, package_names_and_the_newest_per_scenario) {
  struct name_case {
    const char* name;
    bool stamp;
    uint64_t value;
  };
  for (const name_case& c : std::vector<name_case>{{"7_100.zkgz", true, 100},
                                                   {"7_18446744073709551615.zkgz", true, UINT64_MAX},
                                                   {"7_18446744073709551616.zkgz", false, 0},
                                                   {"7_100x.zkgz", false, 0},
                                                   {"7_abc.zkgz", false, 0},
                                                   {"7_.zkgz", false, 0},
                                                   {"7_-1.zkgz", false, 0},
                                                   {"7_100.zkgz.tmp", false, 0},
                                                   {"17_300.zkgz", false, 0},
                                                   {"7_1 .zkgz", false, 0}}) {
    uint64_t v = 0;
    EXPECT_EQ(sps_config_mng_c::parse_package_name(7, c.name, &v), c.stamp) << c.name;
    if (c.stamp) EXPECT_EQ(v, c.value) << c.name;
  }

  std::string dir;
  ASSERT_TRUE(sps_config_mng_c::get_restore_path(&dir));
  EXPECT_EQ(dir, restore_dir());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  uint64_t stamp = 99;
  EXPECT_TRUE(sps_config_mng_c::initialize_last_timestamp(7, dir, &stamp));
  EXPECT_EQ(stamp, 0u);
  EXPECT_TRUE(sps_config_mng_c::initialize_last_timestamp(7, dir + "/missing", &stamp));
  EXPECT_EQ(stamp, 0u);
  sps_config_mng_c nothing(7, false, 0);
  EXPECT_FALSE(nothing.initialize());

  for (const char* n : {"7_100.zkgz", "7_200.zkgz", "7_abc.zkgz", "17_300.zkgz", "7_100x.zkgz", "8_1.zkgz"})
    touch(dir + "/" + n);
  EXPECT_TRUE(sps_config_mng_c::initialize_last_timestamp(7, dir, &stamp));
  EXPECT_EQ(stamp, 200u);
  EXPECT_EQ(names(dir), (std::set<std::string>{"7_200.zkgz", "17_300.zkgz", "8_1.zkgz"}));
}

TEST_F(sps_config_mng_test, masks_order_and_the_package_life) {
  // Backup of mask 0: nothing gathered, a package made, the work folder gone.
  std::string package;
  uint64_t stamp = 0;
  {
    sps_config_mng_c m(7, true, 0);
    ASSERT_TRUE(m.initialize());
    stamp = m.time_stamp();
    EXPECT_EQ(m.work_dir(), plat::host_path("SpsConfig/7_" + std::to_string(stamp)));
    std::vector<std::string> errors;
    EXPECT_TRUE(m.backup_config(errors));
    ASSERT_TRUE(m.compress(&package));
    EXPECT_EQ(package, m.work_dir() + ".zkgz");
    EXPECT_EQ(fs::status(package).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_TRUE(fs::exists(package));
  EXPECT_FALSE(fs::exists(plat::host_path("SpsConfig/7_" + std::to_string(stamp))));

  // Restore of mask 0: the package still unpacked, kept until a restore succeeds.
  const std::string newest = stored_package(300);
  {
    sps_config_mng_c m(7, false, 0);
    ASSERT_TRUE(m.initialize());
    EXPECT_EQ(m.time_stamp(), 300u);
    std::vector<std::string> errors;
    ASSERT_TRUE(m.restore_config(errors));
    EXPECT_EQ(content(m.work_dir() + "/marker.txt"), "from the master");
  }
  EXPECT_FALSE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(restore_dir() + "/7_300"));

  // The services part cannot be restored here: the restore goes on, succeeds
  // and the package goes with the manager.
  const std::string second = stored_package(400);
  {
    sps_config_mng_c m(7, false, sps_config_mng_c::part_services);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    EXPECT_TRUE(m.restore_config(errors));
  }
  EXPECT_FALSE(fs::exists(second));

  // A part that fails (no group files in the package) ends the restore and
  // keeps the package for a later one.
  const std::string third = stored_package(500);
  {
    sps_config_mng_c m(7, false, sps_config_mng_c::part_group_members | sps_config_mng_c::part_services);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    EXPECT_FALSE(m.restore_config(errors));
  }
  EXPECT_TRUE(fs::exists(third));
  // A damaged package is refused without a part run.
  touch(restore_dir() + "/7_600.zkgz", "not a package");
  {
    sps_config_mng_c m(7, false, 0);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    EXPECT_FALSE(m.restore_config(errors));
  }
  EXPECT_EQ(names(restore_dir()), std::set<std::string>{"7_600.zkgz"});

  // No IIS 6 or 7: no manager can start, whatever the mask.
  for (uint32_t major : {8u, 5u}) {
    iis_major(major);
    sps_config_mng_c m(7, true, sps_config_mng_c::single_server_parts);
    EXPECT_FALSE(m.initialize()) << major;
  }
  EXPECT_EQ(names(plat::host_path("SpsConfig")), (std::set<std::string>{"RestoreDir", fs::path(package).filename()}));
}

TEST_F(sps_config_mng_test, group_tables) {
  struct group_case {
    uint32_t index, os;
    const char* group;  // null: none
  };
  for (const group_case& c : std::vector<group_case>{{0, 7, "IIS_WPG"},
                                                     {0, 9, "IIS_WPG"},
                                                     {0, 12, "IIS_IUSRS"},
                                                     {0, 16, "IIS_IUSRS"},
                                                     {0, 1000, "IIS_IUSRS"},
                                                     {0, 1099, "IIS_IUSRS"},
                                                     {0, 17, nullptr},
                                                     {0, 6, nullptr},
                                                     {0, 1100, nullptr},
                                                     {1, 17, "WSS_WPG"},
                                                     {2, 12, nullptr}}) {
    std::string name;
    EXPECT_EQ(sps_group_members_mng_c::group_name(c.index, c.os, &name), c.group != nullptr) << c.index << " " << c.os;
    if (c.group) EXPECT_EQ(name, c.group);
  }

  std::vector<std::string> read;
  EXPECT_TRUE(sps_group_members_mng_c::parse_members(
      "<?xml version=\"1.0\"?><ZK_USERS><zk_user user=\"a\"/><other user=\"b\"/><ZK_User user=\"D\\c\"/>"
      "<zk_user/></ZK_USERS>",
      &read));
  EXPECT_EQ(read, (std::vector<std::string>{"a", "D\\c"}));
  EXPECT_FALSE(sps_group_members_mng_c::parse_members("<users><zk_user user=\"a\"/></users>", &read));
  const std::vector<std::string> odd{"a&b", "D\\\"q\"", "<x>"};
  EXPECT_TRUE(sps_group_members_mng_c::parse_members(sps_group_members_mng_c::members_document(odd), &read));
  EXPECT_EQ(read, odd);
  std::string many = "<zk_users>";
  for (size_t i = 0; i <= sps_group_members_mng_c::max_members; ++i) many += "<zk_user user=\"u\"/>";
  EXPECT_FALSE(sps_group_members_mng_c::parse_members(many + "</zk_users>", &read));

  ASSERT_EQ(plat::net_user_add(nullptr, u"spadmin", u"Pa55word!long", plat::UF_NORMAL_ACCOUNT), 0u);
  EXPECT_EQ(sps_group_members_mng_c::members_to_add({"SPADMIN", "ghost", "DOM\\web", "dom\\WEB", "DOM\\there"},
                                                    {"dom\\There"}),
            (std::vector<std::string>{"SPADMIN", "DOM\\web"}));
}

TEST_F(sps_config_mng_test, group_members_from_a_2003_master_to_a_2012_replica) {
  // The master: Windows 2003, its own account and a built-in one in IIS_WPG.
  std::ofstream(plat::host_path("host_facts.cfg")) << "version = 5.2.3790\nproduct_type = server\n";
  ASSERT_EQ(plat::net_user_add(nullptr, u"spadmin", u"Pa55word!long", plat::UF_NORMAL_ACCOUNT), 0u);
  ASSERT_EQ(plat::net_user_add(nullptr, u"pool", u"Pa55word!long", plat::UF_NORMAL_ACCOUNT), 0u);
  utl_stream_c host;
  ASSERT_TRUE(net_names_c::get_host_name(nullptr, host));
  const std::u16string master = plat::utf8_to_utf16(host.c_str());
  group_with(u"IIS_WPG", {master + u"\\spadmin", u"NT AUTHORITY\\NETWORK SERVICE"});
  group_with(u"WSS_WPG", {master + u"\\pool"});
  std::string package;
  {
    sps_config_mng_c m(7, true, sps_config_mng_c::part_group_members);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    ASSERT_TRUE(m.backup_config(errors));
    std::vector<std::string> saved;
    EXPECT_TRUE(sps_group_members_mng_c::parse_members(content(m.work_dir() + "/iis_wpg_users.xml"), &saved));
    EXPECT_EQ(saved, (std::vector<std::string>{"spadmin", "NT AUTHORITY\\NETWORK SERVICE"}));
    ASSERT_TRUE(m.compress(&package));
  }

  // The replica: Windows 2012 R2 by default; spadmin exists, pool does not.
  const std::string replica = plat::host_path("replica_root");
  fs::create_directories(replica + "/SpsConfig/RestoreDir");
  fs::copy_file(package, replica + "/SpsConfig/RestoreDir/" + fs::path(package).filename().string());
  plat::set_host_root(replica);
  mix_n::forget_exe_dir();
  iis_major(7);
  ASSERT_EQ(plat::net_user_add(nullptr, u"spadmin", u"Pa55word!long", plat::UF_NORMAL_ACCOUNT), 0u);
  group_with(u"IIS_IUSRS", {u"NT AUTHORITY\\NETWORK SERVICE"});
  group_with(u"WSS_WPG", {});
  {
    sps_config_mng_c m(7, false, sps_config_mng_c::part_group_members);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    EXPECT_TRUE(m.restore_config(errors));
  }
  std::vector<std::string> iis = members("IIS_IUSRS");
  std::sort(iis.begin(), iis.end());
  EXPECT_EQ(iis, (std::vector<std::string>{"NT AUTHORITY\\NETWORK SERVICE", "spadmin"}));
  EXPECT_TRUE(members("WSS_WPG").empty());
  EXPECT_TRUE(names(replica + "/SpsConfig/RestoreDir").empty());

  // An operating system without a known IIS group fails at the first group.
  std::ofstream(plat::host_path("host_facts.cfg")) << "version = 5.1.2600\n";
  sps_config_mng_c m(7, true, sps_config_mng_c::part_group_members);
  ASSERT_TRUE(m.initialize());
  std::vector<std::string> errors;
  EXPECT_FALSE(m.backup_config(errors));
}

namespace {

std::u16string sps_cfg_u(const std::string& s) { return plat::utf8_to_utf16(s); }

std::string sps_cfg_read(const std::string& key, const std::string& name) {
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sps_cfg_u(key).c_str(), plat::KEY_READ, &k) != 0) return "<no key>";
  char16_t buf[256] = {};
  uint32_t type = 0, size = sizeof buf;
  const uint32_t rc = plat::reg_query_value(k, sps_cfg_u(name).c_str(), &type, buf, &size);
  plat::reg_close_key(k);
  return rc == 0 ? plat::utf16_to_utf8(buf) : "<no value>";
}

void sps_cfg_put(const std::string& key, const std::string& name, const std::string& value) {
  const std::u16string v = sps_cfg_u(value);
  ASSERT_TRUE(ha_test::reg_put(sps_cfg_u(key).c_str(), sps_cfg_u(name).c_str(), plat::REG_SZ, v.c_str(),
                               uint32_t(2 * (v.size() + 1))));
}

const std::string sps_cfg_apps = "SOFTWARE\\Microsoft\\Office Server\\14.0\\Search\\Applications";
const std::string sps_cfg_comps = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0\\Search\\Components";

}  // namespace

TEST_F(sps_config_mng_test, search_keys_travel_between_hosts_and_stay_beneath_their_key) {
  struct header_case {
    const char* text;
    bool beneath;
  };
  const std::string k = "SOFTWARE\\A\\Applications";
  for (const header_case& c : std::vector<header_case>{
           {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Applications]\n\"x\"=hex(1):00\n", true},
           {"[hkey_local_machine\\software\\a\\applications\\Sub\\More]\r\n", true},
           {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Applications2]\n", false},
           {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Applications]\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Lsa]\n", false},
           {"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Applications]\n", false},
           {"[HKEY_CURRENT_USER\\SOFTWARE\\A\\Applications]\n", false},
           {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Applications\\\\x]\n", false},
           {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Applications\\x\n", false},
           {"no headers at all\n", true}}) {
    EXPECT_EQ(sps_registry_mng_c::keys_beneath(c.text, k), c.beneath) << c.text;
  }

  // The master: SharePoint 2010's keys, reg.exe the tool stand-in.
  env_scope_c master_env(plat::host_root_env, _root.c_str());
  auto place_reg = [&] {
    plat::make_dirs(host("Windows/system32"));
    fs::copy_file(SP_TOOL_PATH, host("Windows/system32/reg.exe"), fs::copy_options::overwrite_existing);
  };
  place_reg();
  sps_cfg_put("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0", "Location", "C:\\SP");
  sps_cfg_put(sps_cfg_apps + "\\app-1", "Name", "Search Service Application");
  sps_cfg_put(sps_cfg_apps + "\\app-1\\Gather", "Path", "C:\\Index \"one\"");
  sps_cfg_put(sps_cfg_comps, "Count", "2");
  std::string package;
  {
    sps_config_mng_c m(7, true, sps_config_mng_c::part_search_registry);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    ASSERT_TRUE(m.backup_config(errors));
    for (const char* f : {"osearch_app.reg", "spsearch_app.reg", "osearch_components.reg", "spsearch_components.reg"})
      EXPECT_EQ(fs::exists(m.work_dir() + "/" + f), std::string(f) != "spsearch_app.reg" && std::string(f) != "osearch_components.reg") << f;
    ASSERT_TRUE(m.compress(&package));
  }

  // The replica: nothing of these keys yet.
  const std::string replica = plat::host_path("replica_root");
  fs::create_directories(replica + "/SpsConfig/RestoreDir");
  fs::copy_file(package, replica + "/SpsConfig/RestoreDir/" + fs::path(package).filename().string());
  struct root_back {
    std::string& root;
    const std::string kept;
    ~root_back() { root = kept; }
  } back{_root, _root};
  _root = replica;
  plat::set_host_root(replica);
  env_scope_c replica_env(plat::host_root_env, replica.c_str());
  mix_n::forget_exe_dir();
  iis_major(7);
  place_reg();
  sps_cfg_put("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0", "Location", "C:\\SP");
  EXPECT_EQ(sps_cfg_read(sps_cfg_apps + "\\app-1", "Name"), "<no key>");
  {
    sps_config_mng_c m(7, false, sps_config_mng_c::part_search_registry);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    EXPECT_TRUE(m.restore_config(errors));
  }
  EXPECT_EQ(sps_cfg_read(sps_cfg_apps + "\\app-1", "Name"), "Search Service Application");
  EXPECT_EQ(sps_cfg_read(sps_cfg_apps + "\\app-1\\Gather", "Path"), "C:\\Index \"one\"");
  EXPECT_EQ(sps_cfg_read(sps_cfg_comps, "Count"), "2");
  EXPECT_EQ(content(host("Windows/system32/reg.exe.argv")).find("IMPORT\t"), 0u);

  // A file that writes elsewhere is not imported.
  const std::string work = replica + "/work";
  fs::create_directories(work);
  std::ofstream(work + "/osearch_app.reg") << "[HKEY_LOCAL_MACHINE\\" << sps_cfg_apps
                                           << "]\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Elsewhere]\n\"x\"=hex(1):41,00,00,00\n";
  sps_registry_mng_c r;
  ASSERT_TRUE(r.initialize(work.c_str()));
  EXPECT_TRUE(r.restore_config());
  EXPECT_EQ(sps_cfg_read("SYSTEM\\Elsewhere", "x"), "<no key>");
}

// After the import the search services that run are restarted to read the
// keys, SharePoint's search before Office's; stopped ones stay stopped, and a
// restart that fails is traced without ending the restore.
TEST_F(sps_config_mng_test, the_running_search_services_restart_after_the_import) {
  env_scope_c root_env(plat::host_root_env, _root.c_str());
  sps_cfg_put("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0", "Location", "C:\\SP");
  plat::make_dirs(plat::host_path("services"));
  touch(plat::host_path("services/backend"), "standin\n");
  for (const char* name : {"SPSearchV4", "OSearchV4"}) {
    plat::scm::service_config_s c{name, name, std::string("\"C:/SP/") + name + ".exe\""};
    ASSERT_TRUE(plat::scm::create_service(c) && plat::scm::set_start_script(name, {0, 0})) << name;
  }
  const std::string work = plat::host_path("work");
  fs::create_directories(work);
  const struct {
    std::vector<const char*> running;
    const char* script;  // "services/script"
    const char* journal;
    bool traced;  // the SharePoint search's failed restart
  } cases[] = {
      {{"SPSearchV4", "OSearchV4"}, "", "stop SPSearchV4\nstart SPSearchV4\nstop OSearchV4\nstart OSearchV4\n", false},
      {{"OSearchV4"}, "", "stop OSearchV4\nstart OSearchV4\n", false},
      {{}, "", "", false},
      {{"SPSearchV4", "OSearchV4"}, "stop:SPSearchV4 5 1\n", "stop OSearchV4\nstart OSearchV4\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal);
    for (const char* name : {"SPSearchV4", "OSearchV4"}) {
      plat::scm::service_status_s st;
      plat::scm::control_service(name, plat::scm::SERVICE_CONTROL_STOP, &st, 10000);
    }
    for (const char* name : c.running) ASSERT_TRUE(plat::scm::start_service(name, {})) << name;
    touch(plat::host_path("services/script"), c.script);
    touch(plat::host_path("services/journal"), "");
    sps_registry_mng_c r;
    ASSERT_TRUE(r.initialize(work.c_str()));
    trace_capture_c trace;
    EXPECT_TRUE(r.restore_config());
    EXPECT_EQ(content(plat::host_path("services/journal")), c.journal);
    EXPECT_EQ(trace.text().find("Failed to restart SharePoint search service 'SPSearchV4'.") != std::string::npos,
              c.traced);
  }
}

TEST_F(sps_config_mng_test, iis7_keys_sealed_and_its_three_files_carried) {
  const std::string net = "Windows/Microsoft.NET/Framework/v2.0.50727/";
  auto place = [&](const std::string& root_net) {
    sps_cfg_put("SOFTWARE\\Microsoft\\.NETFramework", "InstallRoot", root_net);
    plat::make_dirs(host(net));
    fs::copy_file(SP_TOOL_PATH, host(net + "aspnet_regiis.exe"), fs::copy_options::overwrite_existing);
    plat::make_dirs(host("Windows/system32/inetsrv/config"));
  };
  env_scope_c master_env(plat::host_root_env, _root.c_str());
  place("C:\\Windows\\Microsoft.NET\\Framework\\");
  for (const char* f : {"administration.config", "applicationHost.config", "redirection.config"})
    touch(host(std::string("Windows/system32/inetsrv/config/") + f), std::string("master ") + f);
  std::string package;
  {
    sps_config_mng_c m(7, true, sps_config_mng_c::part_iis);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    ASSERT_TRUE(m.backup_config(errors));
    EXPECT_EQ(names(m.work_dir()), (std::set<std::string>{"administration.config", "applicationHost.config",
                                                          "redirection.config", "iisConfigurationKey.xml",
                                                          "iisWasKey.xml"}));
    // No private half in clear in the package.
    EXPECT_EQ(content(m.work_dir() + "/iisWasKey.xml").find("private half"), std::string::npos);
    EXPECT_EQ(content(host(net + "aspnet_regiis.exe.argv")).find("-px\tiisConfigurationKey\t"), 0u);
    ASSERT_TRUE(m.compress(&package));
  }

  // The replica, of the same deployment: its own files replaced by the
  // master's, the keys imported in clear.
  const std::string replica = plat::host_path("replica_root");
  fs::create_directories(replica + "/SpsConfig/RestoreDir");
  fs::create_directories(replica + "/secrets");
  fs::permissions(replica + "/secrets", fs::perms::owner_all);
  fs::copy_file(plat::deploy_secret_path(), replica + "/secrets/deployment.key");
  fs::copy_file(package, replica + "/SpsConfig/RestoreDir/" + fs::path(package).filename().string());
  struct root_back {
    std::string& root;
    const std::string kept;
    ~root_back() { root = kept; }
  } back{_root, _root};
  _root = replica;
  plat::set_host_root(replica);
  env_scope_c replica_env(plat::host_root_env, replica.c_str());
  mix_n::forget_exe_dir();
  iis_major(7);
  place("C:\\Windows\\Microsoft.NET\\Framework\\");
  touch(host("Windows/system32/inetsrv/config/applicationHost.config"), "replica's own");
  {
    sps_config_mng_c m(7, false, sps_config_mng_c::part_iis);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    EXPECT_TRUE(m.restore_config(errors));
  }
  for (const char* f : {"administration.config", "applicationHost.config", "redirection.config"})
    EXPECT_EQ(content(host(std::string("Windows/system32/inetsrv/config/") + f)), std::string("master ") + f);
  EXPECT_EQ(content(host(net + "aspnet_regiis.exe.imported")),
            "iisConfigurationKey <RSAKeyValue>private half of iisConfigurationKey</RSAKeyValue>\n"
            "iisWasKey <RSAKeyValue>private half of iisWasKey</RSAKeyValue>\n");

  // Without "redirection.config" the first two are copied and the backup fails.
  fs::remove(host("Windows/system32/inetsrv/config/redirection.config"));
  {
    sps_config_mng_c m(8, true, sps_config_mng_c::part_iis);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    EXPECT_FALSE(m.backup_config(errors));
    EXPECT_EQ(names(m.work_dir()), (std::set<std::string>{"administration.config", "applicationHost.config",
                                                          "iisConfigurationKey.xml", "iisWasKey.xml"}));
  }
  // An install root without its trailing back slash names no tool.
  place("C:\\Windows\\Microsoft.NET\\Framework");
  sps_config_mng_c m(8, true, sps_config_mng_c::part_iis);
  ASSERT_TRUE(m.initialize());
  std::vector<std::string> errors;
  EXPECT_FALSE(m.backup_config(errors));
  EXPECT_TRUE(names(m.work_dir()).empty());
}

// An IIS scenario's package on its own, under "IISConfig": backed up on the
// master, the newest of the scenario restored on the replica, its work
// folder and the package gone afterwards.
TEST_F(sps_config_mng_test, iis_only_package_from_the_master_to_the_replica) {
  const std::string net = "Windows/Microsoft.NET/Framework/v2.0.50727/";
  auto place = [&] {
    sps_cfg_put("SOFTWARE\\Microsoft\\.NETFramework", "InstallRoot", "C:\\Windows\\Microsoft.NET\\Framework\\");
    plat::make_dirs(host(net));
    fs::copy_file(SP_TOOL_PATH, host(net + "aspnet_regiis.exe"), fs::copy_options::overwrite_existing);
    plat::make_dirs(host("Windows/system32/inetsrv/config"));
  };
  env_scope_c master_env(plat::host_root_env, _root.c_str());
  place();
  for (const char* f : {"administration.config", "applicationHost.config", "redirection.config"})
    touch(host(std::string("Windows/system32/inetsrv/config/") + f), std::string("master ") + f);
  std::string package;
  {
    std::unique_ptr<iis_configuration_mng_c> m(create_iis_configuration_mng());
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->initialize(9, true));
    EXPECT_EQ(fs::path(m->config_folder.c_str()).parent_path().string(), plat::host_path("IISConfig"));
    ASSERT_TRUE(m->backup_config());
    ASSERT_TRUE(m->compress(&package));
    m->_remove_work_files();
    EXPECT_FALSE(fs::exists(m->config_folder.c_str()));
  }
  ASSERT_TRUE(fs::exists(package));
  uint64_t stamp = 0;
  ASSERT_TRUE(sps_config_mng_c::parse_package_name(9, fs::path(package).filename().c_str(), &stamp));

  // The replica keeps an older package of the scenario and one of another.
  const std::string replica = plat::host_path("replica_root");
  const std::string kept = replica + "/IISConfig/RestoreDir";
  fs::create_directories(kept);
  fs::create_directories(replica + "/secrets");
  fs::permissions(replica + "/secrets", fs::perms::owner_all);
  fs::copy_file(plat::deploy_secret_path(), replica + "/secrets/deployment.key");
  fs::copy_file(package, kept + "/" + fs::path(package).filename().string());
  touch(kept + "/9_5.zkgz");
  touch(kept + "/12_5.zkgz");
  struct root_back {
    std::string& root;
    const std::string kept;
    ~root_back() { root = kept; }
  } back{_root, _root};
  _root = replica;
  plat::set_host_root(replica);
  env_scope_c replica_env(plat::host_root_env, replica.c_str());
  mix_n::forget_exe_dir();
  iis_major(7);
  place();
  touch(host("Windows/system32/inetsrv/config/applicationHost.config"), "replica's own");
  {
    std::unique_ptr<iis_configuration_mng_c> m(create_iis_configuration_mng());
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->initialize(9, false));
    EXPECT_EQ(m->time_stamp, stamp);
    EXPECT_TRUE(m->uncompress());
    EXPECT_TRUE(m->restore_config());
    m->_remove_work_files();
  }
  for (const char* f : {"administration.config", "applicationHost.config", "redirection.config"})
    EXPECT_EQ(content(host(std::string("Windows/system32/inetsrv/config/") + f)), std::string("master ") + f);
  EXPECT_EQ(names(kept), std::set<std::string>{"12_5.zkgz"});
  // Nothing left to restore; a package that does not unpack is refused.
  std::unique_ptr<iis_configuration_mng_c> m(create_iis_configuration_mng());
  EXPECT_FALSE(m->initialize(9, false));
  touch(kept + "/9_7.zkgz", "not a package");
  ASSERT_TRUE(m->initialize(9, false));
  EXPECT_FALSE(m->uncompress());
  m->_remove_work_files();
  EXPECT_EQ(names(kept), std::set<std::string>{"12_5.zkgz"});
}

TEST_F(sps_config_mng_test, iis6_metabase_backup_moved_into_the_package_and_back) {
  // The script host is the one beside the program.
  auto place = [&] {
    iis_major(6);
    plat::make_dirs(host("Windows/system32/inetsrv/MetaBack"));
    touch(host("Windows/system32/iisback.vbs"), "' the system's script");
  };
  auto seed = [](const std::string& comment) {
    iis::metabase_c mb;
    ASSERT_TRUE(mb.put({"/LM/W3SVC", "IIsWebService", {}}));
    ASSERT_TRUE(mb.put({"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", comment}}}));
    ASSERT_TRUE(mb.save());
  };
  auto comment = [] {
    iis::metabase_c mb;
    const iis::node_s* n = mb.load(nullptr) ? mb.find("/LM/W3SVC/1") : nullptr;
    return n && n->keys.count("ServerComment") ? n->keys.at("ServerComment") : std::string("<none>");
  };
  env_scope_c master_env(plat::host_root_env, _root.c_str());
  place();
  seed("master's site");
  std::string package, base;
  {
    sps_config_mng_c m(7, true, sps_config_mng_c::part_iis);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    const bool ok = m.backup_config(errors);
    base = fs::path(m.work_dir()).filename().string();
    ASSERT_TRUE(ok);
    EXPECT_EQ(names(m.work_dir()), (std::set<std::string>{base + ".md0", base + ".sc0"}));
    EXPECT_TRUE(names(host("Windows/system32/inetsrv/MetaBack")).empty());
    ASSERT_TRUE(m.compress(&package));
  }

  const std::string replica = plat::host_path("replica_root");
  fs::create_directories(replica + "/SpsConfig/RestoreDir");
  fs::copy_file(package, replica + "/SpsConfig/RestoreDir/" + fs::path(package).filename().string());
  struct root_back {
    std::string& root;
    const std::string kept;
    ~root_back() { root = kept; }
  } back{_root, _root};
  _root = replica;
  plat::set_host_root(replica);
  env_scope_c replica_env(plat::host_root_env, replica.c_str());
  mix_n::forget_exe_dir();
  place();
  seed("replica's own");
  {
    sps_config_mng_c m(7, false, sps_config_mng_c::part_iis);
    ASSERT_TRUE(m.initialize());
    std::vector<std::string> errors;
    EXPECT_TRUE(m.restore_config(errors));
  }
  EXPECT_EQ(comment(), "master's site");
  EXPECT_TRUE(names(host("Windows/system32/inetsrv/MetaBack")).empty());

  // The ".md0" cannot be copied: its copy removed, the ".sc0" kept, no script run.
  seed("replica's own");
  const std::string work = replica + "/work";
  fs::create_directories(work);
  touch(work + "/7_5.sc0", "schema");
  std::unique_ptr<iis_configuration_mng_c> six(create_iis_configuration_mng());
  ASSERT_NE(six, nullptr);
  ASSERT_TRUE(six->initialize("7_5", work.c_str()));
  EXPECT_FALSE(six->restore_config());
  EXPECT_EQ(names(host("Windows/system32/inetsrv/MetaBack")), std::set<std::string>{"7_5.sc0"});
  EXPECT_EQ(comment(), "replica's own");
}
