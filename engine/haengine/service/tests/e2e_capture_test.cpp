// Change capture across real processes: the capture daemon over the test's
// host and the engine with the subsystem doubles running the real monitor.
// A write below a running master's root reaches that scenario's receiver as
// the journal its map stands for, and only that scenario's.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_children.h"
#include "host_root_fixture.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "platform/capture_protocol.h"
#include "platform/fltlib.h"
#include "platform/volumes.h"
#include "scenario_file.h"
#include "wait_for.h"

using namespace engine_test;

namespace {

// Host 1 holds the captured root and host 2 is nested in it as its replica. The target folder
// carries the id, so master_of(12, "C:/data") copies to C:/copy12 and scenarios with different ids
// get different targets.
std::string master_of(uint32_t id, const std::string& root) {
  using namespace ha_test;
  return scenario_file({.id = id, .name = "S" + std::to_string(id)}, "",
                       repl_node(1, root_dir(root), repl_node(2, root_dir("C:/copy" + std::to_string(id)))));
}

class e2e_capture : public host_root_fixture {
 protected:
  static constexpr const char* guid = "Volume{01234567-89ab-cdef-0123-456789abcdef}";

  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
    ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "the capture daemon needs /dev/fuse";
    seed_root(_root);
    write_file(_root + "/volumes.cfg", std::string("C: = drives/C\n") + guid + " = drives/C\n");
    // Chosen before config_dir, because the folder name contains it: port 5000 gives
    // cfg/config_5000. The test passes the same number to the engine with -p.
    port = free_port();
    write_file(_root + "/haengine_doubles.cfg",
               "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nVazeRotateJournalTimeout = 1\n");
    write_file(_root + "/haengine_doubles.tlog", "LogDirectoryName " + _root + "/log\nDefaultLoggingRank all\n");
    config_dir = host("cfg/config_" + std::to_string(port));
    plat::make_dirs(config_dir);
    plat::make_dirs(host("data"));
    plat::make_dirs(host("other"));
    vazed = ha_test::start_engine(launch(VAZED_PATH, {"--approval-timeout-ms", "500"}, _root));
    ASSERT_TRUE(vazed.ready()) << vazed.failure();
  }
  // Users of the volume go first: the engine, then the daemon, then whatever mount is left on
  // drives/C. MNT_DETACH also lets go of a busy mount, and its result is ignored since there may
  // be none. The base class comes last, once the mount is out of the way.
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
  std::string trace() const { return read_file(_root + "/log/haengine_doubles.log"); }
  std::string received(uint32_t id, int n, const char* kind) const {
    return _root + "/received/" + std::to_string(id) + "-" + std::to_string(n) + kind;
  }

  uint16_t port = 0;
  std::string config_dir;
  child_s engine;
  child_s vazed;
};

}  // namespace

TEST_F(e2e_capture, AWriteBelowAMastersRootReachesOnlyItsReceiver) {
  write_file(config_dir + "/12_1.vkf", master_of(12, "C:/data"));
  write_file(config_dir + "/13_1.vkf", master_of(13, "C:/other"));
  engine = ha_test::start_engine(
      launch(HAENGINE_DOUBLES_PATH, {"-p", std::to_string(port)}, _root, {"HA_DOUBLES_REAL_CAPTURE=1"}));
  ASSERT_TRUE(engine.ready()) << engine.failure();
  // Both masters must be running before the write; otherwise the missing journal of 13 would prove
  // nothing.
  for (uint32_t id : {12u, 13u}) {
    const std::string answer = send(id, "Run");
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace();
  }

  // Through the mount, as any program writes.
  {
    // The scope closes the stream, which flushes the five buffered bytes; without it they could
    // still sit in this process while the test waits for the journal.
    std::ofstream f(host("data/f"), std::ios::binary);
    f << "hello";
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return exists(received(12, 1, ".jnl")); }, std::chrono::seconds(30)))
      << trace();
  std::vector<std::string> events;
  {
    standard_journal_reader_c r(received(12, 1, ".jnl").c_str());
    // A null event ends the loop whatever the cause, hence the check of the reader's state after
    // it. The event is turned into text before it is marked as executed and the reader moves on.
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
  // An entry reads type, root index and name; writes add offset, size and data. So "2 0:f 0 5
  // hello" is five bytes at offset 0 of f under root 0. Comparing the whole list also catches
  // extra, repeated or reordered events.
  EXPECT_EQ(events, (std::vector<std::string>{"0 0:f", "2 0:f 0 5 hello", "4 0:f"}));
  EXPECT_FALSE(exists(received(13, 1, ".jnl")));
  // The receiver has let the map go: the raw journal is gone with it.
  std::string raw;
  // The .src file holds the raw journal's path as the engine names it, so it is mapped to a host
  // path before the file is looked for.
  ASSERT_TRUE(plat::map_engine_path(read_file(received(12, 1, ".src")), &raw));
  EXPECT_TRUE(ha_test::wait_for([&] { return !exists(raw); })) << raw;

  // The service stop leaves the driver unloaded.
  uint32_t instances = 0;
  ASSERT_EQ(plat::FilterGetInstanceCount(plat::capture::filter_name16, &instances), 0);
  // Seeing an instance now gives meaning to the zero expected after the stop.
  EXPECT_GE(instances, 1u);
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  ASSERT_EQ(plat::FilterGetInstanceCount(plat::capture::filter_name16, &instances), 0);
  EXPECT_EQ(instances, 0u);
}
