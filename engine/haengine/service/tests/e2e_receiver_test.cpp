// The program's journal receiver: the engine itself (not the doubles) with the
// capture daemon over the test's host. A master's Run starts capture and its
// receiver; a write below the root becomes a "JourMap" file in the
// scenario's spool, and the scenario keeps running.
#include <gtest/gtest.h>
#include <sys/mount.h>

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

class e2e_receiver : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // A fatal failure in SetUp skips the test body but TearDown still runs, so it has to cope with
    // an engine and a daemon that were not started.
    ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
    ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "the capture daemon needs /dev/fuse";
    seed_engine_host(_root);
    port = free_port();
    config_dir = engine_config_dir(_root, port);
    plat::make_dirs(config_dir);
    plat::make_dirs(host("data"));
    vazed = ha_test::start_engine(launch(VAZED_PATH, {"--approval-timeout-ms", "500"}, _root));
    ASSERT_TRUE(vazed.ready()) << vazed.failure();
  }
  void TearDown() override {
    // Killed rather than stopped, so a test that failed half way does not wait for an orderly end;
    // after a passed test the engine has already stopped.
    engine.kill();
    vazed.stop();
    const std::string volume = _root + "/drives/C";
    ::umount2(volume.c_str(), MNT_DETACH);
    host_root_fixture::TearDown();
  }
  // The client is expected to exit with 0 even when the engine refuses: the assessment test gets
  // Result="False" through this same call. Callers therefore read the verdict from the returned
  // text.
  std::string send(uint32_t id, const char* command) {
    child_s c = spawn(Z_SENDER_PATH,
                      {"127.0.0.1", std::to_string(port), command, "prod=1", "cfg=" + std::to_string(id), "host=1"},
                      _root + "/log");
    EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
    return c.output();
  }
  // Reads cfg_list.xml anew on each call, so it can be polled; the result is empty while the list
  // or the scenario's entry is missing.
  std::string state_of(uint32_t id) { return scenario_state(config_dir, id); }
  std::vector<std::string> journal_maps() { return spooled_journal_maps(host("spool")); }
  std::string trace() const { return read_file(_root + "/log/haengine.log"); }

  uint16_t port = 0;
  std::string config_dir;
  child_s engine;
  child_s vazed;
};

}  // namespace

TEST_F(e2e_receiver, AWriteBelowAMastersRootIsSpooledAsAJournalMapAndTheScenarioRuns) {
  using namespace ha_test;
  // Put in place before the engine starts, so that the Run with cfg=12 has a scenario to act on.
  write_file(config_dir + "/12_1.vkf",
             scenario_file({.id = 12, .name = "S12"}, "",
                           repl_node(1, root_dir("C:/data"), repl_node(2, root_dir("C:/copy12")))));
  engine = ha_test::start_engine(launch(HAENGINE_PATH, {"-p", std::to_string(port)}, _root));
  ASSERT_TRUE(engine.ready()) << engine.failure();
  const std::string answer = send(12, "Run");
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace();
  {
    std::ofstream f(host("data/f"), std::ios::binary);
    f << "hello";
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return !journal_maps().empty(); }, std::chrono::seconds(30))) << trace();
  // The map is in the spool before its trace line is written.
  EXPECT_TRUE(ha_test::wait_for([&] { return trace().find("Map for journal ") != std::string::npos; })) << trace();
  EXPECT_TRUE(ha_test::wait_for([&] { return state_of(12) == "Running"; })) << read_file(config_dir + "/cfg_list.xml");
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}

TEST_F(e2e_receiver, ATriggerFileCreatedBelowTheMastersRootRunsItsScript) {
  using namespace ha_test;
  plat::make_dirs(host("scripts"));
  // Lies outside drives/C, so the script's own output is not a write on the captured volume.
  const std::string record = _root + "/record.txt";
  // One line per argument, appended: a single run with Args "go" leaves arg:go, and a second run
  // would add another line instead of hiding behind the first.
  write_file(host("scripts/trig.sh"), "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done >> '" + record + "'\n");
  ::chmod(host("scripts/trig.sh").c_str(), 0755);
  // The trigger sits beside the root folder in host 1's node. Its script path is an engine path:
  // C:/scripts/trig.sh is the file written above through host().
  const std::string trigger = "<object label=\"TriggerFile\" id=\"4200\" status=\"True\">" +
                              xml_data("TargetFile", "*.trg", "String") +
                              "<object label=\"TrigFileScript\" id=\"300\" status=\"True\">" +
                              xml_data("Path", "C:/scripts/trig.sh", "FullPath") + xml_data("Args", "go", "Text") +
                              "</object></object>";
  write_file(config_dir + "/12_1.vkf",
             scenario_file({.id = 12, .name = "S12"}, "",
                           repl_node(1, root_dir("C:/data") + trigger, repl_node(2, root_dir("C:/copy12")))));
  engine = ha_test::start_engine(launch(HAENGINE_PATH, {"-p", std::to_string(port)}, _root));
  ASSERT_TRUE(engine.ready()) << engine.failure();
  const std::string answer = send(12, "Run");
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace();
  // Each temporary stream closes at the end of its statement, so the file that does not match
  // *.trg is complete before go.trg appears.
  std::ofstream(host("data/note.txt")) << "not a trigger";
  std::ofstream(host("data/go.trg")) << "now";
  ASSERT_TRUE(ha_test::wait_for([&] { return exists(record); }, std::chrono::seconds(30))) << trace();
  // The shell creates the record when it opens the redirection, before the loop echoes anything,
  // so existence alone is not enough and the content is polled.
  EXPECT_TRUE(ha_test::wait_for([&] { return read_file(record) == "arg:go\n"; })) << read_file(record);
  EXPECT_NE(read_file(_root + "/log/notifications.log").find("IR00094"), std::string::npos);
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}

TEST_F(e2e_receiver, AnAssessmentRunStopsWithER00110AsTheProgramKeepsNoAssessmentReport) {
  using namespace ha_test;
  // Same scenario as in the first test except for the mode, so the different answer comes from
  // that alone.
  write_file(config_dir + "/12_1.vkf",
             scenario_file({.id = 12, .name = "S12", .mode = "Assessment"}, "",
                           repl_node(1, root_dir("C:/data"), repl_node(2, root_dir("C:/copy12")))));
  engine = ha_test::start_engine(launch(HAENGINE_PATH, {"-p", std::to_string(port)}, _root));
  ASSERT_TRUE(engine.ready()) << engine.failure();
  const std::string answer = send(12, "Run");
  EXPECT_NE(answer.find("Result=\"False\""), std::string::npos) << answer << trace();
  EXPECT_NE(answer.find("ER00110"), std::string::npos) << answer;
  // The refused Run must also leave the scenario stopped; the engine writes the list in its own
  // time, so the state is polled.
  EXPECT_TRUE(ha_test::wait_for([&] { return state_of(12) == "Stop"; })) << read_file(config_dir + "/cfg_list.xml");
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}
