// Scenarios in real engine processes, driven by the test client: a run, a
// stop, a service stop by SIGTERM and the restore when the engine starts
// again. The engine with the subsystem doubles stands in where a run must
// succeed; the plain program shows what a run does without them.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "engine_children.h"
#include "engine_tree.h"
#include "host_root_fixture.h"
#include "replication/multi_scenario_stats.h"
#include "replication/scenario_stats.h"
#include "scenario_file.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using namespace engine_test;

namespace {

// A file-server scenario: master h1 protecting C:/data, replica h2. The
// master's data address is the loopback one, where the test's client runs:
// a scenario connection comes only from a host of its scenario.
// The replica is never started: loopback and a port no one listens on refuse
// its connections at once, where an address off the machine was pinged and
// dialled through the machine's network (a stop waited some 12 s for that).
std::string file_server(uint32_t id, const std::string& name) {
  using namespace ha_test;
  return scenario_file({.id = id, .name = name}, "",
                       repl_node(1, xml_data("Data_IP", "127.0.0.1", "IPAddr") + root_dir("C:/data"),
                                 local_node(2, free_port(), "C:/copy")));
}

class e2e_scenarios : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    seed_root(_root);
    port = free_port();
    // Each program reads the settings and trace configuration named after it.
    for (const std::string name : {"haengine", "haengine_doubles"}) {
      write_file(_root + "/" + name + ".cfg", "ConfigDir = \"C:/cfg\"\nEnableMasterAuth = False\n");
      write_file(_root + "/" + name + ".tlog", "LogDirectoryName " + _root + "/log\nDefaultLoggingRank all\n");
    }
    config_dir = host("cfg/config_" + std::to_string(port));
    plat::make_dirs(config_dir);
    plat::make_dirs(host("data"));
  }
  void TearDown() override {
    engine.kill();
    host_root_fixture::TearDown();
  }

  void start(const char* program) {
    engine = ha_test::start_engine(launch(program, {"-p", std::to_string(port)}, _root));
    ASSERT_TRUE(engine.ready()) << engine.failure();
  }
  // SIGTERM: the engine's service stop, then its exit.
  void terminate() {
    EXPECT_EQ(engine.stop(), 0) << engine.output();
  }
  void put_scenario(uint32_t id) {
    write_file(config_dir + "/" + std::to_string(id) + "_1.vkf", file_server(id, "S" + std::to_string(id)));
  }
  // The scenario's answer to a command sent on a scenario connection of its master.
  std::string send(uint32_t id, const char* command, const std::vector<std::string>& values = {}) {
    std::vector<std::string> args{"127.0.0.1", std::to_string(port), command, "prod=1", "cfg=" + std::to_string(id),
                                  "host=1"};
    args.insert(args.end(), values.begin(), values.end());
    child_s c = spawn(Z_SENDER_PATH, args, _root + "/log");
    EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
    return c.output();
  }
  // The scenario list entry of the id: its attributes.
  std::map<std::string, std::string> list_entry(uint32_t id) {
    xml_tree_c tree;
    if (!tree.load((config_dir + "/cfg_list.xml").c_str()) || !tree.root()) return {};
    for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
      std::map<std::string, std::string> a;
      for (size_t i = 0; i < c->attribute_count(); ++i)
        a[c->attribute_at(i)->get_label()] = c->attribute_at(i)->as_text();
      if (a["ScenarioID"] == std::to_string(id)) return a;
    }
    return {};
  }
  std::string state_of(uint32_t id) { return list_entry(id)["State"]; }
  std::string run_info(uint32_t id) const { return _root + "/log/run_info_" + std::to_string(id) + "_1.log"; }
  std::string trace() const {
    return read_file(_root + "/log/haengine.log") + read_file(_root + "/log/haengine_doubles.log");
  }

  uint16_t port = 0;
  std::string config_dir;
  child_s engine;
};

}  // namespace

TEST_F(e2e_scenarios, RunStopServiceStopAndRestore) {
  put_scenario(12);
  put_scenario(13);
  start(HAENGINE_DOUBLES_PATH);

  // Both run; one is stopped again by the user, the other is left running.
  for (uint32_t id : {12u, 13u}) {
    const std::string answer = send(id, "Run");
    EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
    ASSERT_TRUE(ha_test::wait_for([&] { return state_of(id) == "Running"; })) << read_file(config_dir + "/cfg_list.xml");
    EXPECT_TRUE(exists(run_info(id)));
  }
  auto running = list_entry(12);
  EXPECT_EQ(running["Role"], "Master");
  EXPECT_EQ(running["AutoRun"], "True");  // the scenario has no AutoSynchronization
  send(13, "Stop", {"Reason=ByUser"});
  ASSERT_TRUE(ha_test::wait_for([&] { return state_of(13) == "Stop"; }));
  auto stopped = list_entry(13);
  EXPECT_EQ(stopped["StopReason"], "ByUser");
  EXPECT_NE(stopped["StopTime"], "");
  EXPECT_EQ(stopped.count("Role"), 0u);

  // The service stop stops the running master but leaves the list as it was,
  // so that the next start brings it back.
  terminate();
  EXPECT_NE(trace().find("SR06001"), std::string::npos);
  EXPECT_EQ(state_of(12), "Running");
  EXPECT_EQ(list_entry(12)["AutoRun"], "True");
  EXPECT_EQ(state_of(13), "Stop");

  // A restart runs the master saved running again, not the stopped one.
  ::unlink(run_info(12).c_str());
  ::unlink(run_info(13).c_str());
  ASSERT_TRUE(engine.restart()) << engine.failure();  // same program and root
  ASSERT_TRUE(ha_test::wait_for([&] { return exists(run_info(12)); })) << trace();
  EXPECT_TRUE(ha_test::wait_for([&] { return state_of(12) == "Running"; }));
  EXPECT_FALSE(exists(run_info(13)));
  // A scenario the user stopped is not restored (only one stopped by the control
  // service comes back): the list the restore writes back leaves it out.
  EXPECT_TRUE(ha_test::wait_for([&] { return state_of(13).empty(); })) << read_file(config_dir + "/cfg_list.xml");
  terminate();
}

TEST_F(e2e_scenarios, WithoutTheCaptureDaemonTheProgramStopsTheRunByErrorAtTheDriverLoad) {
  put_scenario(12);
  start(HAENGINE_PATH);
  const std::string answer = send(12, "Run");
  EXPECT_NE(answer.find("Result=\"False\""), std::string::npos) << answer;
  // It says which daemon it could not reach.
  EXPECT_NE(answer.find("Reason=\"CR00020 "), std::string::npos) << answer;
  ASSERT_TRUE(ha_test::wait_for([&] { return state_of(12) == "Stop"; })) << read_file(config_dir + "/cfg_list.xml");
  EXPECT_EQ(list_entry(12)["StopReason"], "ByError");
  EXPECT_NE(trace().find("Unable to load driver"), std::string::npos);
  EXPECT_NE(trace().find("CR00020"), std::string::npos);
  terminate();
}

TEST_F(e2e_scenarios, AllStatesCarryTheEnginesFiguresAndEachScenarioOnce) {
  for (uint32_t id : {12u, 13u, 14u}) put_scenario(id);
  start(HAENGINE_DOUBLES_PATH);
  for (uint32_t id : {12u, 13u, 14u}) {
    const std::string answer = send(id, "Run");
    EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
    ASSERT_TRUE(ha_test::wait_for([&] { return state_of(id) == "Running"; })) << read_file(config_dir + "/cfg_list.xml");
  }
  send(14, "Stop", {"Reason=ByUser"});
  ASSERT_TRUE(ha_test::wait_for([&] { return state_of(14) == "Stop"; }));
  // The answer's "AllSt" element, as the management side reads it.
  auto all_states = [&](const std::vector<std::string>& values, multi_scenario_stats_c& read, std::string& text) {
    const std::string out = send(12, "GetAllStates", values);
    const size_t from = out.find("<AllSt"), to = out.find("</AllSt>");
    ASSERT_NE(from, std::string::npos) << out;
    ASSERT_NE(to, std::string::npos) << out;
    text = out.substr(from, to + 8 - from);
    xml_tree_ct<xml_item_c> tree;
    ASSERT_TRUE(tree.load_from_str(text.c_str(), false, true)) << text;
    EXPECT_TRUE(read.from_xml(tree.root())) << text;
  };
  struct case_s {
    std::vector<std::string> values;
    std::vector<uint32_t> listed;
  } cases[] = {
      {{}, {12, 13}},
      {{"skip_stopped=false"}, {12, 13, 14}},
      {{"skip_stopped=false", "ScenarioID=12"}, {13, 14}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.values.empty() ? std::string("defaults") : c.values.back());
    multi_scenario_stats_c read;
    std::string text;
    ASSERT_NO_FATAL_FAILURE(all_states(c.values, read, text));
    // The engine's own figures: its threads (listener, connections, executors), not the client's one or two.
    EXPECT_GE(read.get_num_threads(), 4u) << text;
    EXPECT_GE(read.get_num_open_files(), 0) << text;
    EXPECT_EQ(read.count(), c.listed.size()) << text;
    for (uint32_t id : c.listed) {
      const auto* e = read.find_statistics(id, 1);
      ASSERT_NE(e, nullptr) << id << "\n" << text;
      // A stopped scenario's configuration went with its run.
      EXPECT_EQ(e->name, id == 14 ? std::string("UNKNOWN") : "S" + std::to_string(id));
      EXPECT_EQ(e->stats->get_state(), id == 14 ? scenario_stats_c::st_stop : scenario_stats_c::st_running);
    }
    EXPECT_NE(text.find("<Scen ScNm=\"S13\" "), std::string::npos) << text;
  }
}
