// An application family that only the test program registers (haengine_doubles
// with HA_DOUBLES_FAMILY=1: custom applications, each step it takes a line of
// "<host root>/family.log", down while "<host root>/family_down" lies there)
// moved by the engines' real HA core on the hosts of a switch-over
// (testing/ha_world.h): a switch-over by command stops it on the master and
// starts it on the replica, and once the new master's family answers down the
// old master takes it back by a failover. The core knows nothing of the family.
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

// Engine processes, the capture daemons' mounts and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_ha_family);

using namespace engine_test;
using ha_test::xml_data;

namespace {

// The test program with the real HA core, replication path and family.
ha_test::engine_kind_s family_kind() {
  ha_test::engine_kind_s k = program_kind();
  k.program = HAENGINE_DOUBLES_PATH;
  k.name = "haengine_doubles";
  return k;
}

const std::vector<std::string> family_env = {"HA_DOUBLES_REAL_HA=1", "HA_DOUBLES_FAMILY=1",
                                             "HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_REAL_CAPTURE=1",
                                             "HA_DOUBLES_REAL_RECEIVER=1"};

std::string family_node(int index, const char* ip, uint16_t port, const std::string& dir, const std::string& props,
                        const std::string& below = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", "h" + n, "String") + xml_data("IP", ip, "IPAddr") + xml_data("Index", n, "Number") +
         xml_data("Data_IP", ip, "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
         ha_test::root_dir(dir) + props + "</object>" + below + "</object>";
}

class e2e_ha_family : public ha_test::engine_tree_fixture {
 protected:
  e2e_ha_family() : engine_tree_fixture(family_kind()) {}
  void SetUp() override {
    engine_tree_fixture::SetUp();
    world = std::make_unique<ha_test::ha_world_c>(ha_test::ha_world_c::dns_e::none);
    ASSERT_TRUE(world->ready()) << world->failure();
    master_root = world->root(world->master);
    replica_root = world->root(world->replica);
    master_port = ha_test::free_port();
    replica_port = ha_test::free_port();
    seed(master_root, master_port, "EnableVSSForBookmark = False\n");
    seed(replica_root, replica_port, "EnableVSSForBookmark = False\n");
    // The engines' clocks run three times as fast: the is-alive cycles pass in a third of the time.
    for (const std::string& root : {master_root, replica_root}) write_text(root + "/clock_speed", "3\n");
  }
  void TearDown() override {
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    replica_capture.stop();
    world.reset();
    engine_tree_fixture::TearDown();
  }
  // Pair 12 / 13 of a custom application, host 2 the failover replica,
  // switched over automatically with the reverse run: is-alive every 3 s
  // with a time-out of 10 s.
  void write_pair() {
    std::filesystem::create_directories(master_root + "/drives/C/data");
    std::filesystem::create_directories(replica_root + "/drives/C/copy");
    const std::string text =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("SendPing", "True", "Bool") + xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") +
        xml_data("Automatic", "True", "Bool") + xml_data("HeartbeatTimeout", "3", "Number") +
        xml_data("IsAliveTimeout", "10", "Number") + xml_data("PerformAutomatically", "True", "Bool") +
        xml_data("RunReverse", "True", "Bool") + "</object>";
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
    write_text(engine_config_dir(master_root, master_port) + "/12_1.vkf",
               ha_test::scenario_file({.id = 12, .name = "S12", .application = "CustomApp", .product = "Ha"}, text,
                                      family_node(1, ha_test::ha_world_c::master_ip, master_port, "C:/data",
                                                  xml_data("Role", "Master", "String"),
                                                  family_node(2, ha_test::ha_world_c::replica_ip, replica_port,
                                                              "C:/copy", xml_data("Role", "Replica", "String"),
                                                              failover))));
  }
  ha_test::process_c start_on(const ha_test::ha_world_c::host_t& host, uint16_t port) {
    ha_test::launch_s launch;
    launch.program = HAENGINE_DOUBLES_PATH;
    launch.args = {"-p", std::to_string(port)};
    launch.env = family_env;
    return world->start_engine(host, launch);
  }
  // A management command from inside the host to its engine at its own address.
  std::string send_in(const ha_test::ha_world_c::host_t& host, const char* address, const std::string& root,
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
  static bool wait_paced(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    auto next = std::chrono::steady_clock::now();
    return ha_test::wait_for([&] {
      if (std::chrono::steady_clock::now() < next) return false;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      return condition();
    }, limit);
  }
  bool running(const std::string& root, uint16_t port, uint32_t id) const {
    return wait_paced([&] { return scenario_state(engine_config_dir(root, port), id) == "Running"; });
  }
  static std::string steps(const std::string& root) { return read_text(root + "/family.log"); }
  static size_t count_step(const std::string& root, const std::string& step) {
    return ha_test::count_of(steps(root), step + " 12\n");
  }
  // Whether the host filed the ids in this order (others may come between).
  bool filed_in_order(const std::string& root, const std::vector<std::string>& ids) const {
    size_t at = 0;
    for (const auto& f : ha_test::filed_notifications(trace(root)))
      if (at < ids.size() && f.id == ids[at]) ++at;
    return at == ids.size();
  }
  std::string both() const {
    return "--- master\n" + steps(master_root) + ha_test::notification_lines(trace(master_root)) + "--- replica\n" +
           steps(replica_root) + ha_test::notification_lines(trace(replica_root));
  }

  std::unique_ptr<ha_test::ha_world_c> world;
  ha_test::capture_daemon_s capture, replica_capture;
  ha_test::process_c master, replica;
  std::string master_root, replica_root;
  uint16_t master_port = 0, replica_port = 0;
};

}  // namespace

// The pair runs with the family's is-alive answers; the switch-over by
// command stops the family on the master and starts it on the replica, which
// runs the reverse direction as master. Its family then answers down: the new
// master's own check tries it once more and hands over, and the old master,
// whose check reads the family's reason, takes the application back by a
// failover and starts it.
TEST_F(e2e_ha_family, AFamilyOnlyTheTestProgramRegistersIsSwitchedOverAndFailedOver) {
  write_pair();
  capture.start(VAZED_PATH, master_root);
  replica_capture.start(VAZED_PATH, replica_root);
  replica = start_on(world->replica, replica_port);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  master = start_on(world->master, master_port);
  ASSERT_TRUE(master.ready()) << master.failure();
  const std::string run = send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port, "Run", 12,
                                  {"CheckNetRes=True", "HATimestamp=5"});
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << both();
  ASSERT_TRUE(running(master_root, master_port, 12) && running(replica_root, replica_port, 12)) << both();
  // The standby's application stopped at the run; the replica's checks reach the master's family.
  ASSERT_TRUE(wait_paced([&] { return count_step(master_root, "alive") >= 1; })) << both();
  EXPECT_EQ(steps(replica_root).rfind("stop 12\n", 0), 0u) << both();
  EXPECT_EQ(count_step(master_root, "stop"), 0u) << both();

  const std::string over = send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port,
                                   "StartSwitchover", 12, {"run_reverse_scenario=True"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << both();
  ASSERT_TRUE(running(replica_root, replica_port, 13) && running(master_root, master_port, 13)) << both();
  EXPECT_NE(scenario_state(engine_config_dir(master_root, master_port), 12), "Running");
  EXPECT_GE(count_step(master_root, "stop"), 1u) << both();
  EXPECT_EQ(count_step(replica_root, "after failover"), 1u) << both();
  EXPECT_TRUE(filed_in_order(master_root, {"SR00181", "IR00308", "IR00312", "SR00096"})) << both();
  EXPECT_TRUE(filed_in_order(replica_root, {"SR00294", "SR00014", "IR00304", "SR00314"})) << both();

  // The new master's family down.
  const size_t started = count_step(master_root, "after failover");
  write_text(replica_root + "/family_down", "");
  ASSERT_TRUE(wait_paced([&] { return count_step(master_root, "after failover") > started; })) << both();
  ASSERT_TRUE(wait_paced([&] { return filed_in_order(master_root, {"ER00341", "SR00294", "IR00304", "SR00314"}); }))
      << both();
  EXPECT_TRUE(filed_in_order(replica_root, {"SR00314", "IR00302", "ER00337", "IR00308", "IR00312", "SR00096"}))
      << both();
  bool reason = false;
  for (const auto& f : ha_test::filed_notifications(trace(master_root)))
    reason = reason || (f.id == "ER00341" && f.text.find("The test family is down") != std::string::npos);
  EXPECT_TRUE(reason) << both();
}
