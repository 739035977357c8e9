// Scheduled replication across real processes: a master (on an XFS image with
// reflinks, so its shadow-copy provider supports the volume, and beside the
// capture daemon) with two replicas. Each cycle the test waits for is woken
// by a bookmark and sends each group of replicas one consolidated journal read
// from the cycle's copy. The interval is a minute only for the end of the
// first synchronisation: its closing bookmark can miss the cycle after it and
// wait for the next one, and bookmarks are refused until it has come.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "counting_proxy.h"
#include "e2e_xfs_engines.h"
#include "platform/vss.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's mount and a loop mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_scheduled);

using namespace engine_test;

namespace {

class e2e_scheduled : public xfs_capture_engines {
 protected:
  std::vector<engine_host_s*> engines() override { return {&master, &first, &second}; }
  std::string data() const { return master.drive() + "/data"; }
  static std::string copy(const engine_host_s& e) { return e.drive() + "/copy"; }
  std::string traces() const {
    return "--- master\n" + master.trace() + "--- first\n" + first.trace() + "--- second\n" + second.trace();
  }
  static bool runs(const engine_host_s& e) { return e.state(12) == "Running"; }
  bool both_equal() const { return same_contents({data(), copy(first), copy(second)}); }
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
  // With a relay, the master reaches the second replica through it.
  void start_three(const std::string& master_cfg = "", bool relay_second = false) {
    master.seed(_xfs, master_cfg);
    first.seed(_root + "/r1");
    second.seed(_root + "/r2");
    uint16_t second_port = second.port;
    if (relay_second) {
      relay = std::make_unique<ha_test::counting_proxy_c>(second.port);
      ASSERT_TRUE(relay->start());
      second_port = relay->port();
    }
    for (engine_host_s* r : {&first, &second}) std::filesystem::create_directories(copy(*r));
    for (int i = 0; i < 30; ++i)
      write_at(data() + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), data_pattern(size_t(300 + i * 71), char(i)));
    ASSERT_NO_FATAL_FAILURE(start_capture(master.root));
    engine_tree_c::write_scenario(
        master.root, master.port,
        ha_test::local_node(1, master.port, "C:/data", "",
                            ha_test::local_node(2, first.port, "C:/copy") + ha_test::local_node(3, second_port, "C:/copy")),
        ha_test::xml_data("ReplicationMode", "Scheduled", "ReplicationMode") +
            ha_test::xml_data("ReplicationInterval", "1", "Number"));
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

  // The journals the master's kid senders sent, by peer and name, each as often as it went.
  std::map<std::string, int> journals_sent() const {
    std::map<std::string, int> sent;
    const std::string log = master.trace();
    const std::string key = "Journal ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
      const size_t line_end = log.find_first_of("\r\n", at);
      const std::string line = log.substr(at, line_end - at);
      const size_t to = line.find(" sent to ");
      if (to == std::string::npos) continue;
      const size_t peer_end = line.find_first_of(" ,", to + 9);
      ++sent[line.substr(to + 9, peer_end - to - 9) + " " + line.substr(key.size(), to - key.size())];
    }
    return sent;
  }

  engine_host_s master, first, second;
  std::unique_ptr<ha_test::counting_proxy_c> relay;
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
    const size_t cycles = count_of(master.notifications(), "IR03122");
    bookmark("round " + std::to_string(round));
    EXPECT_TRUE(ha_test::wait_for([&] { return both_equal(); }, std::chrono::seconds(120)))
        << "round " << round << "\n" << differences() << traces();
    EXPECT_GT(count_of(master.notifications(), "IR03122"), cycles) << master.notifications();
  }
}


// The second replica is killed while a cycle's send to it is held half-way (a
// relay stops passing the master's bytes): the cycle ends without it, and once it
// is back (a new engine: the master runs and synchronises it again) it ends equal;
// the first replica gets each consolidated journal once.
TEST_F(e2e_scheduled, AReplicaKilledDuringASendEndsEqualAndTheOtherGetsNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(start_three("PeriodicReplicationKidSendTimeoutInterval = 2\n", true));
  ASSERT_NO_FATAL_FAILURE(synchronise());
  for (int i = 0; i < 40; ++i)
    write_at(data() + "/big/f" + std::to_string(i), data_pattern(size_t(1) << 20, char('k' + i)));
  const auto sent_to = [&](const std::string& peer) {
    size_t n = 0;
    for (const auto& [journal, times] : journals_sent())
      if (journal.rfind(peer + " ", 0) == 0) n += size_t(times);
    return n;
  };
  const size_t before_second = sent_to("h3"), before_first = sent_to("h2");
  const uint64_t held_at = relay->to_target() + (uint64_t(3) << 20);
  relay->hold_after(held_at);
  bookmark("before the kill");
  ASSERT_TRUE(ha_test::wait_for([&] { return relay->to_target() >= held_at; }, std::chrono::seconds(60)))
      << traces();
  second.process.kill();
  relay->hold_after(~uint64_t(0));
  // The cycle ends without it; the first replica has everything.
  ASSERT_TRUE(ha_test::wait_for([&] { return same_contents({data(), copy(first)}); },
                                std::chrono::seconds(120)))
      << differences() << traces();
  EXPECT_LT(sent_to("h3") - before_second, sent_to("h2") - before_first) << master.trace();
  ASSERT_TRUE(second.start()) << second.process.failure();
  write_at(data() + "/after", "after the restart");
  bookmark("after the restart");
  EXPECT_TRUE(ha_test::wait_for([&] { return both_equal(); }, std::chrono::seconds(120))) << differences() << traces();
  size_t to_first = 0;
  for (const auto& [journal, times] : journals_sent())
    if (journal.rfind("h2 ", 0) == 0) {
      EXPECT_EQ(times, 1) << journal;
      ++to_first;
    }
  EXPECT_GT(to_first, 1u) << master.trace();
}

// The link to the second replica goes down while a cycle's send to it is held
// half-way and stays down past its send time-out: it times out and leaves the
// cycle, and once the link is back a later cycle resends it what it did not
// acknowledge; both end equal and the first replica gets each journal once.
TEST_F(e2e_scheduled, AReplicaCutOffDuringASendTimesOutAndIsResentWhatItMissed) {
  ASSERT_NO_FATAL_FAILURE(start_three("PeriodicReplicationKidSendTimeoutInterval = 2\n", true));
  ASSERT_NO_FATAL_FAILURE(synchronise());
  const size_t syncs = count_of(second.trace(), "Synchronization steps of scenario 12");
  for (int i = 0; i < 40; ++i)
    write_at(data() + "/big/f" + std::to_string(i), data_pattern(size_t(1) << 20, char('c' + i)));
  const uint64_t held_at = relay->to_target() + (uint64_t(3) << 20);
  relay->hold_after(held_at);
  bookmark("before the cut");
  ASSERT_TRUE(ha_test::wait_for([&] { return relay->to_target() >= held_at; }, std::chrono::seconds(60)))
      << traces();
  const std::string lost = "ER00067 scenario 12 host 1: Connection to replica h3 is lost";
  const std::string restored = "IR00070 scenario 12 host 1: Connection to replica h3 is restored";
  const size_t lost_before = count_of(master.notifications(), lost);
  const size_t restored_before = count_of(master.notifications(), restored);
  relay->cut(true);
  relay->hold_after(~uint64_t(0));
  ASSERT_TRUE(ha_test::wait_for([&] { return same_contents({data(), copy(first)}); },
                                std::chrono::seconds(120)))
      << differences() << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return count_of(master.trace(), "kid 3 times out") > 0; },
                                std::chrono::seconds(60)))
      << master.trace();
  // A loss is said only once it outlasts the notification time-out, and its
  // end only when it was said: while the link stays down the master's tries
  // keep failing, so it is said within that time-out and a back-off step.
  ASSERT_TRUE(ha_test::wait_for([&] { return count_of(master.notifications(), lost) > lost_before; },
                                std::chrono::seconds(60)))
      << master.notifications();
  // Once the master has its link to the replica back, the bookmark's cycle
  // is the later one (else it would be the next of the minute's).
  relay->cut(false);
  ASSERT_TRUE(ha_test::wait_for([&] { return count_of(master.notifications(), restored) > restored_before; },
                                std::chrono::seconds(60)))
      << master.notifications();
  write_at(data() + "/after", "after the cut");
  bookmark("after the cut");
  EXPECT_TRUE(ha_test::wait_for([&] { return both_equal(); }, std::chrono::seconds(120))) << differences() << traces();
  // Caught up from the journals, not synchronised again.
  EXPECT_EQ(count_of(second.trace(), "Synchronization steps of scenario 12"), syncs) << second.trace();
  for (const auto& [journal, times] : journals_sent())
    if (journal.rfind("h2 ", 0) == 0) {
      EXPECT_EQ(times, 1) << journal;
    }
}
