/*
 * Checks how a scenario's addresses and DNS names follow a switchover: which way an operation
 * works, which targets it takes, and what happens to addresses, ARP entries and DNS records. The
 * plain tests feed an in-memory scenario straight to the manager. The fixture tests run against
 * one shared set of networked hosts with real DNS servers; a test first takes on a host's identity
 * with be(), then calls the manager, then reads the outcome back with outside tools such as dig.
 * Notifications, scavenging calls and trace text are captured by recorders and compared. The hosts
 * persist between tests, so record names and addresses must not collide.
 */
#include "net_redirection/net_resources_man.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <tuple>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ha_world.h"
#include "sleep_recorder.h"
#include "slapd_domain_member.h"
#include "slapd_fixture.h"
#include "directory/directory.h"
#include "net_app/net_app.h"
#include "notification_trace.h"
#include "network_services/net_info.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "storage_utilities/ping.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "utl/message_store.h"
#include "utl/notify_sink.h"
#include "wait_for.h"

namespace {

using ha_test::ha_world_c;

// A scenario whose redirection rows the test sets; every other row is absent.
class redirect_conf_c : public scenario_conf_c {
 public:
  redirect_conf_c() : scenario_conf_c(nullptr) {}
  // Scenario 31 is fixed here, and the fixture registers its entries under the same number; the
  // expected notifications and scavenging calls repeat it. The order of the branches matters for
  // mode and application: a name, when set, wins over the number in the branch below it.
  vkf_value_c& get_scenario_data(uint32_t row, vkf_value_c& value) override {
    if (row == scenario_row::scenario_id) value = 31u;
    else if (row == scenario_row::trafic_redirection_move_ip) value = move_ip;
    else if (row == scenario_row::trafic_redirection_ip_mask) value = ip_mask;
    else if (row == scenario_row::redirect_dns_dns_server_ips) value = dns_servers;
    else if (row == scenario_row::switchover_master_fq_name) value = fq_name.c_str();
    else if (row == scenario_row::config_mode && mode_name) value = mode_name;
    else if (row == scenario_row::config_mode) value = 1u;  // Regular
    else if (row == scenario_row::application && application_name) value = application_name;
    else if (row == scenario_row::application) value = application;
    else if (row == scenario_row::redirect_dns_master_ip_in_dns) value = master_in_dns;
    else if (row == scenario_row::redirect_dns_replica_ip_in_dns) value = replica_in_dns;
    else if (row == scenario_row::redirect_dns_dns_ttl) value = ttl;
    else if (row == scenario_row::redirect_dns_dns_key_filename) value = key_file.c_str();
    else if (row == scenario_row::is_p2p) value = is_p2p;
    else if (row == scenario_row::redirect_dns_ad_integrated) value = ad_integrated;
    else if (row == scenario_row::redirect_dns_domain_admin_name) value = admin.c_str();
    else if (row == scenario_row::redirect_dns_domain_admin_password) value = admin_password.c_str();
    else value = "";
    return value;
  }
  // The host index is ignored, so master and replica report the same platform type.
  vkf_value_c& get_host_data(uint32_t row, uint64_t, vkf_value_c& value) override {
    if (row == host_row::virtual_platform_type) value = platform_type;
    else value = "";
    return value;
  }
  // With both names null the scenario reads as mode 1 and application 0, which is what tests that
  // set neither rely on.
  uint32_t application = 0, platform_type = 0;
  // As a loaded scenario holds them: by name.
  const char* mode_name = nullptr;
  // While this is set, the numeric application field has no effect.
  const char* application_name = nullptr;
  vkf_string_array_c master_in_dns, replica_in_dns;
  uint32_t ttl = 60;
  std::string key_file;
  bool is_p2p = false, ad_integrated = false;
  std::string admin, admin_password;  // the password as stored (protected)
  // Clears first, so one scenario object can be refilled case after case without keeping earlier
  // entries. Entries are passed on unparsed, which lets tests plant malformed ones such as "bad".
  static void fill(vkf_string_array_c& list, const std::vector<std::string>& entries) {
    list.clear();
    for (const auto& e : entries) list.add(e.c_str());
  }
  bool move_ip = true;
  vkf_string_array_c ip_mask;
  vkf_string_array_c dns_servers;
  std::string fq_name = "master.ha.test";
  void set_servers(const std::vector<std::string>& servers) {
    dns_servers.clear();
    for (const auto& s : servers) dns_servers.add(s.c_str());
  }
  void set_ips(const std::vector<std::string>& ips) {
    ip_mask.clear();
    for (const auto& ip : ips) ip_mask.add(ip.c_str());
  }
};

// What reached the notifier, in order.
class recording_notifier_c : public notifier_i {
 public:
  struct filed_s {
    int64_t scenario;
    uint64_t host;
    std::string id, text;
  };
  // This overload drops the arguments and files an empty text, so a test that compares text
  // depends on the message having come through the other overload.
  void post(int64_t scenario_id, uint64_t host_index, const char* id, const std::vector<std::string>&) override {
    filed.push_back({scenario_id, host_index, id, ""});
  }
  void post(int64_t scenario_id, uint64_t host_index, const message_c& m) override {
    filed.push_back({scenario_id, host_index, m.id(), m.text()});
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& f : filed) out.push_back(f.id);
    return out;
  }
  // Grows for as long as the recorder lives; tests that need a clean list make a new recorder.
  std::vector<filed_s> filed;
};

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// Each entry that parses, with its mask (0.0.0.0 without one); the other traced once.
TEST(NetResourcesMan, MovedAddressesAreShownWithTheirMasksAndABadEntryIsTraced) {
  redirect_conf_c conf;
  conf.set_ips({"10.0.0.5/255.255.255.0", "x", "10.0.0.6"});
  utl_stream_c out;
  trace_capture_c trace;
  net_resources_man_c::_scenario_moved_ips_to_string(conf, out);
  EXPECT_STREQ(out.c_str(), "10.0.0.5/255.255.255.0, 10.0.0.6/0.0.0.0");
  EXPECT_EQ(count_of(trace.text(), "Unexpected ip x"), 1u) << trace.text();
  // The shorter text is counted as well, because the check above would still pass if a good entry
  // were traced too.
  EXPECT_EQ(count_of(trace.text(), "Unexpected ip"), 1u) << trace.text();
}

// Which way an operation works and where its targets and record name come from.
TEST(NetResourcesMan, TheDirectionRuleOverModeHostAndPeerToPeer) {
  // Host 3 stands for the failover host in this table. In regular mode host 1 works toward the
  // master and host 3 away from it; backward mode swaps the two; in recovery mode both work away
  // from it.
  constexpr uint32_t regular = 1, backward = 6, recovery = 5;
  constexpr uint64_t failover = 3;
  struct case_s {
    uint32_t mode;
    uint32_t app;
    uint64_t host;
    bool p2p;
    bool ec2;
    // The last four columns are the expected answer. An empty list goes with full_system set: the
    // targets are then the replica's adapters, not a scenario row. Peer-to-peer together with EC2
    // is the full-system replica case that goes back to a list.
    bool toward_master;
    const char* list;
    bool full_system;
    const char* name;
  } cases[] = {
      {regular, VKF_APP_NONE, 1, false, false, true, "MasterIPinDNS", false, "MasterFQName"},
      {regular, VKF_APP_NONE, 1, true, false, true, "MasterIPinDNS", false, "MasterFQName"},
      {regular, VKF_APP_NONE, failover, false, false, false, "ReplicaIPinDNS", false, "MasterFQName"},
      {regular, VKF_APP_NONE, 2, true, false, false, "VirtualMachineIPOnReplicainDNS", false, "MasterFQName"},
      {backward, VKF_APP_NONE, failover, false, false, true, "MasterIPinDNS", false, "MasterFQName"},
      {backward, VKF_APP_NONE, 1, false, false, false, "ReplicaIPinDNS", false, "MasterFQName"},
      {backward, VKF_APP_NONE, 2, true, false, false, "VirtualMachineIPOnReplicainDNS", false, "MasterFQName"},
      {recovery, VKF_APP_NONE, 1, false, false, false, "ReplicaIPinDNS", false, "MasterFQName"},
      {recovery, VKF_APP_NONE, failover, false, false, false, "ReplicaIPinDNS", false, "MasterFQName"},
      {regular, VKF_APP_HYPER_V, 1, false, false, true, "VirtualMachineIPOnMasterinDNS", false, "VirtualMachineFQName"},
      {regular, VKF_APP_HYPER_V, 2, false, false, false, "VirtualMachineIPOnReplicainDNS", false, "VirtualMachineFQName"},
      {regular, VKF_APP_FULL_SYSTEM, 1, false, false, true, "MasterIPinDNS", false, "MasterFQName"},
      {regular, VKF_APP_FULL_SYSTEM, 2, false, false, false, "", true, "MasterFQName"},
      {regular, VKF_APP_FULL_SYSTEM, 2, false, true, false, "", true, "MasterFQName"},
      {regular, VKF_APP_FULL_SYSTEM, 2, true, false, false, "", true, "MasterFQName"},
      {regular, VKF_APP_FULL_SYSTEM, 2, true, true, false, "VirtualMachineIPOnReplicainDNS", false, "MasterFQName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " app " << c.app << " host " << c.host << " p2p "
                                    << c.p2p << " ec2 " << c.ec2);
    const net_res_direction_s d = net_resources_man_c::direction(c.mode, c.app, c.host, failover, c.p2p, c.ec2);
    EXPECT_EQ(d.toward_master, c.toward_master);
    // This call gets neither application, peer-to-peer nor EC2, yet must agree with direction() on
    // each row, so those inputs may change the list or the name but not the way.
    EXPECT_EQ(net_resources_man_c::works_toward_master(c.mode, c.host, failover), c.toward_master);
    EXPECT_STREQ(d.list_property, c.list);
    EXPECT_EQ(d.full_system_adapters, c.full_system);
    EXPECT_STREQ(d.name_property, c.name);
  }
}

// A loaded scenario names its mode and application ("Backward"), one built
// in code numbers them: both read as the same index, so a loaded backward
// scenario points the name away from the master.
TEST(NetResourcesMan, TheModeAndApplicationAreReadByNameAndByNumber) {
  struct case_s {
    const char* mode;
    const char* application;
    // The third case passes digits as text: "6" must read as backward mode just as the name does.
    // The last case leaves both names null, so the rows hold the plain numbers 1 and 0.
    uint32_t mode_index, application_index;
  } cases[] = {
      {"Regular", "FileServer", VKF_MODE_REGULAR, VKF_APP_FILE_SERVER},
      {"Backward", "HyperV", VKF_MODE_BACKWARD, VKF_APP_HYPER_V},
      {"6", "11", VKF_MODE_BACKWARD, 11},
      {nullptr, nullptr, VKF_MODE_REGULAR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "numbers");
    redirect_conf_c conf;
    conf.mode_name = c.mode;
    conf.application_name = c.application;
    EXPECT_EQ(net_resources_man_c::scenario_enum(conf, scenario_row::config_mode, VKF_ENUM_CONFIG_MODE), c.mode_index);
    EXPECT_EQ(net_resources_man_c::scenario_enum(conf, scenario_row::application, VKF_ENUM_APPLICATION),
              c.application_index);
  }
}

// The scavenging call reaches the HA core's face; without a core nothing is called.
TEST(NetResourcesMan, ScavengingGoesToTheHaCore) {
  struct core_s : net_res_ha_core_i {
    std::vector<std::string> calls;
    void schedule_dns_scavenging_task(uint32_t s, uint64_t h, uint32_t server, const char* name) override {
      // Joining the arguments into one string lets a single comparison cover their values, their
      // order and the number of calls.
      calls.push_back(std::to_string(s) + " " + std::to_string(h) + " " + std::to_string(server) + " " + name);
    }
    std::vector<uint32_t> full_system_adapter_ips(scenario_conf_c&, uint64_t) override { return {}; }
    bool is_ec2_dns_redirection_delayed(scenario_conf_c&, uint64_t) override { return false; }
  } core;
  net_resources_man_c man(&core, 0);
  EXPECT_FALSE(man.cluster_name_changed());
  man._schedule_dns_scavenging(31, 2, 0x0a320035, "master.ha.test");
  EXPECT_EQ(core.calls, std::vector<std::string>{"31 2 171049013 master.ha.test"});
  // Both constructor arguments are exercised here: the null core must make the call a no-op, and
  // the second argument comes back as the platform host index.
  net_resources_man_c none(nullptr, 2);
  none._schedule_dns_scavenging(31, 2, 1, "x");
  EXPECT_EQ(none.platform_host_index(), 2u);
}

// Only host names may reach the DNS updater, whose batch is a script.
TEST(NetResourcesMan, OnlyHostNamesAreRecordNames) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // Builds the longest accepted name. Sixty-three rounds of "abc." give 252 characters, a 64th
  // would exceed 253, and a single x fills the rest. Appending one more x later gives 254
  // characters with a last label of just "xx", so the total length alone makes that name fail.
  std::string name253;
  while (name253.size() + 4 <= 253) name253 += "abc.";
  name253 += std::string(253 - name253.size(), 'x');
  // The pairs sit on both sides of a limit: a label of 63 characters passes and one of 64 fails, a
  // trailing dot passes and a lone dot fails. Underscore and hyphen are allowed. A line break must
  // be refused because it would start another command in the updater's batch.
  struct case_s {
    std::string name;
    bool ok;
  } cases[] = {{"master.ha.test", true}, {"host_1-a.ha.test.", true}, {label63 + ".ha.test", true},
               {name253, true}, {"", false}, {".", false}, {label64 + ".ha.test", false}, {name253 + "x", false},
               {"a..b", false}, {".a", false}, {"a b", false}, {"a\nupdate add x 60 A 1.2.3.4", false},
               {"a;b", false}, {"a\tb", false}, {"m\xc3\xa4ster", false}};
  for (const case_s& c : cases) EXPECT_EQ(net_resources_man_c::is_dns_host_name(c.name.c_str()), c.ok) << c.name;
  // A null name has to be answered with false, not dereferenced.
  EXPECT_FALSE(net_resources_man_c::is_dns_host_name(nullptr));
}

namespace {

// Shares one set of hosts between its tests, since building it is a suite-wide step. What a test
// does to addresses or records stays for the next one, so tests either undo it or use names and
// addresses of their own.
class NetResourcesWorld : public ::testing::Test {
 protected:
  // The message texts are loaded before the notifier starts, and the registered scenario 31 with
  // hosts 1 and 2 matches what the tests post for. The last step sets the client's ARP lock time
  // to zero: Linux otherwise holds on to a freshly learned neighbour entry for a while and could
  // ignore the announcement under test.
  static void SetUpTestSuite() {
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(31, {1, 2});
    _world = new ha_world_c();
    ASSERT_TRUE(_world->ready()) << _world->failure();
    ASSERT_EQ(ha_world_c::run(_world->client, "sysctl -qw net.ipv4.neigh.eth0.locktime=0"), 0);
  }
  // Clearing the pointer keeps a stale world from being reached after the suite. Deleting it is
  // harmless if setup stopped before creating it.
  static void TearDownTestSuite() {
    delete _world;
    _world = nullptr;
    notifier_c::done();
  }
  // Runs even when a test leaves early on a failed assertion, so the next test does not start out
  // as the previous one's host.
  void TearDown() override { plat::set_host_root(""); }
  // Makes this process act as the given host by switching the root that the platform layer works
  // from. A test may call it repeatedly to move between master, replica and client; whatever the
  // manager does next happens as the last host chosen.
  static void be(const ha_world_c::host_t& h) {
    plat::set_host_root(_world->root(h));
    // The script host records its pauses instead of sleeping; an unanswered ARP request waits 150 ms.
    plat::make_dirs(_world->root(h) + "/cscript");
    // Opening and dropping the stream leaves an empty file, which also discards pauses recorded
    // earlier. The directory has to exist by now, because an output stream does not create one and
    // would fail silently.
    std::ofstream(_world->root(h) + "/cscript/pauses");
    std::ofstream(_world->root(h) + "/network/arp.cfg") << "wait_ms = 150\n";
  }
  // The IP manager's pauses between ARP attempts are skipped.
  sleep_recorder_c _no_sleep{nullptr};
  static ha_world_c* _world;
};
ha_world_c* NetResourcesWorld::_world = nullptr;

}  // namespace

// The hosts reach each other on the bridge and named answers the client.
TEST_F(NetResourcesWorld, HostsReachEachOtherAndNamedAnswersTheClient) {
  be(_world->client);
  for (const char* ip : {"10.50.0.1", "10.50.0.2", "10.50.0.53", "10.50.0.54"}) {
    // Ping shows that IP traffic passes, while the arping below shows that the address answers ARP
    // on the client's own link, which the announcement test depends on.
    EXPECT_TRUE(ping_c()._pr_pack(ip, 1, 30)) << ip;
    EXPECT_EQ(ha_world_c::run(_world->client, std::string("arping -q -c1 -w2 -I eth0 ") + ip), 0) << ip;
  }
  for (const char* server : {"10.50.0.53", "10.50.0.54"})
    EXPECT_EQ(ha_world_c::output(_world->client, std::string("dig +short +time=1 +tries=2 @") + server +
                                                     " master.ha.test A"),
              "10.50.0.1\n")
        << server;
  // Unsigned updates are refused.
  EXPECT_NE(ha_world_c::run(_world->client, "printf \"server 10.50.0.53\\nupdate add x.ha.test 60 A 10.50.0.7\\nsend\\n\""
                                            " | nsupdate >/dev/null 2>&1"),
            0);
  // The exit status alone would not show that nothing was written, so the record itself is looked
  // up too.
  EXPECT_EQ(_world->dns.dig("x.ha.test", "A"), "");
  std::ifstream in(_world->root(_world->replica) + "/" + plat::netns::host_netns_file);
  std::string named;
  in >> named;
  // The host's root must name the same network namespace that the test world made for it;
  // otherwise work done as the replica would land in another network.
  EXPECT_EQ(named, ha_test::netns_world_c::path(_world->replica));
}

// The replica takes the scenario's addresses, the master gives them up; an
// address that another host holds fails with the IP manager's messages in order.
TEST_F(NetResourcesWorld, AddressesMoveFromTheMasterToTheReplica) {
  redirect_conf_c conf;
  // The malformed entry sits between two good ones to show that it is passed over: both good
  // addresses must still move, the calls must succeed and no message may be filed for it.
  conf.set_ips({"10.50.0.60/255.255.255.0", "bad", "10.50.0.61/255.255.255.0"});
  ASSERT_EQ(ha_world_c::run(_world->master, "ip addr add 10.50.0.60/24 dev eth0 && ip addr add 10.50.0.61/24 dev eth0"), 0);
  recording_notifier_c n;
  // The master must let go first. Adding an address that another host still answers for is
  // refused, as the second half of this test shows.
  be(_world->master);
  EXPECT_TRUE(net_resources_man_c::_remove_ip_addresses(conf, 1, &n)) << testing::PrintToString(n.ids());
  EXPECT_EQ(ha_world_c::addresses(_world->master), std::vector<std::string>{"10.50.0.1/24"});
  be(_world->replica);
  // The notifier is shared with the removal above, so the emptiness check further down covers both
  // calls.
  EXPECT_TRUE(net_resources_man_c::_add_ip_addresses(conf, 2, &n)) << testing::PrintToString(n.ids());
  EXPECT_EQ(ha_world_c::addresses(_world->replica),
            (std::vector<std::string>{"10.50.0.2/24", "10.50.0.60/24", "10.50.0.61/24"}));
  EXPECT_TRUE(n.filed.empty()) << testing::PrintToString(n.ids());

  // The replica holds them now: the master cannot take them back.
  be(_world->master);
  // Both addresses are now held by the replica, yet one message is filed, and it names the first
  // of them, 10.50.0.60.
  EXPECT_FALSE(net_resources_man_c::_add_ip_addresses(conf, 1, &n));
  ASSERT_EQ(n.ids(), std::vector<std::string>{"IG00415"});
  EXPECT_EQ(n.filed[0].scenario, 31);
  EXPECT_EQ(n.filed[0].host, 1u);
  EXPECT_EQ(n.filed[0].text, ha_test::message_text("IG00415", {"10.50.0.60"}));
  // Through the process's notifier: filed for the scenario's host as the IP manager listed them.
  EXPECT_FALSE(net_resources_man_c::_add_ip_addresses(conf, 1));
  const auto filed = ha_test::listed();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].id, "IG00415");
  EXPECT_EQ(filed[0].scenario_id, 31u);
  EXPECT_EQ(filed[0].host_index, 1u);
  EXPECT_EQ(filed[0].text, n.filed[0].text);
  // After two refused attempts the master must hold just its own address, with nothing half added.
  EXPECT_EQ(ha_world_c::addresses(_world->master), std::vector<std::string>{"10.50.0.1/24"});
  // Takes the addresses off the replica again, which tests removal there and leaves the shared
  // hosts as they were found.
  be(_world->replica);
  recording_notifier_c quiet;
  EXPECT_TRUE(net_resources_man_c::_remove_ip_addresses(conf, 2, &quiet));
  EXPECT_EQ(ha_world_c::addresses(_world->replica), std::vector<std::string>{"10.50.0.2/24"});
}

// The announcement moves the client's neighbour entry to the announcing host;
// with MoveIP off nothing is sent.
TEST_F(NetResourcesWorld, TheAnnouncementMovesTheClientsNeighbourEntry) {
  const auto& client = _world->client;
  ASSERT_EQ(ha_world_c::run(_world->master, "ip addr add 10.50.0.70/24 dev eth0"), 0);
  be(client);
  // The ping makes the client learn the master's hardware address for 10.50.0.70. Without that
  // entry there would be nothing for the announcement to move.
  ASSERT_TRUE(ping_c()._pr_pack("10.50.0.70", 1, 30));
  // Asks the client's kernel anew on each call, so the same lambda serves for the state before,
  // between and after the announcements.
  const auto neighbour = [&] { return ha_world_c::output(client, "ip neigh show 10.50.0.70"); };
  ASSERT_NE(neighbour().find(ha_world_c::mac(_world->master)), std::string::npos) << neighbour();
  // The address goes over without the IP manager, so only the announcement tells the client.
  ASSERT_EQ(ha_world_c::run(_world->master, "ip addr del 10.50.0.70/24 dev eth0"), 0);
  ASSERT_EQ(ha_world_c::run(_world->replica, "ip addr add 10.50.0.70/24 dev eth0"), 0);
  redirect_conf_c conf;
  conf.set_ips({"10.50.0.70/255.255.255.0"});
  be(_world->replica);
  // Switched off, the call still reports success, and the client's entry must go on pointing at
  // the master although the replica already holds the address.
  conf.move_ip = false;
  EXPECT_TRUE(net_resources_man_c::announce_net_res(conf));
  EXPECT_NE(neighbour().find(ha_world_c::mac(_world->master)), std::string::npos) << neighbour();
  conf.move_ip = true;
  EXPECT_TRUE(net_resources_man_c::announce_net_res(conf));
  const std::string replica_mac = ha_world_c::mac(_world->replica);
  // Polled, because the client's kernel takes in the announcement on its own time after the call
  // has returned.
  EXPECT_TRUE(ha_test::wait_for([&] { return neighbour().find(replica_mac) != std::string::npos; })) << neighbour();
  // The world outlives this test, so the address is taken away again.
  ASSERT_EQ(ha_world_c::run(_world->replica, "ip addr del 10.50.0.70/24 dev eth0"), 0);
}

// An engine started on a host's root listens inside that host's namespace,
// where the client reaches it.
TEST_F(NetResourcesWorld, AnEngineRunsInsideItsHost) {
  ha_test::launch_s launch;
  launch.program = HAENGINE_PATH;
  launch.args = {"-p", "25000"};
  ha_test::process_c engine = _world->start_engine(_world->master, launch);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  EXPECT_NE(ha_world_c::output(_world->master, "ss -ltnH").find(":25000"), std::string::npos);
  // The port must show on the master and not on the replica. That tells a listener inside the
  // master's namespace from one that all hosts would share.
  EXPECT_EQ(ha_world_c::output(_world->replica, "ss -ltnH").find(":25000"), std::string::npos);
  // Bash opens a TCP connection for this path and exits non-zero if it cannot, so no client
  // program is needed.
  EXPECT_EQ(ha_world_c::run(_world->client, "bash -c \"exec 3<>/dev/tcp/10.50.0.1/25000\""), 0);
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}

namespace {

// A signed update of one server by the test's own nsupdate from the client.
void update(const ha_world_c& world, const named_server_c& server, const std::string& lines) {
  const std::string batch = "server " + server.address() + "\n" + lines + "send\n";
  ASSERT_EQ(ha_world_c::run(world.client, "printf \"" + batch + "\" | nsupdate -k \"" + server.key_file() + "\""), 0)
      << batch;
}

// Takes a copy, as DNS servers may return a set's addresses in any order and the caller's list
// should stay untouched.
std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// Reading the record name back from the scenario's servers: the first that
// answers gives the addresses, every later one must hold the same set.
TEST_F(NetResourcesWorld, TheRecordsAreReadBackAndComparedAcrossTheServers) {
  // The name "two" gets the same pair on both servers in opposite order, which must count as
  // agreement. The name "odd" gets two addresses on one server and one on the other, which must
  // not.
  update(*_world, _world->dns, "update add two.ha.test 300 A 10.50.0.7\nupdate add two.ha.test 300 A 10.50.0.8\n");
  update(*_world, _world->dns2, "update add two.ha.test 300 A 10.50.0.8\nupdate add two.ha.test 300 A 10.50.0.7\n");
  update(*_world, _world->dns2, "update add odd.ha.test 300 A 10.50.0.7\nupdate add odd.ha.test 300 A 10.50.0.8\n");
  update(*_world, _world->dns, "update add odd.ha.test 300 A 10.50.0.7\n");
  be(_world->replica);
  struct case_s {
    const char* what;
    const char* name;
    std::vector<std::string> servers;
    // The two flags are independent: consistent turns false when two servers answer differently,
    // while a name that could not be read at all fails with consistent still true.
    bool ok, consistent;
    std::vector<uint32_t> ips;
    std::string error;  // the message's text; empty: none
    const char* trace;  // a line the trace holds
  } cases[] = {
      {"agreeing in another order", "two.ha.test", {"10.50.0.53", "10.50.0.54"}, true, true,
       {0x0A320007u, 0x0A320008u}, "", nullptr},
      {"disagreeing", "odd.ha.test", {"10.50.0.53", "10.50.0.54"}, false, false, {},
       ha_test::message_text("ER00256", {"odd.ha.test", "10.50.0.53", "10.50.0.54"}), nullptr},
      {"a failing first server, the second answering", "master.ha.test", {"10.50.0.9", "10.50.0.54"}, true, true,
       {0x0A320001u}, "", "Unable to query 10.50.0.9 for master.ha.test: "},
      {"an entry that is no address", "master.ha.test", {"dns.ha.test"}, false, true, {},
       ha_test::message_text("ER00253", {"master.ha.test"}), "Unable to query dns.ha.test for master.ha.test: "},
      {"no servers", "master.ha.test", {}, false, true, {}, ha_test::message_text("ER00253", {"master.ha.test"}),
       nullptr},
      {"a name that is no host name", "master.ha.test\nupdate add x.ha.test 60 A 10.50.0.9", {"10.50.0.53"}, false,
       true, {}, ha_test::message_text("ER00253", {"master.ha.test\nupdate add x.ha.test 60 A 10.50.0.9"}),
       "is not a host name"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    redirect_conf_c conf;
    conf.fq_name = c.name;
    conf.set_servers(c.servers);
    // Starts with a leftover value so that a list that was not cleared shows up. The failing cases
    // expect it to come back empty.
    std::vector<uint32_t> ips{42};
    utl_stream_c error;
    // Starts as the opposite of the expected value, so the check passes only if the call really
    // sets it.
    bool consistent = !c.consistent;
    trace_capture_c trace;
    const bool ok = net_resources_man_c::_get_dns_recs(conf, ips, error, consistent);
    const std::string traced = trace.text();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(consistent, c.consistent);
    EXPECT_EQ(sorted(ips), c.ips);
    EXPECT_EQ(std::string(error.length() ? error.c_str() : ""), c.error);
    if (c.trace) EXPECT_NE(traced.find(c.trace), std::string::npos) << traced;
  }
  // The name with a line break carried an update command for this record; its absence shows that
  // the command never reached the server.
  EXPECT_EQ(_world->dns.dig("x.ha.test", "A"), "");
}

// A name missing on the server: five queries 1000 ms apart on the clock, then ER00255.
TEST_F(NetResourcesWorld, AMissingNameIsAskedFiveTimes) {
  be(_world->replica);
  redirect_conf_c conf;
  conf.fq_name = "none.ha.test";
  conf.set_servers({"10.50.0.53"});
  std::vector<uint32_t> pauses;
  // Receives the pauses instead of sleeping, so the retries cost the test no time. Four pauses
  // mean five queries, with no wait after the last one.
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  std::vector<uint32_t> ips;
  utl_stream_c error;
  bool consistent = false;
  EXPECT_FALSE(net_resources_man_c::_get_dns_recs(conf, ips, error, consistent));
  // One server that lacks the name cannot disagree with another, so this failure is not an
  // inconsistency.
  EXPECT_TRUE(consistent);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{1000, 1000, 1000, 1000}));
  EXPECT_EQ(std::string(error.length() ? error.c_str() : ""), ha_test::message_text("ER00255", {"none.ha.test"}));
  // A server that answers at once is asked once.
  pauses.clear();
  // This overload asks a single server and returns 0 on success, unlike the one above, which
  // returns a bool. The list it fills was left over from the failed call.
  EXPECT_EQ(net_resources_man_c::_get_dns_recs("10.50.0.53", "master.ha.test", ips, error), 0);
  EXPECT_EQ(ips, std::vector<uint32_t>{0x0A320001u});
  EXPECT_TRUE(pauses.empty());
}

// The TTL of a host's records through the signed update; without the key
// named refuses and the DNS error's text comes back.
TEST_F(NetResourcesWorld, TheTtlIsSetWithTheKeyAndRefusedWithout) {
  be(_world->replica);
  // The record starts at 300 so that both outcomes can be told apart: 120 if the signed call
  // works, 60 if the unsigned one wrongly did.
  update(*_world, _world->dns, "update add ttl.ha.test 300 A 10.50.0.31\n");
  utl_stream_c error;
  EXPECT_TRUE(net_resources_man_c::update_ttl("10.50.0.53", "ttl.ha.test", _world->dns.key_file().c_str(), error, 120,
                                              false, nullptr, nullptr))
      << (error.length() ? error.c_str() : "");
  EXPECT_EQ(_world->dns.dig_ttl("ttl.ha.test", "A"), "120 10.50.0.31\n");
  // An empty key file name stands for an unsigned update. The TTL must stay at the 120 set before.
  EXPECT_FALSE(net_resources_man_c::update_ttl("10.50.0.53", "ttl.ha.test", "", error, 60, false, nullptr, nullptr));
  EXPECT_GT(error.length(), 0u);
  EXPECT_EQ(_world->dns.dig_ttl("ttl.ha.test", "A"), "120 10.50.0.31\n");
  // The name carries a second command that would delete the master's record. The call must fail
  // even though the key is good, and the record must still be there.
  utl_stream_c refused;
  EXPECT_FALSE(net_resources_man_c::update_ttl("10.50.0.53", "ttl.ha.test\nupdate delete master.ha.test",
                                               _world->dns.key_file().c_str(), refused, 60, false, nullptr, nullptr));
  EXPECT_EQ(_world->dns.dig("master.ha.test", "A"), "10.50.0.1\n");
}

namespace {

// The HA core's scavenging calls.
struct scavenging_core_c : net_res_ha_core_i {
  void schedule_dns_scavenging_task(uint32_t id, uint64_t host, uint32_t server, const char* name) override {
    calls.push_back({id, host, server, name});
  }
  std::vector<uint32_t> full_system_adapter_ips(scenario_conf_c&, uint64_t) override { return {}; }
  bool is_ec2_dns_redirection_delayed(scenario_conf_c&, uint64_t) override { return false; }
  struct call_s {
    uint32_t id;
    uint64_t host;
    uint32_t server;
    std::string name;
    // The defaulted comparison covers each member and is what lets the vectors of calls be
    // compared directly.
    bool operator==(const call_s&) const = default;
  };
  std::vector<call_s> calls;
};

}  // namespace

// The master's name toward the replica on both servers with the key; records
// already equal (in any order) are left alone; a missing name is added.
TEST_F(NetResourcesWorld, SwitchingPointsTheNameAtTheTargetsOnEveryServer) {
  be(_world->replica);
  redirect_conf_c conf;
  conf.set_servers({"10.50.0.53", "10.50.0.54"});
  conf.key_file = _world->dns.key_file();
  // Differs from the 300 used when the test writes records itself, so a 77 in an answer can only
  // come from the manager.
  conf.ttl = 77;
  redirect_conf_c::fill(conf.master_in_dns, {"10.50.0.1/24"});
  redirect_conf_c::fill(conf.replica_in_dns, {"10.50.0.2/24", "bad", "10.50.0.62"});
  update(*_world, _world->dns2, "update add pair.ha.test 300 A 10.50.0.62\nupdate add pair.ha.test 300 A 10.50.0.2\n");
  update(*_world, _world->dns, "update add pair.ha.test 300 A 10.50.0.2\nupdate add pair.ha.test 300 A 10.50.0.62\n");
  // A DNS server raises the zone's serial number when an update changes the zone, so equal SOA
  // answers before and after show that nothing was written on either server.
  const auto serials = [&] { return _world->dns.dig("ha.test", "SOA") + _world->dns2.dig("ha.test", "SOA"); };
  // dns2 uses the same key name and secret as dns.
  ASSERT_EQ(_world->dns.secret(), _world->dns2.secret());

  {  // equal as a set: nothing written, nothing scheduled
    SCOPED_TRACE("equal");
    conf.fq_name = "pair.ha.test";
    const std::string before = serials();
    scavenging_core_c core;
    recording_notifier_c n;
    net_resources_man_c man(&core, 0, &n);
    EXPECT_TRUE(man._switch_DNS(conf, 2));
    EXPECT_EQ(serials(), before);
    EXPECT_TRUE(core.calls.empty());
    // Success is reported even though no record had to change. The text wraps a second message for
    // the direction: IG00222 toward the replica, and IG00221 toward the master further down.
    ASSERT_EQ(n.ids(), std::vector<std::string>{"IR00281"});
    EXPECT_EQ(n.filed[0].text, ha_test::message_text("IR00281", {ha_test::message_text("IG00222", {})}));
  }
  {  // different: exactly the targets with the TTL, one scavenging call per server
    SCOPED_TRACE("different");
    conf.fq_name = "master.ha.test";
    scavenging_core_c core;
    recording_notifier_c n;
    net_resources_man_c man(&core, 0, &n);
    EXPECT_TRUE(man._switch_DNS(conf, 2)) << testing::PrintToString(n.ids());
    EXPECT_EQ(_world->dns.dig_ttl("master.ha.test", "A"), "77 10.50.0.2\n77 10.50.0.62\n");
    EXPECT_EQ(_world->dns2.dig_ttl("master.ha.test", "A"), "77 10.50.0.2\n77 10.50.0.62\n");
    EXPECT_EQ(core.calls, (std::vector<scavenging_core_c::call_s>{{31, 2, 0x0A320035u, "master.ha.test"},
                                                                   {31, 2, 0x0A320036u, "master.ha.test"}}));
    EXPECT_EQ(n.ids(), std::vector<std::string>{"IR00281"});
    // And back toward the master (host 1, Regular).
    EXPECT_TRUE(man._switch_DNS(conf, 1));
    EXPECT_EQ(_world->dns.dig_ttl("master.ha.test", "A"), "77 10.50.0.1\n");
    EXPECT_EQ(n.filed.back().text, ha_test::message_text("IR00281", {ha_test::message_text("IG00221", {})}));
  }
  {  // absent: added with the same TTL
    SCOPED_TRACE("absent");
    conf.fq_name = "fresh.ha.test";
    scavenging_core_c core;
    recording_notifier_c n;
    net_resources_man_c man(&core, 0, &n);
    EXPECT_TRUE(man._switch_DNS(conf, 2));
    EXPECT_EQ(_world->dns.dig_ttl("fresh.ha.test", "A"), "77 10.50.0.2\n77 10.50.0.62\n");
    // A name that did not exist is scheduled like a changed one, once for each of the two servers.
    EXPECT_EQ(core.calls.size(), 2u);
  }
}

// A server that fails is reported and the next one still updated; with none
// done the switch fails; an empty target list or a name that is no host name
// touches no server.
TEST_F(NetResourcesWorld, SwitchingGoesOnPastAFailingServer) {
  be(_world->replica);
  redirect_conf_c conf;
  conf.key_file = _world->dns.key_file();
  conf.fq_name = "side.ha.test";
  redirect_conf_c::fill(conf.replica_in_dns, {"10.50.0.2"});
  scavenging_core_c core;
  {
    SCOPED_TRACE("first down");
    // Nothing answers DNS at 10.50.0.9. It comes first so that the test can tell going on from
    // giving up.
    conf.set_servers({"10.50.0.9", "10.50.0.54"});
    recording_notifier_c n;
    net_resources_man_c man(&core, 0, &n);
    EXPECT_TRUE(man._switch_DNS(conf, 2));
    // The failure of one server is filed first and the overall success still follows; one updated
    // server is enough for the switch to succeed.
    ASSERT_EQ(n.ids(), (std::vector<std::string>{"IR00280", "IR00281"}));
    EXPECT_NE(n.filed[0].text.find("10.50.0.9"), std::string::npos) << n.filed[0].text;
    EXPECT_EQ(_world->dns2.dig("side.ha.test", "A"), "10.50.0.2\n");
  }
  {
    SCOPED_TRACE("none up");
    conf.set_servers({"10.50.0.9"});
    recording_notifier_c n;
    net_resources_man_c man(&core, 0, &n);
    EXPECT_FALSE(man._switch_DNS(conf, 2));
    // With no server updated, the per-server failure stands alone and the closing success message
    // must be missing.
    EXPECT_EQ(n.ids(), std::vector<std::string>{"IR00280"});
  }
  {
    SCOPED_TRACE("a key named does not know");
    conf.set_servers({"10.50.0.53"});
    // The file goes under the replica's root, next to that host's other files. The stream that
    // writes it closes at the end of its statement, so the key is complete before the switch reads
    // it.
    conf.key_file = _world->root(_world->replica) + "/other.key";
    std::ofstream(conf.key_file) << "key \"other\" { algorithm hmac-sha256; secret \"c2VjcmV0c2VjcmV0c2VjcmV0\"; };\n";
    recording_notifier_c n;
    net_resources_man_c man(&core, 0, &n);
    EXPECT_FALSE(man._switch_DNS(conf, 2));
    EXPECT_EQ(n.ids(), std::vector<std::string>{"IR00280"});
    EXPECT_EQ(_world->dns.dig("side.ha.test", "A"), "");
    // Puts the working key back, so the cases below fail because of their targets or name and not
    // because of the key.
    conf.key_file = _world->dns.key_file();
  }
  // These cases are turned down before any server is contacted: the switch fails, no message is
  // filed and the zone's SOA answer stays the same. The last one has a valid target, so only its
  // name can be the cause.
  for (const auto& [what, name, list] : std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {"no target parses", "side.ha.test", {"bad", ""}},
           {"no targets", "side.ha.test", {}},
           {"no host name", "side.ha.test\nupdate delete master.ha.test", {"10.50.0.3"}}}) {
    SCOPED_TRACE(what);
    conf.set_servers({"10.50.0.53"});
    conf.fq_name = name;
    redirect_conf_c::fill(conf.replica_in_dns, list);
    recording_notifier_c n;
    net_resources_man_c man(&core, 0, &n);
    const std::string before = _world->dns.dig("ha.test", "SOA");
    EXPECT_FALSE(man._switch_DNS(conf, 2));
    EXPECT_TRUE(n.filed.empty());
    EXPECT_EQ(_world->dns.dig("ha.test", "SOA"), before);
  }
  // The name above contained a command to delete this record; it must still exist.
  EXPECT_EQ(_world->dns.dig("master.ha.test", "A").empty(), false);
}

// IsP2P: the domain administrator's protected password is decrypted for the
// DNS API; a corrupt one is traced and the server still updated; the
// password and the key's secret are in no trace line.
TEST_F(NetResourcesWorld, PeerToPeerCredentialsAreDecryptedAndNeverTraced) {
  be(_world->replica);
  // The stored password has to be encrypted with the key the manager will use to read it, so the
  // test takes the host's first protected-value key after becoming that host.
  unsigned char key[plat::protected_value_key_size];
  ASSERT_TRUE(plat::protected_value_first_key(key));
  const char* plain = "Pa55-word-of-admin";
  utl_stream_c stored;
  // Produces the form a stored scenario holds: encrypted, then base64. The length given leaves out
  // the terminating zero.
  ASSERT_TRUE(utl_stream_c(plain, std::strlen(plain)).encrypt_to_base64(stored, key));
  redirect_conf_c conf;
  conf.set_servers({"10.50.0.53"});
  conf.key_file = _world->dns.key_file();
  conf.is_p2p = true;
  conf.admin = "HA\\admin";
  struct case_s {
    const char* what;
    std::string password;
    const char* target;
    // True when decryption is expected to fail. That and api_refuses are separate faults with
    // separate trace lines: the corrupt password must give the first line only, and the password
    // without a user the second only.
    bool refused;
    const char* admin;
    bool api_refuses;  // a password without a user
  } cases[] = {{"good", std::string(stored.c_str(), stored.length()), "10.50.0.81", false, "HA\\admin", false},
               {"corrupt", "not base64 at all", "10.50.0.82", true, "HA\\admin", false},
               {"no-user", std::string(stored.c_str(), stored.length()), "10.50.0.83", false, "", true}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // A name and target of its own per case, so that a record found afterwards proves this case's
    // update and not an earlier one's.
    conf.fq_name = std::string("p2p-") + c.what + ".ha.test";
    conf.admin_password = c.password;
    conf.admin = c.admin;
    redirect_conf_c::fill(conf.master_in_dns, {c.target});
    scavenging_core_c core;
    recording_notifier_c n;
    net_resources_man_c man(&core, 0, &n);
    trace_capture_c trace;
    // Host 1 in regular mode works toward the master, which is why the master's list was filled.
    // The result is true in each case, because a credential problem is traced but does not stop
    // the update signed with the key file.
    const bool ok = man._switch_DNS(conf, 1);
    const std::string traced = trace.text();
    EXPECT_TRUE(ok) << traced;
    EXPECT_EQ(_world->dns.dig(conf.fq_name, "A"), std::string(c.target) + "\n");
    EXPECT_EQ(traced.find("Fail to decrypt the password in proxy node") != std::string::npos, c.refused) << traced;
    EXPECT_EQ(traced.find("Update user credential for redirect DNS failed!") != std::string::npos, c.api_refuses)
        << traced;
    // Checked for the failing cases too, since error paths are where a password would most easily
    // slip into a trace line.
    EXPECT_EQ(traced.find(plain), std::string::npos);
    EXPECT_EQ(traced.find(_world->dns.secret()), std::string::npos);
  }
}

namespace {

// The host's view of one DNS server: the addresses it held for the host.
std::unique_ptr<net_info_c> info_with(uint32_t server, const std::vector<uint32_t>& held) {
  std::string recs;
  for (size_t i = 0; i < held.size(); ++i)
    recs += "<_" + std::to_string(i) + " Ip=\"" + std::to_string(held[i]) + "\" IpStr=\"x\"/>";
  const std::string xml =
      "<NetInfo Cluster=\"False\" Host=\"back\" Fqdn=\"back.ha.test\" NetbiosNm=\"BACK\" VMIPInDNS=\"\" "
      "OpNmLstSup=\"True\" OsVr=\"1001\"><AdLst><adapter name=\"Public\" description=\"\" metric=\"-1\" gateway_ip=\"0\" "
      "dhcp_enabled=\"False\" index=\"7\"><ips><ip_mask Ip=\"171049051\" Mask=\"4294967040\"/></ips><DnsIpsLst>"
      "<dns_server ad_integrated=\"4\" scavenging_on=\"4\" Ip=\"" + std::to_string(server) + "\"><recs_for_host>" + recs +
      "</recs_for_host></dns_server></DnsIpsLst></adapter></AdLst></NetInfo>";
  xml_tree_ct<xml_item_c> tree;
  auto info = std::make_unique<net_info_c>();
  // The order matters: the tree has to load and have a root before from_xml may be given that
  // root.
  if (!tree.load_from_str(xml.c_str(), false, true) || !tree.root() || !info->from_xml(tree.root())) return nullptr;
  return info;
}

}  // namespace

// Records a server lost come back (TTL 3600, one scavenging call); a server
// that refuses gives ER00258, one that cannot be asked ER00257.
TEST_F(NetResourcesWorld, LostRecordsAreGivenBack) {
  be(_world->replica);
  update(*_world, _world->dns,
         "update add back.ha.test 300 A 10.50.0.91\nupdate add back.ha.test 300 A 10.50.0.92\n"
         "update add back.ha.test 300 A 10.50.0.93\n");
  const std::vector<uint32_t> held{0x0A32005Bu, 0x0A32005Cu, 0x0A32005Du, 0x0A32005Bu};
  auto info = info_with(0x0A320035u, held);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->dns_servers().size(), 1u);
  scavenging_core_c core;
  net_resources_man_c man(&core, 0);
  utl_stream_c error;
  EXPECT_TRUE(man._return_dns_records(31, 2, *info, error, _world->dns.key_file().c_str()));
  EXPECT_TRUE(core.calls.empty());  // nothing lost
  update(*_world, _world->dns, "update delete back.ha.test A 10.50.0.91\nupdate delete back.ha.test A 10.50.0.92\n");
  // Without the key named refuses.
  EXPECT_FALSE(man._return_dns_records(31, 2, *info, error));
  // Only the first 40 characters are compared, because the expected text is built with an empty
  // last argument where the real message carries the DNS error.
  EXPECT_NE(std::string(error.length() ? error.c_str() : "").find(ha_test::message_text("ER00258", {"back.ha.test",
            "10.50.0.53", ""}).substr(0, 40)), std::string::npos) << (error.length() ? error.c_str() : "");
  EXPECT_EQ(_world->dns.dig("back.ha.test", "A"), "10.50.0.93\n");
  utl_stream_c quiet;
  EXPECT_TRUE(man._return_dns_records(31, 2, *info, quiet, _world->dns.key_file().c_str()))
      << (quiet.length() ? quiet.c_str() : "");
  const std::string back = _world->dns.dig_ttl("back.ha.test", "A");
  for (const char* line : {"3600 10.50.0.91\n", "3600 10.50.0.92\n", "3600 10.50.0.93\n"})
    EXPECT_NE(back.find(line), std::string::npos) << back;
  // One call for the server, though two records went back. The list also shows that the refused
  // attempt before it scheduled nothing.
  EXPECT_EQ(core.calls, (std::vector<scavenging_core_c::call_s>{{31, 2, 0x0A320035u, "back.ha.test"}}));
  // Read for another name (a cluster's virtual server): they go back under that name.
  utl_stream_c named;
  // The extra name replaces the one held in the info. It has no records yet, so all three
  // addresses count as missing.
  EXPECT_TRUE(man._return_dns_records(31, 2, *info, named, _world->dns.key_file().c_str(), "vs.ha.test"))
      << (named.length() ? named.c_str() : "");
  const std::string vs = _world->dns.dig("vs.ha.test", "A");
  for (const char* line : {"10.50.0.91\n", "10.50.0.92\n", "10.50.0.93\n"}) EXPECT_NE(vs.find(line), std::string::npos) << vs;
  // A server that cannot be asked.
  auto down = info_with(0x0A320009u, held);
  ASSERT_NE(down, nullptr);
  utl_stream_c failed;
  EXPECT_FALSE(man._return_dns_records(31, 2, *down, failed));
  // Searching backwards from position 0 succeeds only if the text starts with the prefix, so the
  // error must begin with this message. The prefix is cut to 30 characters to leave out the DNS
  // error's own wording.
  EXPECT_EQ(std::string(failed.length() ? failed.c_str() : "").rfind(
                ha_test::message_text("ER00257", {"10.50.0.9", "back.ha.test", ""}).substr(0, 30), 0),
            0u)
      << (failed.length() ? failed.c_str() : "");
}

// Toward a full-system replica the targets are its adapters' addresses from
// the HA core, unless IsP2P with the replica on EC2; without a core, none.
TEST(NetResourcesMan, FullSystemTargetsComeFromTheHaCore) {
  struct core_s : net_res_ha_core_i {
    void schedule_dns_scavenging_task(uint32_t, uint64_t, uint32_t, const char*) override {}
    std::vector<uint32_t> full_system_adapter_ips(scenario_conf_c&, uint64_t host) override {
      // Remembers which host the manager asked about, which the test needs to tell the platform
      // host from the scenario's host.
      hosts.push_back(host);
      return {0x0A000009u};
    }
    bool is_ec2_dns_redirection_delayed(scenario_conf_c&, uint64_t) override { return false; }
    std::vector<uint64_t> hosts;
  } core;
  redirect_conf_c conf;
  conf.application = VKF_APP_FULL_SYSTEM;
  redirect_conf_c::fill(conf.replica_in_dns, {"10.0.0.2"});
  redirect_conf_c::fill(conf.master_in_dns, {"10.0.0.1/24"});
  // With a platform host index of 3 the core is asked about host 3 even though the operation runs
  // for host 2. With index 0, as below, it is asked about host 2 itself.
  net_resources_man_c on_platform(&core, 3);
  EXPECT_EQ(on_platform._dns_targets(conf, 2), std::vector<uint32_t>{0x0A000009u});
  net_resources_man_c here(&core, 0);
  EXPECT_EQ(here._dns_targets(conf, 2), std::vector<uint32_t>{0x0A000009u});
  EXPECT_EQ(core.hosts, (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(here._dns_targets(conf, 1), std::vector<uint32_t>{0x0A000001u});  // toward the master: its list
  conf.is_p2p = true;
  conf.platform_type = 4;  // EC2
  // The targets now come from a row this scenario answers with an empty value. The empty result
  // shows that neither the core nor the filled replica list is used as a fallback.
  EXPECT_TRUE(here._dns_targets(conf, 2).empty());  // VirtualMachineIPOnReplicainDNS: none here
  conf.platform_type = 0;
  // Peer-to-peer alone is not enough to leave the adapters: off EC2 the core is asked again.
  EXPECT_EQ(here._dns_targets(conf, 2), std::vector<uint32_t>{0x0A000009u});
  conf.is_p2p = false;
  net_resources_man_c no_core(nullptr, 0);
  EXPECT_TRUE(no_core._dns_targets(conf, 2).empty());
  // No targets means the switch fails as a whole; it does not count as having nothing to do.
  EXPECT_FALSE(no_core._switch_DNS(conf, 2));
}

// AD_Integrated: each server updated has the domain's DNS zones replicated
// from it (the private directory's controller answers for the DNS server's
// address); without it, or where the update failed, nothing is replicated.
TEST_F(NetResourcesWorld, AnAdIntegratedServerHasItsZonesReplicatedAfterTheUpdate) {
  be(_world->replica);
  // The directory runs on the DNS server's host and is reached from the
  // replica's network, as the manager's connections are made.
  slapd_server_c dir;
  ASSERT_TRUE(dir.start_in(_world->dns_host.ns, ha_world_c::dns_ip, "corp.example", "")) << dir.log();
  plat::domain_config_s member = slapd_domain_member(dir);
  member.dcs[0].address = ha_world_c::dns_ip;
  // The DNS server's address names a controller of the directory; neither is
  // the domain's by default, so only a call that names the server reaches it.
  member.dcs[0].dns_domain = "other.example";
  // The copy keeps the first controller's address and foreign domain; just its name is changed to
  // the DNS server's address.
  member.dcs.push_back(member.dcs[0]);
  member.dcs.back().name = "10.50.0.53";
  ASSERT_TRUE(plat::set_domain_config(member));
  redirect_conf_c conf;
  conf.key_file = _world->dns.key_file();
  conf.fq_name = "adint.ha.test";
  scavenging_core_c core;
  const struct {
    const char* name;
    bool ad_integrated;
    const char* server;
    const char* target;
    size_t replications;
  } cases[] = {{"integrated", true, "10.50.0.53", "10.50.0.2", 1},
               {"not integrated", false, "10.50.0.53", "10.50.0.3", 0},
               {"the update failed", true, "10.50.0.9", "10.50.0.4", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf.ad_integrated = c.ad_integrated;
    conf.set_servers({c.server});
    redirect_conf_c::fill(conf.replica_in_dns, {c.target});
    // The request list belongs to the process, not to the manager, so what an earlier case left
    // there would be counted again.
    plat::ads::test::clear_sync_requests();
    recording_notifier_c n;
    net_resources_man_c man(&core, 0, &n);
    trace_capture_c trace;
    // The switch succeeds exactly where the live server is named. Building a std::string makes
    // this a comparison of text and not of pointers.
    EXPECT_EQ(man._switch_DNS(conf, 2), c.server == std::string("10.50.0.53"));
    const auto requests = plat::ads::test::sync_requests();
    // Stops the test on a wrong count, so the first element is read only when it exists.
    ASSERT_EQ(requests.size(), c.replications) << trace.text();
    // DC=corp,DC=example is the distinguished form of corp.example, the domain the directory was
    // started with, not the other.example given to the controllers' entries.
    if (c.replications) EXPECT_EQ(requests[0], "\\\\dc1.corp.example|DC=corp,DC=example|100") << trace.text();
  }
}
