// The failover across real engines on the hosts of a switch-over
// (testing/ha_world.h): the master's engine is killed, and once the is-alive
// time-out has passed the replica takes the pair over.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "ha_world.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's mount and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_failover);

using namespace engine_test;
using ha_test::xml_data;

namespace {

constexpr const char* failover_moved_ip = "10.50.0.100";

std::string failover_node(int index, const char* ip, uint16_t port, const std::string& dir, const std::string& props,
                          const std::string& below = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", "h" + n, "String") + xml_data("IP", ip, "IPAddr") + xml_data("Index", n, "Number") +
         xml_data("Data_IP", ip, "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
         ha_test::root_dir(dir) + props + "</object>" + below + "</object>";
}

std::string failover_addresses(const std::string& label, const std::vector<std::string>& entries) {
  std::string text = "<data label=\"" + label + "\" val=\"IPAddr\" type=\"MultiEntry\">";
  for (const std::string& e : entries) text += xml_data(label, e, "IPAddr");
  return text + "</data>";
}

class e2e_failover : public ha_test::engine_tree_fixture {
 protected:
  e2e_failover() : engine_tree_fixture(program_kind()) {}
  void SetUp() override {
    engine_tree_fixture::SetUp();
    world = std::make_unique<ha_test::ha_world_c>();
    ASSERT_TRUE(world->ready()) << world->failure();
    // The client takes every gratuitous ARP at once.
    ASSERT_EQ(ha_test::ha_world_c::run(world->client, "sysctl -qw net.ipv4.neigh.eth0.locktime=0"), 0);
    master_root = world->root(world->master);
    replica_root = world->root(world->replica);
    master_port = ha_test::free_port();
    replica_port = ha_test::free_port();
    seed(master_root, master_port, "EnableVSSForBookmark = False\n");
    seed(replica_root, replica_port, "EnableVSSForBookmark = False\n");
  }
  void TearDown() override {
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    world.reset();
    engine_tree_fixture::TearDown();
  }

  // The file-server pair 12 / 13 that fails over by itself: is-alive every
  // 3 s with a time-out of 10 s, the reverse run, the moved address and the
  // master's name on the first DNS server.
  void write_pair() {
    std::filesystem::create_directories(master_root + "/drives/C/data");
    std::filesystem::create_directories(replica_root + "/drives/C/copy");
    const std::string redirection =
        "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">"
        "<data label=\"MoveIP\" val=\"True\" type=\"Bool\">"
        "<data label=\"IPMask\" val=\"IPAdrMask\" type=\"MultiEntry\">" +
        xml_data("IPMask", std::string(failover_moved_ip) + "/255.255.255.0", "IPAdrMask") +
        "</data></data><object label=\"RedirectDNS\" id=\"4700\" status=\"True\">" +
        failover_addresses("DNS_ServerIPs", {ha_test::ha_world_c::dns_ip}) + xml_data("DNS_TTL", "60", "Number") +
        xml_data("DNS_KeyFilename", world->dns.key_file(), "String") +
        failover_addresses("MasterIPinDNS", {ha_test::ha_world_c::master_ip}) +
        failover_addresses("ReplicaIPinDNS", {ha_test::ha_world_c::replica_ip}) + "</object></object>";
    const std::string text =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("SendPing", "True", "Bool") + xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") +
        xml_data("Automatic", "False", "Bool") + xml_data("HeartbeatTimeout", "3", "Number") +
        xml_data("IsAliveTimeout", "10", "Number") + xml_data("PerformAutomatically", "True", "Bool") +
        xml_data("RunReverse", "True", "Bool") + xml_data("MasterFQName", "master.ha.test", "String") + redirection +
        "</object>";
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
    write_text(engine_config_dir(master_root, master_port) + "/12_1.vkf",
               ha_test::scenario_file({.id = 12, .name = "S12", .application = "FileServer", .product = "Ha"}, text,
                                      failover_node(1, ha_test::ha_world_c::master_ip, master_port, "C:/data",
                                                    xml_data("Role", "Master", "String"),
                                                    failover_node(2, ha_test::ha_world_c::replica_ip, replica_port,
                                                                  "C:/copy", xml_data("Role", "Replica", "String"),
                                                                  failover))));
  }
  std::string send_master(const std::string& command, uint32_t id, const std::vector<std::string>& values = {}) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {"127.0.0.1", std::to_string(master_port), command, "prod=1", "cfg=" + std::to_string(id), "host=1"};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = master_root + "/log";
    client.netns = world->master.ns;
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    return c.output();
  }
  static bool wait_paced(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto next = std::chrono::steady_clock::now();
    return ha_test::wait_for([&] {
      if (std::chrono::steady_clock::now() < next) return false;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      return condition();
    }, limit);
  }
  std::string both_traces() const {
    return "--- master\n" + trace(master_root) + "--- replica\n" + trace(replica_root);
  }
  size_t filed_on_replica(const std::string& id) const {
    size_t n = 0;
    for (const auto& f : ha_test::filed_notifications(trace(replica_root))) n += f.id == id;
    return n;
  }
  std::unique_ptr<ha_test::ha_world_c> world;
  ha_test::capture_daemon_s capture;
  ha_test::process_c master, replica;
  std::string master_root, replica_root;
  uint16_t master_port = 0, replica_port = 0;
};

}  // namespace

// The master's engine killed: nothing happens before the is-alive time-out;
// then the replica reports the loss (ER00341) and takes the pair over: the
// old direction stops here and the reverse scenario's start is queued.
TEST_F(e2e_failover, AKilledMasterIsTakenOverAfterTheIsAliveTimeout) {
  write_pair();
  capture.start(VAZED_PATH, master_root);
  ha_test::launch_s launch;
  launch.program = HAENGINE_PATH;
  launch.args = {"-p", std::to_string(replica_port)};
  replica = world->start_engine(world->replica, launch);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  launch.args = {"-p", std::to_string(master_port)};
  master = world->start_engine(world->master, launch);
  ASSERT_TRUE(master.ready()) << master.failure();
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
  EXPECT_EQ(filed_on_replica("ER00341"), 0u);

  master.kill();
  // The last good check came at most a heartbeat before the kill: nothing for
  // the time-out less a heartbeat (5 s of its 7 looked at).
  EXPECT_FALSE(wait_paced([&] { return filed_on_replica("ER00341") != 0; }, std::chrono::seconds(5)))
      << ha_test::notification_lines(trace(replica_root));
  ASSERT_TRUE(wait_paced([&] { return filed_on_replica("ER00341") == 1; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root));
  EXPECT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 12) == "Stop";
  }, std::chrono::seconds(60))) << scenario_list(replica_root, replica_port);
  // The blocked direction's timestamps, as the replica tells a host of the pair.
  ha_test::launch_s ask;
  ask.program = Z_SENDER_PATH;
  ask.args = {ha_test::ha_world_c::replica_ip, std::to_string(replica_port), "GetHATimestamp", "prod=2", "cfg=12",
              "host=2"};
  ask.root = master_root + "/log";
  ask.netns = world->master.ns;
  ha_test::process_c asked = ha_test::spawn(ask);
  asked.wait();
  EXPECT_NE(asked.output().find("HATimestamp=\"0\" Timestamp=\"4294967295\""), std::string::npos) << asked.output();
  EXPECT_TRUE(wait_paced([&] {
    return trace(replica_root).find("Post [HA task start scenario] for sc_id 13") != std::string::npos;
  }, std::chrono::seconds(30))) << both_traces();
}
