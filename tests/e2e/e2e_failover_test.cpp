// The failover and the switch-over across real engines on the hosts of a
// switch-over (testing/ha_world.h): the master's engine is killed, and once
// the is-alive time-out has passed the replica takes the pair over; a
// switch-over asked on a management connection moves the roles and back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "e2e_engines.h"
#include "group_file.h"
#include "ha_pair_fixture.h"
#include "ha_world.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/sspi.h"
#include "run_program.h"
#include "test_kdc.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"
#include "utl/xml_tree.h"

// Engine processes, the capture daemon's mount and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_failover);
HA_TEST_OWN_PROCESS(e2e_failover_loss);
HA_TEST_OWN_PROCESS(e2e_failover_group);
HA_TEST_OWN_PROCESS(e2e_failover_witness);

using namespace engine_test;
using ha_test::xml_data;

namespace {

constexpr const char* failover_moved_ip = "10.50.0.100";
constexpr const char* failover_admin_password = "Adm1n-of-the-pair";
constexpr const char16_t* failover_admin_password16 = u"Adm1n-of-the-pair";  // the local account's

std::string failover_addresses(const std::string& label, const std::vector<std::string>& entries) {
  std::string text = "<data label=\"" + label + "\" val=\"IPAddr\" type=\"MultiEntry\">";
  for (const std::string& e : entries) text += xml_data(label, e, "IPAddr");
  return text + "</data>";
}

class e2e_failover : public ha_test::ha_pair_fixture {
 protected:
  e2e_failover() : ha_pair_fixture(program_kind()) {}
  void SetUp() override {
    ha_pair_fixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_world());
    // The client takes every gratuitous ARP at once.
    ASSERT_EQ(ha_test::ha_world_c::run(world->client, "sysctl -qw net.ipv4.neigh.eth0.locktime=0"), 0);
    seed(master_root, master_port, "EnableVSSForBookmark = False\nStatCachePath = \"C:/stats\"\n");
    seed(replica_root, replica_port, "EnableVSSForBookmark = False\nStatCachePath = \"C:/stats\"\n");
  }
  // The engines take management logons (before they start): each host knows
  // the management side's administrator, a local user in the group whose
  // members get full rights, and keeps the key table of its engine's service
  // name, without which the engine's logon server does not start.
  void enable_logons() {
    ASSERT_TRUE(kdc.start("HA.TEST"));
    ASSERT_TRUE(kdc.add_user("ha-admin", failover_admin_password));
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}}) {
      const std::string own = plat::host_root();
      plat::set_host_root(root);
      const uint32_t user =
          plat::net_user_add(nullptr, u"ha-admin", failover_admin_password16, plat::UF_NORMAL_ACCOUNT);
      const uint32_t group = plat::net_local_group_add(nullptr, u"Keldrane TDX Users");
      const uint32_t member = plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"ha-admin"});
      const std::string spn = plat::engine_spn(port), key_table = plat::engine_key_table_path();
      plat::set_host_root(own);
      ASSERT_EQ(user, 0u);
      ASSERT_EQ(group, 0u);
      ASSERT_EQ(member, 0u);
      ASSERT_TRUE(kdc.add_service(spn, key_table)) << spn;
      (root == master_root ? master_spn : replica_spn) = spn;
    }
    // The realm's server is on the test's own loopback, which the hosts do
    // not reach: the administrator's ticket and its service tickets are taken
    // here, and the client in a host finds them in its cache.
    admin_ccache = "FILE:" + kdc.dir() + "/ha-admin.ccache";
    ASSERT_TRUE(kdc.kinit("ha-admin", failover_admin_password, admin_ccache));
    std::string out;
    for (const std::string& spn : {master_spn, replica_spn})
      ASSERT_EQ(ha_test::run_with_input({"/usr/bin/kvno", "-q", spn}, "", &out, {"KRB5CCNAME=" + admin_ccache}), 0)
          << spn << ": " << out;
  }
  // A command of a management connection (loose kind) from inside the host
  // to its own address, logged on first with the administrator's ticket.
  std::string send_managed(bool to_master, const std::string& command, const std::vector<std::string>& values) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {to_master ? ha_test::ha_world_c::master_ip : ha_test::ha_world_c::replica_ip,
                   std::to_string(to_master ? master_port : replica_port), command, "prod=8", "cfg=12",
                   to_master ? "host=1" : "host=2", "logon=" + (to_master ? master_spn : replica_spn)};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.env = {"KRB5CCNAME=" + admin_ccache};
    client.root = (to_master ? master_root : replica_root) + "/log";
    client.netns = to_master ? world->master.ns : world->replica.ns;
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    return c.output();
  }
  void TearDown() override {
    stop_writer();
    end_engines();
    world.reset();
    kdc.stop();
    ha_pair_fixture::TearDown();
  }

  // The file-server pair 12 / 13 that fails over by itself: is-alive every
  // 3 s with a time-out of 10 s, the reverse run, the moved address and the
  // master's name on the first DNS server.
  // With to_active on, each host's StandByToActive script fails while a file
  // "fail" lies beside it.
  void write_pair(bool to_active = false) {
    std::filesystem::create_directories(master_root + "/drives/C/data");
    std::filesystem::create_directories(replica_root + "/drives/C/copy");
    for (const std::string& root : {master_root, replica_root}) {
      if (!to_active) break;
      const std::string scripts = root + "/drives/C/scripts";
      std::filesystem::create_directories(scripts);
      write_text(scripts + "/to_active.sh", "#!/bin/sh\n[ ! -e '" + scripts + "/fail' ]\n");
      std::filesystem::permissions(scripts + "/to_active.sh", std::filesystem::perms::owner_all);
    }
    const std::string script =
        !to_active ? std::string()
                   : "<object label=\"StandByToActive\" id=\"300\" status=\"True\">" +
                         xml_data("Path", "C:/scripts/to_active.sh", "FullPath") + xml_data("Args", "", "String") +
                         "</object>";
    const std::string redirection =
        "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">"
        "<data label=\"MoveIP\" val=\"True\" type=\"Bool\">"
        "<data label=\"IPMask\" val=\"IPAdrMask\" type=\"MultiEntry\">" +
        xml_data("IPMask", std::string(failover_moved_ip) + "/255.255.255.0", "IPAdrMask") +
        "</data></data><object label=\"RedirectDNS\" id=\"4700\" status=\"True\">" +
        failover_addresses("DNS_ServerIPs", {ha_test::ha_world_c::dns_ip}) + xml_data("DNS_TTL", "60", "Number") +
        xml_data("DNS_KeyFilename", world->dns.key_file(), "String") +
        failover_addresses("MasterIPinDNS", {ha_test::ha_world_c::master_ip}) +
        failover_addresses("ReplicaIPinDNS", {ha_test::ha_world_c::replica_ip}) + "</object>" + script + "</object>";
    const std::string text =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") +
        ha_test::pair_switchover(false, true,
                                 xml_data("RunReverse", "True", "Bool") +
                                     xml_data("MasterFQName", "master.ha.test", "String") + redirection);
    write_pair_scenario({.id = 12, .name = "S12", .application = "FileServer", .product = "Ha"}, text);
  }
  // Both engines on the pair, scenario 12 running on both, a few good checks done.
  void start_pair() {
    write_pair();
    // The master serves on the moved address from the start: a master
    // without its resources is not allowed to run.
    ASSERT_EQ(ha_test::ha_world_c::run(world->master, std::string("ip addr add ") + failover_moved_ip + "/24 dev eth0"),
              0);
    capture.start(VAZED_PATH, master_root);
    replica_capture.start(VAZED_PATH, replica_root);
    ASSERT_NO_FATAL_FAILURE(start_engines());
    const std::string answer = send_master("Run", 12, {"CheckNetRes=True", "HATimestamp=5"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
      ASSERT_TRUE(wait_paced([&, root = root, port = port] {
        return scenario_state(engine_config_dir(root, port), 12) == "Running";
      }, std::chrono::seconds(60))) << scenario_list(root, port) << both_traces();
    // A few good checks first.
    ASSERT_TRUE(wait_paced([&] {
      return ha_test::count_of(trace(master_root), "<ConnDt Prod=\"2\" CfgId=\"12\" ") >= 2;
    }, std::chrono::seconds(30))) << both_traces();
  }
  std::string send_master(const std::string& command, uint32_t id, const std::vector<std::string>& values = {}) {
    return send_to(true, command, id, values, "prod=1");
  }
  // A management connection's command to the master's engine or the replica's,
  // made on the host to its own address (a host of the scenario).
  std::string send_to(bool to_master, const std::string& command, uint32_t id,
                      const std::vector<std::string>& values = {}, const char* product = "prod=0") {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {to_master ? ha_test::ha_world_c::master_ip : ha_test::ha_world_c::replica_ip,
                   std::to_string(to_master ? master_port : replica_port), command, product,
                   "cfg=" + std::to_string(id), to_master ? "host=1" : "host=2"};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = (to_master ? master_root : replica_root) + "/log";
    client.netns = to_master ? world->master.ns : world->replica.ns;
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    return c.output();
  }
  // A management connection from inside the host to its engine at address:
  // a command of a running scenario comes only from one of its hosts.
  std::string send_to(const ha_test::ha_world_c::host_t& host, const std::string& root, const char* address,
                      uint16_t port, const std::string& command, uint32_t id,
                      const std::vector<std::string>& values = {}) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {address, std::to_string(port), command, "prod=1", "cfg=" + std::to_string(id), "host=1"};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = root + "/log";
    client.netns = host.ns;
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    return c.output();
  }
  // The two engines alone, the pair written and the captures started by the caller.
  void start_engines() {
    replica = start_on(world->replica, replica_port);
    ASSERT_TRUE(replica.ready()) << replica.failure();
    master = start_on(world->master, master_port);
    ASSERT_TRUE(master.ready()) << master.failure();
  }
  size_t filed_on_replica(const std::string& id) const {
    size_t n = 0;
    for (const auto& f : ha_test::filed_notifications(trace(replica_root))) n += f.id == id;
    return n;
  }
  // An attribute of the scenario's item in the engine's list, empty when absent.
  static std::string listed(const std::string& root, uint16_t port, uint32_t id, const std::string& label) {
    xml_tree_c tree;
    if (!tree.load((engine_config_dir(root, port) + "/cfg_list.xml").c_str()) || !tree.root()) return {};
    for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
      if (c->name() && std::string(c->name()) == "HABlocked") continue;
      std::string scenario, value;
      for (size_t i = 0; i < c->attribute_count(); ++i) {
        const std::string name = c->attribute_at(i)->get_label();
        if (name == "ScenarioID") scenario = c->attribute_at(i)->as_text();
        if (name == label) value = c->attribute_at(i)->as_text();
      }
      if (scenario == std::to_string(id)) return value;
    }
    return {};
  }
  // Whether the engine's list keeps the scenario blocked.
  static bool blocked_in_list(const std::string& root, uint16_t port, uint32_t id) {
    return read_text(engine_config_dir(root, port) + "/cfg_list.xml")
               .find("<HABlocked ScenarioID=\"" + std::to_string(id) + "\"") != std::string::npos;
  }
  // Whether the host's interface holds the moved address.
  bool holds_moved(const ha_test::ha_world_c::host_t& h) const {
    for (const std::string& a : world->addresses(h))
      if (a == std::string(failover_moved_ip) + "/24") return true;
    return false;
  }
  std::string data() const { return master_root + "/drives/C/data"; }
  std::string copy() const { return replica_root + "/drives/C/copy"; }
  // The old master's files its replica lacks or holds otherwise: what it
  // accepted after the last acknowledgement, which the younger direction's
  // resynchronisation takes away.
  std::map<std::string, std::string> not_on_replica() const {
    const auto there = ha_test::files_of(copy());
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : ha_test::files_of(data()))
      if (const auto it = there.find(name); it == there.end() || it->second != bytes) out[name] = bytes;
    return out;
  }
  // Once the old master is level: each of them in the one folder kept for
  // the direction it mastered, byte for byte, and one notification naming
  // the folder and the count.
  void expect_kept(const std::map<std::string, std::string>& accepted) const {
    std::vector<std::string> folders;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(master_root + "/ha_diverged/12", ec))
      folders.push_back(e.path().string());
    ASSERT_EQ(folders.size(), 1u) << testing::PrintToString(folders) << ha_test::notification_lines(trace(master_root));
    const auto kept = ha_test::files_of(folders[0] + "/drives/C/data");
    for (const auto& [name, bytes] : accepted) {
      const auto it = kept.find(name);
      EXPECT_TRUE(it != kept.end() && it->second == bytes) << name;
    }
    // The notice is filed after the files are kept: waited for, then it must be the only one.
    std::vector<std::string> told;
    const auto read_told = [&] {
      told.clear();
      for (const auto& f : ha_test::filed_notifications(trace(master_root)))
        if (f.id == "WR00290") told.push_back(f.text);
      return !told.empty();
    };
    wait_paced(read_told, std::chrono::seconds(30));
    ASSERT_EQ(told.size(), 1u) << ha_test::notification_lines(trace(master_root));
    EXPECT_EQ(told[0].rfind(std::to_string(kept.size()) + " files ", 0), 0u) << told[0];
    EXPECT_NE(told[0].find(folders[0]), std::string::npos) << told[0];
  }
  // Writes new files "w/<n>" on the master, each whole in one write, until stopped.
  void start_writer(int first) {
    if (first > 1) late_from = first - 1;
    writer_stop = false;
    writer = std::thread([this, first] {
      for (int n = first; !writer_stop; ++n) {
        write_text(data() + (n > late_from ? "/w/late/" : "/w/") + std::to_string(n), data_pattern(4096 + (n % 7) * 1000, static_cast<char>(n)));
        written = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void stop_writer() {
    writer_stop = true;
    if (writer.joinable()) writer.join();
  }
  // the realm of the engines' service names (enable_logons)
  test_kdc_c kdc;  // the realm of the engines' service names (enable_logons)
  std::string master_spn, replica_spn, admin_ccache;
  std::thread writer;
  std::atomic<bool> writer_stop{false};
  std::atomic<int> written{0};
  int late_from = 1 << 30;  // files after it go to "w/late"
};

// How the master is lost: its engine killed (-9), or its link cut at the
// bridge (the engine runs on, isolated, keeping its addresses).
class e2e_failover_loss : public e2e_failover, public ::testing::WithParamInterface<const char*> {
 protected:
  bool cut() const { return std::string(GetParam()) == "cut"; }
};

}  // namespace

// The master lost while a writer changes the scenario's root: nothing
// happens before the is-alive time-out; then the replica reports the loss
// (ER00341), blocks the old direction, takes the moved address and the
// master's name, and runs the reverse scenario as master with a later
// timestamp; what it had before the loss is all there, later files as the
// master had them at one moment. A cut link leaves the old master running
// with the address: once the link is back, only the new master answers for
// it, and the old master becomes the replica of the younger direction.
TEST_P(e2e_failover_loss, AMasterLostIsTakenOverAfterTheIsAliveTimeout) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  EXPECT_EQ(filed_on_replica("ER00341"), 0u);
  // The writer's first files; what the replica then holds alike is what it
  // acknowledged. The writer goes on in a folder of its own until the kill.
  std::filesystem::create_directories(data() + "/w");
  start_writer(1);
  ASSERT_TRUE(ha_test::wait_for([&] { return written >= 25; }));
  stop_writer();
  ASSERT_TRUE(wait_paced([&] { return replica_equal(data(), copy()); }, std::chrono::seconds(60)))
      << describe_differences(data(), copy());
  const ha_test::tree_listing_c acknowledged(data());
  const int acknowledged_files = written;
  std::filesystem::create_directories(data() + "/w/late");
  start_writer(acknowledged_files + 1);
  ASSERT_TRUE(ha_test::wait_for([&] { return written >= acknowledged_files + 25; }));

  if (cut()) {
    world->set_bridge_link(world->master, false);
  } else {
    // A host that dies takes its addresses with it.
    master.kill();
    ASSERT_EQ(ha_test::ha_world_c::run(world->master, std::string("ip addr del ") + failover_moved_ip + "/24 dev eth0"),
              0);
  }
  stop_writer();
  // The last good check came at most a heartbeat before the kill: nothing for
  // the time-out less a heartbeat (5 s of its 7 looked at).
  EXPECT_FALSE(wait_paced([&] { return filed_on_replica("ER00341") != 0; }, std::chrono::seconds(5)))
      << ha_test::notification_lines(trace(replica_root));
  ASSERT_TRUE(wait_paced([&] { return filed_on_replica("ER00341") == 1; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root)) << both_traces();
  EXPECT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 12) == "Stop";
  }, std::chrono::seconds(60))) << scenario_list(replica_root, replica_port);
  EXPECT_TRUE(blocked_in_list(replica_root, replica_port, 12)) << scenario_list(replica_root, replica_port);
  // The blocked direction's timestamps, as the replica tells a host of the pair
  // (asked from the master's namespace, which a cut link leaves unreachable).
  if (!cut()) {
    ha_test::launch_s ask;
    ask.program = Z_SENDER_PATH;
    ask.args = {ha_test::ha_world_c::replica_ip, std::to_string(replica_port), "GetHATimestamp", "prod=2", "cfg=12",
                "host=2"};
    ask.root = master_root + "/log";
    ask.netns = world->master.ns;
    ha_test::process_c asked = ha_test::spawn(ask);
    asked.wait();
    EXPECT_NE(asked.output().find("HATimestamp=\"0\" Timestamp=\"4294967295\""), std::string::npos)
        << asked.output();
  }
  // The moved address on the replica, answered there.
  const std::string moved = std::string(failover_moved_ip) + "/24";
  EXPECT_TRUE(wait_paced([&] {
    for (const std::string& a : world->addresses(world->replica)) if (a == moved) return true;
    return false;
  }, std::chrono::seconds(60))) << testing::PrintToString(world->addresses(world->replica)) << both_traces();
  std::string replica_mac = world->mac(world->replica);
  for (char& c : replica_mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string arping = world->output(world->client, "arping -c1 -w3 -I eth0 " + std::string(failover_moved_ip));
  EXPECT_NE(arping.find(replica_mac), std::string::npos) << arping;
  EXPECT_EQ(world->run(world->client, "ping -c1 -W2 " + std::string(failover_moved_ip)), 0);
  EXPECT_TRUE(wait_paced([&] { return world->dns.dig("master.ha.test", "A") == "10.50.0.2\n"; },
                         std::chrono::seconds(30))) << world->dns.dig("master.ha.test", "A");
  // The moves' messages filed, none dropped for want of the reverse scenario.
  // Each is filed as its step ends; a lost master's record is pointed here
  // while the address is being taken, so dig may see it before either is filed.
  EXPECT_TRUE(wait_paced([&] { return filed_on_replica("IG00414") >= 1; }, std::chrono::seconds(30)))
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_TRUE(wait_paced([&] { return filed_on_replica("IR00281") >= 1; }, std::chrono::seconds(30)))
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(ha_test::count_of(trace(replica_root), "not found,message is"), 0u);
  // The reverse scenario runs here as master, on a later timestamp.
  EXPECT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running";
  }, std::chrono::seconds(60))) << scenario_list(replica_root, replica_port) << both_traces();
  EXPECT_EQ(listed(replica_root, replica_port, 13, "Role"), "Master") << scenario_list(replica_root, replica_port);
  EXPECT_GT(std::atoi(listed(replica_root, replica_port, 13, "HATimestamp").c_str()), 5)
      << scenario_list(replica_root, replica_port);
  // Nothing acknowledged lost. The later files as the master had them at one
  // moment, in the order written: a file's create and its writes may end up in
  // two journals, so the last one there may hold only a beginning of its data
  // (even none), and none comes after it.
  EXPECT_TRUE(ha_test::tree_differences(acknowledged, copy(),
                                        {.time_unit_ns = replica_time_unit_ns, .ignore = {"w/late"}})
                  .empty()) << describe_differences(data(), copy());
  std::string short_one;
  for (int n = acknowledged_files + 1; n <= written; ++n) {
    const std::string path = copy() + "/w/late/" + std::to_string(n);
    if (!std::filesystem::exists(path)) continue;
    EXPECT_EQ(short_one, "") << path << " is there after the unfinished " << short_one;
    const std::string whole = data_pattern(4096 + (n % 7) * 1000, static_cast<char>(n));
    const std::string held = read_text(path);
    EXPECT_EQ(held, whole.substr(0, held.size())) << path;
    if (held.size() < whole.size()) short_one = path;
  }
  if (cut()) {
    // Isolated, the old master runs on with its addresses and reaches no one.
    EXPECT_TRUE(master.running());
    EXPECT_TRUE(holds_moved(world->master)) << testing::PrintToString(world->addresses(world->master));
    EXPECT_NE(world->run(world->master, "ping -c1 -W1 " + std::string(ha_test::ha_world_c::dns_ip)), 0);
    // What the old master accepts cut off: new files and a change of one the
    // replica acknowledged.
    for (int n = 1; n <= 5; ++n) write_text(data() + "/w/cut_" + std::to_string(n), data_pattern(3000 + n, 'c'));
    write_text(data() + "/w/1", "changed on the old master while cut off");
    const std::map<std::string, std::string> accepted = not_on_replica();
    EXPECT_GE(accepted.size(), 6u);
    // The link back: the reverse direction reaches the old master, which
    // gives the address up; one host answers for it and the older direction stops.
    world->set_bridge_link(world->master, true);
    EXPECT_TRUE(wait_paced([&] { return !holds_moved(world->master); }, std::chrono::seconds(90)))
        << ha_test::notification_lines(trace(master_root)) << both_traces();
    EXPECT_TRUE(holds_moved(world->replica));
    std::string answers = world->output(world->client, "arping -c3 -w4 -I eth0 " + std::string(failover_moved_ip));
    for (char& ch : answers) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(answers.find(replica_mac), std::string::npos) << answers;
    std::string master_mac = world->mac(world->master);
    for (char& ch : master_mac) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(answers.find(master_mac), std::string::npos) << answers;
    EXPECT_TRUE(wait_paced([&] {
      return scenario_state(engine_config_dir(master_root, master_port), 12) != "Running";
    }, std::chrono::seconds(90))) << scenario_list(master_root, master_port) << both_traces();
    // The younger direction goes on, the old master its replica.
    EXPECT_TRUE(wait_paced([&] {
      return scenario_state(engine_config_dir(master_root, master_port), 13) == "Running";
    }, std::chrono::seconds(60))) << scenario_list(master_root, master_port) << both_traces();
    EXPECT_EQ(listed(master_root, master_port, 13, "Role"), "Replica") << scenario_list(master_root, master_port);
    EXPECT_EQ(scenario_state(engine_config_dir(replica_root, replica_port), 13), "Running")
        << scenario_list(replica_root, replica_port);
    // Level with the new master, what it accepted kept aside.
    EXPECT_TRUE(wait_paced([&] { return replica_equal(copy(), data()); }, std::chrono::seconds(90)))
        << describe_differences(copy(), data());
    expect_kept(accepted);
  }
}

INSTANTIATE_TEST_SUITE_P(losses, e2e_failover_loss, ::testing::Values("kill", "cut"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// The scenario's resources given up by one host and taken by the other on
// command from a management connection logged on as the administrator (its
// commands reach the scenario; their answers go to the scenario's own
// manager connection, so the moves are looked for); and the same on the
// scenario's connections, each command answered when its task has ended.
// Without the logon nothing is taken. Last, the pair running again, a
// failover asked of the replica while the master answers: the master moves
// its resources itself, and both ends agree on the new roles.
TEST_F(e2e_failover, TheResourcesMoveOnCommandAnsweredWhenTheirTaskEnds) {
  ASSERT_NO_FATAL_FAILURE(enable_logons());
  ASSERT_NO_FATAL_FAILURE(start_pair());
  struct step_s {
    bool managed;
    bool on_master;
    const char* command;
    const char* host;
    bool master_holds, replica_holds;
  } steps[] = {
      // The management connection's first: the answered ones after them queue
      // behind their tasks on the pair's queue, so nothing overlaps.
      {true, true, "ReleaseHAResources", "HostIndex=1", false, false},
      {true, false, "AddHAResources", "HostIndex=2", false, true},
      {true, false, "ReleaseHAResources", "HostIndex=2", false, false},
      {true, true, "AddHAResources", "HostIndex=1", true, false},
      {false, true, "ReleaseHAResources", "HostIndex=1", false, false},
      {false, false, "AddHAResources", "HostIndex=2", false, true},
      {false, false, "ReleaseHAResources", "HostIndex=2", false, false},
      {false, true, "AddHAResources", "HostIndex=1", true, false},
  };
  for (const step_s& s : steps) {
    SCOPED_TRACE(std::string(s.managed ? "managed " : "") + s.command + " " + s.host);
    if (s.managed) {
      const std::string answer = send_managed(s.on_master, s.command, {"ScenarioID=12", s.host});
      EXPECT_EQ(answer.rfind("Answer 0", 0), 0u) << answer;
      EXPECT_TRUE(wait_paced([&] {
        return holds_moved(world->master) == s.master_holds && holds_moved(world->replica) == s.replica_holds;
      }, std::chrono::seconds(60))) << both_traces();
    } else {
      const std::string answer = send_to(s.on_master, s.command, 12, {"ScenarioID=12", s.host}, "prod=1");
      EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
    }
    EXPECT_EQ(holds_moved(world->master), s.master_holds) << testing::PrintToString(world->addresses(world->master));
    EXPECT_EQ(holds_moved(world->replica), s.replica_holds)
        << testing::PrintToString(world->addresses(world->replica));
    if (s.replica_holds)
      EXPECT_TRUE(wait_paced([&] { return world->dns.dig("master.ha.test", "A") == "10.50.0.2\n"; },
                             std::chrono::seconds(s.managed ? 30 : 1)));
  }
  // Without the logon the command is refused before it reaches the scenario.
  const std::string anonymous = send_to(false, "StartFailover", 12, {"ScenarioID=12", "HostIndex=2"}, "prod=8");
  EXPECT_NE(anonymous.find("ret_code=\"5\""), std::string::npos) << anonymous;
  EXPECT_NE(trace(replica_root).find("Command StartFailover refused: the connection's level is 0"), std::string::npos);

  // The commands stopped the scenario where they ran.
  const std::string again = send_master("Run", 12, {"CheckNetRes=True", "HATimestamp=6"});
  ASSERT_NE(again.find("Result=\"True\""), std::string::npos) << again << both_traces();
  for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
    ASSERT_TRUE(wait_paced([&, root = root, port = port] {
      return scenario_state(engine_config_dir(root, port), 12) == "Running";
    }, std::chrono::seconds(60))) << scenario_list(root, port) << both_traces();
  const std::string failover =
      send_managed(false, "StartFailover", {"ScenarioID=12", "HostIndex=2", "run_reverse_scenario=True"});
  ASSERT_EQ(failover.rfind("Answer 0", 0), 0u) << failover << both_traces();
  ASSERT_TRUE(wait_paced([&] { return holds_moved(world->replica) && !holds_moved(world->master); }))
      << ha_test::notification_lines(trace(master_root)) << both_traces();
  EXPECT_NE(trace(master_root).find("Received command HAMoveHAResources"), std::string::npos);
  EXPECT_TRUE(wait_paced([&] { return world->dns.dig("master.ha.test", "A") == "10.50.0.2\n"; },
                         std::chrono::seconds(30))) << world->dns.dig("master.ha.test", "A");
  // The replica runs the reverse direction as master, as the failover asked
  // (the master's hand-over brings the choice back).
  for (const auto& [root, port] : {std::pair{replica_root, replica_port}, std::pair{master_root, master_port}})
    EXPECT_TRUE(wait_paced([&, root = root, port = port] {
      return scenario_state(engine_config_dir(root, port), 13) == "Running";
    }, std::chrono::seconds(60))) << scenario_list(root, port) << both_traces();
  EXPECT_EQ(listed(replica_root, replica_port, 13, "Role"), "Master") << scenario_list(replica_root, replica_port);
  EXPECT_NE(trace(replica_root).find("Receive switchover command with run reverse: true."), std::string::npos);
  EXPECT_GE(filed_on_replica("SR00181"), 1u) << ha_test::notification_lines(trace(replica_root));
  EXPECT_NE(scenario_state(engine_config_dir(master_root, master_port), 12), "Running");
  EXPECT_FALSE(blocked_in_list(replica_root, replica_port, 12)) << "the master handed over: nothing was taken from it";
}

namespace {

bool holds_moved_ip(const ha_test::ha_world_c::host_t& h) {
  for (const std::string& a : ha_test::ha_world_c::addresses(h))
    if (a == std::string(failover_moved_ip) + "/24") return true;
  return false;
}

std::string lower_text(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The ids of what the host filed, in the order filed.
std::vector<std::string> filed_ids(const std::string& trace) {
  std::vector<std::string> ids;
  for (const auto& f : ha_test::filed_notifications(trace)) ids.push_back(f.id);
  return ids;
}

// Whether expected appears in ids in its order (others may come between).
bool filed_in_order(const std::vector<std::string>& ids, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& id : ids)
    if (at < expected.size() && id == expected[at]) ++at;
  return at == expected.size();
}

// A file with its own mode, owner and times.
void write_owned_file(const std::string& path, const std::string& content, mode_t mode, uid_t uid, time_t mtime) {
  write_text(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), uid, uid + 1), 0);
  const struct timespec times[2] = {{mtime, 123456700}, {mtime + 7, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// A planned switch-over by command, the switch-back by the same command, and
// then one the standby cannot finish. The address, the master's name, the
// direction and the is-alive checks move with the roles; what was
// acknowledged before is on the other side after.
TEST_F(e2e_failover, ASwitchoverByCommandMovesTheRolesAndTheSwitchBackRestoresThem) {
  write_pair(true);
  const std::string data = master_root + "/drives/C/data", copy = replica_root + "/drives/C/copy";
  // The master serves on the moved address from the start.
  ASSERT_EQ(ha_test::ha_world_c::run(world->master, std::string("ip addr add ") + failover_moved_ip + "/24 dev eth0"), 0);
  capture.start(VAZED_PATH, master_root);
  replica_capture.start(VAZED_PATH, replica_root);
  start_engines();
  ASSERT_FALSE(HasFatalFailure());
  const std::string run = send_master("Run", 12, {"CheckNetRes=True", "HATimestamp=5"});
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << both_traces();
  const auto running = [&](const std::string& root, uint16_t port, uint32_t id) {
    return wait_paced([&] { return scenario_state(engine_config_dir(root, port), id) == "Running"; },
                      std::chrono::seconds(60));
  };
  ASSERT_TRUE(running(master_root, master_port, 12) && running(replica_root, replica_port, 12))
      << scenario_list(master_root, master_port) << both_traces();
  std::filesystem::create_directories(data + "/sub");
  write_owned_file(data + "/a.txt", "first", 0640, 1234, 1700000000);
  write_owned_file(data + "/sub/b.bin", data_pattern(70000, 3), 0600, 2345, 1600000000);
  ASSERT_TRUE(wait_paced([&] { return replica_equal(data, copy); }, std::chrono::seconds(60)))
      << describe_differences(data, copy);

  const auto answered_by = [&](const ha_test::ha_world_c::host_t& h) {
    const std::string mac = lower_text(ha_test::ha_world_c::mac(h));
    const std::string arping = lower_text(ha_test::ha_world_c::output(world->client,
        std::string("arping -c1 -w3 -I eth0 ") + failover_moved_ip + " 2>&1"));
    if (arping.find(mac) == std::string::npos) return "arping: " + arping;
    const std::string ping = ha_test::ha_world_c::output(world->client,
        std::string("ping -c2 -W2 ") + failover_moved_ip + " 2>&1; echo rc=$?");
    if (ping.find("rc=0") == std::string::npos) return "ping: " + ping + ha_test::ha_world_c::output(h, "ip addr; ip route; sysctl net.ipv4.conf.all.rp_filter");
    const std::string neigh = lower_text(ha_test::ha_world_c::output(world->client,
        std::string("ip neigh show ") + failover_moved_ip));
    return neigh.find(mac) == std::string::npos ? "neighbour: " + neigh : std::string();
  };
  const auto dns_gives = [&](const char* ip) {
    return wait_paced([&] { return world->dns.dig("master.ha.test", "A") == std::string(ip) + "\n"; },
                      std::chrono::seconds(30));
  };
  const auto is_alive_grows = [&](const std::string& root, uint32_t id) {
    const std::string check = "<ConnDt Prod=\"2\" CfgId=\"" + std::to_string(id) + "\" ";
    const size_t before = ha_test::count_of(trace(root), check);
    return wait_paced([&] { return ha_test::count_of(trace(root), check) >= before + 2; }, std::chrono::seconds(30));
  };

  // Forward: master → replica.
  const std::string over = send_to(world->master, master_root, ha_test::ha_world_c::master_ip, master_port,
                                     "StartSwitchover", 12, {"run_reverse_scenario=True"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << both_traces();
  ASSERT_TRUE(wait_paced([&] { return holds_moved_ip(world->replica) && !holds_moved_ip(world->master); }))
      << ha_test::notification_lines(trace(master_root)) << both_traces();
  EXPECT_EQ(answered_by(world->replica), "");
  EXPECT_TRUE(dns_gives(ha_test::ha_world_c::replica_ip)) << world->dns.dig("master.ha.test", "A");
  ASSERT_TRUE(running(replica_root, replica_port, 13) && running(master_root, master_port, 13))
      << scenario_list(replica_root, replica_port) << both_traces();
  EXPECT_NE(scenario_state(engine_config_dir(master_root, master_port), 12), "Running");
  EXPECT_EQ(replica_differences(data, copy), std::vector<std::string>{});
  write_owned_file(copy + "/after.txt", "written on the new master", 0644, 3456, 1650000000);
  EXPECT_TRUE(wait_paced([&] { return replica_equal(copy, data); }, std::chrono::seconds(60)))
      << describe_differences(copy, data);
  EXPECT_TRUE(is_alive_grows(replica_root, 13)) << both_traces();
  EXPECT_TRUE(filed_in_order(filed_ids(trace(master_root)), {"SR00181", "SR00096", "IG00285"}))
      << ha_test::notification_lines(trace(master_root));
  EXPECT_TRUE(filed_in_order(filed_ids(trace(replica_root)), {"SR00402", "SR00294", "SR00014", "SR00314"}))
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(ha_test::count_filed(trace(master_root), "ER00216"), 0u) << "the target's ClearTxf answer";
  EXPECT_NE(trace(master_root).find("The scenario id is 12, the begin time is"), std::string::npos);
  EXPECT_NE(trace(replica_root).find("Receive switchover command with run reverse: true."), std::string::npos);
  EXPECT_NE(trace(replica_root).find("Master spent switchover time is"), std::string::npos);
  // Filed under the id of the direction the new master left; the HA
  // statistics of the direction it now runs say how long it took.
  const std::string swtime = replica_root + "/drives/C/stats/StatCache/swtime/12";
  EXPECT_EQ(files_of(swtime).size(), 1u) << swtime;
  const std::string states = send_to(world->replica, replica_root, ha_test::ha_world_c::replica_ip, replica_port,
                                     "GetAllStates", 13);
  const size_t ha_stats = states.find("<HAStats ");
  ASSERT_NE(ha_stats, std::string::npos) << states;
  const std::string stats_item = states.substr(ha_stats, states.find('>', ha_stats) - ha_stats);
  const size_t took = stats_item.find(" SwitchoverTime=\"");
  ASSERT_NE(took, std::string::npos) << stats_item;
  EXPECT_GT(std::atoll(stats_item.c_str() + took + 17), 0) << stats_item;

  // Back: the same command to the new master restores the first state.
  const std::string back = send_to(world->replica, replica_root, ha_test::ha_world_c::replica_ip, replica_port, "StartSwitchover", 13,
                                   {"run_reverse_scenario=True"});
  ASSERT_NE(back.find("Result=\"True\""), std::string::npos) << back << both_traces();
  ASSERT_TRUE(wait_paced([&] { return holds_moved_ip(world->master) && !holds_moved_ip(world->replica); }))
      << ha_test::notification_lines(trace(replica_root)) << both_traces();
  EXPECT_EQ(answered_by(world->master), "");
  EXPECT_TRUE(dns_gives(ha_test::ha_world_c::master_ip)) << world->dns.dig("master.ha.test", "A");
  ASSERT_TRUE(running(master_root, master_port, 12) && running(replica_root, replica_port, 12))
      << scenario_list(master_root, master_port) << both_traces();
  EXPECT_TRUE(is_alive_grows(master_root, 12)) << both_traces();
  write_owned_file(data + "/back.txt", "forward again", 0600, 4567, 1690000000);
  EXPECT_TRUE(wait_paced([&] { return replica_equal(data, copy); }, std::chrono::seconds(60)))
      << describe_differences(data, copy);

  // Undone: the standby's StandByToActive fails after the address moved. The
  // switch-over ends there (ER00319); the standby gives the address back and
  // the old master takes its resources and its direction up again: address,
  // record and checks on the master, what was acknowledged before on the
  // standby still, and new files reach it.
  write_text(replica_root + "/drives/C/scripts/fail", "");
  const size_t failed_before = filed_on_replica("ER00319");
  const std::string undone = send_to(world->master, master_root, ha_test::ha_world_c::master_ip, master_port,
                                     "StartSwitchover", 12, {"run_reverse_scenario=True"});
  ASSERT_NE(undone.find("Result=\"True\""), std::string::npos) << undone << both_traces();
  ASSERT_TRUE(wait_paced([&] { return filed_on_replica("ER00319") > failed_before; }))
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_TRUE(filed_in_order(filed_ids(trace(replica_root)), {"SR00294", "ER00162", "ER00319"}))
      << ha_test::notification_lines(trace(replica_root));
  ASSERT_TRUE(wait_paced([&] { return holds_moved_ip(world->master) && !holds_moved_ip(world->replica); }))
      << ha_test::notification_lines(trace(master_root)) << both_traces();
  EXPECT_EQ(answered_by(world->master), "");
  EXPECT_TRUE(dns_gives(ha_test::ha_world_c::master_ip)) << world->dns.dig("master.ha.test", "A");
  ASSERT_TRUE(running(master_root, master_port, 12) && running(replica_root, replica_port, 12))
      << scenario_list(master_root, master_port) << both_traces();
  EXPECT_NE(scenario_state(engine_config_dir(replica_root, replica_port), 13), "Running");
  EXPECT_EQ(replica_differences(data, copy), std::vector<std::string>{}) << describe_differences(data, copy);
  EXPECT_TRUE(is_alive_grows(master_root, 12)) << both_traces();
  write_owned_file(data + "/undone.txt", "forward after the undo", 0644, 5678, 1710000000);
  EXPECT_TRUE(wait_paced([&] { return replica_equal(data, copy); }, std::chrono::seconds(60)))
      << describe_differences(data, copy);
}

// A failover refused because the moved address still answers on the network
// (here from the client's host) keeps the pair blocked and is tried again
// every heartbeat, its failure said once; once the address is free, the next
// try takes it and the reverse scenario runs on the replica.
TEST_F(e2e_failover, ARefusedFailoverIsTriedAgainUntilTheAddressIsFree) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const std::string moved = std::string(failover_moved_ip) + "/24 dev eth0";
  master.kill();
  ASSERT_EQ(ha_test::ha_world_c::run(world->master, "ip addr del " + moved), 0);
  ASSERT_EQ(ha_test::ha_world_c::run(world->client, "ip addr add " + moved), 0);
  ASSERT_TRUE(wait_paced([&] { return filed_on_replica("WR00288") == 1; }, std::chrono::seconds(90)))
      << ha_test::notification_lines(trace(replica_root)) << both_traces();
  // Two more tries that fail alike: traced, not notified.
  ASSERT_TRUE(wait_paced([&] { return ha_test::count_of(trace(replica_root), "Repeated, not notified again") >= 2; },
                         std::chrono::seconds(60)))
      << both_traces();
  EXPECT_EQ(filed_on_replica("IG00415"), 1u) << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(filed_on_replica("ER00319"), 1u) << ha_test::notification_lines(trace(replica_root));
  EXPECT_TRUE(blocked_in_list(replica_root, replica_port, 12)) << scenario_list(replica_root, replica_port);
  EXPECT_FALSE(holds_moved(world->replica));

  ASSERT_EQ(ha_test::ha_world_c::run(world->client, "ip addr del " + moved), 0);
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running" && holds_moved(world->replica);
  }, std::chrono::seconds(60))) << ha_test::notification_lines(trace(replica_root)) << both_traces();
  EXPECT_TRUE(wait_paced([&] { return filed_on_replica("SR00314") == 1; }, std::chrono::seconds(30)))
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(filed_on_replica("IG00415"), 1u);
  EXPECT_EQ(filed_on_replica("ER00319"), 1u);
}

// After a failover the old master's engine comes back: its direction is the
// older one, so it refuses to run it (ER00262) and holds none of the pair's
// resources; the reverse scenario's replica side starts on it and what was
// written on the new master since reaches it. A switch-back by command then
// restores the first state.
TEST_F(e2e_failover, AnOldMasterThatComesBackGivesWayAndTheSwitchBackRestoresIt) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  write_owned_file(data() + "/before.txt", "written before the loss", 0640, 1234, 1700000000);
  ASSERT_TRUE(wait_paced([&] { return replica_equal(data(), copy()); }, std::chrono::seconds(60)))
      << describe_differences(data(), copy());
  master.kill();
  ASSERT_EQ(ha_test::ha_world_c::run(world->master, std::string("ip addr del ") + failover_moved_ip + "/24 dev eth0"),
            0);
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running";
  }, std::chrono::seconds(90))) << scenario_list(replica_root, replica_port) << both_traces();
  ASSERT_TRUE(wait_paced([&] { return holds_moved_ip(world->replica); }, std::chrono::seconds(60)))
      << both_traces();
  // The new master's activation has ended once it says so (while it is under
  // way the pair tells its peer no timestamp at all); the pair stays blocked
  // while the taken-over direction runs.
  ASSERT_TRUE(wait_paced([&] { return filed_on_replica("SR00314") >= 1; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_TRUE(blocked_in_list(replica_root, replica_port, 12)) << scenario_list(replica_root, replica_port);
  // The older direction asked of the new master, with its timestamp or none,
  // with the resources' check or without: refused, and the new master goes on.
  const size_t refused_before = filed_on_replica("ER00262") + filed_on_replica("ER00264");
  const std::vector<std::vector<std::string>> older_runs = {{"CheckNetRes=True", "HATimestamp=5"}, {"HATimestamp=5"}, {}};
  for (const std::vector<std::string>& values : older_runs) {
    SCOPED_TRACE(testing::PrintToString(values));
    const std::string answer = send_to(false, "Run", 12, values, "prod=1");
    EXPECT_NE(answer.find("Result=\"False\""), std::string::npos) << answer << both_traces();
  }
  EXPECT_TRUE(wait_paced([&] {
    return filed_on_replica("ER00262") + filed_on_replica("ER00264") >= refused_before + older_runs.size();
  }, std::chrono::seconds(30))) << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(scenario_state(engine_config_dir(replica_root, replica_port), 13), "Running")
      << scenario_list(replica_root, replica_port);
  EXPECT_NE(scenario_state(engine_config_dir(replica_root, replica_port), 12), "Running");
  EXPECT_TRUE(holds_moved_ip(world->replica));
  write_owned_file(copy() + "/after.txt", "written on the new master", 0600, 2345, 1650000000);
  std::filesystem::create_directories(copy() + "/new");
  write_owned_file(copy() + "/new/b.bin", data_pattern(70000, 5), 0644, 3456, 1600000000);

  // What the old master held that its replica never had: a file written
  // after the last acknowledgement, and one changed.
  write_text(data() + "/unacknowledged.txt", "accepted, never sent");
  write_text(data() + "/before.txt", "changed after the last acknowledgement");
  const std::map<std::string, std::string> accepted = not_on_replica();
  // The old master's engine restarts and picks its scenario list up.
  master = start_on(world->master, master_port);
  ASSERT_TRUE(master.ready()) << master.failure();
  ASSERT_TRUE(wait_paced([&] { return ha_test::count_filed(trace(master_root), "ER00262") >= 1; },
                         std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(master_root)) << both_traces();
  EXPECT_FALSE(holds_moved_ip(world->master));
  EXPECT_TRUE(holds_moved_ip(world->replica));
  EXPECT_EQ(world->dns.dig("master.ha.test", "A"), "10.50.0.2\n");
  // The reverse direction runs into it and brings it level with the new master.
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(master_root, master_port), 13) == "Running";
  }, std::chrono::seconds(90))) << scenario_list(master_root, master_port) << both_traces();
  EXPECT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(master_root, master_port), 12) != "Running";
  }, std::chrono::seconds(30))) << scenario_list(master_root, master_port);
  EXPECT_TRUE(wait_paced([&] { return replica_equal(copy(), data()); }, std::chrono::seconds(90)))
      << describe_differences(copy(), data());
  ASSERT_NO_FATAL_FAILURE(expect_kept(accepted));
  EXPECT_EQ(read_text(data() + "/before.txt"), "written before the loss");

  // Back by command from the new master: the first state again.
  const std::string back = send_to(world->replica, replica_root, ha_test::ha_world_c::replica_ip, replica_port,
                                   "StartSwitchover", 13, {"run_reverse_scenario=True"});
  ASSERT_NE(back.find("Result=\"True\""), std::string::npos) << back << both_traces();
  ASSERT_TRUE(wait_paced([&] { return holds_moved_ip(world->master) && !holds_moved_ip(world->replica); }))
      << ha_test::notification_lines(trace(replica_root)) << both_traces();
  EXPECT_TRUE(wait_paced([&] { return world->dns.dig("master.ha.test", "A") == "10.50.0.1\n"; },
                         std::chrono::seconds(30))) << world->dns.dig("master.ha.test", "A");
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(master_root, master_port), 12) == "Running" &&
           scenario_state(engine_config_dir(replica_root, replica_port), 12) == "Running";
  }, std::chrono::seconds(90))) << scenario_list(master_root, master_port) << both_traces();
  EXPECT_EQ(listed(master_root, master_port, 12, "Role"), "Master") << scenario_list(master_root, master_port);
  write_owned_file(data() + "/forward.txt", "forward again", 0600, 4567, 1690000000);
  EXPECT_TRUE(wait_paced([&] { return replica_equal(data(), copy()); }, std::chrono::seconds(60)))
      << describe_differences(data(), copy());
}

namespace {

constexpr const char* group_second_moved_ip = "10.50.0.101";

// Group 7 fails over together: scenario 12 (the pair above) and 22 (its own
// root and moved address), 22 depending on 12; both engines keep the group's file.
class e2e_failover_group : public e2e_failover {
 protected:
  void write_group_pairs() {
    write_pair();
    // 12 is a member of the group.
    const std::string first = engine_config_dir(master_root, master_port) + "/12_1.vkf";
    std::string text = read_text(first);
    const std::string after = "<data label=\"DescendantID\"";
    text.insert(text.find(after), xml_data("GroupID", "7", "Number"));
    write_text(first, text);
    std::filesystem::create_directories(master_root + "/drives/C/data2");
    std::filesystem::create_directories(replica_root + "/drives/C/copy2");
    const std::string body =
        xml_data("GroupID", "7", "Number") + xml_data("DescendantID", "23", "Number") +
        xml_data("IsForward", "True", "Bool") + "<object label=\"Switchover\" id=\"4500\">" +
        xml_data("HostName", "h1", "String") + xml_data("SendPing", "True", "Bool") +
        xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") +
        xml_data("Automatic", "False", "Bool") + xml_data("HeartbeatTimeout", "3", "Number") +
        xml_data("IsAliveTimeout", "10", "Number") + xml_data("PerformAutomatically", "True", "Bool") +
        xml_data("RunReverse", "True", "Bool") +
        "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">"
        "<data label=\"MoveIP\" val=\"True\" type=\"Bool\"><data label=\"IPMask\" val=\"IPAdrMask\" type=\"MultiEntry\">" +
        xml_data("IPMask", std::string(group_second_moved_ip) + "/255.255.255.0", "IPAdrMask") +
        "</data></data></object></object>";
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
    write_text(engine_config_dir(master_root, master_port) + "/22_1.vkf",
               ha_test::scenario_file(
                   {.id = 22, .name = "S22", .application = "FileServer", .product = "Ha"}, body,
                   ha_test::pair_node(1, ha_test::ha_world_c::master_ip, master_port, "C:/data2",
                                      xml_data("Role", "Master", "String"),
                                      ha_test::pair_node(2, ha_test::ha_world_c::replica_ip, replica_port, "C:/copy2",
                                                         xml_data("Role", "Replica", "String"), failover))));
    group_test::group_s g;
    g.members = {{12, 13, ha_test::ha_world_c::master_ip, ha_test::ha_world_c::replica_ip, {}, true},
                 {22, 23, ha_test::ha_world_c::master_ip, ha_test::ha_world_c::replica_ip, {12}, true}};
    g.master_port = master_port;
    g.replica_port = replica_port;
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}}) {
      std::filesystem::create_directories(engine_config_dir(root, port));
      write_text(engine_config_dir(root, port) + "/7.vkf", group_test::group_text(g));
    }
  }
  // GroupStartSwitchover of the whole group on a management connection (kind 0)
  // logged on as the administrator, to the engine of that host.
  std::string group_switchover(bool to_master, bool to_backward, uint32_t dest, bool logon = true) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {to_master ? ha_test::ha_world_c::master_ip : ha_test::ha_world_c::replica_ip,
                   std::to_string(to_master ? master_port : replica_port), "GroupStartSwitchover", "prod=0",
                   logon ? "logon=" + (to_master ? master_spn : replica_spn) : std::string("cfg=0"), "CfgId=7",
                   std::string("switch_to_backward=") + (to_backward ? "True" : "False"),
                   "dest_scen_id=" + std::to_string(dest), "run_reverse_scenario=True"};
    client.env = {"KRB5CCNAME=" + admin_ccache};
    client.root = (to_master ? master_root : replica_root) + "/log";
    client.netns = to_master ? world->master.ns : world->replica.ns;
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    return c.output();
  }
  bool runs(const std::string& root, uint16_t port, uint32_t id) const {
    return scenario_state(engine_config_dir(root, port), id) == "Running";
  }
  // The filed notifications of that id on the replica, in order, by scenario.
  std::vector<uint32_t> replica_order(const std::string& id) const {
    std::vector<uint32_t> out;
    for (const auto& f : ha_test::filed_notifications(trace(replica_root)))
      if (f.id == id) out.push_back(f.scenario_id);
    return out;
  }
};

}  // namespace

// The master of both scenarios of a group that fails over together killed:
// the replica checks the group ready, fails scenario 12 over first and 22
// (which depends on it) after it, both moved addresses answer from the
// replica, and nothing acknowledged is lost.
TEST_F(e2e_failover_group, AGroupFailsOverTogetherInDependencyOrder) {
  write_group_pairs();
  for (const char* ip : {failover_moved_ip, group_second_moved_ip})
    ASSERT_EQ(ha_test::ha_world_c::run(world->master, std::string("ip addr add ") + ip + "/24 dev eth0"), 0);
  ASSERT_NO_FATAL_FAILURE(enable_logons());
  capture.start(VAZED_PATH, master_root);
  replica_capture.start(VAZED_PATH, replica_root);
  ASSERT_NO_FATAL_FAILURE(start_engines());
  for (uint32_t id : {12u, 22u}) {
    const std::string answer = send_master("Run", id, {"CheckNetRes=True", "HATimestamp=5"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << id << answer << both_traces();
  }
  for (uint32_t id : {12u, 22u})
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
      ASSERT_TRUE(wait_paced([&, root = root, port = port] {
        return scenario_state(engine_config_dir(root, port), id) == "Running";
      }, std::chrono::seconds(60))) << id << scenario_list(root, port) << both_traces();
  write_text(data() + "/before", data_pattern(8192, 'b'));
  write_text(master_root + "/drives/C/data2/before", data_pattern(8192, 'c'));
  ASSERT_TRUE(wait_paced([&] {
    return replica_equal(data(), copy()) &&
           replica_equal(master_root + "/drives/C/data2", replica_root + "/drives/C/copy2");
  }, std::chrono::seconds(60))) << describe_differences(data(), copy());

  // The management side's switch-over of the whole group, led by the
  // master's engine, and back, led by the replica's: both scenarios move and
  // return to their first state. Without full rights nothing moves.
  const std::string refused = group_switchover(true, true, 12, false);
  EXPECT_EQ(refused.find("Result=\"True\""), std::string::npos) << refused;
  EXPECT_TRUE(runs(master_root, master_port, 12));
  std::string answer = group_switchover(true, true, 12);
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
  for (uint32_t id : {13u, 23u})
    EXPECT_TRUE(wait_paced([&] { return runs(replica_root, replica_port, id); }, std::chrono::seconds(90)))
        << id << scenario_list(replica_root, replica_port) << both_traces();
  EXPECT_EQ(replica_order("SP00111"), (std::vector<uint32_t>{12, 22}))
      << ha_test::notification_lines(trace(replica_root));
  answer = group_switchover(false, false, 13);
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
  for (uint32_t id : {12u, 22u})
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
      EXPECT_TRUE(wait_paced([&, root = root, port = port] { return runs(root, port, id); },
                             std::chrono::seconds(90)))
          << id << scenario_list(root, port) << both_traces();
  for (const char* ip : {failover_moved_ip, group_second_moved_ip})
    EXPECT_TRUE(wait_paced([&] {
      for (const std::string& a : world->addresses(world->master))
        if (a == std::string(ip) + "/24") return true;
      return false;
    }, std::chrono::seconds(60))) << ip;
  const size_t switched = replica_order("SP00111").size();
  ASSERT_TRUE(wait_paced([&] {
    return replica_equal(data(), copy()) &&
           replica_equal(master_root + "/drives/C/data2", replica_root + "/drives/C/copy2");
  }, std::chrono::seconds(60))) << describe_differences(data(), copy());
  const ha_test::tree_listing_c acknowledged(data()), acknowledged2(master_root + "/drives/C/data2");

  master.kill();
  for (const char* ip : {failover_moved_ip, group_second_moved_ip})
    ASSERT_EQ(ha_test::ha_world_c::run(world->master, std::string("ip addr del ") + ip + "/24 dev eth0"), 0);

  for (uint32_t id : {13u, 23u})
    EXPECT_TRUE(wait_paced([&] {
      return scenario_state(engine_config_dir(replica_root, replica_port), id) == "Running";
    }, std::chrono::seconds(120))) << id << scenario_list(replica_root, replica_port) << both_traces();
  // Checked ready, then 12 before 22 (each scenario's own "switches over with its group").
  EXPECT_GE(replica_order("SP00100").size(), 1u) << ha_test::notification_lines(trace(replica_root));
  std::vector<uint32_t> order = replica_order("SP00111");
  ASSERT_EQ(order.size(), switched + 2) << ha_test::notification_lines(trace(replica_root));
  order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(switched));
  EXPECT_EQ(order, (std::vector<uint32_t>{12, 22})) << ha_test::notification_lines(trace(replica_root));
  // The group's own messages are filed, the end of its failover among them.
  EXPECT_GE(ha_test::count_filed(trace(replica_root), "SP00102"), 1u)
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(ha_test::count_of(trace(replica_root), "Group with id 7 not found"), 0u);
  for (const char* ip : {failover_moved_ip, group_second_moved_ip}) {
    EXPECT_TRUE(wait_paced([&] {
      for (const std::string& a : world->addresses(world->replica))
        if (a == std::string(ip) + "/24") return true;
      return false;
    }, std::chrono::seconds(60))) << ip << testing::PrintToString(world->addresses(world->replica));
    EXPECT_EQ(world->run(world->client, "ping -c1 -W2 " + std::string(ip)), 0) << ip;
  }
  EXPECT_TRUE(ha_test::tree_differences(acknowledged, copy(), {.time_unit_ns = replica_time_unit_ns}).empty())
      << describe_differences(data(), copy());
  EXPECT_TRUE(ha_test::tree_differences(acknowledged2, replica_root + "/drives/C/copy2",
                                        {.time_unit_ns = replica_time_unit_ns})
                  .empty());
}

namespace {

// The pair with a witness on the DNS host (ha_witness in its namespace),
// named in both engines' settings; which hosts hold the moved address is
// looked at every 100 ms.
class e2e_failover_witness : public e2e_failover {
 protected:
  void TearDown() override {
    stop_sampling();
    if (witness.running()) witness.kill();
    e2e_failover::TearDown();
  }
  void start_witness() {
    witness_port = ha_test::free_port();
    ha_test::launch_s launch;
    launch.program = HA_WITNESS_PATH;
    launch.args = {"-p", std::to_string(witness_port)};
    witness = world->start_engine(world->dns_host, launch);
    ASSERT_TRUE(witness.ready()) << witness.failure();
    for (const std::string& root : {master_root, replica_root})
      write_text(root + "/haengine.cfg", read_text(root + "/haengine.cfg") + "HAWitness = \"" +
                                             ha_test::ha_world_c::dns_ip + ":" + std::to_string(witness_port) + "\"\n");
  }
  struct slot_s {
    bool master, replica;
  };
  void start_sampling() {
    sampler = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any tick;
      std::unique_lock l(m);
      while (!stop.stop_requested()) {
        const slot_s slot{holds_moved(world->master), holds_moved(world->replica)};
        {
          std::lock_guard<std::mutex> hold(slots_lock);
          slots.push_back(slot);
        }
        tick.wait_for(l, stop, std::chrono::milliseconds(100), [] { return false; });
      }
    });
  }
  void stop_sampling() {
    if (!sampler.joinable()) return;
    sampler.request_stop();
    sampler.join();
  }
  size_t slot_count() {
    std::lock_guard<std::mutex> hold(slots_lock);
    return slots.size();
  }
  std::string witness_said() const { return read_text(world->root(world->dns_host) + "/child_out.txt"); }

  ha_test::process_c witness;
  uint16_t witness_port = 0;
  std::jthread sampler;
  std::mutex slots_lock;
  std::vector<slot_s> slots;
};

}  // namespace

// Only the path between master and replica cut, both still reaching the
// witness and the clients: the replica loses the master, the witness refuses
// it the lease the master keeps renewing, and the master alone answers for
// the address through cut and heal, everything it accepted reaching the
// replica afterwards. Then the master's own link cut: it cannot renew, gives
// the address up and stops before its lease lapses, and only then does the
// witness grant the replica the takeover; once the link is back, what the old
// master accepted meanwhile is kept aside as the younger direction levels it.
TEST_F(e2e_failover_witness, APartitionLeavesOneMasterAndALostMasterStopsBeforeItsReplicaTakesOver) {
  ASSERT_NO_FATAL_FAILURE(start_witness());
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_TRUE(wait_paced([&] { return witness_said().find("pair 12: lease held by 10.50.0.1") != std::string::npos; },
                         std::chrono::seconds(30)))
      << witness_said() << both_traces();
  start_sampling();
  std::filesystem::create_directories(data() + "/w");
  start_writer(1);
  ASSERT_TRUE(ha_test::wait_for([&] { return written >= 10; }));

  world->set_isolated(world->master, true);
  world->set_isolated(world->replica, true);
  const size_t cut_from = slot_count();
  ASSERT_TRUE(wait_paced([&] { return filed_on_replica("WR00292") >= 1; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root)) << witness_said();
  // Asked again each heartbeat, refused each time: no takeover for another time-out.
  EXPECT_FALSE(wait_paced([&] { return filed_on_replica("ER00341") != 0 || holds_moved(world->replica); },
                          std::chrono::seconds(10)))
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_TRUE(holds_moved(world->master));
  EXPECT_EQ(ha_test::count_filed(trace(master_root), "ER00294"), 0u) << ha_test::notification_lines(trace(master_root));
  world->set_isolated(world->master, false);
  world->set_isolated(world->replica, false);
  ASSERT_TRUE(ha_test::wait_for([&] { return slot_count() >= cut_from + 20; }));
  stop_writer();
  // The writer stopped, the master's tree stays as it is: listed once.
  const ha_test::tree_listing_c accepted_by_master(data());
  ASSERT_TRUE(wait_paced([&] { return replica_equal(accepted_by_master, copy()); }, std::chrono::seconds(90)))
      << describe_differences(data(), copy());
  EXPECT_EQ(filed_on_replica("ER00341"), 0u);
  {
    std::lock_guard<std::mutex> hold(slots_lock);
    for (size_t i = 0; i < slots.size(); ++i)
      EXPECT_TRUE(slots[i].master && !slots[i].replica) << "slot " << i << " of " << slots.size();
  }

  // The master's link cut: it stops serving first.
  std::filesystem::create_directories(data() + "/w/late");
  const int before_cut = written;
  start_writer(before_cut + 1);
  ASSERT_TRUE(ha_test::wait_for([&] { return written >= before_cut + 10; }));
  world->set_bridge_link(world->master, false);
  ASSERT_TRUE(wait_paced([&] { return !holds_moved(world->master); }, std::chrono::seconds(30)))
      << ha_test::notification_lines(trace(master_root));
  stop_writer();
  EXPECT_EQ(ha_test::count_filed(trace(master_root), "ER00294"), 1u) << ha_test::notification_lines(trace(master_root));
  ASSERT_TRUE(wait_paced([&] { return holds_moved(world->replica); }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root)) << witness_said();
  EXPECT_GE(filed_on_replica("IR00292"), 1u);
  EXPECT_NE(witness_said().find("pair 12: lease held by 10.50.0.2"), std::string::npos) << witness_said();
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running";
  }, std::chrono::seconds(60))) << scenario_list(replica_root, replica_port);
  const std::map<std::string, std::string> accepted = not_on_replica();
  EXPECT_FALSE(accepted.empty());
  world->set_bridge_link(world->master, true);
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(master_root, master_port), 13) == "Running";
  }, std::chrono::seconds(90))) << scenario_list(master_root, master_port) << both_traces();
  // Nothing writes to the new master's tree: listed once.
  const ha_test::tree_listing_c new_master(copy());
  ASSERT_TRUE(wait_paced([&] { return replica_equal(new_master, data()); }, std::chrono::seconds(90)))
      << describe_differences(copy(), data());
  expect_kept(accepted);
  stop_sampling();
  // Never both; the old master's last slot before the new master's first.
  size_t last_master = 0, first_replica = slots.size();
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_FALSE(slots[i].master && slots[i].replica) << "slot " << i;
    if (slots[i].master) last_master = i;
    if (slots[i].replica && first_replica == slots.size()) first_replica = i;
  }
  EXPECT_LT(last_master, first_replica);
}

// The same cut of the master-replica path without a witness, as the README
// says: the replica decides alone and takes over, so both hosts hold the
// address until the path is back; then the younger direction wins, the old
// master gives way, and what it accepted meanwhile is kept aside.
TEST_F(e2e_failover_witness, WithoutAWitnessACutPathLetsBothServeUntilItHeals) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  start_sampling();
  world->set_isolated(world->master, true);
  world->set_isolated(world->replica, true);
  ASSERT_TRUE(wait_paced([&] { return holds_moved(world->replica); }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_TRUE(holds_moved(world->master));
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running";
  }, std::chrono::seconds(60))) << scenario_list(replica_root, replica_port);
  // The old master, still serving, accepts what its clients write.
  for (int n = 1; n <= 5; ++n) write_text(data() + "/split_" + std::to_string(n), data_pattern(2000 + n, 's'));
  const std::map<std::string, std::string> accepted = not_on_replica();
  world->set_isolated(world->master, false);
  world->set_isolated(world->replica, false);
  ASSERT_TRUE(wait_paced([&] { return !holds_moved(world->master); }, std::chrono::seconds(90)))
      << both_traces();
  // Nothing writes to the new master's tree: listed once.
  const ha_test::tree_listing_c new_master(copy());
  ASSERT_TRUE(wait_paced([&] { return replica_equal(new_master, data()); }, std::chrono::seconds(90)))
      << describe_differences(copy(), data());
  expect_kept(accepted);
  stop_sampling();
  size_t both = 0;
  for (const slot_s& s : slots) both += s.master && s.replica;
  EXPECT_GT(both, 0u);
  EXPECT_TRUE(slots.back().replica && !slots.back().master);
}
