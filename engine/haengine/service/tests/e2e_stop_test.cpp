// A master's stop while its replica has stopped reading, across real engine
// processes (the program with the capture daemon over the master's host):
// the master streams a large journal, the replica's process is stopped
// (SIGSTOP), and the master's send waits on a full socket. Its stop, a
// management Stop or the service's own, still ends: the kid's link is broken
// after "KidStopTimeout" instead of waiting for the transport's stall limit,
// which the master's settings put out of reach. Once the replica
// continues and the scenario runs again, the replica ends equal by content.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_engines.h"
#include "host_root_fixture.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_stop);

namespace {

using engine_test::child_s;
using engine_test::engine_host_s;
using engine_test::read_file;
using engine_test::write_file;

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

class e2e_stop : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
    ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "the capture daemon needs /dev/fuse";
    master.seed(_root + "/m");
    replica.seed(_root + "/r");
    // A peer that takes nothing is ended by the transport only after an
    // hour: the stop must not rely on it. The kid's bound is short, so that
    // the stop's answer comes well within the client's wait.
    std::ofstream(master.root + "/haengine.cfg", std::ios::app)
        << "TCPReceiveConnectTimeout = 3600\nKidStopTimeout = 5\n";
    std::filesystem::create_directories(master.drive() + "/data");
    std::filesystem::create_directories(replica.drive() + "/copy");
    vazed = ha_test::start_engine(engine_test::launch(VAZED_PATH, {"--approval-timeout-ms", "500"}, master.root));
    ASSERT_TRUE(vazed.ready()) << vazed.failure();
    write_scenario();
  }
  void TearDown() override {
    if (replica.process.running()) replica.process.signal(SIGCONT);
    for (engine_host_s* e : {&master, &replica})
      if (e->process.running()) e->process.kill();
    vazed.stop();
    ::umount2(master.drive().c_str(), MNT_DETACH);
    host_root_fixture::TearDown();
  }
  void write_scenario() {
    using namespace ha_test;
    const std::string local = xml_data("Data_IP", "127.0.0.1", "IPAddr");
    const std::string hosts = repl_node(
        1, local + xml_data("Port", std::to_string(master.port), "Number") + root_dir("C:/data"),
        repl_node(2, local + xml_data("Port", std::to_string(replica.port), "Number") + root_dir("C:/copy")));
    write_file(master.config_dir() + "/12_1.vkf", scenario_file({.id = 12, .name = "S12"}, "", hosts));
  }
  std::string z_send(const std::vector<std::string>& command) {
    std::vector<std::string> args{"127.0.0.1", std::to_string(master.port)};
    args.insert(args.end(), command.begin(), command.end());
    child_s c = engine_test::spawn(Z_SENDER_PATH, args, master.root + "/log");
    EXPECT_EQ(engine_test::exit_status(c.wait(std::chrono::seconds(300))), 0) << c.output();
    return c.output();
  }
  std::string run_master() { return z_send({"Run", "prod=1", "cfg=12", "host=1"}); }
  void start_pair() {
    ASSERT_TRUE(replica.start()) << replica.process.failure();
    ASSERT_TRUE(master.start()) << master.process.failure();
    const std::string answer = run_master();
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
    ASSERT_TRUE(ha_test::wait_for([&] { return replica.state(12) == "Running"; }, std::chrono::seconds(120)))
        << traces();
  }
  std::string data() const { return master.drive() + "/data"; }
  std::string copy() const { return replica.drive() + "/copy"; }
  bool trees_equal() const { return engine_test::content_digests(data()) == engine_test::content_digests(copy()); }
  std::string traces() const { return "--- master\n" + master.trace() + "--- replica\n" + replica.trace(); }
  std::string difference() const {
    return "master:\n" + engine_test::describe_digests(engine_test::content_digests(data())) + "replica:\n" +
           engine_test::describe_digests(engine_test::content_digests(copy())) + traces();
  }
  // The replica takes a first file, then stops reading while the master
  // sends it a journal far larger than the sockets hold.
  void stall_the_replica_mid_stream() {
    write_file(data() + "/before.bin", engine_test::data_pattern(256 * 1024, 'b'));
    ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); }, std::chrono::seconds(120))) << difference();
    replica.process.signal(SIGSTOP);
    write_file(data() + "/large.bin", engine_test::data_pattern(16 * 1024 * 1024, 'L'));
    ASSERT_TRUE(ha_test::wait_for([&] { return bytes_queued_to(replica.port) >= 512u * 1024; },
                                  std::chrono::seconds(300)))
        << bytes_queued_to(replica.port) << "\n"
        << master.trace();
  }
  // The replica reads again, the scenario runs (run: by a Run; else the
  // engine's start restores it) and a synchronisation brings the replica
  // level with the master.
  void resume_and_catch_up(bool run) {
    replica.process.signal(SIGCONT);
    write_file(data() + "/after.txt", "after the stop");
    if (run) {
      const std::string answer = run_master();
      ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
    }
    std::string sync;
    ASSERT_TRUE(ha_test::wait_for(
        [&] {
          sync = z_send({"Synchronize", "prod=1", "cfg=12", "host=1", "Type=0", "IsSync=True", "MD5=False"});
          if (sync.find("Result=\"True\"") != std::string::npos) return true;
          // Refused while the scenario is still starting: ask again shortly.
          std::this_thread::sleep_for(std::chrono::seconds(2));
          return false;
        },
        std::chrono::seconds(180)))
        << sync << traces();
    ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); }, std::chrono::seconds(300))) << difference();
  }

  engine_host_s master, replica;
  child_s vazed;
};

}  // namespace

TEST_F(e2e_stop, AManagementStopEndsWhileTheReplicaReadsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_NO_FATAL_FAILURE(stall_the_replica_mid_stream());
  const std::string answer = z_send({"Stop", "prod=1", "cfg=12", "host=1"});
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return master.state(12) == "Stop"; }, std::chrono::seconds(180)))
      << master.state(12) << traces();
  EXPECT_NE(master.trace().find("did not take the stop within"), std::string::npos) << master.trace();

  ASSERT_NO_FATAL_FAILURE(resume_and_catch_up(true));
  EXPECT_EQ(master.process.stop(), 0) << master.process.output();
  EXPECT_EQ(replica.process.stop(), 0) << replica.process.output();
}

// Off: under heavy load (8 busy loops beside the engines, load 50-60) one run
// in three went past the 300 s limit, where it stopped is not known; alone it
// passed 3 of 3.
TEST_F(e2e_stop, DISABLED_TheServiceStopEndsWhileTheReplicaReadsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  ASSERT_NO_FATAL_FAILURE(stall_the_replica_mid_stream());
  // SIGTERM: every scenario stops, then change capture is unloaded. The
  // process wait is the generous limit; the stop itself takes the kid's bound.
  EXPECT_EQ(master.process.stop(), 0) << master.process.output() << traces();
  EXPECT_NE(master.trace().find("did not take the stop within"), std::string::npos) << master.trace();

  ASSERT_TRUE(master.process.restart()) << master.process.failure();
  ASSERT_NO_FATAL_FAILURE(resume_and_catch_up(false));
  EXPECT_EQ(master.process.stop(), 0) << master.process.output();
  EXPECT_EQ(replica.process.stop(), 0) << replica.process.output();
}
