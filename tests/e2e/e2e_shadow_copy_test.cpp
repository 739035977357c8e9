// Synchronisation from shadow copies across real processes: the master's host
// root is an XFS file system with reflinks (a loop-mounted image the test
// makes), so its shadow-copy provider supports the volume. A file-level
// synchronisation walks the master's copy while a writer changes the tree, and
// capture is never frozen; with "DirSnapshotWithVSS" False the same run freezes
// capture instead. The replica ends equal by content either way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e_xfs_engines.h"
#include "platform/vss.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's mount and a loop mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_shadow_copy);

using namespace engine_test;

namespace {

// Creates, appends to, renames and removes files under dir until stopped.
class churn_c {
 public:
  explicit churn_c(std::string dir) : _dir(std::move(dir)), _thread([this] { run(); }) {}
  ~churn_c() { stop(); }
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  int done() const { return _done; }

 private:
  void run() {
    for (int i = 0; !_stop; ++i) {
      const std::string f = _dir + "/f" + std::to_string(i % 40);
      std::error_code ec;
      switch (i % 4) {
        case 0:
        case 1:
          append_file(f, "line " + std::to_string(i) + "\n");
          break;
        case 2:
          std::filesystem::rename(f, _dir + "/g" + std::to_string(i % 40), ec);
          break;
        default:
          std::filesystem::remove(_dir + "/g" + std::to_string((i + 20) % 40), ec);
      }
      ++_done;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  static void append_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  const std::string _dir;
  std::atomic<bool> _stop{false};
  std::atomic<int> _done{0};
  std::thread _thread;
};

class e2e_shadow_copy : public xfs_capture_engines {
 protected:
  std::vector<engine_host_s*> engines() override { return {&master, &replica}; }
  // The pair running scenario 12, the master's tree of files written before.
  void start_pair(const std::string& master_cfg) {
    master.seed(_xfs, master_cfg);
    replica.seed(_root + "/r");
    std::filesystem::create_directories(data() + "/churn");
    std::filesystem::create_directories(replica.drive() + "/copy");
    for (int i = 0; i < 200; ++i)
      ha_test::write_at(data() + "/bulk/" + std::to_string(i % 10) + "/" + std::to_string(i),
                        std::string(size_t(100 + i * 37), char('a' + i % 26)));
    // The stand-in logs its calls where this file exists.
    ha_test::write_at(master.root + "/vss/calls.log", "");
    ASSERT_NO_FATAL_FAILURE(start_capture(master.root));
    engine_tree_c::write_scenario(master.root, master.port,
                                  ha_test::local_node(1, master.port, "C:/data", "",
                                                      ha_test::local_node(2, replica.port, "C:/copy")));
    run_engines({&master.process, master.root, master.port}, {{&replica.process, replica.root, replica.port}}, {},
                std::chrono::seconds(120), runs_12);
  }
  // A file-level synchronisation while the tree changes; then the replica equal by content.
  void synchronize_while_writing() {
    churn_c churn(data() + "/churn");
    ASSERT_TRUE(ha_test::wait_for([&] { return churn.done() > 20; }));
    const std::string answer = send(master.root, master.port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
    ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_of(replica.notifications(), "SR00120") > 0; },
                                  std::chrono::seconds(120)))
        << traces();
    churn.stop();
    const std::string copy = replica.drive() + "/copy";
    EXPECT_TRUE(ha_test::wait_for([&] { return ha_test::content_digests(data()) == ha_test::content_digests(copy); },
                                  std::chrono::seconds(120)))
        << "master:\n" << ha_test::describe_digests(ha_test::content_digests(data())) << "replica:\n"
        << ha_test::describe_digests(ha_test::content_digests(copy)) << traces();
  }
  std::string data() const { return master.drive() + "/data"; }
  std::string traces() const {
    return "--- master\n" + master.trace() + "--- replica\n" + replica.trace() + "--- capture daemon\n" +
           capture.process.output();
  }
  size_t copies_made() const { return ha_test::count_of(read_file(master.root + "/vss/calls.log"), "DoSnapshotSet"); }
  // The stand-in's copies still there, and the records of the snapshot database.
  size_t copies_left() const {
    return plat::vss::parse_copies(read_file(master.root + "/vss/copies.rec")).copies.size();
  }
  size_t records_left() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(master.root + "/snap_db", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      n += it->path().extension() == ".xml";
    return n;
  }

  engine_host_s master, replica;
};

}  // namespace

TEST_F(e2e_shadow_copy, ASynchronisationWalksTheMastersCopyWithoutFreezingAndTheCopyGoesAfterwards) {
  ASSERT_NO_FATAL_FAILURE(start_pair(""));
  ASSERT_NO_FATAL_FAILURE(synchronize_while_writing());
  EXPECT_EQ(ha_test::count_of(capture.process.output(), "freeze on"), 0u) << capture.process.output();
  EXPECT_GE(copies_made(), 1u) << traces();
  // The copy and its record go once the walk has ended.
  EXPECT_TRUE(ha_test::wait_for([&] { return copies_left() == 0 && records_left() == 0; }))
      << read_file(master.root + "/vss/copies.rec") << traces();
  // A consistency bookmark takes its set of the same volume, and deletes it.
  const size_t made = copies_made();
  const std::string answer = send(master.root, master.port, "AddUserEvent", {"Message=before the upgrade"});
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  EXPECT_TRUE(ha_test::wait_for([&] { return ha_test::count_of(master.notifications(), "IR04010") == 1; }))
      << master.notifications();
  EXPECT_EQ(ha_test::count_of(master.notifications(), "ER00213"), 0u) << master.notifications();
  EXPECT_EQ(copies_made(), made + 1);
  EXPECT_EQ(copies_left(), 0u);
  EXPECT_EQ(records_left(), 0u);
}

TEST_F(e2e_shadow_copy, WithoutShadowCopiesForDirectoriesTheSameRunFreezesCapture) {
  ASSERT_NO_FATAL_FAILURE(start_pair("DirSnapshotWithVSS = False\n"));
  ASSERT_NO_FATAL_FAILURE(synchronize_while_writing());
  EXPECT_GE(ha_test::count_of(capture.process.output(), "freeze on for scenario 12"), 1u) << traces();
  EXPECT_EQ(copies_made(), 0u);
}
