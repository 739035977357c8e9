// An HA scenario (product Ha, a file server) across real engine processes: the
// master with the capture daemon and its failover replica. It runs as a
// replication scenario under the HA core; both engines' scenario lists carry
// the pair, a change on the master reaches the replica, and the replica's
// observer acts on the HA mark of the master's stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e_engines.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_ha);

using namespace engine_test;

namespace {

class e2e_ha : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    // The HA mark goes into the stream as it is, without a shadow copy.
    seed_pair("EnableVSSForBookmark = False\n");
    std::filesystem::create_directories(replica_root + "/drives/C/copy");
  }
  void TearDown() override {
    for (child_s* e : {&master, &replica})
      if (e->running()) e->kill();
    capture_engines::TearDown();
  }
  // Forward 12 of the pair 12 / 13; host 2 is the failover replica.
  void write_ha_scenario(const std::string& is_alive = "") {
    using ha_test::xml_data;
    const std::string body =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("FromMasterPingIP", "127.0.0.1", "IPAddr") + xml_data("FromReplicaPingIP", "127.0.0.1", "IPAddr") +
        xml_data("Automatic", "False", "Bool") + is_alive + "</object>";
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
    write_text(engine_config_dir(master_root, master_port) + "/12_1.vkf",
               ha_test::scenario_file({.id = 12, .name = "S12", .product = "Ha"}, body,
                                      ha_test::local_node(1, master_port, "C:/data", xml_data("Role", "Master", "String"),
                                                          ha_test::local_node(2, replica_port, "C:/copy",
                                                                              xml_data("Role", "Replica", "String"),
                                                                              failover))));
  }
  std::string both_traces() const {
    return "--- master\n" + trace(master_root) + "--- replica\n" + trace(replica_root);
  }
  std::string list_of(const std::string& root, uint16_t port) const { return scenario_list(root, port); }
  // The pair running on both engines.
  void run_pair() {
    ASSERT_NO_FATAL_FAILURE(start_engines({&master, master_root, master_port}, {{&replica, replica_root, replica_port}}));
    const std::string answer = send(master_root, master_port, "Run", {"CheckNetRes=True", "HATimestamp=5"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
      ASSERT_TRUE(ha_test::wait_for([&, root = root, port = port] {
        return scenario_state(engine_config_dir(root, port), 12) == "Running";
      }, std::chrono::seconds(60))) << list_of(root, port) << both_traces();
  }
  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  child_s master, replica;
};

}  // namespace

TEST_F(e2e_ha, AFileServerPairRunsFromMasterToReplica) {
  write_ha_scenario();
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, master_root, master_port}, {{&replica, replica_root, replica_port}}));
  const std::string answer = send(master_root, master_port, "Run", {"CheckNetRes=True", "HATimestamp=5"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return scenario_state(engine_config_dir(replica_root, replica_port), 12) == "Running"; },
                                std::chrono::seconds(60)))
      << list_of(replica_root, replica_port) << both_traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return scenario_state(engine_config_dir(master_root, master_port), 12) == "Running"; },
                                std::chrono::seconds(60)))
      << list_of(master_root, master_port) << both_traces();

  // Nothing of the run was refused as not available.
  for (const std::string& root : {master_root, replica_root})
    EXPECT_EQ(ha_test::count_filed(trace(root), "ER09901"), 0u) << ha_test::notification_lines(trace(root));

  // Both scenario lists carry the pair: forward 12, its reverse 13.
  for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}}) {
    EXPECT_TRUE(ha_test::wait_for([&, root = root, port = port] {
      const std::string list = list_of(root, port);
      return list.find("IsForwardScenario=\"True\"") != std::string::npos &&
             list.find("ReverseScenarioID=\"13\"") != std::string::npos;
    })) << list_of(root, port);
  }
  EXPECT_NE(list_of(master_root, master_port).find("HATimestamp=\"5\""), std::string::npos)
      << list_of(master_root, master_port);

  // A change on the master reaches the replica.
  write_text(master_root + "/drives/C/data/f.txt", "switch me over");
  EXPECT_TRUE(ha_test::wait_for([&] { return read_file(replica_root + "/drives/C/copy/f.txt") == "switch me over"; },
                                std::chrono::seconds(60)))
      << both_traces();

  // The mark the master's HA module puts into the stream (a user event of
  // kind 2, "HA") is told to the master by the replica's observer once
  // applied: HAChangesReplicated over a proven HA connection reaches the
  // master's HA receiver, which posts the stop task of a switch-over.
  const std::string mark = send(master_root, master_port, "AddUserEvent", {"Type=2", "Message=HA"});
  EXPECT_NE(mark.find("Result=\"True\""), std::string::npos) << mark << both_traces();
  EXPECT_TRUE(ha_test::wait_for([&] {
    return trace(master_root).find("Post [HA task stop scenario] for sc_id 12") != std::string::npos;
  })) << both_traces();
  EXPECT_EQ(trace(master_root).find("HA connection for scenario 12 from"), std::string::npos) << both_traces();
  EXPECT_EQ(trace(replica_root).find("Fail to send HA command from host 2 of scenario 12 to its master."),
            std::string::npos)
      << both_traces();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The failover replica checks the master once a heartbeat (3 s, the least)
// and, the master killed, reports it unreachable once the is-alive time-out
// (10 s, the least) has passed without a good check, and asks nothing of it;
// the master restarted, the checks reach it again.
TEST_F(e2e_ha, TheReplicaChecksTheMasterEveryHeartbeatAndReportsItsLoss) {
  using ha_test::xml_data;
  write_ha_scenario(xml_data("HeartbeatTimeout", "3", "Number") + xml_data("IsAliveTimeout", "10", "Number") +
                    xml_data("PerformAutomatically", "False", "Bool"));
  // The replica's adapter is connected: its failed checks count.
  std::filesystem::create_directories(replica_root + "/network");
  write_text(replica_root + "/network/adapters.cfg", "[1]\nNetConnectionStatus = 2\n");
  ASSERT_NO_FATAL_FAILURE(run_pair());
  const std::string received = "Received command HAIsAlive";
  // Three checks arrive at the master, a heartbeat or more apart, and none fails.
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(ha_test::wait_for([&] { return count_of(trace(master_root), received) >= 3; }, std::chrono::seconds(30)))
      << both_traces();
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::seconds(3));
  for (const char* id : {"SR00339", "SR00340", "SR00341", "ER00341"})
    EXPECT_EQ(ha_test::count_filed(trace(replica_root), id), 0u) << id << "\n" << ha_test::notification_lines(trace(replica_root));

  master.kill();
  const auto killed = std::chrono::steady_clock::now();
  // SR00340 with the text it carries for "No Connection", filed by the replica.
  const std::string lost = "The master is not alive: The master cannot be reached";
  ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_filed(trace(replica_root), "SR00340") >= 1; },
                                std::chrono::seconds(40)))
      << both_traces();
  EXPECT_NE(ha_test::notification_lines(trace(replica_root)).find(lost), std::string::npos)
      << ha_test::notification_lines(trace(replica_root));
  // The last good check came at most a heartbeat before the kill.
  EXPECT_GE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(7));
  // An unreachable master is not asked to restart its application.
  EXPECT_EQ(trace(replica_root).find("cannot send command to restart database"), std::string::npos);
  EXPECT_EQ(ha_test::count_filed(trace(replica_root), "SR00341"), 0u);

  // The master back: it runs the pair afresh, which restarts the replica's
  // checks (a new task, no failure behind it), and they reach it again.
  const size_t before = count_of(trace(master_root), received);
  ASSERT_TRUE(master.restart()) << master.failure();
  EXPECT_TRUE(ha_test::wait_for([&] { return count_of(trace(master_root), received) >= before + 2; },
                                std::chrono::seconds(30)))
      << both_traces();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The is-alive checks from the management side: the master is not the
// failover replica (ER00216); a manual stop of the replica's checks (through
// the master) is kept in its scenario list, an automatic start does not end
// it, a manual start does.
TEST_F(e2e_ha, TheIsAliveChecksAreStartedAndStoppedFromTheManagementSide) {
  write_ha_scenario();
  ASSERT_NO_FATAL_FAILURE(run_pair());
  send(master_root, master_port, "StartIsAlive");
  EXPECT_TRUE(ha_test::wait_for([&] { return ha_test::count_filed(trace(master_root), "ER00216") == 1; }))
      << ha_test::notification_lines(trace(master_root));
  const std::string suspended = "IsAliveManualSuspend=\"True\"";
  const auto list = [&] { return list_of(replica_root, replica_port); };
  const size_t stops = ha_test::count_filed(trace(replica_root), "SR00402");
  send(master_root, master_port, "StopIsAlive", {"to=2"});
  ASSERT_TRUE(ha_test::wait_for([&] { return list().find(suspended) != std::string::npos; })) << list() << both_traces();
  EXPECT_EQ(ha_test::count_filed(trace(replica_root), "SR00402"), stops + 1);
  // An automatic start leaves the manual suspension; a manual one ends it.
  const size_t starts = ha_test::count_filed(trace(replica_root), "SR00401");
  send(master_root, master_port, "StartIsAlive", {"to=2", "Auto=True"});
  ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_filed(trace(replica_root), "SR00401") == starts + 1; }));
  EXPECT_NE(list().find(suspended), std::string::npos) << list();
  send(master_root, master_port, "StartIsAlive", {"to=2"});
  EXPECT_TRUE(ha_test::wait_for([&] { return list().find(suspended) == std::string::npos; })) << list();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
