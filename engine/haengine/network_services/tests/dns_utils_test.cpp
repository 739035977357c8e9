// The zone utilities against a real named in a namespace of the test's own:
// the DNS server's host (its registry: the zone table) is a host root the
// remote-hosts table names, its administration ports are listeners the test
// opens there, and the generated scripts run through the real script host and
// dnscmd beside the test program.
#include "network_services/dns_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "host_root_fixture.h"
#include "mtk/mix.h"
#include "named_fixture.h"
#include "netns.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/exec.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

namespace scm = plat::scm;

constexpr const char* server = "10.62.0.53";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string golden(const std::string& name) {
  return read_file(std::string(DNS_GOLDEN_DIR) + "/" + name);
}

class dns_utils : public host_root_fixture {
 protected:
  static void SetUpTestSuite() {
    _net = new ha_test::netns_world_c();
    _host = new ha_test::netns_world_c::host_s(_net->add_host("dns", {std::string(server) + "/24"}));
    named_server_c::options_s o;
    o.netns = _host->ns;
    o.listen_address = server;
    o.unsigned_update = "none";  // every edit must be signed
    o.records =
        "node1 600 IN A 10.0.0.1\nnode1 600 IN A 10.0.0.2\nnode2 300 IN A 10.0.0.3\n"
        "www 300 IN CNAME node1.ha.test.\nftp 300 IN CNAME node1.ha.test.\nmail 300 IN CNAME node2.ha.test.\n";
    // node9 has aliases enough that their listing outgrows one output line.
    for (int i = 0; i < 150; ++i)
      o.records += "alias-with-a-rather-long-name-" + std::to_string(i) + " 300 IN CNAME node9.ha.test.\n";
    _dns = new named_server_c();
    ASSERT_TRUE(_dns->start(o)) << _dns->log();
  }
  static void TearDownTestSuite() {
    delete _dns;
    delete _host;
    delete _net;
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/dns");
    std::ofstream(_root + "/dns/resolver.cfg") << "nameserver " << server << ":53\n";
    std::ofstream(_root + "/dns/nsupdate.key") << read_file(_dns->key_file());
    ::chmod((_root + "/dns/nsupdate.key").c_str(), 0600);
    _server_root = _root + "/hosts/dns1";
    plat::make_dirs(_server_root);
    std::ofstream(_root + "/remote_hosts.cfg") << "# the DNS server\n" << server << " " << _server_root << "\n";
    zone("ha.test", 1, 0);
    zone("10.in-addr.arpa", 0, 1);
    _dir = _root + "/tmp";
    // Which road ran shows in the trace.
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File dns_utils.cpp +debug +trace")) << buf;
  }
  void TearDown() override {
    for (int fd : _listeners) ::close(fd);
    host_root_fixture::TearDown();
  }
  // The server's zone table, written through its registry as the engine reads it.
  void zone(const std::string& name, uint32_t ds, uint32_t aging, const uint32_t* zone_type = nullptr) {
    plat::hkey_t remote = nullptr, k = nullptr;
    ASSERT_EQ(plat::reg_connect_registry(server, plat::HKEY_LOCAL_MACHINE, &remote), 0u);
    const std::u16string sub =
        plat::utf8_to_utf16("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\DNS Server\\Zones\\" + name);
    ASSERT_EQ(plat::reg_create_key(remote, sub.c_str(), plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    plat::reg_set_value(k, u"DsIntegrated", plat::REG_DWORD, &ds, 4);
    plat::reg_set_value(k, u"Aging", plat::REG_DWORD, &aging, 4);
    if (zone_type) plat::reg_set_value(k, u"ZoneType", plat::REG_DWORD, zone_type, 4);
    plat::reg_close_key(k);
    plat::reg_close_key(remote);
  }
  // The server's administration ports that answer.
  void listen_on(std::initializer_list<uint16_t> ports) {
    for (uint16_t port : ports) {
      const int fd = ha_test::netns_world_c::listen_on(*_host, server, port);
      ASSERT_GE(fd, 0) << port;
      _listeners.push_back(fd);
    }
  }
  // On a thread of the server's namespace, as a host on its network.
  template <class F>
  void on_network(F&& f) {
    ha_test::netns_world_c::in(*_host, f);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(_dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
  void adapters(const std::string& text) {
    plat::make_dirs(_root + "/network");
    std::ofstream(plat::netcfg::adapters_path()) << text;
  }

  static inline ha_test::netns_world_c* _net = nullptr;
  static inline ha_test::netns_world_c::host_s* _host = nullptr;
  static inline named_server_c* _dns = nullptr;
  std::string _server_root, _dir;
  std::vector<int> _listeners;
};

TEST_F(dns_utils, the_dns_server_runs_here_when_its_service_starts_automatically) {
  plat::make_dirs(_root + "/services");
  std::ofstream(_root + "/services/backend") << "standin\n";
  EXPECT_FALSE(dns_utils_c::is_dns_server_running());  // not installed
  plat::domain_config_s c;
  c.computer = "NODE1";
  c.dns_server = true;  // the domain's view does not count
  ASSERT_TRUE(plat::set_domain_config(c));
  scm::service_config_s dns{"DNS", "DNS Server", "\"/opt/dns\" -s"};
  dns.start_type = scm::SERVICE_DEMAND_START;
  ASSERT_TRUE(scm::create_service(dns));
  EXPECT_FALSE(dns_utils_c::is_dns_server_running());
  scm::config_change_s automatic;
  automatic.start_type = scm::SERVICE_AUTO_START;
  ASSERT_TRUE(scm::change_service_config("DNS", automatic));
  EXPECT_TRUE(dns_utils_c::is_dns_server_running());
}

TEST_F(dns_utils, each_generated_file_equals_its_golden_file) {
  std::string batch;
  ASSERT_TRUE(dns_utils_c::_create_A_record_no_timestamp_batch(server, "ha.test", "node1.ha.test",
                                                               {{"10.0.0.1", 300}, {"10.0.0.2", -1}}, &batch));
  EXPECT_EQ(batch, golden("modify_a.bat"));
  EXPECT_FALSE(dns_utils_c::_create_A_record_no_timestamp_batch(server, "ha.test", "node1.ha.test", {{"", 300}}, &batch));
  const std::map<std::string, std::string> files = {
      {"dns_dnsinfo", "dnsinfo.vbs"},   {"cname_info", "cname_info.vbs"},  {"cname_update", "cname_update.vbs"},
      {"dns_modify_A_Record_No_Timestamp", "modify_a.vbs"}, {"dns_add_", "add_flag.vbs"}, {"dns_rem_", "remove_flag.vbs"}};
  for (const auto& [stem, name] : files) EXPECT_EQ(dns_utils_c::_script_text(stem.c_str(), nullptr), golden(name)) << stem;
  EXPECT_EQ(dns_utils_c::_script_text("cname_info", "ha.test"), golden("cname_info_domain.vbs"));
  // The script host runs exactly these texts: each golden file is accepted
  // under its name, the same file with one line more refused (exit 1, one line).
  for (const auto& [stem, name] : files) {
    const std::string path = _dir + "/" + stem + "7.vbs";
    ::mkdir(_dir.c_str(), 0700);
    for (const bool changed : {false, true}) {
      std::ofstream(path) << golden(name) << (changed ? "WScript.Echo 1\n" : "");
      exec_c run(path.c_str());
      uint32_t code = 0;
      // No arguments: each DNS script answers "-1" (or, the flag scripts, runs on no adapters).
      EXPECT_TRUE(run.execute_vbs_script_with_cscript(path.c_str(), 60, &code, nullptr, nullptr));
      EXPECT_EQ(code == 1, changed) << stem;
    }
    ::unlink(path.c_str());
  }
}

TEST_F(dns_utils, every_road_reads_the_same_zone_table_and_finds_a_missing_zone_as_its_parent) {
  struct case_s {
    const char* zone;
    bool found, ds, aging;
  } const cases[] = {
      {"ha.test", true, true, false},
      {"sub.ha.test", true, true, false},  // three labels, absent: its parent answers
      {"10.in-addr.arpa", true, false, true},
      {"other.test", false, false, false},
  };
  // Made as the engine makes it, its scripts go below the host root: the program's own
  // folder (here one of this test's) is every host root's and may not be writable.
  const std::string program_dir = _root + "/program";
  plat::make_dirs(program_dir);
  ASSERT_TRUE(mix_n::reset_exe_dir(plat::utf8_to_utf16(program_dir + "/network_services_tests").c_str()));
  dns_utils_c dns(nullptr);
  const std::string program = plat::program_file_dir() + "/" + plat::program_file_name();
  EXPECT_TRUE(mix_n::reset_exe_dir(plat::utf8_to_utf16(program).c_str()));
  on_network([&] {
    for (const auto& c : cases) {
      using road_t = bool (dns_utils_c::*)(const char*, const char*, bool*);
      const std::pair<const char*, road_t> roads[] = {{"registry", &dns_utils_c::_get_dnsinfo_from_registry},
                                                      {"wmi", &dns_utils_c::_get_dnsinfo_from_wmi},
                                                      {"dnscmd", &dns_utils_c::_get_scavenging_from_dnscmd}};
      for (const auto& [name, road] : roads) {
        bool flags[2] = {true, true};
        if (std::string(name) != "registry") flags[0] = flags[1] = false;
        EXPECT_EQ((dns.*road)(server, c.zone, flags), c.found) << name << " " << c.zone;
        if (!c.found) continue;
        EXPECT_EQ(flags[0], c.ds) << name << " " << c.zone;
        EXPECT_EQ(flags[1], c.aging) << name << " " << c.zone;
      }
    }
  });
  // A 2000 server (its Win32_OperatingSystem Version holds "2000"): the
  // zone-information script takes [0] from the zone type, 0 in the directory.
  std::ofstream(_server_root + "/host_facts.cfg") << "version = 5.0.2000\n";
  const uint32_t in_directory = 0, primary = 1;
  zone("old.test", 0, 1, &in_directory);
  zone("ha.test", 1, 0, &primary);
  on_network([&] {
    for (const auto& [name, ds] : {std::pair{"old.test", true}, std::pair{"ha.test", false}}) {
      bool flags[2] = {!ds, false};
      EXPECT_TRUE(dns._get_dnsinfo_from_wmi(server, name, flags)) << name;
      EXPECT_EQ(flags[0], ds) << name;
    }
  });
  EXPECT_TRUE(files().empty());  // every script that answered is gone
  EXPECT_FALSE(std::filesystem::exists(program_dir + "/tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(dns_utils, the_ports_that_answer_choose_the_roads) {
  dns_utils_c dns(_dir.c_str());
  on_network([&] {
    bool flags[2] = {};
    EXPECT_FALSE(dns.get_dns_info(server, "ha.test", flags, true));  // no port answers
  });
  // 135 alone: WMI, else dnscmd. The registry, which would answer first from
  // the same table, is not asked: without WMI the dnscmd road's look-up of
  // the parent zone shows.
  listen_on({135});
  on_network([&] {
    for (const bool wmi : {true, false}) {
      trace_capture_c trace;
      bool flags[2] = {};
      EXPECT_TRUE(dns.get_dns_info(server, "sub.ha.test", flags, wmi));
      EXPECT_TRUE(flags[0] && !flags[1]);
      EXPECT_EQ(trace.holds("now search for sub-zone"), !wmi) << trace.text();  // the dnscmd road's parent look-up
    }
  });
  listen_on({445});
  on_network([&] {
    trace_capture_c trace;
    bool flags[2] = {};
    EXPECT_TRUE(dns.get_dns_info(server, "sub.ha.test", flags, false));
    EXPECT_TRUE(flags[0] && !flags[1]);
    EXPECT_FALSE(trace.holds("now search for sub-zone")) << trace.text();  // the registry answered
  });
  EXPECT_TRUE(files().empty());
}

TEST_F(dns_utils, a_records_are_written_again_with_their_own_ttls) {
  for (const bool wmi : {true, false}) {
    cfg_file_c cfg;
    cfg.add_value("ModifyARecordUseWMI", wmi);
    dns_utils_c dns(_dir.c_str());
    on_network([&] {
      trace_capture_c trace;
      EXPECT_TRUE(dns.modify_A_record_no_timestamp(server, "ha.test", "node1.ha.test"));
      // Without WMI straight to the batch: its four dnscmd runs.
      EXPECT_EQ(trace.holds("through WMI: the script ended"), wmi) << trace.text();
    });
    EXPECT_EQ(_dns->dig_ttl("node1.ha.test", "A"), "600 10.0.0.1\n600 10.0.0.2\n");
    EXPECT_TRUE(files().empty());
  }
  // The batch alone, in a zone the server lacks: found as its parent.
  dns_utils_c dns(_dir.c_str());
  on_network([&] { EXPECT_TRUE(dns._modify_A_record_no_timestamp_dnscmd(server, "sub.ha.test", "node1.ha.test")); });
  EXPECT_EQ(_dns->dig_ttl("node1.ha.test", "A"), "600 10.0.0.1\n600 10.0.0.2\n");
  on_network([&] { EXPECT_FALSE(dns._modify_A_record_no_timestamp_dnscmd(server, "ha.test", "nobody.ha.test")); });
  // The script that rewrote nothing answers -1: not made static.
  on_network([&] { EXPECT_FALSE(dns._modify_A_record_no_timestamp_wmi(server, "nobody.ha.test")); });
  EXPECT_TRUE(files().empty());
}

TEST_F(dns_utils, aliases_are_listed_and_retargeted_in_named) {
  dns_utils_c dns(_dir.c_str());
  on_network([&] {
    std::vector<std::string> aliases;
    EXPECT_TRUE(dns.get_cname(server, "node1.ha.test", &aliases));
    std::sort(aliases.begin(), aliases.end());
    EXPECT_EQ(aliases, (std::vector<std::string>{"ftp", "www"}));
    aliases.clear();
    EXPECT_TRUE(dns.get_cname(server, "node3.ha.test", &aliases));  // "0": no alias
    EXPECT_TRUE(aliases.empty());
    EXPECT_TRUE(dns.update_cname(server, "www.ha.test", "node2.ha.test"));
    EXPECT_FALSE(dns.update_cname(server, "nothing.ha.test", "node2.ha.test"));  // "0"
  });
  EXPECT_EQ(_dns->dig("www.ha.test", "CNAME"), "node2.ha.test.\n");
  EXPECT_EQ(_dns->dig_ttl("www.ha.test", "CNAME"), "30 node2.ha.test.\n");
  on_network([&] { EXPECT_TRUE(dns.update_cname(server, "www.ha.test", "node1.ha.test")); });
  EXPECT_TRUE(files().empty());
  {
    cfg_file_c cfg;
    cfg.add_value("QueryCNameFromDomain", "10.in-addr.arpa");
    on_network([&] {
      std::vector<std::string> aliases;
      EXPECT_TRUE(dns.get_cname(server, "node1.ha.test", &aliases));  // no alias in that zone
      EXPECT_TRUE(aliases.empty());
    });
  }
  {
    cfg_file_c cfg;
    cfg.add_value("QueryCNameFromDomain", std::string(1024, 'a').c_str());
    std::vector<std::string> aliases;
    trace_capture_c trace;
    EXPECT_FALSE(dns.get_cname(server, "node1.ha.test", &aliases));
    EXPECT_TRUE(trace.holds("QueryCNameFromDomain is longer than 1023")) << trace.text();
  }
  {
    cfg_file_c cfg;
    cfg.add_value("GetCname", false);
    std::vector<std::string> aliases;
    EXPECT_FALSE(dns.get_cname(server, "node1.ha.test", &aliases));
  }
  EXPECT_TRUE(files().empty());  // neither wrote a file
  // A listing longer than an output line comes as two lines: no answer of
  // its form, and the script stays for the trace.
  on_network([&] {
    std::vector<std::string> aliases;
    EXPECT_FALSE(dns.get_cname(server, "node9.ha.test", &aliases));
    EXPECT_TRUE(aliases.empty());
  });
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(files()[0].rfind("cname_info", 0), 0u) << files()[0];
  EXPECT_EQ(read_file(_dir + "/" + files()[0]), golden("cname_info.vbs"));
}

TEST_F(dns_utils, names_outside_the_allowed_characters_write_nothing) {
  dns_utils_c dns(_dir.c_str());
  bool flags[2] = {};
  std::vector<std::string> aliases;
  for (const char* bad : {"a b", "x;rm", "q'x", "", "a\nb", "$(id)"}) {
    EXPECT_FALSE(dns.get_dns_info(bad, "ha.test", flags, true)) << bad;
    EXPECT_FALSE(dns.get_dns_info(server, bad, flags, true)) << bad;
    EXPECT_FALSE(dns.modify_A_record_no_timestamp(server, "ha.test", bad)) << bad;
    EXPECT_FALSE(dns.get_cname(server, bad, &aliases)) << bad;
    EXPECT_FALSE(dns.update_cname(server, "www.ha.test", bad)) << bad;
  }
  EXPECT_TRUE(files().empty());
  EXPECT_NE(::access(_dir.c_str(), F_OK), 0);
}

TEST_F(dns_utils, the_registration_flag_scripts_switch_the_static_adapters) {
  message_store_c::load(PROJECT_MESS_TXT);
  const std::string static_pair =
      "[7]\nIPAddress = 10.0.0.5\nIPSubnet = 255.255.255.0\n"
      "[8]\nIPAddress = 10.1.0.5\nIPSubnet = 255.255.255.0\nDomainDNSRegistrationEnabled = yes\n"
      "[9]\nDHCP = yes\nIPAddress = 10.2.0.5\nFullDNSRegistrationEnabled = no\n";
  adapters(static_pair);
  dns_utils_c dns(_dir.c_str());
  utl_stream_c errors;
  bool changed = true;
  EXPECT_TRUE(dns.add_update_DNS_flag(errors, &changed));  // they register already
  EXPECT_FALSE(changed);
  EXPECT_TRUE(dns.remove_update_DNS_flag(errors, &changed));
  EXPECT_TRUE(changed);
  for (const auto& a : plat::netcfg::read_adapters()) {
    EXPECT_FALSE(a.full_dns_registration) << a.device_id;  // 9 (DHCP) never registered
    EXPECT_FALSE(a.domain_dns_registration) << a.device_id;
  }
  EXPECT_TRUE(dns.add_update_DNS_flag(errors, &changed));
  EXPECT_TRUE(changed);
  for (const auto& a : plat::netcfg::read_adapters())
    EXPECT_EQ(a.full_dns_registration, a.device_id != "9") << a.device_id;  // DHCP adapters stay as they are
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(std::string(errors.c_str() ? errors.c_str() : ""), "");
  // An adapter whose flag cannot change ends the script with its code.
  adapters("[7]\nIPAddress = 10.0.0.5\nFullDNSRegistrationEnabled = no\nReturnValue = 66\n");
  EXPECT_FALSE(dns.add_update_DNS_flag(errors, &changed));
  EXPECT_NE(std::string(errors.c_str()).find("(script code 66)"), std::string::npos) << errors.c_str();
  EXPECT_TRUE(files().empty());
}

TEST(dns_utils_answers, the_script_and_dnscmd_answers_read_as_their_forms) {
  struct zone_case_s {
    const char* line;
    dns_utils_c::zone_answer_e answer;
    bool ds, aging;
  } const zone_cases[] = {{"1,0", dns_utils_c::zone_answer_e::flags, true, false},
                          {"0,1", dns_utils_c::zone_answer_e::flags, false, true},
                          {"-2", dns_utils_c::zone_answer_e::absent, false, false},
                          {"-1", dns_utils_c::zone_answer_e::other, false, false},
                          {"Script error: x", dns_utils_c::zone_answer_e::error, false, false},
                          {"1,x", dns_utils_c::zone_answer_e::other, false, false},
                          {"", dns_utils_c::zone_answer_e::other, false, false}};
  for (const auto& c : zone_cases) {
    bool f[2] = {};
    EXPECT_EQ(dns_utils_c::_read_zone_answer(c.line, f), c.answer) << c.line;
    EXPECT_EQ(f[0], c.ds) << c.line;
    EXPECT_EQ(f[1], c.aging) << c.line;
  }
  std::vector<std::string> names;
  EXPECT_EQ(dns_utils_c::_read_cname_answer("2,www.ha.test,ftp.ha.test,", &names), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"www", "ftp"}));
  names.clear();
  EXPECT_EQ(dns_utils_c::_read_cname_answer("3,www.ha.test,", &names), 3);  // stops where no comma follows
  EXPECT_EQ(names, (std::vector<std::string>{"www"}));
  EXPECT_EQ(dns_utils_c::_read_cname_answer("0", &names), 0);
  EXPECT_TRUE(dns_utils_c::_read_cname_update_answer("1,www.ha.test IN CNAME node2.ha.test.", "node2.ha.test"));
  EXPECT_FALSE(dns_utils_c::_read_cname_update_answer("1,www.ha.test IN CNAME node1.ha.test.", "node2.ha.test"));
  EXPECT_FALSE(dns_utils_c::_read_cname_update_answer("0,", "node2.ha.test"));
  EXPECT_FALSE(dns_utils_c::_read_cname_update_answer("1,", "node2.ha.test"));
  bool f[2] = {};
  EXPECT_EQ(dns_utils_c::_read_dnscmd_zone_info({"Zone info:", "\tDS integrated = 1", "\taging = 0"}, f), 1);
  EXPECT_TRUE(f[0] && !f[1]);
  EXPECT_EQ(dns_utils_c::_read_dnscmd_zone_info({"Command failed:  DNS_ERROR_ZONE_DOES_NOT_EXIST 9601"}, f), -1);
  EXPECT_EQ(dns_utils_c::_read_dnscmd_zone_info({"nothing"}, f), 0);
  EXPECT_TRUE(dns_utils_c::_read_batch_answer({"x", "Command completed successfully."}, 5));
  EXPECT_FALSE(dns_utils_c::_read_batch_answer({"Command failed: x", "Command completed successfully."}, 0));
  EXPECT_FALSE(dns_utils_c::_read_batch_answer({}, 0));
}

}  // namespace
