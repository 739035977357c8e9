// Change capture across real processes: the capture daemon over the test's
// host and the engine with the subsystem doubles running the real monitor.
// A write below a running master's root reaches that scenario's receiver as
// the journal its map stands for, and only that scenario's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "fltlib/fltlib.h"
#include "host_root_fixture.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "platform/capture_protocol.h"
#include "platform/volumes.h"
#include "scenario_file.h"
#include "wait_for.h"

using namespace engine_test;

namespace {

// The replica is never started: loopback and a port no one listens on refuse
// its connections at once, where an address off the machine was pinged and
// dialled through the machine's network (a stop waited some 12 s for that).
std::string master_of(uint32_t id, const std::string& root) {
  using namespace ha_test;
  return scenario_file({.id = id, .name = "S" + std::to_string(id)}, "",
                       repl_node(1, root_dir(root), local_node(2, free_port(), "C:/copy" + std::to_string(id))));
}

// The engine with the subsystem doubles, its logon to other engines left on.
ha_test::engine_kind_s doubles_kind() {
  ha_test::engine_kind_s k = program_kind();
  k.program = HAENGINE_DOUBLES_PATH;
  k.name = "haengine_doubles";
  k.settings = "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nVazeRotateJournalTimeout = 1\n";
  return k;
}

class e2e_capture : public capture_engines {
 protected:
  e2e_capture() : capture_engines(doubles_kind()) {}
  void SetUp() override {
    capture_engines::SetUp();
    port = free_port();
    seed(_root, port);
    config_dir = engine_config_dir(_root, port);
    plat::make_dirs(host("data"));
    plat::make_dirs(host("other"));
    start_capture(_root);
  }
  void TearDown() override {
    engine.kill();
    capture_engines::TearDown();
  }
  std::string send(uint32_t id, const char* command) { return engine_tree_c::send(_root, port, command, {}, id); }
  std::string trace() const { return engine_tree_c::trace(_root); }
  std::string received(uint32_t id, int n, const char* kind) const {
    return _root + "/received/" + std::to_string(id) + "-" + std::to_string(n) + kind;
  }

  uint16_t port = 0;
  std::string config_dir;
  child_s engine;
};

}  // namespace

TEST_F(e2e_capture, AWriteBelowAMastersRootReachesOnlyItsReceiver) {
  write_file(config_dir + "/12_1.vkf", master_of(12, "C:/data"));
  write_file(config_dir + "/13_1.vkf", master_of(13, "C:/other"));
  engine = start(_root, port, {"HA_DOUBLES_REAL_CAPTURE=1"});
  ASSERT_TRUE(engine.ready()) << engine.failure();
  for (uint32_t id : {12u, 13u}) {
    const std::string answer = send(id, "Run");
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace();
  }

  // Through the mount, as any program writes.
  {
    std::ofstream f(host("data/f"), std::ios::binary);
    f << "hello";
  }
  // A journal is handed on once its first record is old enough, so the three
  // events may come in more than one journal: read each as it arrives.
  std::vector<std::string> events;
  for (int n = 1; n <= 3 && (events.empty() || events.back() != "4 0:f"); ++n) {
    ASSERT_TRUE(ha_test::wait_for([&] { return exists(received(12, n, ".jnl")); }))
        << n << " " << ::testing::PrintToString(events) << trace();
    standard_journal_reader_c r(received(12, n, ".jnl").c_str());
    while (journal_event_c* e = r.read_event_header_and_data()) {
      std::string s = std::to_string(e->type) + " " + std::to_string(e->root_index) + ":" + e->get_name();
      if (auto* w = dynamic_cast<write_event_c*>(e))
        s += " " + std::to_string(w->write_offset) + " " + std::to_string(w->written_size) + " " +
             std::string(reinterpret_cast<const char*>(e->data), e->data_length);
      events.push_back(s);
      r.mark_curr_event_as_executed();
    }
    EXPECT_NE(r.state(), journal_reader_c::st_failed);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"0 0:f", "2 0:f 0 5 hello", "4 0:f"}));
  EXPECT_FALSE(exists(received(13, 1, ".jnl")));
  // The receiver has let the map go: the raw journal is gone with it.
  std::string raw;
  ASSERT_TRUE(plat::map_engine_path(read_file(received(12, 1, ".src")), &raw));
  EXPECT_TRUE(ha_test::wait_for([&] { return !exists(raw); })) << raw;

  // The service stop leaves the driver unloaded.
  uint32_t instances = 0;
  ASSERT_EQ(plat::FilterGetInstanceCount(plat::capture::filter_name16, &instances), 0);
  EXPECT_GE(instances, 1u);
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  ASSERT_EQ(plat::FilterGetInstanceCount(plat::capture::filter_name16, &instances), 0);
  EXPECT_EQ(instances, 0u);
}
