// Two engine processes: a master whose scenario is run by the user connects
// its replica, finds the replica's copy stopped, sends it the configuration
// and starts it. (The journal half of the data path is tested elsewhere.)
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "host_root_fixture.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_kid_start);

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class e2e_kid_start : public host_root_fixture {
 protected:
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    host_root_fixture::TearDown();
  }
  // An engine's host root: messages, its settings and trace, the stand-in
  // service manager, its configuration folder and the root directories.
  void seed(const std::string& root, uint16_t port) {
    plat::make_dirs(root + "/services");
    write_text(root + "/services/backend", "standin\n");
    write_text(root + "/mess.txt", read_text(PROJECT_MESS_TXT));
    write_text(root + "/haengine_doubles.cfg",
               "ConfigDir = \"C:/cfg\"\nEnableMasterAuth = False\nEnableAuth = False\n");
    write_text(root + "/haengine_doubles.tlog", "LogDirectoryName " + root + "/log\nDefaultLoggingRank all\n");
    write_text(root + "/ping.cfg", "127.0.0.1 = 1\n");
    plat::make_dirs(config_dir(root, port));
    plat::make_dirs(root + "/drives/C/data");
    plat::make_dirs(root + "/drives/C/copy");
  }
  static std::string config_dir(const std::string& root, uint16_t port) {
    return root + "/drives/C/cfg/config_" + std::to_string(port);
  }
  ha_test::process_c start(const std::string& root, uint16_t port) {
    ha_test::launch_s l;
    l.program = HAENGINE_DOUBLES_PATH;
    l.args = {"-p", std::to_string(port)};
    l.root = root;
    return ha_test::start_engine(l);
  }
  std::string trace(const std::string& root) { return read_text(root + "/log/haengine_doubles.log"); }

  ha_test::process_c master, replica;
};

}  // namespace

TEST_F(e2e_kid_start, TheMasterStartsAStoppedReplicaWithItsConfiguration) {
  const uint16_t master_port = ha_test::free_port(), replica_port = ha_test::free_port();
  const std::string m = _root + "/m", r = _root + "/r";
  seed(m, master_port);
  seed(r, replica_port);
  using namespace ha_test;
  const std::string local = xml_data("Data_IP", "127.0.0.1", "IPAddr");
  const std::string hosts =
      repl_node(1, local + xml_data("Port", std::to_string(master_port), "Number") + root_dir("C:/data"),
                repl_node(2, local + xml_data("Port", std::to_string(replica_port), "Number") + root_dir("C:/copy")));
  write_text(config_dir(m, master_port) + "/12_1.vkf", scenario_file({.id = 12, .name = "S12"}, "", hosts));

  replica = start(r, replica_port);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  master = start(m, master_port);
  ASSERT_TRUE(master.ready()) << master.failure();

  // The user runs the master.
  launch_s client;
  client.program = Z_SENDER_PATH;
  client.args = {"127.0.0.1", std::to_string(master_port), "Run", "prod=1", "cfg=12", "host=1"};
  client.root = m + "/log";
  process_c run = spawn(client);
  run.wait();
  EXPECT_NE(run.output().find("Result=\"True\""), std::string::npos) << run.output();

  // The replica receives its configuration and runs.
  const std::string list = config_dir(r, replica_port) + "/cfg_list.xml";
  ASSERT_TRUE(wait_for([&] { return read_text(list).find("State=\"Running\"") != std::string::npos; },
                       std::chrono::seconds(60)))
      << read_text(list) << trace(r);
  EXPECT_NE(read_text(list).find("Role=\"Replica\""), std::string::npos);
  const std::string received = read_text(config_dir(r, replica_port) + "/12_2.vkf");
  EXPECT_NE(received.find("\"ScenarioID\" val=\"12\""), std::string::npos) << received;

  // The master's connector saw the state, sent the files and "Run", and took
  // the kid over on its answer; the kid never looked lost.
  ASSERT_TRUE(wait_for([&] { return trace(m).find("Received answer to command Run") != std::string::npos; },
                       std::chrono::seconds(60)))
      << trace(m);
  const std::string t = trace(m);
  EXPECT_NE(t.find("State of scenario 12 on host h2 is Stop"), std::string::npos);
  EXPECT_NE(t.find("Config file"), std::string::npos);
  EXPECT_NE(t.find("Command Run sent to h2"), std::string::npos);
  EXPECT_EQ(t.find("ER00069"), std::string::npos);
  EXPECT_EQ(t.find("Run at replica h2 returned false"), std::string::npos);
  EXPECT_EQ(master.stop(), 0);
  EXPECT_EQ(replica.stop(), 0);
}
