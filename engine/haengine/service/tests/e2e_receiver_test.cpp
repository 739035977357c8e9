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

#include "engine_children.h"
#include "host_root_fixture.h"
#include "scenario_file.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

using namespace engine_test;

namespace {

class e2e_receiver : public host_root_fixture {
 protected:
  static constexpr const char* guid = "Volume{01234567-89ab-cdef-0123-456789abcdef}";

  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
    ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "the capture daemon needs /dev/fuse";
    seed_root(_root);
    write_file(_root + "/volumes.cfg", std::string("C: = drives/C\n") + guid + " = drives/C\n");
    port = free_port();
    write_file(_root + "/haengine.cfg",
               "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nVazeRotateJournalTimeout = 1\n");
    write_file(_root + "/haengine.tlog", "LogDirectoryName " + _root + "/log\nDefaultLoggingRank all\n");
    config_dir = host("cfg/config_" + std::to_string(port));
    plat::make_dirs(config_dir);
    plat::make_dirs(host("data"));
    vazed = ha_test::start_engine(launch(VAZED_PATH, {"--approval-timeout-ms", "500"}, _root));
    ASSERT_TRUE(vazed.ready()) << vazed.failure();
  }
  void TearDown() override {
    engine.kill();
    vazed.stop();
    const std::string volume = _root + "/drives/C";
    ::umount2(volume.c_str(), MNT_DETACH);
    host_root_fixture::TearDown();
  }
  std::string send(uint32_t id, const char* command) {
    child_s c = spawn(Z_SENDER_PATH,
                      {"127.0.0.1", std::to_string(port), command, "prod=1", "cfg=" + std::to_string(id), "host=1"},
                      _root + "/log");
    EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
    return c.output();
  }
  std::string state_of(uint32_t id) {
    xml_tree_c tree;
    if (!tree.load((config_dir + "/cfg_list.xml").c_str()) || !tree.root()) return {};
    for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
      std::string scenario, state;
      for (size_t i = 0; i < c->attribute_count(); ++i) {
        const std::string label = c->attribute_at(i)->get_label();
        if (label == "ScenarioID") scenario = c->attribute_at(i)->as_text();
        if (label == "State") state = c->attribute_at(i)->as_text();
      }
      if (scenario == std::to_string(id)) return state;
    }
    return {};
  }
  // Spooled journal maps (kind 2) anywhere below the spool.
  std::vector<std::string> journal_maps() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(host("spool"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".2") out.push_back(it->path().string());
    return out;
  }
  std::string trace() const { return read_file(_root + "/log/haengine.log"); }

  uint16_t port = 0;
  std::string config_dir;
  child_s engine;
  child_s vazed;
};

}  // namespace

TEST_F(e2e_receiver, AWriteBelowAMastersRootIsSpooledAsAJournalMapAndTheScenarioRuns) {
  using namespace ha_test;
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
  const std::string record = _root + "/record.txt";
  write_file(host("scripts/trig.sh"), "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done >> '" + record + "'\n");
  ::chmod(host("scripts/trig.sh").c_str(), 0755);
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
  std::ofstream(host("data/note.txt")) << "not a trigger";
  std::ofstream(host("data/go.trg")) << "now";
  ASSERT_TRUE(ha_test::wait_for([&] { return exists(record); }, std::chrono::seconds(30))) << trace();
  EXPECT_TRUE(ha_test::wait_for([&] { return read_file(record) == "arg:go\n"; })) << read_file(record);
  EXPECT_NE(read_file(_root + "/log/notifications.log").find("IR00094"), std::string::npos);
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}

TEST_F(e2e_receiver, AnAssessmentRunStopsWithER00110AsTheProgramKeepsNoAssessmentReport) {
  using namespace ha_test;
  write_file(config_dir + "/12_1.vkf",
             scenario_file({.id = 12, .name = "S12", .mode = "Assessment"}, "",
                           repl_node(1, root_dir("C:/data"), repl_node(2, root_dir("C:/copy12")))));
  engine = ha_test::start_engine(launch(HAENGINE_PATH, {"-p", std::to_string(port)}, _root));
  ASSERT_TRUE(engine.ready()) << engine.failure();
  const std::string answer = send(12, "Run");
  EXPECT_NE(answer.find("Result=\"False\""), std::string::npos) << answer << trace();
  EXPECT_NE(answer.find("ER00110"), std::string::npos) << answer;
  EXPECT_TRUE(ha_test::wait_for([&] { return state_of(12) == "Stop"; })) << read_file(config_dir + "/cfg_list.xml");
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}
