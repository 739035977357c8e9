// Scheduled replication across real processes: a master (on an XFS image with
// reflinks, so its shadow-copy provider supports the volume, and beside the
// capture daemon) with two replicas. The interval is an hour: each cycle the
// test sees is woken by a bookmark, and sends each group of replicas one
// consolidated journal read from the cycle's copy.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "e2e_engines.h"
#include "platform/vss.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's mount and a loop mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_scheduled);

using namespace engine_test;

namespace {

class e2e_scheduled : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    _xfs = _root + "/m";
    std::filesystem::create_directories(_xfs);
    const std::string image = _root + "/xfs.img";
    ASSERT_EQ(std::system(("truncate -s 2G '" + image + "' && mkfs.xfs -q -m reflink=1 '" + image + "'").c_str()), 0);
    ASSERT_EQ(std::system(("mount -o loop '" + image + "' '" + _xfs + "'").c_str()), 0);
    _mounted = true;
  }
  void TearDown() override {
    for (engine_host_s* e : {&master, &first, &second})
      if (e->process.running()) e->process.kill();
    capture.stop();
    if (_mounted) ::umount2(_xfs.c_str(), MNT_DETACH);
    capture_engines::TearDown();
  }
  std::string data() const { return master.drive() + "/data"; }
  static std::string copy(const engine_host_s& e) { return e.drive() + "/copy"; }
  std::string traces() const {
    return "--- master\n" + master.trace() + "--- first\n" + first.trace() + "--- second\n" + second.trace();
  }
  static bool runs(const engine_host_s& e) { return e.state(12) == "Running"; }
  bool both_equal() const {
    const auto live = content_digests(data());
    return content_digests(copy(first)) == live && content_digests(copy(second)) == live;
  }
  std::string differences() const {
    return "master:\n" + describe_digests(content_digests(data())) + "first:\n" +
           describe_digests(content_digests(copy(first))) + "second:\n" +
           describe_digests(content_digests(copy(second)));
  }
  // A bookmark wakes a cycle at once.
  void bookmark(const std::string& text) {
    const std::string answer = send(master.root, master.port, "AddUserEvent", {"Message=" + text});
    EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  }
  void start_three(const std::string& master_cfg = "") {
    master.seed(_xfs, master_cfg);
    first.seed(_root + "/r1");
    second.seed(_root + "/r2");
    for (engine_host_s* r : {&first, &second}) std::filesystem::create_directories(copy(*r));
    for (int i = 0; i < 30; ++i)
      write_at(data() + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), data_pattern(size_t(300 + i * 71), char(i)));
    ASSERT_NO_FATAL_FAILURE(start_capture(master.root));
    engine_tree_c::write_scenario(
        master.root, master.port,
        ha_test::local_node(1, master.port, "C:/data", "",
                            ha_test::local_node(2, first.port, "C:/copy") + ha_test::local_node(3, second.port, "C:/copy")),
        ha_test::xml_data("ReplicationMode", "Scheduled", "ReplicationMode") +
            ha_test::xml_data("ReplicationInterval", "60", "Number"));
    ASSERT_NO_FATAL_FAILURE(start_engines({&master.process, master.root, master.port},
                                          {{&first.process, first.root, first.port},
                                           {&second.process, second.root, second.port}}));
    const std::string run = send(master.root, master.port, "Run");
    ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << traces();
    ASSERT_TRUE(ha_test::wait_for([&] { return runs(first) && runs(second); }, std::chrono::seconds(60))) << traces();
  }

  void synchronise() {
    const std::string sync = send(master.root, master.port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
    ASSERT_NE(sync.find("Result=\"True\""), std::string::npos) << sync << traces();
    // The whole tree's end: bookmarks are refused while it synchronises.
    ASSERT_TRUE(ha_test::wait_for([&] { return count_of(master.notifications(), "SR00193") > 0; },
                                  std::chrono::seconds(120)))
        << traces();
    ASSERT_TRUE(both_equal()) << differences() << traces();
  }
  // The journals a replica was given, by name, each as often as it came.
  static std::map<std::string, int> journals_got(const engine_host_s& e) {
    std::map<std::string, int> got;
    const std::string log = e.trace();
    const std::string key = "Got Journal file ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
      const size_t from = at + key.size();
      ++got[log.substr(from, log.find_first_of("\r\n", from) - from)];
    }
    return got;
  }

  std::string _xfs;
  bool _mounted = false;
  engine_host_s master, first, second;
};

}  // namespace

TEST_F(e2e_scheduled, EachCycleABookmarkWakesBringsBothReplicasToTheMaster) {
  ASSERT_NO_FATAL_FAILURE(start_three());
  ASSERT_NO_FATAL_FAILURE(synchronise());

  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i)
      write_at(data() + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i * 3),
               data_pattern(size_t(1000 + i * 13 + round), char('a' + round)));
    write_at(data() + "/new" + std::to_string(round), "round " + std::to_string(round));
    bookmark("round " + std::to_string(round));
    EXPECT_TRUE(ha_test::wait_for([&] { return both_equal(); }, std::chrono::seconds(120)))
        << "round " << round << "\n" << differences() << traces();
  }
  EXPECT_GE(count_of(master.notifications(), "IR03122"), 1u) << master.notifications();
}

// The second replica is killed as a cycle starts sending: it times out and
// drops out of the cycle, and once it is back a later cycle resends it what
// it did not acknowledge; the first replica gets each journal once.
TEST_F(e2e_scheduled, AReplicaKilledDuringASendIsResentWhatItMissedAndTheOtherGetsNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(start_three("PeriodicReplicationKidSendTimeoutInterval = 2\n"));
  ASSERT_NO_FATAL_FAILURE(synchronise());
  for (int i = 0; i < 30; ++i)
    write_at(data() + "/big/f" + std::to_string(i), data_pattern(size_t(1) << 20, char('k' + i)));
  const size_t cycles = count_of(master.notifications(), "IR03122");
  bookmark("before the kill");
  ASSERT_TRUE(ha_test::wait_for([&] { return count_of(master.notifications(), "IR03122") > cycles; })) << traces();
  second.process.kill();
  // The cycle ends without it; the first replica has everything.
  ASSERT_TRUE(ha_test::wait_for([&] { return content_digests(copy(first)) == content_digests(data()); },
                                std::chrono::seconds(120)))
      << differences() << traces();
  EXPECT_GE(count_of(master.trace(), "kid 3 times out"), 1u) << master.trace();
  ASSERT_TRUE(second.start()) << second.process.failure();
  ASSERT_TRUE(ha_test::wait_for([&] { return runs(second); }, std::chrono::seconds(120))) << traces();
  write_at(data() + "/after", "after the restart");
  bookmark("after the restart");
  EXPECT_TRUE(ha_test::wait_for([&] { return both_equal(); }, std::chrono::seconds(120))) << differences() << traces();
  for (const auto& [name, times] : journals_got(first)) EXPECT_EQ(times, 1) << name;
}
