// Switch-over and failover times across real engines in the hosts'
// namespaces (testing/ha_world.h), file-server pair 12 / 13 with the moved
// address 10.50.0.100 and the master's name redirected in named. The client
// starts an arping for the moved address every 100 ms (each waits up to a
// second on a thread of its own), so that who answers is known to 100 ms:
// - switch-over: StartSwitchover until the replica answers, the time the
//   address has no owner (the master's last answer to the replica's first)
//   and until the replica files SR00314; the switch-back the same way;
//   against the same moves made by hand in the same world (ip addr del / add,
//   arping -U, one nsupdate);
// - failover: the master's engine killed (-9) right after a good check,
//   until the replica's report (ER00341 and the grab's post: the failover
//   starts), until the replica answers, until dig
//   gives the replica and until the reverse scenario runs there, over the
//   configured IsAliveTimeout, for 10, 12 and 20 s with a heartbeat of 3 s
//   (the least the scenario schema takes: smaller values run as 10 and 3);
//   the move itself against the same moves made by hand (ip addr add,
//   arping -U, one nsupdate).
// - kill -9 at 20 chosen points of the heartbeat (k * 150 ms after the master
//   answered a check, k = 0..19) while a writer fills the master's root: no
//   failover (ER00341) sooner than IsAliveTimeout after the last check the
//   master answered (seen in its trace within 10 ms), and every file the
//   replica had acknowledged is there after the takeover, whole.
// Each figure with the machine's load (/proc/loadavg) before and after; one
// line a run, "--gtest_repeat=5" for medians.
// Run by hand on a release build:
//   taskset -c <cores> cmake --build build/release --target failover_bench
//   taskset -c <cores> build/release/bin/failover_bench --gtest_repeat=5
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_engines.h"
#include "fuzz_replay.h"
#include "ha_pair_fixture.h"
#include "ha_world.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes in the hosts' network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(failover_bench);

// The test main of the engines' fixtures replays a program's fuzz targets: this one has none.
const ha_fuzz_target_s ha_fuzz_replay_targets[] = {{nullptr, nullptr, nullptr}};

using namespace engine_test;
using ha_test::xml_data;
using bench_clock = std::chrono::steady_clock;

namespace {

constexpr const char* bench_moved_ip = "10.50.0.100";

std::string bench_load() {
  std::string l = read_text("/proc/loadavg");
  return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

// A moment measured: the condition looked at every 10 ms (ha_test::wait_for
// looks less often as it waits).
bool bench_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = bench_clock::now() + limit;
  while (bench_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

double bench_seconds(bench_clock::time_point from, bench_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string bench_node(int index, const char* ip, uint16_t port, const std::string& dir, const std::string& props,
                       const std::string& below = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", "h" + n, "String") + xml_data("IP", ip, "IPAddr") + xml_data("Index", n, "Number") +
         xml_data("Data_IP", ip, "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
         ha_test::root_dir(dir) + props + "</object>" + below + "</object>";
}

std::string bench_addresses(const std::string& label, const std::string& entry) {
  return "<data label=\"" + label + "\" val=\"IPAddr\" type=\"MultiEntry\">" + xml_data(label, entry, "IPAddr") +
         "</data>";
}

std::string bench_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The client's arping for the moved address, one started every 100 ms from
// the watch's start on twelve threads in turn: when each ended (an answered
// one ends on its answer) and its output.
class arp_watch_c {
 public:
  explicit arp_watch_c(const ha_test::ha_world_c::host_t& client) : _start(bench_clock::now()) {
    constexpr int threads = 12;
    for (int i = 0; i < threads; ++i)
      _threads.emplace_back([this, &client, i] {
        for (int k = 0; !_stop; ++k) {
          const auto slot = _start + std::chrono::milliseconds(100) * (k * threads + i);
          std::this_thread::sleep_until(slot);
          if (_stop) break;
          const std::string out = bench_lower(ha_test::ha_world_c::output(
              client, std::string("arping -c1 -w1 -I eth0 ") + bench_moved_ip));
          const auto ended = bench_clock::now();
          std::lock_guard<std::mutex> l(_lock);
          _seen.push_back({ended, out});
        }
      });
  }
  ~arp_watch_c() { stop(); }
  void stop() {
    _stop = true;
    for (auto& t : _threads)
      if (t.joinable()) t.join();
  }
  // When h first answered after from.
  bool first_answer(const ha_test::ha_world_c::host_t& h, bench_clock::time_point from, bench_clock::time_point* at) {
    const std::string mac = bench_lower(ha_test::ha_world_c::mac(h));
    std::lock_guard<std::mutex> l(_lock);
    bool found = false;
    for (const auto& s : _seen)
      if (s.answered >= from && s.out.find(mac) != std::string::npos && (!found || s.answered < *at)) {
        *at = s.answered;
        found = true;
      }
    return found;
  }
  // When h last answered before until.
  bool last_answer(const ha_test::ha_world_c::host_t& h, bench_clock::time_point until, bench_clock::time_point* at) {
    const std::string mac = bench_lower(ha_test::ha_world_c::mac(h));
    std::lock_guard<std::mutex> l(_lock);
    bool found = false;
    for (const auto& s : _seen)
      if (s.answered < until && s.out.find(mac) != std::string::npos && (!found || s.answered > *at)) {
        *at = s.answered;
        found = true;
      }
    return found;
  }
  // Until h has answered after from: when it did.
  bool wait_answer(const ha_test::ha_world_c::host_t& h, bench_clock::time_point from, bench_clock::time_point* at) {
    return ha_test::wait_for([&] { return first_answer(h, from, at); }, std::chrono::seconds(120));
  }

 private:
  struct seen_s {
    bench_clock::time_point answered;
    std::string out;
  };
  const bench_clock::time_point _start;
  std::atomic<bool> _stop{false};
  std::mutex _lock;
  std::vector<seen_s> _seen;
  std::vector<std::thread> _threads;
};

class failover_bench : public ha_test::ha_pair_fixture {
 protected:
  failover_bench() : ha_pair_fixture(program_kind()) {}
  void SetUp() override {
    ha_pair_fixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_world());
    ASSERT_EQ(ha_test::ha_world_c::run(world->client, "sysctl -qw net.ipv4.neigh.eth0.locktime=0"), 0);
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
      seed(root, port, "EnableVSSForBookmark = False\nStatCachePath = \"C:/stats\"\n");
  }
  void TearDown() override {
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    replica_capture.stop();
    world.reset();
    ha_pair_fixture::TearDown();
  }
  void write_pair(int heartbeat_s, int is_alive_timeout_s) {
    std::filesystem::create_directories(master_root + "/drives/C/data");
    std::filesystem::create_directories(replica_root + "/drives/C/copy");
    const std::string redirection =
        "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">"
        "<data label=\"MoveIP\" val=\"True\" type=\"Bool\">"
        "<data label=\"IPMask\" val=\"IPAdrMask\" type=\"MultiEntry\">" +
        xml_data("IPMask", std::string(bench_moved_ip) + "/255.255.255.0", "IPAdrMask") +
        "</data></data><object label=\"RedirectDNS\" id=\"4700\" status=\"True\">" +
        bench_addresses("DNS_ServerIPs", ha_test::ha_world_c::dns_ip) + xml_data("DNS_TTL", "60", "Number") +
        xml_data("DNS_KeyFilename", world->dns.key_file(), "String") +
        bench_addresses("MasterIPinDNS", ha_test::ha_world_c::master_ip) +
        bench_addresses("ReplicaIPinDNS", ha_test::ha_world_c::replica_ip) + "</object></object>";
    const std::string text =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("SendPing", "True", "Bool") + xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") +
        xml_data("Automatic", "False", "Bool") + xml_data("HeartbeatTimeout", std::to_string(heartbeat_s), "Number") +
        xml_data("IsAliveTimeout", std::to_string(is_alive_timeout_s), "Number") +
        xml_data("PerformAutomatically", "True", "Bool") + xml_data("RunReverse", "True", "Bool") +
        xml_data("MasterFQName", "master.ha.test", "String") + redirection + "</object>";
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
    write_text(engine_config_dir(master_root, master_port) + "/12_1.vkf",
               ha_test::scenario_file({.id = 12, .name = "S12", .application = "FileServer", .product = "Ha"}, text,
                                      bench_node(1, ha_test::ha_world_c::master_ip, master_port, "C:/data",
                                                 xml_data("Role", "Master", "String"),
                                                 bench_node(2, ha_test::ha_world_c::replica_ip, replica_port,
                                                            "C:/copy", xml_data("Role", "Replica", "String"),
                                                            failover))));
  }
  // Both engines, scenario 12 running on both, two good checks done.
  void start_pair(int heartbeat_s, int is_alive_timeout_s) {
    write_pair(heartbeat_s, is_alive_timeout_s);
    capture.start(VAZED_PATH, master_root);
    replica_capture.start(VAZED_PATH, replica_root);
    replica = start_on(world->replica, replica_port);
    ASSERT_TRUE(replica.ready()) << replica.failure();
    master = start_on(world->master, master_port);
    ASSERT_TRUE(master.ready()) << master.failure();
    const std::string run = send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port, "Run",
                                    12, {"CheckNetRes=True", "HATimestamp=5"});
    ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run;
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
      ASSERT_TRUE(ha_test::wait_for([&, root = root, port = port] {
        return scenario_state(engine_config_dir(root, port), 12) == "Running";
      }, std::chrono::seconds(60))) << scenario_list(root, port);
    ASSERT_TRUE(ha_test::wait_for([&] {
      return ha_test::count_of(trace(master_root), "<ConnDt Prod=\"2\" CfgId=\"12\" ") >= 2;
    }, std::chrono::seconds(60)));
  }
  // Until the engine's trace holds the line: a notification's ("message id: SR00314") or a task's post.
  double until_traced(const std::string& root, const std::string& line, bench_clock::time_point start) {
    return ha_test::wait_for([&] { return trace(root).find(line) != std::string::npos; }, std::chrono::seconds(120))
               ? bench_seconds(start, bench_clock::now())
               : -1;
  }
  double until_dns_gives(const char* ip, bench_clock::time_point start) {
    const bool given = ha_test::wait_for([&] { return world->dns.dig("master.ha.test", "A") == std::string(ip) + "\n"; },
                                         std::chrono::seconds(120));
    return given ? bench_seconds(start, bench_clock::now()) : -1;
  }
  // The moves of a switch-over made by hand: the address off one host and
  // onto the other with a gratuitous ARP, the master's name in one nsupdate.
  void move_by_hand(const ha_test::ha_world_c::host_t* from, const ha_test::ha_world_c::host_t& to,
                    const char* to_ip) {
    const std::string address = std::string(bench_moved_ip) + "/24";
    if (from) ha_test::ha_world_c::run(*from, "ip addr del " + address + " dev eth0");
    ha_test::ha_world_c::run(to, "ip addr add " + address + " dev eth0 && arping -q -U -c1 -I eth0 " + bench_moved_ip);
    const std::string update = std::string("server ") + ha_test::ha_world_c::dns_ip +
                               "\nzone ha.test\nupdate delete master.ha.test A\nupdate add master.ha.test 60 A " +
                               to_ip + "\nsend\n";
    write_text(world->root(to) + "/update.txt", update);
    ha_test::ha_world_c::run(to, "nsupdate -k " + world->dns.key_file() + " " + world->root(to) + "/update.txt");
  }
};

class failover_bench_timeout : public failover_bench, public ::testing::WithParamInterface<int> {};
class failover_bench_kill : public failover_bench, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_F(failover_bench, SwitchOverAndBackAgainstTheSameMovesByHand) {
  const std::string load_before = bench_load();
  ASSERT_EQ(ha_test::ha_world_c::run(world->master, std::string("ip addr add ") + bench_moved_ip + "/24 dev eth0"), 0);
  const auto& m = world->master;
  const auto& r = world->replica;
  arp_watch_c watch(world->client);
  bench_clock::time_point was, now_at;
  // One move: from t, the owner's last answer before the other's first, and when the other first answered.
  struct move_s {
    double without_owner = -1, answered = -1;
  };
  const auto measure = [&](const ha_test::ha_world_c::host_t& from, const ha_test::ha_world_c::host_t& to,
                           bench_clock::time_point t) {
    move_s out;
    if (!watch.wait_answer(to, t, &now_at)) return out;
    out.answered = bench_seconds(t, now_at);
    if (watch.last_answer(from, now_at, &was)) out.without_owner = bench_seconds(was, now_at);
    return out;
  };
  // The baseline in the same world before the engines run.
  ASSERT_TRUE(watch.wait_answer(m, bench_clock::now(), &was));
  auto t = bench_clock::now();
  move_by_hand(&m, r, ha_test::ha_world_c::replica_ip);
  const double hand_over_done = bench_seconds(t, bench_clock::now());
  const move_s hand_over = measure(m, r, t);
  t = bench_clock::now();
  move_by_hand(&r, m, ha_test::ha_world_c::master_ip);
  const double hand_back_done = bench_seconds(t, bench_clock::now());
  const move_s hand_back = measure(r, m, t);
  ASSERT_GT(hand_over.answered, 0);
  ASSERT_GT(hand_back.answered, 0);

  ASSERT_NO_FATAL_FAILURE(start_pair(3, 10));
  t = bench_clock::now();
  const std::string over = send_in(m, ha_test::ha_world_c::master_ip, master_root, master_port, "StartSwitchover", 12,
                                   {"run_reverse_scenario=True"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over;
  const move_s switch_over = measure(m, r, t);
  ASSERT_GT(switch_over.answered, 0) << trace(master_root) << trace(replica_root);
  const double over_done = until_traced(replica_root, "message id: SR00314", t);
  // The switch-back once the reverse direction runs on both.
  for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
    ASSERT_TRUE(ha_test::wait_for([&, root = root, port = port] {
      return scenario_state(engine_config_dir(root, port), 13) == "Running";
    }, std::chrono::seconds(60)));
  t = bench_clock::now();
  const std::string back = send_in(r, ha_test::ha_world_c::replica_ip, replica_root, replica_port, "StartSwitchover", 13,
                                   {"run_reverse_scenario=True"});
  ASSERT_NE(back.find("Result=\"True\""), std::string::npos) << back;
  const move_s switch_back = measure(r, m, t);
  ASSERT_GT(switch_back.answered, 0);
  const double back_done = until_traced(master_root, "message id: SR00314", t);
  watch.stop();
  std::printf("switch-over: no owner %.2f s (by hand %.2f), answered %.2f s (by hand %.2f), SR00314 %.2f s (by hand "
              "all moves %.2f): ratios %.2f %.2f %.2f; switch-back: no owner %.2f s (by hand %.2f), answered %.2f s "
              "(by hand %.2f), SR00314 %.2f s (by hand all moves %.2f): ratios %.2f %.2f %.2f; load %s -> %s\n",
              switch_over.without_owner, hand_over.without_owner, switch_over.answered, hand_over.answered, over_done,
              hand_over_done, switch_over.without_owner / hand_over.without_owner,
              switch_over.answered / hand_over.answered, over_done / hand_over_done, switch_back.without_owner,
              hand_back.without_owner, switch_back.answered, hand_back.answered, back_done, hand_back_done,
              switch_back.without_owner / hand_back.without_owner, switch_back.answered / hand_back.answered,
              back_done / hand_back_done, load_before.c_str(), bench_load().c_str());
}

TEST_P(failover_bench_timeout, FailoverAgainstTheIsAliveTimeout) {
  const int timeout_s = GetParam();
  constexpr int heartbeat_s = 3;
  const std::string load_before = bench_load();
  const auto& m = world->master;
  const auto& r = world->replica;
  arp_watch_c watch(world->client);
  // The baseline in the same world: the address added by hand where nobody holds it.
  auto t = bench_clock::now();
  move_by_hand(nullptr, r, ha_test::ha_world_c::replica_ip);
  const double hand_done = bench_seconds(t, bench_clock::now());
  bench_clock::time_point at;
  ASSERT_TRUE(watch.wait_answer(r, t, &at));
  const double hand_answered = bench_seconds(t, at);
  ASSERT_EQ(ha_test::ha_world_c::run(r, std::string("ip addr del ") + bench_moved_ip + "/24 dev eth0"), 0);
  write_text(world->root(r) + "/restore.txt", std::string("server ") + ha_test::ha_world_c::dns_ip +
                                                  "\nzone ha.test\nupdate delete master.ha.test A\nupdate add "
                                                  "master.ha.test 60 A " + ha_test::ha_world_c::master_ip + "\nsend\n");
  ASSERT_EQ(ha_test::ha_world_c::run(r, "nsupdate -k " + world->dns.key_file() + " " + world->root(r) + "/restore.txt"),
            0);
  // A master runs only where its resources are.
  ASSERT_EQ(ha_test::ha_world_c::run(m, std::string("ip addr add ") + bench_moved_ip + "/24 dev eth0"), 0);
  ASSERT_NO_FATAL_FAILURE(start_pair(heartbeat_s, timeout_s));
  // The kill right after a good check: the time-out then runs in full, and
  // each figure counts from the last good check.
  const std::string check = "<ConnDt Prod=\"2\" CfgId=\"12\" ";
  const size_t checks = ha_test::count_of(trace(master_root), check);
  ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_of(trace(master_root), check) > checks; },
                                std::chrono::seconds(60)));
  const auto killed = bench_clock::now();
  master.kill();
  // A host that dies takes its addresses with it.
  ASSERT_EQ(ha_test::ha_world_c::run(m, std::string("ip addr del ") + bench_moved_ip + "/24 dev eth0"), 0);
  // The failover starts with the replica's report of the lost master (ER00341) and the grab's post.
  const double started = until_traced(replica_root, "Post [HA task grab resources]", killed);
  ASSERT_GT(started, 0);
  ASSERT_TRUE(watch.wait_answer(r, killed, &at)) << trace(replica_root);
  const double answered = bench_seconds(killed, at);
  const double named = until_dns_gives(ha_test::ha_world_c::replica_ip, killed);
  const bool reverse = ha_test::wait_for([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running";
  }, std::chrono::seconds(60));
  const double running = reverse ? bench_seconds(killed, bench_clock::now()) : -1;
  watch.stop();
  const double goal = timeout_s + heartbeat_s + 0.5;
  std::printf("IsAliveTimeout %d s, heartbeat %d s, from the last good check and the kill: to the failover's start "
              "(ER00341, the grab posted) %.2f s, to the replica answering %.2f s (%.2f s after the start; by hand "
              "%.2f s answered, %.2f s all moves: ratio %.2f), to dig %.2f s, to the reverse scenario running %.2f s; "
              "answered over IsAliveTimeout + heartbeat + 0.5 s: %.2f; load %s -> %s\n",
              timeout_s, heartbeat_s, started, answered, answered - started, hand_answered, hand_done,
              (answered - started) / hand_done, named, running, answered / goal, load_before.c_str(),
              bench_load().c_str());
}

INSTANTIATE_TEST_SUITE_P(timeouts, failover_bench_timeout, ::testing::Values(10, 12, 20));

// One of the twenty: the kill k * 150 ms after the master answered a check.
TEST_P(failover_bench_kill, AKillAtAChosenPointFailsOverNoSoonerThanTheTimeoutAndLosesNothingAcknowledged) {
  const int point_ms = GetParam() * 150;
  constexpr int heartbeat_s = 3, timeout_s = 10;
  const std::string load_before = bench_load();
  ASSERT_EQ(ha_test::ha_world_c::run(world->master, std::string("ip addr add ") + bench_moved_ip + "/24 dev eth0"), 0);
  ASSERT_NO_FATAL_FAILURE(start_pair(heartbeat_s, timeout_s));
  const std::string data = master_root + "/drives/C/data", copy = replica_root + "/drives/C/copy";
  std::filesystem::create_directories(data + "/w/late");
  // The acknowledged files: written, then all on the replica.
  for (int n = 1; n <= 20; ++n) write_text(data + "/w/" + std::to_string(n), data_pattern(4096 + n, char(n)));
  ASSERT_TRUE(ha_test::wait_for([&] { return replica_equal(data, copy); }, std::chrono::seconds(60)));
  const ha_test::tree_listing_c acknowledged(data);
  // A writer on until the kill; the kill at its point after a check seen at the master.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 21; !stop; ++n) {
      write_text(data + "/w/late/" + std::to_string(n), data_pattern(4096 + n, char(n)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // A check answered: the master's acknowledgement that carries its HAIsAlive answer.
  const auto answers = [&] {
    const std::string t = trace(master_root);
    size_t n = 0;
    for (size_t at = t.find("Send CAck"); at != std::string::npos; at = t.find("Send CAck", at + 1)) {
      const size_t end = t.find('\n', at);
      n += t.substr(at, end - at).find("app_id=49; rm.IP=10.50.0.2") != std::string::npos;
    }
    return n;
  };
  // Who answers for the moved address after the kill.
  arp_watch_c watch(world->client);
  const size_t answered_before = answers();
  ASSERT_TRUE(bench_until([&] { return answers() > answered_before; }, std::chrono::seconds(30)));
  const auto checked = bench_clock::now();
  std::this_thread::sleep_until(checked + std::chrono::milliseconds(point_ms));
  const auto killed = bench_clock::now();
  master.kill();
  stop = true;
  writer.join();
  ASSERT_EQ(ha_test::ha_world_c::run(world->master, std::string("ip addr del ") + bench_moved_ip + "/24 dev eth0"), 0);
  ASSERT_TRUE(bench_until([&] { return ha_test::count_filed(trace(replica_root), "ER00341") > 0; },
                          std::chrono::seconds(120)));
  const double since_check = bench_seconds(checked, bench_clock::now());
  // The last answered check: the one seen (the kill comes after it), or a later one.
  EXPECT_GE(since_check, timeout_s - 0.05) << point_ms;
  bench_clock::time_point answered;
  ASSERT_TRUE(watch.wait_answer(world->replica, killed, &answered)) << trace(replica_root);
  watch.stop();
  EXPECT_TRUE(ha_test::tree_differences(acknowledged, copy, {.time_unit_ns = replica_time_unit_ns, .ignore = {"w/late"}})
                  .empty())
      << describe_differences(data, copy);
  std::printf("kill %4d ms after an answered check: ER00341 %.2f s after it (IsAliveTimeout %d s, ratio %.3f), %.2f s after "
              "the kill; load %s -> %s\n",
              point_ms, since_check, timeout_s, since_check / timeout_s, bench_seconds(killed, bench_clock::now()),
              load_before.c_str(), bench_load().c_str());
}

INSTANTIATE_TEST_SUITE_P(points, failover_bench_kill, ::testing::Range(0, 20));
