// The zone utilities against a real named in a namespace of the test's own:
// the DNS server's host (its registry: the zone table) is a host root the
// remote-hosts table names, its administration ports are listeners the test
// opens there, and the generated scripts run through the real script host and
// dnscmd beside the test program.
#include "network_services/dns_utils.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "host_root_fixture.h"
#include "named_fixture.h"
#include "netns.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/exec.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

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
        "node1 300 IN A 10.0.0.1\nnode1 600 IN A 10.0.0.2\nnode2 300 IN A 10.0.0.3\n"
        "www 300 IN CNAME node1.ha.test.\nftp 300 IN CNAME node1.ha.test.\nmail 300 IN CNAME node2.ha.test.\n";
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
  }
  void TearDown() override {
    for (int fd : _listeners) ::close(fd);
    host_root_fixture::TearDown();
  }
  // The server's zone table, written through its registry as the engine reads it.
  void zone(const std::string& name, uint32_t ds, uint32_t aging) {
    plat::hkey_t remote = nullptr, k = nullptr;
    ASSERT_EQ(plat::reg_connect_registry(server, plat::HKEY_LOCAL_MACHINE, &remote), 0u);
    const std::u16string sub =
        plat::utf8_to_utf16("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\DNS Server\\Zones\\" + name);
    ASSERT_EQ(plat::reg_create_key(remote, sub.c_str(), plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    plat::reg_set_value(k, u"DsIntegrated", plat::REG_DWORD, &ds, 4);
    plat::reg_set_value(k, u"Aging", plat::REG_DWORD, &aging, 4);
    plat::reg_close_key(k);
    plat::reg_close_key(remote);
  }
  // The server's administration ports that answer.
  void listen_on(std::initializer_list<uint16_t> ports) {
    ha_test::netns_world_c::in(*_host, [&] {
      for (uint16_t port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, server, &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
        EXPECT_EQ(::listen(fd, 4), 0);
        _listeners.push_back(fd);
      }
    });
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

TEST_F(dns_utils, the_dns_server_follows_the_domain_configuration) {
  EXPECT_FALSE(dns_utils_c::is_dns_server_running());  // no configuration
  plat::domain_config_s c;
  c.computer = "NODE1";
  ASSERT_TRUE(plat::set_domain_config(c));
  EXPECT_FALSE(dns_utils_c::is_dns_server_running());
  c.dns_server = true;
  ASSERT_TRUE(plat::set_domain_config(c));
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

}  // namespace
