// The DNS-scavenging task against a real named in a namespace of the test's
// own. The server's host (its registry: the zone table with the zone's aging
// flag and the records' time stamps) is a host root the remote-hosts table
// names; which road reads the table follows the administration ports the
// test opens there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dnscmd/dnscmd.h"
#include "ha_core/ha_task.h"
#include "ha_core_fixture.h"
#include "named_fixture.h"
#include "netns.h"
#include "notification_trace.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "trace_capture_scope.h"
#include "utl/config.h"

using namespace ha_core_test;

namespace {

constexpr const char* scavenged_server = "10.63.0.53";
constexpr uint32_t dynamic_stamp = 3604362;  // hours since 1601, as a dynamic update leaves it

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class dns_scavenging : public fixture_c {
 protected:
  static void SetUpTestSuite() {
    _net = new ha_test::netns_world_c();
    _host = new ha_test::netns_world_c::host_s(_net->add_host("dns", {std::string(scavenged_server) + "/24"}));
    named_server_c::options_s o;
    o.netns = _host->ns;
    o.listen_address = scavenged_server;
    o.unsigned_update = "none";
    o.records = "web 600 IN A 10.0.0.1\nweb 600 IN A 10.0.0.2\n";
    _dns = new named_server_c();
    ASSERT_TRUE(_dns->start(o)) << _dns->log();
  }
  static void TearDownTestSuite() {
    delete _dns;
    delete _host;
    delete _net;
  }
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2});
    plat::make_dirs(_root + "/dns");
    std::ofstream(_root + "/dns/resolver.cfg") << "nameserver " << scavenged_server << ":53\n";
    key(true);
    plat::make_dirs(_root + "/hosts/dns1");
    std::ofstream(_root + "/remote_hosts.cfg") << scavenged_server << " " << _root << "/hosts/dns1\n";
  }
  void TearDown() override {
    for (int fd : _listeners) ::close(fd);
    fixture_c::TearDown();
  }
  void key(bool present) {
    const std::string path = _root + "/dns/nsupdate.key";
    if (!present) {
      ::unlink(path.c_str());
      return;
    }
    std::ofstream(path) << whole_file(_dns->key_file());
    ::chmod(path.c_str(), 0600);
  }
  // The zone's aging, and both records time-stamped by a dynamic update.
  void zone(uint32_t aging) {
    plat::hkey_t remote = nullptr, k = nullptr;
    ASSERT_EQ(plat::reg_connect_registry(scavenged_server, plat::HKEY_LOCAL_MACHINE, &remote), 0u);
    const std::u16string sub = plat::utf8_to_utf16(std::string(dnscmd::zones_key) + "\\ha.test");
    ASSERT_EQ(plat::reg_create_key(remote, sub.c_str(), plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    const uint32_t ds = 0;
    plat::reg_set_value(k, u"DsIntegrated", plat::REG_DWORD, &ds, 4);
    plat::reg_set_value(k, u"Aging", plat::REG_DWORD, &aging, 4);
    plat::reg_close_key(k);
    plat::reg_close_key(remote);
    for (const char* a : {"10.0.0.1", "10.0.0.2"})
      ASSERT_TRUE(dnscmd::set_record_time_stamp(scavenged_server, "ha.test", "web.ha.test", a, dynamic_stamp));
  }
  std::vector<uint32_t> stamps() {
    std::vector<uint32_t> out;
    for (const char* a : {"10.0.0.1", "10.0.0.2"}) {
      uint32_t h = 1;
      EXPECT_TRUE(dnscmd::record_time_stamp(scavenged_server, "ha.test", "web.ha.test", a, &h));
      out.push_back(h);
    }
    return out;
  }
  void listen_on(uint16_t port) {
    const int fd = ha_test::netns_world_c::listen_on(*_host, scavenged_server, port);
    ASSERT_GE(fd, 0) << port;
    _listeners.push_back(fd);
  }

  static inline ha_test::netns_world_c* _net = nullptr;
  static inline ha_test::netns_world_c::host_s* _host = nullptr;
  static inline named_server_c* _dns = nullptr;
  std::vector<int> _listeners;
};

// The zone table decides: settings that cannot be read and aging off leave
// the time stamps; aging on makes the records static by either rewrite, and
// named still serves them as they were; a rewrite the server refuses (no
// update key) is ER00292 with the stamps left.
TEST_F(dns_scavenging, TheZonesAgingDecidesWhetherTheRecordsBecomeStatic) {
  struct case_s {
    const char* what;
    uint16_t port;  // the administration port that answers; 0 none
    uint32_t aging;
    bool wmi_rewrite, key;
    bool result;
    std::vector<uint32_t> stamps;
    std::vector<std::string> ids;
    const char* trace;
  } const cases[] = {
      {"unreadable settings",
       0,
       1,
       true,
       true,
       true,
       {dynamic_stamp, dynamic_stamp},
       {},
       "Unable to determine if scavenging is enabled on DNS server 10.63.0.53"},
      {"aging off", 445, 0, true, true, true, {dynamic_stamp, dynamic_stamp}, {}, nullptr},
      {"aging on, the script's rewrite", 445, 1, true, true, true, {0, 0}, {}, nullptr},
      {"aging on, dnscmd's rewrite", 445, 1, false, true, true, {0, 0}, {}, nullptr},
      {"aging on, refused", 445, 1, true, false, false, {dynamic_stamp, dynamic_stamp}, {"ER00292"}, nullptr},
  };
  bool listening = false;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.port && !listening) {
      listen_on(c.port);
      listening = true;
    }
    zone(c.aging);
    key(c.key);
    cfg_file_c cfg;
    cfg.add_value("ModifyARecordUseWMI", c.wmi_rewrite);
    const size_t from = ha_test::listed().size();
    bool result = !c.result;
    trace_capture_c trace;
    ha_test::netns_world_c::in(*_host, [&] {
      task_dns_scavenging_c task(the_core(), 10, 1, scavenged_server, "web.ha.test");
      task.set_working_directory((_root + "/dns_tmp").c_str());
      task_queue_item_c& item = task;  // as its queue runs it
      result = item._call();
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(stamps(), c.stamps);
    EXPECT_EQ(_dns->dig_ttl("web.ha.test", "A"), "600 10.0.0.1\n600 10.0.0.2\n");
    std::vector<std::string> ids;
    const auto all = ha_test::listed();
    for (size_t i = from; i < all.size(); ++i) ids.push_back(all[i].id);
    EXPECT_EQ(ids, c.ids);
    if (c.trace) EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
  }
}

}  // namespace
