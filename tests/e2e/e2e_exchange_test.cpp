// An Exchange 2003 server pair across real engines on the hosts of a
// switch-over (testing/ha_world.h): EXCH1 on the master host, EXCH2 on the
// replica, one directory for both in the dns host, each host's information
// store service on the service stand-in and its stores on the management
// objects' stand-in (platform/exstore). The store files are replicated; a
// switch-over by command moves the mailbox users and the Exchange service
// names in the directory, mounts the stores on the new server and points the
// old server's name at it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_engines.h"
#include "exch_org_ldif.h"
#include "ha_world.h"
#include "notification_trace.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "scenario_file.h"
#include "slapd_fixture.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, a directory server and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_exchange);

using namespace engine_test;
using ha_test::xml_data;

namespace {

typedef exch_org_ldif_c exe2e_org_t;
namespace exe2e_scm = plat::scm;

constexpr const char* exe2e_is = "MSExchangeIS";
// The services a 2003 server needs running, with their programs.
const std::pair<const char*, const char*> exe2e_services[] = {
    {"MSExchangeSA", "mad.exe"}, {exe2e_is, "store.exe"}, {"MSExchangeMTA", "emsmta.exe"}, {"RESvc", "resvc.exe"}};
constexpr const char* exe2e_staff = "CN=Staff,DC=corp,DC=example";

// A storage group of both servers and its mailbox store (same names on both:
// the users of one move to the other's).
struct exe2e_group_s {
  const char* group;
  const char* prefix;
  const char* store;
  const char* file;  // below C:/Exch
};
const exe2e_group_s exe2e_groups[] = {{"SG1", "E00", "Mail1", "SG1/mail1.edb"}, {"SG2", "E01", "Mail2", "SG2/mail2.edb"}};

struct exe2e_user_s {
  std::string cn;
  const char* group;
};
// Two users in SG1; in SG2 enough that a cut of the link falls among them
// however the connections before it vary.
const std::vector<exe2e_user_s>& exe2e_users() {
  static const std::vector<exe2e_user_s> users = [] {
    std::vector<exe2e_user_s> u = {{"Ann One", "SG1"}, {"Ben Two", "SG1"}};
    for (int i = 1; i <= 30; ++i) u.push_back({"Mailbox " + std::to_string(100 + i), "SG2"});
    return u;
  }();
  return users;
}
// EXCH1's own mailbox, never moved.
constexpr const char* exe2e_system = "SystemMailbox{1F05E3A0-1C30-4B52-A6F2-6E5C0E6B7B91}";

std::string exe2e_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string exe2e_user_dn(const std::string& cn) { return "CN=" + cn + "," + exe2e_staff; }
std::string exe2e_store_dn(const std::string& server, const exe2e_group_s& g) {
  return "CN=" + std::string(g.store) + "," + exe2e_org_t::group_dn(server, g.group);
}
const exe2e_group_s& exe2e_group_of(const exe2e_user_s& u) {
  return std::string(u.group) == "SG1" ? exe2e_groups[0] : exe2e_groups[1];
}
std::string exe2e_mta_dn(const std::string& server) { return "CN=Microsoft MTA," + exe2e_org_t::server_dn(server); }
std::string exe2e_legacy_dn(const std::string& server) {
  return "/o=First Organization/ou=First Administrative Group/cn=Configuration/cn=Servers/cn=" + server;
}
// EXCH1's Exchange service names (each account also holds its own HOST name).
const char* const exe2e_exchange_names[] = {"exchangeMDB/exch1.corp.example", "SMTPSVC/EXCH1",
                                             "HTTP/exch1.corp.example"};

// The organisation: EXCH1 and EXCH2 with SG1 and SG2, their stores at the
// same paths; the users homed on EXCH1. Both servers' stores link the users
// back, as the domain directory keeps the links once they moved (slapd keeps
// none).
std::string exe2e_organisation() {
  exe2e_org_t o;
  o.container(exe2e_staff);
  for (const std::string s : {"EXCH1", "EXCH2"}) {
    o.server(s, "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:" + exe2e_lower(s) + ".corp.example"},
             {{"msExchResponsibleMTAServer", exe2e_mta_dn(s)}});
    o.information_store(s);
    for (const exe2e_group_s& g : exe2e_groups) {
      o.storage_group(s, g.group, g.prefix, std::string("C:\\Exch\\") + g.group);
      exe2e_org_t::attrs_t links;
      for (const exe2e_user_s& u : exe2e_users())
        if (u.group == std::string(g.group)) links.emplace_back("homeMDBBL", exe2e_user_dn(u.cn));
      if (s == "EXCH1" && g.group == std::string("SG1")) links.emplace_back("homeMDBBL", exe2e_user_dn(exe2e_system));
      std::string file = std::string("C:\\Exch\\") + g.file;
      for (char& c : file) c = c == '/' ? '\\' : c;
      o.store(s, g.group, g.store, true, file, links);
    }
    exe2e_org_t::attrs_t account = {{"sAMAccountName", s + "$"}, {"servicePrincipalName", "HOST/" + s}};
    if (s == "EXCH1")
      for (const char* n : exe2e_exchange_names) account.emplace_back("servicePrincipalName", n);
    o.entry(exe2e_org_t::computer_dn(s), "computer", account);
  }
  std::vector<std::pair<std::string, const exe2e_group_s*>> mailboxes;
  for (const exe2e_user_s& u : exe2e_users()) mailboxes.emplace_back(u.cn, &exe2e_group_of(u));
  mailboxes.emplace_back(exe2e_system, &exe2e_groups[0]);
  for (const auto& [cn, g] : mailboxes) {
    std::string nick;
    for (char c : cn.substr(0, 20))
      if (c != ' ') nick += c;
    o.entry(exe2e_user_dn(cn), {"user", "msExchMailStorage"},
            {{"homeMDB", exe2e_store_dn("EXCH1", *g)},
             {"homeMTA", exe2e_mta_dn("EXCH1")},
             {"msExchHomeServerName", exe2e_legacy_dn("EXCH1")},
             {"mailNickname", nick},
             {"sAMAccountName", nick}});
  }
  return o.text();
}

// The directory's values a switch-over moves, lower case: dn -> "attribute: value".
typedef std::map<std::string, std::set<std::string>> exe2e_dir_t;

// One value of an entry changed (from empty: added; to empty: removed).
void exe2e_change(exe2e_dir_t& d, const std::string& dn, const std::string& attribute, const std::string& from,
                  const std::string& to) {
  std::set<std::string>& e = d[exe2e_lower(dn)];
  if (!from.empty()) EXPECT_EQ(e.erase(exe2e_lower(attribute + ": " + from)), 1u) << dn << " " << from;
  if (!to.empty()) e.insert(exe2e_lower(attribute + ": " + to));
}

// The users of the groups (not the system mailbox) and, with names, the
// source's Exchange names on the server to.
exe2e_dir_t exe2e_moved(exe2e_dir_t d, const std::string& from, const std::string& to,
                        const std::set<std::string>& groups = {"SG1", "SG2"}, bool names = true) {
  for (const exe2e_user_s& u : exe2e_users()) {
    if (!groups.count(u.group)) continue;
    const std::string dn = exe2e_user_dn(u.cn);
    exe2e_change(d, dn, "homeMDB", exe2e_store_dn(from, exe2e_group_of(u)), exe2e_store_dn(to, exe2e_group_of(u)));
    exe2e_change(d, dn, "homeMTA", exe2e_mta_dn(from), exe2e_mta_dn(to));
    exe2e_change(d, dn, "msExchHomeServerName", exe2e_legacy_dn(from), exe2e_legacy_dn(to));
  }
  for (const char* n : exe2e_exchange_names) {
    if (!names) break;
    exe2e_change(d, exe2e_org_t::computer_dn(from), "servicePrincipalName", n, "");
    exe2e_change(d, exe2e_org_t::computer_dn(to), "servicePrincipalName", "", n);
  }
  return d;
}

// What differs from the expected values: "+" only in actual, "-" missing there.
std::string exe2e_difference(const exe2e_dir_t& actual, const exe2e_dir_t& expected) {
  std::string out;
  std::set<std::string> dns;
  for (const auto& [dn, v] : actual) dns.insert(dn);
  for (const auto& [dn, v] : expected) dns.insert(dn);
  const std::set<std::string> none;
  for (const std::string& dn : dns) {
    const auto a = actual.find(dn);
    const auto e = expected.find(dn);
    const std::set<std::string>& av = a == actual.end() ? none : a->second;
    const std::set<std::string>& ev = e == expected.end() ? none : e->second;
    for (const std::string& v : av)
      if (!ev.count(v)) out += "+ " + dn.substr(0, dn.find(',')) + " " + v + "\n";
    for (const std::string& v : ev)
      if (!av.count(v)) out += "- " + dn.substr(0, dn.find(',')) + " " + v + "\n";
  }
  return out;
}

std::string exe2e_node(int index, const char* host, const char* ip, uint16_t port, const std::string& props,
                       const std::string& below = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", host, "String") + xml_data("IP", ip, "IPAddr") + xml_data("Index", n, "Number") +
         xml_data("Data_IP", ip, "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
         ha_test::root_dir("C:/Exch") + props + "</object>" + below + "</object>";
}

std::string exe2e_addresses(const std::string& label, const std::vector<std::string>& entries) {
  std::string text = "<data label=\"" + label + "\" val=\"IPAddr\" type=\"MultiEntry\">";
  for (const std::string& e : entries) text += xml_data(label, e, "IPAddr");
  return text + "</data>";
}

class e2e_exchange : public ha_test::engine_tree_fixture {
 protected:
  e2e_exchange() : engine_tree_fixture(program_kind()) {}
  void SetUp() override {
    engine_tree_fixture::SetUp();
    world = std::make_unique<ha_test::ha_world_c>(ha_test::ha_world_c::dns_e::started,
                                                  "exch1 60 IN A 10.50.0.1\nexch2 60 IN A 10.50.0.2\n");
    ASSERT_TRUE(world->ready()) << world->failure();
    ASSERT_TRUE(world->start_directory(dir, exe2e_organisation())) << dir.log();
    master_root = world->root(world->master);
    replica_root = world->root(world->replica);
    ASSERT_TRUE(world->join_directory(world->master, "EXCH1"));
    ASSERT_TRUE(world->join_directory(world->replica, "EXCH2"));
    master_port = ha_test::free_port();
    replica_port = ha_test::free_port();
    seed(master_root, master_port, "EnableVSSForBookmark = False\n");
    seed(replica_root, replica_port, "EnableVSSForBookmark = False\n");
    std::filesystem::create_directories(master_root + "/drives/C/Exch");
    std::filesystem::create_directories(replica_root + "/drives/C/Exch");
    // Each host's information store: the master's running, its stores
    // mounted; the replica's installed and stopped, its stores dismounted.
    std::string dismounted = "directory_server dc1\n";
    for (const exe2e_group_s& g : exe2e_groups) dismounted += "status " + exe2e_store_dn("EXCH2", g) + " 1\n";
    for (const std::string& root : {master_root, replica_root}) std::filesystem::create_directories(root + "/exstore");
    write_text(master_root + "/exstore/state", "directory_server dc1\n");
    write_text(replica_root + "/exstore/state", dismounted);
    for (const std::string& root : {master_root, replica_root}) {
      // The information store's program: its version resource tells the host's Exchange version.
      std::filesystem::create_directories(root + "/drives/C/Exchsrvr/bin");
      std::filesystem::copy_file(HA_STORE_FIXTURES "/store_6_5_7638_1.exe", root + "/drives/C/Exchsrvr/bin/store.exe");
      const std::string own = plat::host_root();
      plat::set_host_root(root);
      bool made = true;
      for (const auto& [name, program] : exe2e_services) {
        exe2e_scm::service_config_s c{name, name, std::string("\"C:/Exchsrvr/bin/") + program + "\""};
        // Started at once (no start-pending answers).
        made = made && exe2e_scm::create_service(c) && exe2e_scm::set_start_script(name, {0, 0});
        if (made && root == master_root) made = exe2e_scm::start_service(name, {});
      }
      plat::set_host_root(own);
      ASSERT_TRUE(made) << root;
    }
  }
  void TearDown() override {
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    replica_capture.stop();
    dir.stop();
    world.reset();
    engine_tree_fixture::TearDown();
  }

  // Pair 12 / 13 of the Exchange server EXCH1 (host 1) and EXCH2 (host 2):
  // switched over by command, the reverse run, "exch1.ha.test" redirected
  // to the replica's address on the first DNS server.
  void write_pair() {
    const std::string tree =
        "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
        "<data type=\"ex2k_info_store_root\" name=\"InformationStore\">"
        "<data type=\"ex2k_info_store\" name=\"SG1\" bs=\"0\"><data type=\"database\" name=\"Mail1\"/></data>"
        "<data type=\"ex2k_info_store\" name=\"SG2\" bs=\"1\"><data type=\"database\" name=\"Mail2\"/></data>"
        "<data type=\"db_exch_ver\" name=\"exch_ver\" val=\"1\" visible=\"False\"/></data></object></object>";
    const std::string redirection =
        "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">" + xml_data("MoveIP", "False", "Bool") +
        "<object label=\"RedirectDNS\" id=\"4700\" status=\"True\">" +
        exe2e_addresses("DNS_ServerIPs", {ha_test::ha_world_c::dns_ip}) + xml_data("DNS_TTL", "60", "Number") +
        xml_data("DNS_KeyFilename", world->dns.key_file(), "String") +
        exe2e_addresses("MasterIPinDNS", {ha_test::ha_world_c::master_ip}) +
        exe2e_addresses("ReplicaIPinDNS", {ha_test::ha_world_c::replica_ip}) + "</object></object>";
    const std::string text =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") + tree +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "exch1", "String") +
        xml_data("SendPing", "True", "Bool") + xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") +
        xml_data("Automatic", "True", "Bool") + xml_data("HeartbeatTimeout", "3", "Number") +
        xml_data("IsAliveTimeout", "10", "Number") + xml_data("PerformAutomatically", "False", "Bool") +
        xml_data("RunReverse", "True", "Bool") + xml_data("MasterFQName", "exch1.ha.test", "String") +
        xml_data("ReplicaFQName", "exch2.ha.test", "String") + redirection + "</object>";
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
    write_text(engine_config_dir(master_root, master_port) + "/12_1.vkf",
               ha_test::scenario_file({.id = 12, .name = "S12", .application = "Exchange", .product = "Ha"}, text,
                                      exe2e_node(1, "exch1", ha_test::ha_world_c::master_ip, master_port,
                                                 xml_data("Role", "Master", "String"),
                                                 exe2e_node(2, "exch2", ha_test::ha_world_c::replica_ip,
                                                            replica_port, xml_data("Role", "Replica", "String"),
                                                            failover))));
  }
  ha_test::process_c start_on(const ha_test::ha_world_c::host_t& host, uint16_t port) {
    ha_test::launch_s launch;
    launch.program = HAENGINE_PATH;
    launch.args = {"-p", std::to_string(port)};
    return world->start_engine(host, launch);
  }
  // Both engines, scenario 12 running on both.
  void start_pair() {
    write_pair();
    capture.start(VAZED_PATH, master_root);
    replica_capture.start(VAZED_PATH, replica_root);
    replica = start_on(world->replica, replica_port);
    ASSERT_TRUE(replica.ready()) << replica.failure();
    master = start_on(world->master, master_port);
    ASSERT_TRUE(master.ready()) << master.failure();
    // An HA run connects to its replicas only when asked to check the network resources.
    const std::string answer = send_in(true, "Run", 12, {"CheckNetRes=True", "HATimestamp=5"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
    ASSERT_TRUE(running(master_root, master_port, 12) && running(replica_root, replica_port, 12))
        << scenario_list(master_root, master_port) << both_traces();
  }
  // A command from inside the host to its own engine.
  std::string send_in(bool on_master, const std::string& command, uint32_t id,
                      const std::vector<std::string>& values = {}) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {on_master ? ha_test::ha_world_c::master_ip : ha_test::ha_world_c::replica_ip,
                   std::to_string(on_master ? master_port : replica_port), command, "prod=1",
                   "cfg=" + std::to_string(id), "host=1"};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = (on_master ? master_root : replica_root) + "/log";
    client.netns = on_master ? world->master.ns : world->replica.ns;
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    return c.output();
  }
  static bool wait_paced(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    auto next = std::chrono::steady_clock::now();
    return ha_test::wait_for([&] {
      if (std::chrono::steady_clock::now() < next) return false;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      return condition();
    }, limit);
  }
  bool running(const std::string& root, uint16_t port, uint32_t id) {
    return wait_paced([&] { return scenario_state(engine_config_dir(root, port), id) == "Running"; },
                      std::chrono::seconds(60));
  }
  std::string both_traces() const {
    return "--- master\n" + trace(master_root) + "--- replica\n" + trace(replica_root);
  }
  // The values a switch-over moves, read by the client with ldapsearch.
  exe2e_dir_t directory() const {
    const std::string raw = world->output(
        world->client, std::string("ldapsearch -x -LLL -o ldif-wrap=no -H ldap://") + ha_test::ha_world_c::dns_ip +
                           " -b DC=corp,DC=example \"(objectClass=*)\" homeMDB homeMTA msExchHomeServerName "
                           "servicePrincipalName 2>&1");
    exe2e_dir_t out;
    std::istringstream in(raw);
    std::string dn;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("dn: ", 0) == 0)
        dn = exe2e_lower(line.substr(4));
      else if (!line.empty() && !dn.empty())
        out[dn].insert(exe2e_lower(line));
    }
    return out;
  }
  static uint32_t store_service_state(const std::string& root) {
    const std::string own = plat::host_root();
    plat::set_host_root(root);
    exe2e_scm::service_status_s s;
    const bool read = exe2e_scm::query_service_status(exe2e_is, &s);
    plat::set_host_root(own);
    return read ? s.current_state : 0;
  }
  // The stores the host's engine mounted or dismounted since the last look ("mount Mail1", ...).
  static std::vector<std::string> store_calls(const std::string& root) {
    std::vector<std::string> out;
    std::istringstream in(read_text(root + "/exstore/calls.log"));
    for (std::string l; std::getline(in, l);) {
      const size_t space = l.find(' ');
      const std::string verb = l.substr(0, space);
      if (verb != "mount" && verb != "dismount") continue;
      const size_t at = l.find('=', space) + 1;
      out.push_back(verb + " " + l.substr(at, l.find(',', at) - at));
    }
    write_text(root + "/exstore/calls.log", "");
    return out;
  }
  // The stores' files written while the scenario runs, until the replica holds them.
  void write_stores() {
    const std::string data = master_root + "/drives/C/Exch", copy = replica_root + "/drives/C/Exch";
    for (const exe2e_group_s& g : exe2e_groups) {
      std::filesystem::create_directories(data + "/" + g.group);
      write_text(data + "/" + g.file, data_pattern(40000, g.prefix[2]));
    }
    ASSERT_TRUE(wait_paced([&] { return replica_equal(data, copy); }, std::chrono::seconds(60)))
        << describe_differences(data, copy) << ha_test::notification_lines(trace(master_root));
  }
  // The replica's link to the directory cut in its own nftables: from its
  // nth new connection on (counted from 0, from now) none gets through.
  // Connections are told apart by their source port, so a SYN sent again
  // under load counts once: the first n ports seen fill the set and pass
  // (again and again), every other connection's SYNs are dropped.
  int cut_directory_from(unsigned n) const {
    const std::string syn = "  ip daddr 10.50.0.53 tcp dport 389 tcp flags & (syn | ack) == syn ";
    std::string rules = "table inet exe2e {\n counter syns { }\n";
    if (n > 0) rules += " set passed { type inet_service; size " + std::to_string(n) + "; flags dynamic; }\n";
    rules += " chain out {\n  type filter hook output priority 0;\n" + syn + "counter name \"syns\"\n";
    if (n > 0) rules += syn + "add @passed { tcp sport } accept\n";
    rules += syn + "counter drop\n }\n}\n";
    write_text(replica_root + "/cut.nft", rules);
    return world->run(world->replica, "nft -f " + replica_root + "/cut.nft");
  }
  // The cut's state for a failure's message: the ports passed, all SYNs, the dropped ones.
  std::string cut_state() const { return world->output(world->replica, "nft list table inet exe2e"); }
  void join_directory_link() const { world->run(world->replica, "nft delete table inet exe2e"); }
  // The connection attempts the cut dropped.
  uint64_t dropped() const {
    const std::string t = world->output(world->replica, "nft list table inet exe2e");
    const size_t at = t.find("counter packets ");
    return at == std::string::npos ? 0 : std::stoull(t.substr(at + 16));
  }
  std::string resolved(const char* name) const {
    return world->output(world->client, std::string("dig +short @") + ha_test::ha_world_c::dns_ip + " " + name + " A");
  }

  std::unique_ptr<ha_test::ha_world_c> world;
  slapd_server_c dir;
  ha_test::capture_daemon_s capture, replica_capture;
  ha_test::process_c master, replica;
  std::string master_root, replica_root;
  uint16_t master_port = 0, replica_port = 0;
};

// The time of day, in seconds, of the trace line that holds pos ("(01/01/2027 06:35:14) ..."); -1 when unread.
int exe2e_second_of(const std::string& trace, size_t pos) {
  if (pos == std::string::npos) return -1;
  const size_t open = trace.rfind("\n(", pos);
  const size_t at = open == std::string::npos ? 0 : open + 1;
  if (trace.size() < at + 21 || trace[at] != '(' || trace[at + 14] != ':' || trace[at + 17] != ':') return -1;
  return std::atoi(trace.c_str() + at + 12) * 3600 + std::atoi(trace.c_str() + at + 15) * 60 +
         std::atoi(trace.c_str() + at + 18);
}

// Each user homed on exactly one store, EXCH1's or EXCH2's of its storage
// group, with home server and MTA of that store's server ("" when so).
std::string exe2e_each_user_once(const exe2e_dir_t& d) {
  std::string out;
  for (const exe2e_user_s& u : exe2e_users()) {
    const auto e = d.find(exe2e_lower(exe2e_user_dn(u.cn)));
    if (e == d.end()) {
      out += u.cn + " is gone\n";
      continue;
    }
    size_t homes = 0;
    std::string server;
    for (const std::string& v : e->second)
      if (v.rfind("homemdb: ", 0) == 0) ++homes;
    for (const std::string s : {"EXCH1", "EXCH2"})
      if (e->second.count(exe2e_lower("homeMDB: " + exe2e_store_dn(s, exe2e_group_of(u))))) server = s;
    if (homes != 1 || server.empty()) {
      out += u.cn + " has " + std::to_string(homes) + " homes\n";
      continue;
    }
    if (!e->second.count(exe2e_lower("homeMTA: " + exe2e_mta_dn(server))) ||
        !e->second.count(exe2e_lower("msExchHomeServerName: " + exe2e_legacy_dn(server))))
      out += u.cn + " is homed on " + server + " in part\n";
  }
  return out;
}

}  // namespace

// The switch-over by command: the old master's information store stops (its
// stores read dismounted), the users of both storage groups and EXCH1's
// Exchange names move to EXCH2 and nothing else of those values changes,
// EXCH2's stores mount on the replicated files, and "exch1" resolves to the
// replica for the client. The switch-back restores the first state.
TEST_F(e2e_exchange, ASwitchoverMovesTheUsersNamesStoresAndNameAndTheSwitchBackRestoresThem) {
  const exe2e_dir_t before = directory();
  ASSERT_FALSE(before.empty());
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_NO_FATAL_FAILURE(write_stores());
  const std::string data = master_root + "/drives/C/Exch", copy = replica_root + "/drives/C/Exch";
  EXPECT_EQ(store_service_state(master_root), exe2e_scm::SERVICE_RUNNING);
  EXPECT_EQ(resolved("exch1.ha.test"), "10.50.0.1\n");
  store_calls(master_root);
  store_calls(replica_root);

  const std::string over = send_in(true, "StartSwitchover", 12, {"run_reverse_scenario=True"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << both_traces();
  ASSERT_TRUE(running(replica_root, replica_port, 13) && running(master_root, master_port, 13))
      << scenario_list(replica_root, replica_port) << both_traces();
  EXPECT_EQ(store_service_state(master_root), exe2e_scm::SERVICE_STOPPED) << both_traces();
  EXPECT_EQ(store_service_state(replica_root), exe2e_scm::SERVICE_RUNNING);
  EXPECT_EQ(exe2e_difference(directory(), exe2e_moved(before, "EXCH1", "EXCH2")), "") << both_traces();
  EXPECT_EQ(store_calls(replica_root), (std::vector<std::string>{"mount Mail1", "mount Mail2"}));
  EXPECT_TRUE(wait_paced([&] { return resolved("exch1.ha.test") == "10.50.0.2\n"; }, std::chrono::seconds(30)))
      << resolved("exch1.ha.test");
  EXPECT_EQ(replica_differences(data, copy), std::vector<std::string>{});
  // In order: EXCH1's information store stopped (its stores read dismounted)
  // before the replica moves anyone; there the first group's users, the
  // names (with the first group), the second group's users, the services
  // and then the mounts, which end before the start is reported.
  const std::string m = trace(master_root), r = trace(replica_root);
  const size_t stopped = m.find("Service \"MSExchangeIS\" stopped successfully.");
  const size_t first = r.find("In total successfully switched 2 users.");
  const size_t names = r.find("Successfully updated exchange service parameters.", first);
  const size_t second = r.find("In total successfully switched 30 users.", names);
  const size_t started = r.find("Starting service \"MSExchangeIS\"", second);
  const size_t reported = r.find("message id: IR00304", started);
  EXPECT_NE(stopped, std::string::npos);
  EXPECT_NE(reported, std::string::npos) << "first " << first << " names " << names << " second " << second
                                         << " started " << started << "\n" << r;
  EXPECT_LE(exe2e_second_of(m, stopped), exe2e_second_of(r, first));
  EXPECT_GE(exe2e_second_of(m, stopped), 0);

  const std::string back = send_in(false, "StartSwitchover", 13, {"run_reverse_scenario=True"});
  ASSERT_NE(back.find("Result=\"True\""), std::string::npos) << back << both_traces();
  ASSERT_TRUE(running(master_root, master_port, 12) && running(replica_root, replica_port, 12))
      << scenario_list(master_root, master_port) << both_traces();
  EXPECT_EQ(store_service_state(master_root), exe2e_scm::SERVICE_RUNNING);
  EXPECT_EQ(store_service_state(replica_root), exe2e_scm::SERVICE_STOPPED);
  EXPECT_EQ(exe2e_difference(directory(), before), "") << both_traces();
  EXPECT_TRUE(wait_paced([&] { return resolved("exch1.ha.test") == "10.50.0.1\n"; }, std::chrono::seconds(30)))
      << resolved("exch1.ha.test");
}

// The replica's engine killed (-9) once the users of the first storage group
// moved and before the Exchange names do: the replica's new connections to
// the directory are dropped from within the names' move on (its connections
// are the 21st to the 26th, after the reads of both servers and of SG1's
// store and users; the cut takes the 23rd, the source account's). Started
// again, it does that start again and reports it started or failed, never
// both; every user is on exactly one store; the replicated stores are as the
// master acknowledged them.
TEST_F(e2e_exchange, AReplicaKilledBetweenTheUsersAndTheNames) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_NO_FATAL_FAILURE(write_stores());
  const std::string data = master_root + "/drives/C/Exch", copy = replica_root + "/drives/C/Exch";
  const exe2e_dir_t before = directory();
  ASSERT_EQ(cut_directory_from(22), 0);
  const std::string over = send_in(true, "StartSwitchover", 12, {"run_reverse_scenario=True"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << both_traces();
  ASSERT_TRUE(wait_paced([&] { return dropped() > 0; }, std::chrono::seconds(60))) << both_traces();
  ASSERT_EQ(exe2e_difference(directory(), exe2e_moved(before, "EXCH1", "EXCH2", {"SG1"}, false)), "")
      << "the cut no longer falls between the users and the names\n" << cut_state() << both_traces();
  replica.kill();
  join_directory_link();
  replica = start_on(world->replica, replica_port);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  // Settled: the direction it took up runs and its checks of the master came twice.
  ASSERT_TRUE(running(replica_root, replica_port, 13)) << scenario_list(replica_root, replica_port);
  // (the restarted engine's trace is a new file)
  ASSERT_TRUE(wait_paced([&] { return ha_test::count_filed(trace(replica_root), "SR00401") >= 2; },
                         std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root));
  // The start the kill cut short is done again at the engine's start and its
  // outcome told: exactly one of "started" and "failed to start", and when it
  // started the whole move stands (the second group and the names too).
  const std::string after = trace(replica_root);
  const size_t started = ha_test::count_filed(after, "IR00304"), failed = ha_test::count_filed(after, "ER00303");
  EXPECT_EQ(started + failed, 1u) << ha_test::notification_lines(after);
  if (started) {
    EXPECT_EQ(exe2e_difference(directory(), exe2e_moved(before, "EXCH1", "EXCH2")), "") << both_traces();
    EXPECT_EQ(store_service_state(replica_root), exe2e_scm::SERVICE_RUNNING);
  }
  EXPECT_EQ(exe2e_each_user_once(directory()), "");
  EXPECT_EQ(replica_differences(data, copy), std::vector<std::string>{}) << describe_differences(data, copy);
}

// The replica's link to the directory cut while the users of the second
// storage group move (from its 40th connection, its 12th user's, for 8.5 s:
// that connection times out after 10 s, and the link is back for the undo):
// the users of both groups and the names go back to EXCH1, the
// directory reads as at the start, the scenario reports the failure and
// the replicated stores are as the master acknowledged them.
TEST_F(e2e_exchange, TheDirectoryCutMidMoveIsUndone) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_NO_FATAL_FAILURE(write_stores());
  const std::string data = master_root + "/drives/C/Exch", copy = replica_root + "/drives/C/Exch";
  const exe2e_dir_t before = directory();
  ASSERT_EQ(cut_directory_from(39), 0);
  const size_t seen = trace(replica_root).size();
  const std::string over = send_in(true, "StartSwitchover", 12, {"run_reverse_scenario=True"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << both_traces();
  ASSERT_TRUE(wait_paced([&] { return dropped() > 0; }, std::chrono::seconds(60))) << both_traces();
  const auto cut_at = std::chrono::steady_clock::now();
  // Mid-move: the first group and the names moved, the second in part.
  const exe2e_dir_t cut = directory();
  size_t second_moved = 0;
  for (const exe2e_user_s& u : exe2e_users())
    if (u.group == std::string("SG2"))
      second_moved += cut.at(exe2e_lower(exe2e_user_dn(u.cn))).count(exe2e_lower("homeMDB: " + exe2e_store_dn("EXCH2", exe2e_groups[1])));
  EXPECT_GT(second_moved, 0u) << "the cut no longer falls in the second group\n" << cut_state();
  EXPECT_LT(second_moved, 30u) << "the cut no longer falls in the second group\n" << cut_state();
  exe2e_dir_t first_moved = exe2e_moved(before, "EXCH1", "EXCH2", {"SG1"}, true);
  for (const exe2e_user_s& u : exe2e_users())
    if (u.group == std::string("SG2")) first_moved.erase(exe2e_lower(exe2e_user_dn(u.cn)));
  exe2e_dir_t cut_first = cut;
  for (const exe2e_user_s& u : exe2e_users())
    if (u.group == std::string("SG2")) cut_first.erase(exe2e_lower(exe2e_user_dn(u.cn)));
  EXPECT_EQ(exe2e_difference(cut_first, first_moved), "");
  std::this_thread::sleep_until(cut_at + std::chrono::milliseconds(8500));
  join_directory_link();
  ASSERT_TRUE(wait_paced([&] { return ha_test::count_filed(trace(replica_root).substr(seen), "ER00360") > 0; },
                         std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root).substr(seen));
  EXPECT_EQ(exe2e_difference(directory(), before), "") << both_traces();
  EXPECT_EQ(replica_differences(data, copy), std::vector<std::string>{}) << describe_differences(data, copy);
  EXPECT_EQ(store_service_state(replica_root), exe2e_scm::SERVICE_STOPPED) << "nothing starts on users put back";
}
