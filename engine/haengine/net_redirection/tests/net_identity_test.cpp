// The whole identity moved between the hosts of ha_world (real addresses,
// ARP, both named servers), rolled back, checked for presence; the name
// steps on a host root of their own.
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ha_world.h"
#include "engine_process.h"
#include "identity_conf.h"
#include "slapd_fixture.h"
#include "net_redirection/net_resources_man.h"
#include "notification_trace.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "sleep_recorder.h"
#include "storage_utilities/comp_rename.h"
#include "storage_utilities/ping.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/array.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/notify_sink.h"
#include "utl/string_list.h"
#include "wait_for.h"

namespace {

using ha_test::ha_world_c;
namespace row = scenario_row;

// Drives net_resources_man_c on one emulated network, built once for the suite: a client, a
// master, a replica, and two DNS servers, the first also running the directory. be() makes the
// process act as one host by switching the global host root, so each release or acquisition must
// follow a be() for the host that performs it. Results are read from outside, through DNS and LDAP
// queries, host addresses and filed messages, often condensed by snapshot() into one comparable
// string. The network outlives each test, so tests start by building the state they need and end
// by taking back the addresses, aliases and records that the others rely on.
class NetIdentityWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    _world = new ha_world_c();
    ASSERT_TRUE(_world->ready()) << _world->failure();
    // With no lock time the client's kernel accepts a new ARP answer at once, even for an entry it
    // has just learned. Otherwise the change of owner that the first test waits for could be
    // ignored for a while.
    ASSERT_EQ(ha_world_c::run(_world->client, "sysctl -qw net.ipv4.neigh.eth0.locktime=0"), 0);
    // A stopped server's host answers every query at once ("port unreachable"), not one a second.
    for (const auto* h : {&_world->dns_host, &_world->dns2_host})
      ASSERT_EQ(ha_world_c::run(*h, "sysctl -qw net.ipv4.icmp_ratelimit=0"), 0);
    // The first DNS server is the domain's controller too, holding both hosts' accounts.
    _directory = new slapd_server_c;
    // The directory runs inside the DNS host's network namespace, so it answers at the same
    // address as the first DNS server. member() names that address as the domain controller.
    ASSERT_TRUE(_directory->start_in(_world->dns_host.ns, ha_world_c::dns_ip, "ha.test", accounts()))
        << _directory->log();
    for (const auto* h : {&_world->master, &_world->replica}) {
      // The service and domain settings below are written for whichever host is current, so be()
      // has to come first in each round.
      be(*h);
      plat::make_dirs(_world->root(*h) + "/services");
      std::ofstream(_world->root(*h) + "/services/backend") << "standin\n";
      identity_service("lanmanserver");
      ASSERT_TRUE(plat::set_domain_config(member(h == &_world->master ? "MASTER" : "REPLICA")));
    }
    plat::set_host_root("");
  }
  static void TearDownTestSuite() {
    // The directory goes before the world, because it runs in a namespace the world owns. Deleting
    // a null pointer is harmless, so this also works when the setup stopped early.
    delete _directory;
    _directory = nullptr;
    delete _world;
    _world = nullptr;
  }
  static std::string accounts() {
    // LDIF text in which a blank line ends each entry. Only MASTER starts with the two host/web
    // principals; they belong to the alias, and the first test checks that they move to REPLICA
    // and leave host/master behind.
    return "dn: CN=Computers,DC=ha,DC=test\nobjectClass: container\ncn: Computers\n\n"
           "dn: CN=MASTER,CN=Computers,DC=ha,DC=test\nobjectClass: computer\ncn: MASTER\nsAMAccountName: MASTER$\n"
           "servicePrincipalName: host/master\nservicePrincipalName: host/web\nservicePrincipalName: host/web.ha.test\n\n"
           "dn: CN=REPLICA,CN=Computers,DC=ha,DC=test\nobjectClass: computer\ncn: REPLICA\nsAMAccountName: REPLICA$\n"
           "servicePrincipalName: host/replica\n\n";
  }
  static plat::domain_config_s member(const std::string& computer) {
    plat::domain_config_s c;
    c.computer = computer;
    // The DNS host name is the computer name in lower case, so "MASTER" gives "master". The cast
    // to unsigned char is needed because tolower is undefined for negative char values.
    for (char ch : computer) c.dns_host += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.domain = "HA";
    c.dns_domain = "ha.test";
    c.domain_accounts = "domain";
    c.joined = true;
    c.forest_root = "ha.test";
    plat::domain_controller_s dc;
    dc.name = "dc1";
    dc.dns_domain = "ha.test";
    dc.address = ha_world_c::dns_ip;
    dc.ldap_port = 389;
    dc.gc_port = 3268;
    c.dcs = {dc};
    return c;
  }
  // The computer accounts' names as a client reads them from the directory.
  static std::string account_names() {
    // Unwrapped, sorted and joined with commas, the answer does not depend on the order in which
    // the directory returns entries, for example "sAMAccountName: MASTER$,sAMAccountName:
    // REPLICA$" and a newline. The tests compare it as a whole string.
    return ha_world_c::output(_world->client, "ldapsearch -x -LLL -o ldif-wrap=no -H ldap://10.50.0.53 -b "
                                              "CN=Computers,DC=ha,DC=test objectClass=computer sAMAccountName | "
                                              "grep ^sAMAccountName | sort | paste -s -d,");
  }
  // An account's SPNs as a client reads them from the directory.
  static std::string spns(const std::string& cn) {
    // The base scope reads just the account named by cn and nothing below it. The account is found
    // by its CN, so snapshot() depends on both accounts bearing their usual names.
    return ha_world_c::output(_world->client, "ldapsearch -x -LLL -o ldif-wrap=no -H ldap://10.50.0.53 -b CN=" + cn +
                                                  ",CN=Computers,DC=ha,DC=test -s base servicePrincipalName | "
                                                  "grep ^servicePrincipalName | sort | paste -s -d,");
  }
  // Runs even when a fatal assertion ended the test early, so the next test does not begin while
  // still acting as this one's host.
  void TearDown() override { plat::set_host_root(""); }
  // Switches the whole process, not one object: platform calls work on this host until the next
  // be(). Managers are therefore used while their own host is current. Opening the pauses file for
  // output also empties it, so each switch begins with an empty one.
  static void be(const ha_world_c::host_t& h) {
    plat::set_host_root(_world->root(h));
    plat::make_dirs(_world->root(h) + "/cscript");
    std::ofstream(_world->root(h) + "/cscript/pauses");
    plat::make_dirs(_world->root(h) + "/network");
    std::ofstream(_world->root(h) + "/network/arp.cfg") << "wait_ms = 50\n";
  }
  // The host's view of the first DNS server as its administration tool reads
  // it: the server's zone table in its registry, the update key.
  static void dns_server_root(const ha_world_c::host_t& h) {
    // The caller must already be acting as h, since the registry connection below is looked up
    // through the current host's root. The server's registry is kept as a directory under that
    // same root.
    const std::string root = _world->root(h), server_root = root + "/hosts/dns1";
    plat::make_dirs(root + "/dns");
    plat::make_dirs(server_root);
    {
      // The inner block closes both streams, so the key copy is complete on disk before its mode
      // is narrowed to the owner.
      std::ifstream in(_world->dns.key_file());
      std::ofstream(root + "/dns/nsupdate.key") << in.rdbuf();
    }
    ASSERT_EQ(::chmod((root + "/dns/nsupdate.key").c_str(), 0600), 0);
    // Maps the server's address to its registry directory. The temporary stream is flushed and
    // closed at the end of this statement, so the mapping is readable when reg_connect_registry
    // looks the address up on the next lines.
    std::ofstream(root + "/remote_hosts.cfg") << ha_world_c::dns_ip << " " << server_root << "\n";
    plat::hkey_t remote = nullptr, k = nullptr;
    ASSERT_EQ(plat::reg_connect_registry(ha_world_c::dns_ip, plat::HKEY_LOCAL_MACHINE, &remote), 0u);
    ASSERT_EQ(plat::reg_create_key(remote, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\DNS Server\\Zones\\ha.test",
                                   plat::KEY_ALL_ACCESS, &k, nullptr),
              0u);
    plat::reg_close_key(k);
    plat::reg_close_key(remote);
  }
  // The switch-over's scenario: addresses, one CNAME and one NetBIOS alias, DNS on both servers.
  static identity_conf_c scenario() {
    // Gives a fresh configuration by value, which tests then alter. Assigning a new map to flags
    // drops the three switches set here, while setting one entry leaves the others on.
    identity_conf_c c;
    c.flags = {{row::trafic_redirection_move_ip, true},
               {row::trafic_redirection_switch_alias, true},
               {row::redirect_dns_status, true}};
    c.list(row::trafic_redirection_ip_mask, {"10.50.0.60/255.255.255.0", "10.50.0.61/255.255.255.0"});
    // Four aliases are described here, but the alias_name list below selects two of them, web and
    // NBA1. That is why files and NBA2 stay where they are when the identity moves.
    c.texts[row::trafic_redirection_alias_info] = "aliases:web,files,end:NBA1,NBA2";
    c.list(row::trafic_redirection_alias_name, {"web", "NBA1"});
    c.list(row::redirect_dns_dns_server_ips, {ha_world_c::dns_ip, ha_world_c::dns2_ip});
    // One key file serves both listed servers, so the second must accept the first one's key.
    c.texts[row::redirect_dns_dns_key_filename] = _world->dns.key_file();
    c.list(row::redirect_dns_master_ip_in_dns, {"10.50.0.1"});
    c.list(row::redirect_dns_replica_ip_in_dns, {"10.50.0.2"});
    c.texts[row::switchover_master_fq_name] = "master.ha.test";
    c.texts[row::switchover_replica_fq_name] = "replica.ha.test";
    return c;
  }
  static void update(named_server_c& server, const std::string& batch) {
    // The batch holds a literal backslash and n that the shell's printf turns into line ends. Each
    // command must end with one, because "send" is appended directly. A batch adding web.ha.test
    // thus becomes three lines: server, update add, send. Any server other than the first gets the
    // second one's address. A failed assertion leaves just this helper; the calling test goes on
    // with the failure recorded.
    ASSERT_EQ(ha_world_c::run(_world->client, "printf \"server " + std::string(&server == &_world->dns ? ha_world_c::dns_ip : ha_world_c::dns2_ip) +
                                                  "\\n" + batch + "send\\n\" | nsupdate -k \"" + server.key_file() + "\""),
              0);
  }
  // The master holding the identity: its addresses, the alias's CNAME at it, its NetBIOS alias.
  static void master_holds_it() {
    // Fails when an address is already present, since "ip addr add" refuses duplicates.
    // nobody_holds_it() therefore has to run before this is called again.
    ASSERT_EQ(ha_world_c::run(_world->master, "ip addr add 10.50.0.60/24 dev eth0 && ip addr add 10.50.0.61/24 dev eth0"), 0);
    for (named_server_c* s : {&_world->dns, &_world->dns2}) update(*s, "update add web.ha.test 300 CNAME master.ha.test\\n");
    // The NetBIOS alias is registered on the current host, so the switch must come before it. The
    // process is still acting as the master when this helper returns.
    be(_world->master);
    utl_stream_c err;
    ASSERT_TRUE(comp_rename_c().add_alias_computer_name("NBA1", err)) << err.c_str();
  }
  static void nobody_holds_it() {
    for (const auto* h : {&_world->master, &_world->replica}) {
      // Works from any state: the commands are joined by semicolons and their results ignored,
      // because either host may hold both addresses, one or none.
      ha_world_c::run(*h, "ip addr del 10.50.0.60/24 dev eth0 2>/dev/null; ip addr del 10.50.0.61/24 dev eth0 2>/dev/null");
      be(*h);
      utl_stream_c err;
      comp_rename_c().release_alias_computer_name("NBA1", err);
    }
    for (named_server_c* s : {&_world->dns, &_world->dns2})
      update(*s, "update delete web.ha.test CNAME\\nupdate delete master.ha.test A\\nupdate add master.ha.test 300 A 10.50.0.1\\n");
    plat::set_host_root("");
  }
  // What a client sees of the identity, and each host's addresses and NetBIOS aliases.
  static std::string snapshot() {
    // Parts are always appended in the same order, master before replica and first server before
    // second, so two equal strings mean equal states. Both DNS servers must be running. The host
    // root is changed on the way, so callers have to choose their host again with be() afterwards.
    std::string out;
    for (const auto* h : {&_world->master, &_world->replica}) {
      for (const auto& a : ha_world_c::addresses(*h)) out += a + " ";
      be(*h);
      for (const auto& a : identity_aliases()) out += a + " ";
      out += "| ";
    }
    for (named_server_c* s : {&_world->dns, &_world->dns2})
      out += s->dig("master.ha.test", "A") + s->dig("web.ha.test", "CNAME") + "| ";
    out += spns("MASTER") + "| " + spns("REPLICA");
    plat::set_host_root("");
    return out;
  }
  sleep_recorder_c _no_sleep{nullptr};
  // Shared by the tests in this suite, so a record or address left behind would show up in a later
  // test's snapshot.
  static ha_world_c* _world;
  static slapd_server_c* _directory;
};
ha_world_c* NetIdentityWorld::_world = nullptr;
slapd_server_c* NetIdentityWorld::_directory = nullptr;

}  // namespace

// A switch-over: the master gives its identity up, the replica takes it, and
// the way back restores the first state; the same over a lost holder (the
// records begun beside the addresses) and back after a release, with the
// messages in the same order.
TEST_F(NetIdentityWorld, TheIdentityMovesToTheReplicaAndBack) {
  // The first pass leaves the last holder unset. The second declares it lost on the way over and
  // released on the way back, and expects the same messages and end states.
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "over a lost holder, back after a release" : "holders unknown");
    // Clears the flush markers of the earlier pass; otherwise the second pass would find the
    // replica's marker before anything had been flushed.
    for (const auto* h : {&_world->master, &_world->replica}) std::filesystem::remove(_world->root(*h) + "/dns/flushed");
    master_holds_it();
    const std::string first = snapshot();
    identity_conf_c conf = scenario();
    const auto& client = _world->client;
    be(client);
    // The ping makes the client learn the master's hardware address for 10.50.0.60. Without an
    // entry pointing at the old owner, the later change to the replica's address would prove
    // nothing.
    ASSERT_TRUE(ping_c()._pr_pack("10.50.0.60", 1, 30));
    const auto neighbour = [&] { return ha_world_c::output(client, "ip neigh show 10.50.0.60"); };
    ASSERT_NE(neighbour().find(ha_world_c::mac(_world->master)), std::string::npos) << neighbour();

    identity_notifier_c n;
    be(_world->master);
    // The giving host goes first: an address that still answers on the network is refused to the
    // taker, as the roll-back test shows. The second argument is the server number that prefixes
    // the filed messages.
    EXPECT_TRUE(net_resources_man_c(nullptr, 0, &n).release_net_res(conf, 1, true, true, false))
        << testing::PrintToString(n.filed);
    be(_world->replica);
    net_resources_man_c over(nullptr, 0, &n);
    // The holder has to be set before add_net_res, which works by it. For a lost holder the DNS
    // records are begun beside the addresses, yet the messages must keep the order listed below.
    if (known) over.set_last_holder(net_res_holder_e::lost);
    EXPECT_TRUE(over.add_net_res(conf, 2, true, false)) << testing::PrintToString(n.filed);
    EXPECT_EQ(n.filed, (std::vector<std::string>{"1 IG00285", "1 IG05002", "2 IG00414", "2 IG05003", "2 IR00281"}));
    // The taking host's resolver cache is flushed once the identity is on it; the giving host's is not.
    EXPECT_TRUE(std::filesystem::exists(_world->root(_world->replica) + "/dns/flushed"));
    EXPECT_FALSE(std::filesystem::exists(_world->root(_world->master) + "/dns/flushed"));
    EXPECT_EQ(ha_world_c::addresses(_world->master), std::vector<std::string>{"10.50.0.1/24"});
    EXPECT_EQ(ha_world_c::addresses(_world->replica),
              (std::vector<std::string>{"10.50.0.2/24", "10.50.0.60/24", "10.50.0.61/24"}));
    const std::string replica_mac = ha_world_c::mac(_world->replica);
    // The neighbour entry changes asynchronously, so it is polled. The client does not ping again,
    // which means the update has to come from the takeover itself.
    EXPECT_TRUE(ha_test::wait_for([&] { return neighbour().find(replica_mac) != std::string::npos; })) << neighbour();
    for (named_server_c* s : {&_world->dns, &_world->dns2}) {
      EXPECT_EQ(s->dig("master.ha.test", "A"), "10.50.0.2\n");
      EXPECT_EQ(s->dig("web.ha.test", "CNAME"), "replica.ha.test.\n");
    }
    be(_world->replica);
    EXPECT_EQ(identity_aliases(), std::vector<std::string>{"NBA1"});
    be(_world->master);
    EXPECT_TRUE(identity_aliases().empty());
    // The principals for web moved together with the alias, in both short and full form, while
    // each computer kept the principal for its own name.
    EXPECT_EQ(spns("MASTER"), "servicePrincipalName: host/master\n");
    EXPECT_EQ(spns("REPLICA"),
              "servicePrincipalName: host/replica,servicePrincipalName: host/web,servicePrincipalName: host/web.ha.test\n");

    // Emptied so that the comparison below covers the way back alone.
    n.filed.clear();
    be(_world->replica);
    // The fourth argument is false here and was true on the way over, where the release filed
    // IG00285 and IG05002. Now it files nothing, so the list holds just the master's three
    // messages.
    EXPECT_TRUE(net_resources_man_c(nullptr, 0, &n).release_net_res(conf, 2, true, false, false));
    be(_world->master);
    net_resources_man_c back(nullptr, 0, &n);
    if (known) back.set_last_holder(net_res_holder_e::released);
    EXPECT_TRUE(back.add_net_res(conf, 1, true, false));
    EXPECT_EQ(n.filed, (std::vector<std::string>{"1 IG00414", "1 IG05003", "1 IR00281"}));  // the release quiet
    EXPECT_EQ(snapshot(), first);
    // The master holds the identity again at this point. It must be dropped before the second
    // pass, whose master_holds_it() adds the same addresses.
    nobody_holds_it();
  }
}

// A failed acquisition with roll-back leaves both hosts and both servers as
// they were, whichever step failed and with or without continuation, however
// the addresses' last holder went: an address another host still answers for
// is not taken after a release or a lost holder either, and the records begun
// beside the addresses of a lost holder are given back. The result is the
// last failed step. A peer-to-peer scenario's DNS failure is a warning only.
TEST_F(NetIdentityWorld, RollBackLeavesTheStartingState) {
  using holder = net_res_holder_e;
  // dns_down and address_taken choose the obstacle, and step is the last failed step expected.
  // With the servers down, the alias step fails first on its CNAME, so stopping there gives
  // NET_RES_ALIAS; going on also fails the later DNS step and gives NET_RES_DNS. A taken address
  // gives NET_RES_IP either way, because the steps after it succeed.
  struct case_s {
    const char* name;
    bool dns_down;
    bool address_taken;
    bool continue_on_error;
    holder last_holder;
    net_res_step_t step;
  } cases[] = {
      {"servers down", true, false, false, holder::unknown, NET_RES_ALIAS},
      {"servers down, going on", true, false, true, holder::unknown, NET_RES_DNS},
      {"address taken", false, true, false, holder::unknown, NET_RES_IP},
      {"address taken, going on", false, true, true, holder::unknown, NET_RES_IP},
      {"address taken after a release", false, true, false, holder::released, NET_RES_IP},
      {"address taken after a lost holder", false, true, false, holder::lost, NET_RES_IP},
      {"address taken after a lost holder, going on", false, true, true, holder::lost, NET_RES_IP},
      {"servers down after a lost holder", true, false, false, holder::lost, NET_RES_ALIAS},
      {"servers down after a lost holder, going on", true, false, true, holder::lost, NET_RES_DNS},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ha_world_c::run(_world->master, "ip addr del 10.50.0.60/24 dev eth0 2>/dev/null; true"), 0);
    if (c.address_taken) ASSERT_EQ(ha_world_c::run(_world->client, "ip addr add 10.50.0.60/24 dev eth0"), 0);
    for (named_server_c* s : {&_world->dns, &_world->dns2}) update(*s, "update add web.ha.test 300 CNAME master.ha.test\\n");
    const std::string before = snapshot();
    // The servers stop after the snapshot, which needs their answers.
    if (c.dns_down) {
      _world->dns.stop();
      _world->dns2.stop();
    }
    identity_conf_c conf = scenario();
    conf.list(row::trafic_redirection_ip_mask, {"10.50.0.60/255.255.255.0"});
    identity_notifier_c n;
    be(_world->replica);
    net_resources_man_c man(nullptr, 0, &n);
    man.set_last_holder(c.last_holder);
    EXPECT_FALSE(man.add_net_res(conf, 2, true, c.continue_on_error));
    EXPECT_EQ(man.last_step(), c.step) << testing::PrintToString(n.filed);
    if (c.address_taken) EXPECT_EQ(n.filed.empty() ? "" : n.filed.front(), "2 IG00415") << testing::PrintToString(n.filed);
    // Both servers have to answer again before the closing snapshot.
    if (c.dns_down) {
      ASSERT_TRUE(ha_world_c::start_dns(_world->dns, _world->dns_host, ha_world_c::dns_ip));
      // The second server is started with the first one's secret, so that the scenario's single
      // key file works on both.
      ASSERT_TRUE(ha_world_c::start_dns(_world->dns2, _world->dns2_host, ha_world_c::dns2_ip, _world->dns.secret()));
      // Writing the record again means the comparison does not depend on what a server kept over
      // its restart. Adding an identical record changes nothing.
      for (named_server_c* s : {&_world->dns, &_world->dns2}) update(*s, "update add web.ha.test 300 CNAME master.ha.test\\n");
    }
    EXPECT_EQ(snapshot(), before) << testing::PrintToString(n.filed);
    if (c.address_taken) ASSERT_EQ(ha_world_c::run(_world->client, "ip addr del 10.50.0.60/24 dev eth0"), 0);
    nobody_holds_it();
  }
  // Peer to peer: the DNS failure warns, the result is done and nothing is taken back.
  identity_conf_c conf = scenario();
  // Aliases are switched off because their CNAME would fail on the stopped servers before the DNS
  // step was reached, as in the "servers down" case above, and it is the DNS failure that is
  // wanted here.
  conf.flags[row::trafic_redirection_switch_alias] = false;
  conf.flags[row::is_p2p] = true;
  conf.list(row::trafic_redirection_ip_mask, {"10.50.0.60/255.255.255.0"});
  _world->dns.stop();
  _world->dns2.stop();
  identity_notifier_c n;
  be(_world->replica);
  net_resources_man_c man(nullptr, 0, &n);
  EXPECT_TRUE(man.add_net_res(conf, 2, true, false));
  EXPECT_EQ(man.last_step(), NET_RES_DONE);
  EXPECT_EQ(n.filed.back(), "2 WR03112");
  EXPECT_EQ(ha_world_c::addresses(_world->replica),
            (std::vector<std::string>{"10.50.0.2/24", "10.50.0.60/24"}));
  // nobody_holds_it() sends updates to both servers, so they must be up before it runs.
  ASSERT_TRUE(ha_world_c::start_dns(_world->dns, _world->dns_host, ha_world_c::dns_ip));
  ASSERT_TRUE(ha_world_c::start_dns(_world->dns2, _world->dns2_host, ha_world_c::dns2_ip, _world->dns.secret()));
  nobody_holds_it();
}

// With computer names switched the replica takes the master's name and the
// master its release name, each reporting its new name.
TEST_F(NetIdentityWorld, ComputerNamesAreSwitchedBothWays) {
  identity_conf_c conf = scenario();
  // Replacing the whole map leaves addresses and aliases out, so just the name and DNS steps take
  // part and the message list stays short.
  conf.flags = {{row::switch_comp_name_status, true}, {row::redirect_dns_status, true}};
  conf.texts[row::switch_comp_name_master_comp_name] = "MASTER";
  conf.texts[row::switch_comp_name_replica_comp_name] = "REPLICA";
  identity_notifier_c n;
  // Reading a name makes that host the current one, so a be() is needed before the next operation
  // on the other host.
  const auto computer = [&](const ha_world_c::host_t& h) {
    be(h);
    plat::domain_config_s c;
    EXPECT_TRUE(plat::get_domain_config(&c));
    return c.computer;
  };
  be(_world->master);
  EXPECT_TRUE(net_resources_man_c(nullptr, 0, &n).release_net_res(conf, 1, true, true, false));
  be(_world->replica);
  EXPECT_TRUE(net_resources_man_c(nullptr, 0, &n).add_net_res(conf, 2, true, false));
  EXPECT_EQ(n.filed, (std::vector<std::string>{"1 IR00279", "2 IR00279", "2 IR00281"}));
  EXPECT_EQ(computer(_world->master), "MASTER-TDX");
  EXPECT_EQ(computer(_world->replica), "MASTER");
  // The accounts were renamed along with the computers and none was added: the former MASTER is
  // now MASTER-TDX and the former REPLICA is MASTER.
  EXPECT_EQ(account_names(), "sAMAccountName: MASTER$,sAMAccountName: MASTER-TDX$\n");
  EXPECT_EQ(_world->dns.dig("master.ha.test", "A"), "10.50.0.2\n");
  // The host that carries the master's name already is not renamed again.
  n.filed.clear();
  be(_world->replica);
  net_resources_man_c again(nullptr, 0, &n);
  // The name step is called directly, so an empty message list speaks for this step alone. It
  // succeeds without reporting a new name.
  EXPECT_TRUE(again._add_comp_name(conf, 2));
  EXPECT_TRUE(n.filed.empty());
  // Back: the replica gives the name up, the master takes it.
  EXPECT_TRUE(net_resources_man_c(nullptr, 0, &n).release_net_res(conf, 2, true, false, false));
  be(_world->master);
  EXPECT_TRUE(net_resources_man_c(nullptr, 0, &n).add_net_res(conf, 1, true, false));
  EXPECT_EQ(computer(_world->master), "MASTER");
  EXPECT_EQ(_world->dns.dig("master.ha.test", "A"), "10.50.0.1\n");
  // The replica kept its release name; it is given its own back for the next tests.
  EXPECT_EQ(computer(_world->replica), "MASTER-TDX");
  be(_world->replica);
  utl_stream_c err;
  // A release does not bring back the name a host had before, so this is done by hand. Later
  // snapshots read CN=REPLICA from the directory.
  EXPECT_TRUE(comp_rename_c().computer_rename("REPLICA", err, true, true)) << err.c_str();
  EXPECT_EQ(account_names(), "sAMAccountName: MASTER$,sAMAccountName: REPLICA$\n");
}

// An alias already at the target is not written, one missing everywhere is
// created on every server, a failing one stops the rest and takes back what
// the call created; removal stops the Server service and leaves the CNAMEs.
TEST_F(NetIdentityWorld, CnamesAreKeptCreatedOrTakenBack) {
  identity_conf_c conf = scenario();
  for (named_server_c* s : {&_world->dns, &_world->dns2}) update(*s, "update add web.ha.test 300 CNAME replica.ha.test\\n");
  // A dynamic update that changes a zone raises the serial in its SOA record. Equal SOA answers
  // from both servers therefore show that nothing was written, which comparing the CNAMEs could
  // not tell from a rewrite with the same value.
  const auto serials = [&] { return _world->dns.dig("ha.test", "SOA") + _world->dns2.dig("ha.test", "SOA"); };
  be(_world->replica);
  net_resources_man_c man(nullptr, 0);
  {
    const std::string before = serials();
    utl_stream_c err;
    EXPECT_TRUE(man._update_cname(conf, 2, {"web"}, true, err)) << err.c_str();
    EXPECT_EQ(serials(), before);
  }
  {
    utl_stream_c err;
    // web already points at the replica, so files is the one that has to be created.
    EXPECT_TRUE(man._update_cname(conf, 2, {"web", "files"}, true, err)) << err.c_str();
    for (named_server_c* s : {&_world->dns, &_world->dns2}) EXPECT_EQ(s->dig("files.ha.test", "CNAME"), "replica.ha.test.\n");
  }
  {
    char buf[512];
    size_t size = sizeof buf;
    // Debug tracing is switched on for the source file whose messages are checked below. On
    // failure buf is printed to show the reply.
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File name_redirection.cpp +debug")) << buf;
    trace_capture_c trace;
    utl_stream_c err;
    // The order of the names matters: docs succeeds and gives the call something to take back,
    // "bad name" fails because of its space, and more shows that nothing after the failure is
    // tried.
    EXPECT_FALSE(man._update_cname(conf, 2, {"docs", "bad name", "more"}, true, err));
    const std::string text = trace.text();
    // The failure is traced for both servers, so a refusal by the first does not keep the second
    // from being tried. Win32 error 87 means an invalid parameter.
    for (const char* server : {"10.50.0.53", "10.50.0.54"})
      EXPECT_NE(text.find(std::string("Unable add cname bad name(replica.ha.test) in dns ") + server + ", error:87"),
                std::string::npos)
          << text;
    EXPECT_NE(text.find("error->net_resources_man_c::_update_cname:Unable add cname bad name(replica.ha.test)\r\n"),
              std::string::npos)
        << testing::PrintToString(text);
    EXPECT_EQ(text.find("more"), std::string::npos) << text;
    for (named_server_c* s : {&_world->dns, &_world->dns2}) {
      EXPECT_EQ(s->dig("docs.ha.test", "CNAME"), "");  // created, then taken back
      EXPECT_EQ(s->dig("more.ha.test", "CNAME"), "");
    }
  }
  {
    utl_stream_c err;
    // The false argument asks for removal. The CNAMEs are still there afterwards, and the visible
    // effect is the stopped service.
    EXPECT_TRUE(man._update_cname(conf, 2, {"web", "files"}, false, err)) << err.c_str();
    plat::scm::service_status_s status;
    ASSERT_TRUE(plat::scm::query_service_status("lanmanserver", &status));
    EXPECT_EQ(status.current_state, plat::scm::SERVICE_STOPPED);
    EXPECT_EQ(_world->dns.dig("files.ha.test", "CNAME"), "replica.ha.test.\n");
    // Started again because the service belongs to the shared host and later tests use it.
    ASSERT_TRUE(plat::scm::start_service("lanmanserver", {}));
  }
  for (named_server_c* s : {&_world->dns, &_world->dns2})
    update(*s, "update delete web.ha.test CNAME\\nupdate delete files.ha.test CNAME\\n");
}

// Which part of the identity the host holds, in both modes, and what decided.
TEST_F(NetIdentityWorld, PresenceIsDecidedByTheFirstResourceThatCan) {
  ASSERT_EQ(ha_world_c::run(_world->replica, "ip addr add 10.50.0.60/24 dev eth0 && ip addr add 10.50.0.61/24 dev eth0"), 0);
  // both.ha.test carries the master's and the replica's address together, so the record cannot say
  // which host holds the name.
  for (named_server_c* s : {&_world->dns, &_world->dns2})
    update(*s, "update add both.ha.test 300 A 10.50.0.1\\nupdate add both.ha.test 300 A 10.50.0.2\\n");
  // The two servers are given opposite answers for split.ha.test: the second names the master's
  // address, the first the replica's. The presence check must notice the disagreement; when one
  // held resource is enough, it still answers yes.
  update(_world->dns2, "update delete split.ha.test A\\nupdate add split.ha.test 300 A 10.50.0.1\\n");
  update(_world->dns, "update delete split.ha.test A\\nupdate add split.ha.test 300 A 10.50.0.2\\n");
  struct case_s {
    const char* name;
    std::map<uint32_t, bool> flags;
    std::vector<std::string> ips;
    const char* fq_name;
    std::vector<std::string> alias_name;
    // all is the expected answer when everything configured must be held. With nothing configured
    // it is true, as there is nothing to lack, while any is false.
    bool all, all_step_ok;
    net_res_step_t all_step;
    bool any;
    // The step that decided when one held resource is enough. A record at the master's address
    // decides nothing and the check runs through to NET_RES_DONE, whereas the ambiguous
    // both.ha.test ends it at NET_RES_DNS with a false answer.
    net_res_step_t any_step;
    const char* error;  // in the error text of both modes
    // Defaulted so that rows can leave it out. The row that sets it repeats the replica's own
    // record and shows that the record does not count as held while the EC2 redirection is
    // delayed.
    bool ec2_waits = false;
  } cases[] = {
      {"nothing configured", {}, {}, "master.ha.test", {}, true, true, NET_RES_DONE, false, NET_RES_DONE, ""},
      {"all addresses", {{row::trafic_redirection_move_ip, true}}, {"10.50.0.60/255.255.255.0", "10.50.0.61/255.255.255.0"},
       "master.ha.test", {}, true, true, NET_RES_DONE, true, NET_RES_IP, ""},
      {"two of three addresses", {{row::trafic_redirection_move_ip, true}},
       {"10.50.0.60/255.255.255.0", "10.50.0.61/255.255.255.0", "10.50.0.62/255.255.255.0"}, "master.ha.test", {},
       false, true, NET_RES_IP, true, NET_RES_IP, ""},
      {"the master's record", {{row::redirect_dns_status, true}}, {}, "master.ha.test", {}, false, true, NET_RES_DNS,
       false, NET_RES_DONE, ""},
      {"both address sets", {{row::redirect_dns_status, true}}, {}, "both.ha.test", {}, false, true, NET_RES_DNS, false,
       NET_RES_DNS, "both.ha.test"},
      {"servers disagree", {{row::redirect_dns_status, true}}, {}, "split.ha.test", {}, false, true, NET_RES_DNS, true,
       NET_RES_DNS, "disagree"},
      {"the replica's record", {{row::redirect_dns_status, true}}, {}, "replica.ha.test", {}, true, true, NET_RES_DONE,
       true, NET_RES_DNS, ""},
      {"the replica's record, EC2 instance awaited", {{row::redirect_dns_status, true}}, {}, "replica.ha.test", {}, false,
       true, NET_RES_DNS, false, NET_RES_DONE, "", true},
      {"name before aliases", {{row::switch_comp_name_status, true}, {row::trafic_redirection_switch_alias, true}}, {},
       "master.ha.test", {"NBA1"}, false, true, NET_RES_COMP_NAME, false, NET_RES_COMP_NAME, ""},
      {"no alias named", {{row::trafic_redirection_switch_alias, true}}, {}, "master.ha.test", {}, false, true,
       NET_RES_ALIAS, false, NET_RES_DONE, ""},
      {"a NetBIOS alias", {{row::trafic_redirection_switch_alias, true}}, {}, "master.ha.test", {"NBA1", "NBA2"}, false,
       true, NET_RES_ALIAS, true, NET_RES_ALIAS, ""},
      // "web" is held as a CNAME at the replica's own name, on the first server the scenario lists.
      {"a CNAME and a NetBIOS alias", {{row::trafic_redirection_switch_alias, true}}, {}, "master.ha.test",
       {"web", "NBA1"}, true, true, NET_RES_DONE, true, NET_RES_ALIAS, ""},
      {"a CNAME at another host", {{row::trafic_redirection_switch_alias, true}}, {}, "master.ha.test", {"files"},
       false, true, NET_RES_ALIAS, false, NET_RES_DONE, ""},
  };
  // Written to the first server alone. web points at the replica and files at the master, which
  // gives the alias rows one CNAME that is held and one that is not.
  update(_world->dns, "update add web.ha.test 300 CNAME replica.ha.test\\nupdate add files.ha.test 300 CNAME master.ha.test\\n");
  be(_world->replica);
  dns_server_root(_world->replica);
  utl_stream_c err;
  ASSERT_TRUE(comp_rename_c().add_alias_computer_name("NBA1", err)) << err.c_str();
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    identity_conf_c conf = scenario();
    conf.flags = c.flags;
    conf.list(row::trafic_redirection_ip_mask, c.ips);
    conf.texts[row::switchover_master_fq_name] = c.fq_name;
    conf.texts[row::switch_comp_name_master_comp_name] = "MASTER";
    conf.list(row::trafic_redirection_alias_name, c.alias_name);
    // A minimal core whose one variable answer is whether the EC2 redirection is delayed. It is
    // declared before the manager, so it outlives the pointer the manager is given.
    struct ec2_core_s : net_res_ha_core_i {
      bool waits = false;
      void schedule_dns_scavenging_task(uint32_t, uint64_t, uint32_t, const char*) override {}
      std::vector<uint32_t> full_system_adapter_ips(scenario_conf_c&, uint64_t) override { return {}; }
      bool is_ec2_dns_redirection_delayed(scenario_conf_c&, uint64_t) override { return waits; }
    } core;
    core.waits = c.ec2_waits;
    net_resources_man_c man(&core, 0);
    for (bool require_all : {true, false}) {
      utl_stream_c error;
      // Starts at a value other than NET_RES_DONE, so the rows that expect NET_RES_DONE also prove
      // that the call wrote its result.
      net_res_step_t step = NET_RES_IP;
      EXPECT_EQ(man.is_resource_present(conf, 2, error, require_all, &step), require_all ? c.all : c.any) << require_all;
      EXPECT_EQ(step, require_all ? c.all_step : c.any_step) << require_all;
      EXPECT_NE(std::string(error.c_str()).find(c.error), std::string::npos) << error.c_str();
    }
  }
  // The records for both and split stay in the zones; the other tests neither read them nor
  // include them in a snapshot.
  ASSERT_TRUE(comp_rename_c().release_alias_computer_name("NBA1", err)) << err.c_str();
  update(_world->dns, "update delete web.ha.test CNAME\\nupdate delete files.ha.test CNAME\\n");
  ASSERT_EQ(ha_world_c::run(_world->replica, "ip addr del 10.50.0.60/24 dev eth0 && ip addr del 10.50.0.61/24 dev eth0"), 0);
}

// The replica's acquisition killed between its address step and its DNS
// step: the next acquisition, in a new process, completes the identity (the
// addresses once each, the records replaced) and the release returns the
// replica to where it started.
TEST_F(NetIdentityWorld, AKilledAcquisitionIsCompletedByTheNextOne) {
  identity_conf_c conf = scenario();
  // The alias step writes CNAMEs and comes before the DNS step. Left on, it would meet the
  // unreachable servers first, and the kill would not fall where this test needs it.
  conf.flags[row::trafic_redirection_switch_alias] = false;
  // One address: a process of its own waits out the IP manager's ARP probes.
  conf.list(row::trafic_redirection_ip_mask, {"10.50.0.60/255.255.255.0"});
  const std::string file = _world->root(_world->replica) + "/identity.scn";
  // The acquisition runs in a process of its own, which can get the scenario just by reading it
  // from a file.
  ASSERT_TRUE(conf.write(file));
  const std::string start = snapshot();
  const auto host_op = [&](const char* op) {
    ha_test::launch_s l;
    l.program = NET_RES_HOST_PATH;
    l.args = {_world->root(_world->replica), op, "2", "1", "0", file};
    l.root = _world->root(_world->replica);
    return ha_test::spawn(l);
  };
  // The servers unreachable: the DNS step waits on their answers.
  for (const auto* h : {&_world->dns_host, &_world->dns2_host}) ASSERT_EQ(ha_world_c::run(*h, "ip link set eth0 down"), 0);
  {
    ha_test::process_c first = host_op("add");
    ASSERT_TRUE(first.running()) << first.failure();
    // This message is the sign that the addresses have been taken, so killing right after it lands
    // before the DNS step has finished. The output is then checked for a result line, whose
    // absence shows that the process did not get to its end.
    EXPECT_TRUE(ha_test::wait_for([&] { return first.output().find("message 2 IG00414") != std::string::npos; }))
        << first.output();
    first.kill();
    EXPECT_EQ(first.output().find("result"), std::string::npos) << first.output();
  }
  for (const auto* h : {&_world->dns_host, &_world->dns2_host}) ASSERT_EQ(ha_world_c::run(*h, "ip link set eth0 up"), 0);
  // An address belongs to the kernel's interface, not to the process that added it, so it survives
  // the kill. The records still name the master: the identity is half moved.
  EXPECT_EQ(ha_world_c::addresses(_world->replica),
            (std::vector<std::string>{"10.50.0.2/24", "10.50.0.60/24"}));
  EXPECT_EQ(_world->dns.dig("master.ha.test", "A"), "10.50.0.1\n");

  // The replica now finds the address on itself. It must neither refuse it as taken nor add it
  // twice, and it still has to carry out the DNS step.
  ha_test::process_c again = host_op("add");
  EXPECT_EQ(again.wait(), 0) << again.output();
  EXPECT_NE(again.output().find("result 1 step 4"), std::string::npos) << again.output();
  EXPECT_EQ(ha_world_c::addresses(_world->replica),
            (std::vector<std::string>{"10.50.0.2/24", "10.50.0.60/24"}));
  for (named_server_c* s : {&_world->dns, &_world->dns2}) EXPECT_EQ(s->dig("master.ha.test", "A"), "10.50.0.2\n");

  ha_test::process_c back = host_op("release");
  EXPECT_EQ(back.wait(), 0) << back.output();
  be(_world->master);
  identity_notifier_c quiet;
  EXPECT_TRUE(net_resources_man_c(nullptr, 0, &quiet).add_net_res(conf, 1, true, false));
  ASSERT_EQ(ha_world_c::run(_world->master, "ip addr del 10.50.0.60/24 dev eth0"), 0);
  EXPECT_EQ(snapshot(), start);
}
