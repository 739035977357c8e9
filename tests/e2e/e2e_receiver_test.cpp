// The program's journal receiver: the engine itself (not the doubles) with the
// capture daemon over the test's host. A master's Run starts capture and its
// receiver; a write below the root becomes a "JourMap" file in the
// scenario's spool, and the scenario keeps running.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e_engines.h"
#include "host_root_fixture.h"
#include "scenario_file.h"
#include "wait_for.h"

using namespace engine_test;

namespace {

// Replicas of these scenarios are never started: loopback and a port no one
// listens on refuse their connections at once, where an address off the
// machine was pinged and dialled through the machine's network.
class e2e_receiver : public capture_engines {
 protected:
  // The engine is not started here: it is started by each test once its scenario file is in the
  // configuration directory. The port is picked first because both the seeded tree and the path of
  // that directory depend on it, and C:/data exists before a scenario names it as its root.
  void SetUp() override {
    capture_engines::SetUp();
    port = free_port();
    seed(_root, port);
    config_dir = engine_config_dir(_root, port);
    plat::make_dirs(host("data"));
    start_capture(_root);
  }
  // Ends the engine before the base class takes down its part, also when a failed ASSERT left the
  // test early and its own stop was never reached.
  void TearDown() override {
    engine.kill();
    capture_engines::TearDown();
  }
  // Fills in this fixture's root and port, so a test gives just the scenario's id, the command and
  // its arguments.
  std::string send(uint32_t id, const char* command, const std::vector<std::string>& args = {}) {
    return engine_tree_c::send(_root, port, command, args, id);
  }
  std::string state_of(uint32_t id) { return scenario_state(config_dir, id); }
  std::vector<std::string> journal_maps() { return spooled_journal_maps(host("spool")); }
  std::string trace() const { return engine_tree_c::trace(_root); }

  uint16_t port = 0;
  std::string config_dir;
  child_s engine;
};

}  // namespace

// Follows one write from the master's root to the spool. Nothing has to reach the replica: the map
// file, its trace line and the state "Running" are the evidence.
TEST_F(e2e_receiver, AWriteBelowAMastersRootIsSpooledAsAJournalMapAndTheScenarioRuns) {
  using namespace ha_test;
  write_file(config_dir + "/12_1.vkf",
             scenario_file({.id = 12, .name = "S12"}, "",
                           repl_node(1, root_dir("C:/data"), local_node(2, free_port(), "C:/copy12"))));
  engine = start(_root, port);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  const std::string answer = send(12, "Run");
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace();
  {
    // The inner scope closes the stream, so the five bytes are written out before the wait begins.
    std::ofstream f(host("data/f"), std::ios::binary);
    f << "hello";
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return !journal_maps().empty(); })) << trace();
  // The map is in the spool before its trace line is written.
  EXPECT_TRUE(ha_test::wait_for([&] { return trace().find("Map for journal ") != std::string::npos; })) << trace();
  EXPECT_TRUE(ha_test::wait_for([&] { return state_of(12) == "Running"; })) << read_file(config_dir + "/cfg_list.xml");
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}

// The script is a real process, so it writes to a real path, while the scenario names the same
// script by its drive path: host("scripts/trig.sh") is C:/scripts/trig.sh. The record lies outside
// C:/data, so writing it is no change below the master's root.
TEST_F(e2e_receiver, ATriggerFileCreatedBelowTheMastersRootRunsItsScript) {
  using namespace ha_test;
  plat::make_dirs(host("scripts"));
  const std::string record = _root + "/record.txt";
  // One line is appended for each argument, so the single argument "go" gives exactly "arg:go".
  write_file(host("scripts/trig.sh"), "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done >> '" + record + "'\n");
  ::chmod(host("scripts/trig.sh").c_str(), 0755);
  const std::string trigger = "<object label=\"TriggerFile\" id=\"4200\" status=\"True\">" +
                              xml_data("TargetFile", "*.trg", "String") +
                              "<object label=\"TrigFileScript\" id=\"300\" status=\"True\">" +
                              xml_data("Path", "C:/scripts/trig.sh", "FullPath") + xml_data("Args", "go", "Text") +
                              "</object></object>";
  write_file(config_dir + "/12_1.vkf",
             scenario_file({.id = 12, .name = "S12"}, "",
                           repl_node(1, root_dir("C:/data") + trigger, local_node(2, free_port(), "C:/copy12"))));
  engine = start(_root, port);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  const std::string answer = send(12, "Run");
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace();
  // This name does not match the mask "*.trg"; the next one does.
  std::ofstream(host("data/note.txt")) << "not a trigger";
  std::ofstream(host("data/go.trg")) << "now";
  // The shell creates the record when it opens the redirection, before the loop echoes anything.
  // The file can therefore exist while still empty, and its content gets a wait of its own.
  ASSERT_TRUE(ha_test::wait_for([&] { return exists(record); })) << trace();
  EXPECT_TRUE(ha_test::wait_for([&] { return read_file(record) == "arg:go\n"; })) << read_file(record);
  EXPECT_NE(ha_test::notification_lines(trace()).find("IR00094"), std::string::npos);
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}

TEST_F(e2e_receiver, AnAssessmentRunMeasuresItsJournalsAndFilesItsReportWhenStopped) {
  using namespace ha_test;
  write_file(config_dir + "/12_1.vkf",
             scenario_file({.id = 12, .name = "S12", .mode = "Assessment"}, "",
                           repl_node(1, root_dir("C:/data") + report_store_props,
                                     local_node(2, free_port(), "C:/copy12"))));
  engine = start(_root, port);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  const std::string answer = send(12, "Run");
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace();
  EXPECT_TRUE(ha_test::wait_for([&] { return state_of(12) == "Running"; })) << read_file(config_dir + "/cfg_list.xml");
  std::ofstream(host("data/f"), std::ios::binary) << std::string(5000, 'a');
  // This wait must come before the look at the spool: an empty spool would also be found before
  // the write was captured at all.
  ASSERT_TRUE(ha_test::wait_for([&] { return trace().find("measured for the assessment report") != std::string::npos; }))
      << trace();
  // Nothing is sent in assessment: the measured journal leaves the spool.
  EXPECT_TRUE(ha_test::wait_for([&] { return journal_maps().empty(); }));
  send(12, "Stop", {"Reason=ByUser"});
  std::vector<filed_report_s> filed;
  // Each poll replaces the list, and the checks below use the one from the last poll. The size is
  // tested first, so filed[0] is not touched while no report is there.
  ASSERT_TRUE(ha_test::wait_for([&] {
    filed = filed_reports(_root, trace());
    return filed.size() == 1 && !filed[0].saved.empty();
  })) << trace();
  EXPECT_EQ(filed[0].kind, 0) << filed[0].type;
  const std::string text = read_file(filed[0].saved);
  EXPECT_NE(text.find("type=\"Assessment Mode\""), std::string::npos) << text;
  EXPECT_NE(text.find("<item event_time="), std::string::npos) << text;
  const size_t max = text.find("<data_max_size>");
  ASSERT_NE(max, std::string::npos) << text;
  // The tag "<data_max_size>" is 15 characters long, so the number starts at max + 15; stoll stops
  // at the first character that is not a digit, so "5000<" would give 5000.
  EXPECT_GT(std::stoll(text.substr(max + 15)), 0) << text;
  EXPECT_NE(text.find("<notice>This report is a basis"), std::string::npos) << text;
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}
