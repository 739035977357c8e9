// A master's stop while its replica has stopped reading, across real engine
// processes (the program with the capture daemon over the master's host):
// the master streams a large journal, the replica's process is stopped
// (SIGSTOP), and the master's send waits on a full socket. A management Stop
// still ends: the kid's link is broken after "KidStopTimeout" instead of
// waiting for the transport's stall limit, which the master's settings put
// out of reach. Once the replica continues and the scenario runs again, the
// replica ends equal by content.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_engines.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_stop);

using namespace engine_test;

namespace {

constexpr uint32_t stop_scenario = 12;

// Bytes queued on loopback TCP sockets towards port: unsent by their senders
// and unread by the listener's side.
uint64_t bytes_queued_to(uint16_t port) {
  uint64_t total = 0;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %*8x:%x %*8x:%x %x %lx:%lx", &local_port, &remote_port, &state, &tx, &rx) !=
        5)
      continue;
    if (remote_port == port) total += tx;
    if (local_port == port) total += rx;
  }
  return total;
}

// The replica stops reading (SIGSTOP) while the master sends it a journal far
// larger than the sockets hold, until the master's send to it is blocked. The
// file is there already (the caller made it, empty, before the replica took
// its last journal): the first journal after the stop starts with its data,
// never with a create alone that a journal's age may cut off by itself (each
// journal waits for its acknowledgement before the next leaves).
void stop_reading_mid_stream(const std::string& data, engine_host_s& replica, const engine_host_s& master,
                             std::chrono::seconds bound = std::chrono::seconds(300)) {
  const std::string bytes = data_pattern(16 * 1024 * 1024, 'L');
  replica.process.signal(SIGSTOP);
  const int fd = ::open((data + "/large.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  ASSERT_TRUE(written) << std::strerror(errno);
  ASSERT_TRUE(ha_test::wait_for([&] { return bytes_queued_to(replica.port) >= 512u * 1024; }, bound))
      << bytes_queued_to(replica.port) << "\n"
      << master.trace();
}

class e2e_stop : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    // A peer that takes nothing is ended by the transport only after an
    // hour: the stop must not rely on it. The kid's bound is short, so that
    // the stop's answer comes well within the client's wait.
    master.seed(_root + "/m", "TCPReceiveConnectTimeout = 3600\nKidStopTimeout = 5\n");
    replica.seed(_root + "/r");
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(copy());
    start_capture(master.root);
    engine_tree_c::write_scenario(master.root, master.port,
                                  ha_test::local_node(1, master.port, "C:/data", "",
                                                      ha_test::local_node(2, replica.port, "C:/copy")));
  }
  void TearDown() override {
    if (replica.process.running()) replica.process.signal(SIGCONT);
    for (engine_host_s* e : {&master, &replica})
      if (e->process.running()) e->process.kill();
    capture_engines::TearDown();
  }
  static ha_test::engine_ref_s ref(engine_host_s& h) { return {&h.process, h.root, h.port}; }
  std::string send_master(const std::string& command, const std::vector<std::string>& values = {}) {
    return send(master.root, master.port, command, values);
  }
  void start_pair() { run_engines(ref(master), {ref(replica)}, {}, std::chrono::seconds(120), runs_12); }
  std::string data() const { return master.drive() + "/data"; }
  std::string copy() const { return replica.drive() + "/copy"; }
  bool trees_equal() const { return replica_equal(data(), copy()); }
  std::string traces() const { return "--- master\n" + master.trace() + "--- replica\n" + replica.trace(); }
  std::string difference() const {
    return "differences:\n" + describe_differences(data(), copy()) + traces();
  }
  // The replica takes a first file, then stops reading while the master
  // sends it a journal far larger than the sockets hold.
  void stall_the_replica_mid_stream() {
    write_file(data() + "/before.bin", data_pattern(256 * 1024, 'b'));
    write_file(data() + "/large.bin", "");
    // Applied and acknowledged: stopped before its acknowledgement left, the
    // replica would hold the master at that journal, with nothing more to send.
    ASSERT_TRUE(ha_test::wait_for([&] {
      return trees_equal() && spooled_journal_maps(master.drive() + "/spool").empty();
    })) << difference();
    ASSERT_NO_FATAL_FAILURE(stop_reading_mid_stream(data(), replica, master));
  }
  // The replica reads again, the scenario runs again and a synchronisation
  // brings the replica level with the master.
  void resume_and_catch_up() {
    replica.process.signal(SIGCONT);
    write_file(data() + "/after.txt", "after the stop");
    const std::string answer = send_master("Run");
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
    std::string sync;
    ASSERT_TRUE(ha_test::wait_for(
        [&] {
          sync = send_master("Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
          if (sync.find("Result=\"True\"") != std::string::npos) return true;
          // Refused while the scenario is still starting: ask again shortly.
          std::this_thread::sleep_for(std::chrono::seconds(2));
          return false;
        },
        std::chrono::seconds(180)))
        << sync << traces();
    ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  }

  engine_host_s master, replica;
};

}  // namespace

TEST_F(e2e_stop, AManagementStopEndsWhileTheReplicaReadsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_NO_FATAL_FAILURE(stall_the_replica_mid_stream());
  const std::string answer = send_master("Stop");
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return master.state(stop_scenario) == "Stop"; }, std::chrono::seconds(180)))
      << master.state(stop_scenario) << traces();
  EXPECT_NE(master.trace().find("did not take the stop within"), std::string::npos) << master.trace();

  ASSERT_NO_FATAL_FAILURE(resume_and_catch_up());
  EXPECT_EQ(master.process.stop(), 0) << master.process.output();
  EXPECT_EQ(replica.process.stop(), 0) << replica.process.output();
}

namespace {

// A master with two replicas: one stops reading (SIGSTOP) while the master
// streams it a large journal. The other replica still gets every later
// change, and a management Stop still ends within the stalled kid's bound.
class e2e_stalled_kid : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    master.seed(_root + "/m", "TCPReceiveConnectTimeout = 3600\nKidStopTimeout = 5\n");
    stalled.seed(_root + "/a");
    other.seed(_root + "/b");
    std::filesystem::create_directories(data());
    for (engine_host_s* e : {&stalled, &other}) std::filesystem::create_directories(copy(*e));
    start_capture(master.root);
    engine_tree_c::write_scenario(master.root, master.port,
                                  ha_test::local_node(1, master.port, "C:/data", "",
                                                      ha_test::local_node(2, stalled.port, "C:/copy") +
                                                          ha_test::local_node(3, other.port, "C:/copy")));
  }
  void TearDown() override {
    if (stalled.process.running()) stalled.process.signal(SIGCONT);
    for (engine_host_s* e : {&master, &stalled, &other})
      if (e->process.running()) e->process.kill();
    capture_engines::TearDown();
  }
  static ha_test::engine_ref_s ref(engine_host_s& h) { return {&h.process, h.root, h.port}; }
  std::string data() const { return master.drive() + "/data"; }
  static std::string copy(const engine_host_s& e) { return e.drive() + "/copy"; }
  bool equal(const engine_host_s& e) const { return same_contents({data(), copy(e)}); }
  std::string traces() const {
    return "--- master\n" + master.trace() + "--- stalled\n" + stalled.trace() + "--- other\n" + other.trace();
  }

  engine_host_s master, stalled, other;
};

}  // namespace

// Engine processes and the capture daemon's mount, as e2e_stop: a process of its own.
HA_TEST_OWN_PROCESS(e2e_stalled_kid);

TEST_F(e2e_stalled_kid, AReplicaThatReadsNothingHoldsUpNeitherTheOtherReplicaNorAStop) {
  // Each step's bound keeps the whole well inside the test's time-out, so a
  // slow step fails with the engines' traces.
  ASSERT_NO_FATAL_FAILURE(run_engines(ref(master), {ref(stalled), ref(other)}, {}, std::chrono::seconds(90), runs_12));
  write_file(data() + "/before.bin", data_pattern(256 * 1024, 'b'));
  write_file(data() + "/large.bin", "");
  ASSERT_TRUE(ha_test::wait_for([&] {
    return equal(stalled) && equal(other) && spooled_journal_maps(master.drive() + "/spool").empty();
  }, std::chrono::seconds(60))) << traces();
  ASSERT_NO_FATAL_FAILURE(stop_reading_mid_stream(data(), stalled, master, std::chrono::seconds(60)));
  for (int i = 0; i < 3; ++i) write_file(data() + "/later" + std::to_string(i) + ".txt", "after the stall");
  // The stalled kid's own bound is an hour: the other replica must not wait for it.
  EXPECT_TRUE(ha_test::wait_for([&] { return equal(other); }, std::chrono::seconds(60)))
      << "master:\n" << describe_digests(content_digests(data())) << "other:\n"
      << describe_digests(content_digests(copy(other))) << traces();
  const std::string answer = send(master.root, master.port, "Stop");
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  EXPECT_TRUE(ha_test::wait_for([&] { return master.state(stop_scenario) == "Stop"; }, std::chrono::seconds(60)))
      << master.state(stop_scenario) << traces();
  stalled.process.signal(SIGCONT);
}
