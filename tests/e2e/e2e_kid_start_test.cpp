// Two engine processes: a master whose scenario is run by the user connects
// its replica, finds the replica's copy stopped, sends it the configuration
// and starts it. (The journal half of the data path is tested elsewhere.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "e2e_engines.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_kid_start);

using namespace engine_test;
using ha_test::wait_for;

class e2e_kid_start : public two_engines {
 protected:
  // A master and its replica on ports of their own; the user runs the master's
  // scenario and the replica, sent its configuration, runs it too.
  void run_master_and_replica() {
    master_port = ha_test::free_port();
    replica_port = ha_test::free_port();
    m = _root + "/m";
    r = _root + "/r";
    seed(m, master_port);
    seed(r, replica_port);
    write_scenario(m, master_port, replica_port);
    ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port}, {{&replica, r, replica_port}}));
    const std::string run = send(m, master_port, "Run");
    EXPECT_NE(run.find("Result=\"True\""), std::string::npos) << run;
    list = config_dir(r, replica_port) + "/cfg_list.xml";
    ASSERT_TRUE(wait_for([&] { return read_text(list).find("State=\"Running\"") != std::string::npos; }))
        << read_text(list) << trace(r);
  }

  uint16_t master_port = 0, replica_port = 0;
  std::string m, r;
  std::string list;  // the replica's scenario list
};

TEST_F(e2e_kid_start, TheMasterStartsAStoppedReplicaWithItsConfiguration) {
  ASSERT_NO_FATAL_FAILURE(run_master_and_replica());
  EXPECT_NE(read_text(list).find("Role=\"Replica\""), std::string::npos);
  const std::string received = read_text(config_dir(r, replica_port) + "/12_2.vkf");
  EXPECT_NE(received.find("\"ScenarioID\" val=\"12\""), std::string::npos) << received;

  // The master's connector saw the state, sent the files and "Run", and took
  // the kid over on its answer; the kid never looked lost.
  ASSERT_TRUE(wait_for([&] { return trace(m).find("Received answer to command Run") != std::string::npos; }))
      << trace(m);
  const std::string t = trace(m);
  EXPECT_NE(t.find("State of scenario 12 on host h2 is Stop"), std::string::npos);
  EXPECT_NE(t.find("Config file"), std::string::npos);
  EXPECT_NE(t.find("Command Run sent to h2"), std::string::npos);
  EXPECT_EQ(t.find("ER00069"), std::string::npos);
  EXPECT_EQ(t.find("Run at replica h2 returned false"), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The replica's engine stopped while its master's connection is up: every
// scenario object and its connection's thread end before the process does
// (a sanitizer build reports nothing, leaks included), and the scenario list
// keeps the running replica for the next start.
TEST_F(e2e_kid_start, AReplicaStoppedUnderItsLiveMasterEndsWholeAndKeepsItsList) {
  ASSERT_NO_FATAL_FAILURE(run_master_and_replica());
  EXPECT_EQ(replica.stop(), 0) << replica.output();
  EXPECT_EQ(replica.output().find("Sanitizer"), std::string::npos) << replica.output();
  EXPECT_NE(read_text(list).find("State=\"Running\""), std::string::npos) << read_text(list);
  EXPECT_EQ(master.stop(), 0) << master.output();
}

// Both engines stopped while the scenario's connection between them is up,
// the master first: each joins its connection's receiving thread and frees its
// scenario objects before main returns, and the leak checker, on for these
// processes whatever the test's own settings, reports nothing.
TEST_F(e2e_kid_start, EnginesStoppedWithTheirConnectionUpEndWholeUnderTheLeakChecker) {
  const uint16_t master_port = ha_test::free_port(), replica_port = ha_test::free_port();
  const std::string m = _root + "/m", r = _root + "/r";
  seed(m, master_port);
  seed(r, replica_port);
  write_scenario(m, master_port, replica_port);
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=1"};
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port}, {{&replica, r, replica_port}}, env));
  const std::string run = send(m, master_port, "Run");
  EXPECT_NE(run.find("Result=\"True\""), std::string::npos) << run;
  const std::string list = config_dir(r, replica_port) + "/cfg_list.xml";
  ASSERT_TRUE(wait_for([&] { return read_text(list).find("State=\"Running\"") != std::string::npos; }))
      << read_text(list) << trace(r);

  for (auto [engine, root] : {std::pair<ha_test::process_c*, std::string>{&master, m}, {&replica, r}}) {
    EXPECT_EQ(engine->stop(), 0) << engine->output();
    EXPECT_EQ(engine->output().find("Sanitizer"), std::string::npos) << engine->output();
    // The thread registry goes last; a thread still running keeps it and says so.
    EXPECT_EQ(engine->output().find("Unable to delete MtkMan"), std::string::npos) << engine->output();
    // No scenario was left with work in a pool whose threads would outlive main.
    EXPECT_EQ(trace(root).find("still holds work at exit"), std::string::npos) << trace(root);
  }
}
