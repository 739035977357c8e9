// Crashes and stops of either engine and of the capture daemon while a program
// writes under the master's root, across real processes (the program with the
// capture daemon over the master's host, one replica): each comes back on its
// own root, capture goes on, no write on the master waits more than a few
// seconds, and the replica ends equal to the master.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e_engines.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_crash);

using namespace engine_test;

namespace {

// A program writing under a directory of the master's root: new files,
// appends and renames, a few milliseconds apart, until stopped. It keeps the
// longest time one operation took; operations that fail (while the capture
// daemon is down the drive answers errors) are counted and retried later.
class writer_c {
 public:
  explicit writer_c(std::string dir) : _dir(std::move(dir)), _thread([this] { run(); }) {}
  ~writer_c() { stop(); }
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  // Held between operations while the test compares the trees.
  void hold(bool on) {
    _hold = on;
    if (on) ha_test::wait_for([&] { return _held.load(); });
  }
  long longest_ms() const { return _longest; }
  int done() const { return _done; }
  int failed() const { return _failed; }
  void forget_longest() { _longest = 0; }

 private:
  bool one(int i) {
    const std::string name = _dir + "/f" + std::to_string(i % 60);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string line = "line " + std::to_string(i) + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = ::close(fd) == 0 && ok;
    // A rename holds its directory in the kernel until the daemon lets it go.
    if (ok && i % 3 == 0) ok = ::rename(name.c_str(), (_dir + "/g" + std::to_string(i % 60)).c_str()) == 0;
    return ok;
  }
  void run() {
    for (int i = 0; !_stop; ++i) {
      if (_hold) {
        _held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        --i;
        continue;
      }
      _held = false;
      const auto start = std::chrono::steady_clock::now();
      const bool ok = one(i);
      const long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      if (ms > _longest) _longest = ms;
      ++(ok ? _done : _failed);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const std::string _dir;
  std::atomic<bool> _stop{false}, _hold{false}, _held{false};
  std::atomic<long> _longest{0};
  std::atomic<int> _done{0}, _failed{0};
  std::thread _thread;
};

class e2e_crash : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    master.seed(_root + "/m");
    replica.seed(_root + "/r");
    std::filesystem::create_directories(copy());
    // Many files before the writer's directory: the walk of a synchronisation
    // reaches the writer's directory well after the freeze held its rename.
    std::filesystem::create_directories(data() + "/z_bulk");
    std::filesystem::create_directories(data() + "/a_writer");
    for (int i = 0; i < 300; ++i) write_file(data() + "/z_bulk/" + std::to_string(i), std::to_string(i));
    start_capture(master.root);
    engine_tree_c::write_scenario(master.root, master.port,
                                  ha_test::local_node(1, master.port, "C:/data", "",
                                                      ha_test::local_node(2, replica.port, "C:/copy")));
  }
  void TearDown() override {
    for (engine_host_s* e : {&master, &replica})
      if (e->process.running()) e->process.kill();
    capture_engines::TearDown();
  }
  static ha_test::engine_ref_s ref(engine_host_s& h) { return {&h.process, h.root, h.port}; }
  void start_pair() { run_engines(ref(master), {ref(replica)}, {}, std::chrono::seconds(180), runs_12); }
  std::string data() const { return master.drive() + "/data"; }
  std::string copy() const { return replica.drive() + "/copy"; }
  bool trees_equal() const { return replica_equal(data(), copy()); }
  std::string traces() const {
    return "--- master\n" + master.trace() + "--- replica\n" + replica.trace() + "--- capture daemon\n" +
           capture.process.output();
  }
  std::string difference() const {
    return "differences:\n" + describe_differences(data(), copy()) + traces();
  }
  // The writer is held while the replica catches up and the master's
  // synchronisations end; then it goes on. Held, the writer leaves the
  // master's tree as it is: it is read through the mount once. The looks
  // while the replica catches up walk the writer's directory alone (a sixth
  // of the tree); the whole tree is compared once that has arrived.
  void expect_equal_with(writer_c& writer, const char* after) {
    writer.hold(true);
    const ha_test::tree_listing_c master_side(data()), master_writes(data() + "/a_writer");
    const bool writes_arrived = ha_test::wait_for(
        [&] { return replica_equal(master_writes, copy() + "/a_writer"); }, std::chrono::seconds(240));
    EXPECT_TRUE(writes_arrived &&
                ha_test::wait_for([&] { return replica_equal(master_side, copy()); }, std::chrono::seconds(240)))
        << after << "\n" << difference();
    EXPECT_TRUE(ha_test::wait_for(
        [&] {
          const std::vector<int> states = ha_test::sync_states(master.trace(), 1);
          return states.empty() || (states.back() != 1 && states.back() != 4);
        },
        std::chrono::seconds(120)))
        << after << "\n" << ::testing::PrintToString(ha_test::sync_states(master.trace(), 1)) << traces();
    writer.hold(false);
  }
  // A file-level synchronisation, with or without digests; true once the replica finished it.
  bool synchronize(bool digests) {
    const size_t finished = ha_test::count_of(replica.notifications(), "SR00120");
    const std::string answer = send(master.root, master.port, "Synchronize",
                                    {"Type=0", "IsSync=True", digests ? "MD5=True" : "MD5=False"});
    EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
    return ha_test::wait_for([&] { return ha_test::count_of(replica.notifications(), "SR00120") > finished; },
                             std::chrono::seconds(240));
  }
  void start_equal_pair() {
    ASSERT_NO_FATAL_FAILURE(start_pair());
    ASSERT_TRUE(synchronize(false)) << traces();
    ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  }

  engine_host_s master, replica;
};

}  // namespace

// A synchronisation with digests, then each process killed (-9) or stopped
// (SIGTERM) in turn while the writer writes, and started again on its own
// root. A synchronisation freezes capture while it walks the tree; a rename
// the freeze holds keeps its directory locked in the kernel, and the walk
// must never wait for it (the writer's directory is walked last).
TEST_F(e2e_crash, EachProcessKilledOrStoppedWhileTheMasterIsWrittenComesBackAndTheTreesEndEqual) {
  ASSERT_NO_FATAL_FAILURE(start_equal_pair());
  writer_c writer(data() + "/a_writer");
  ASSERT_TRUE(ha_test::wait_for([&] { return writer.done() > 30; }));
  struct case_s {
    const char* what;
    ha_test::process_c* process;  // none: a synchronisation with digests is asked for
    int signal;
  };
  const case_s cases[] = {
      {"a synchronisation with digests", nullptr, 0},
      {"the master engine killed", &master.process, SIGKILL},
      {"the replica engine killed", &replica.process, SIGKILL},
      {"the capture daemon killed", &capture.process, SIGKILL},
      {"the master engine stopped", &master.process, SIGTERM},
      {"the replica engine stopped", &replica.process, SIGTERM},
      {"the capture daemon stopped", &capture.process, SIGTERM},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    writer.forget_longest();
    const int before = writer.done();
    const size_t back = ha_test::count_of(master.notifications(), "WR03007");
    if (!c.process) {
      EXPECT_TRUE(synchronize(true)) << traces();
    } else if (c.signal == SIGKILL) {
      c.process->kill();
    } else {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(c.process->stop(), 0) << c.process->output();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    if (c.process) {
      ASSERT_TRUE(c.process->restart()) << c.process->failure();
    }
    // Writes go on and reach the replica.
    EXPECT_TRUE(ha_test::wait_for([&] { return writer.done() > before + 30; }));
    expect_equal_with(writer, c.what);
    EXPECT_LT(writer.longest_ms(), 10000);
    // Capture came back by itself after its daemon went, and resynchronised what it may have missed.
    if (c.process == &capture.process) {
      EXPECT_GT(ha_test::count_of(master.notifications(), "WR03007"), back) << master.notifications();
    }
  }
  writer.stop();
  EXPECT_EQ(master.process.stop(), 0) << master.process.output();
  EXPECT_EQ(replica.process.stop(), 0) << replica.process.output();
}
