// The failover replica's is-alive checks across real engines on the hosts of a
// switch-over (testing/ha_world.h): the master's engine in the master's
// network namespace, the replica's in the replica's, on one bridge. One pair
// of engines runs four HA scenarios, each with its own way of failing, so
// that their failures and recoveries run side by side within the minute that
// the plain one stays good; then the master's link is cut at the bridge, and
// then the replica's own link is taken down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "e2e_engines.h"
#include "ha_pair_fixture.h"
#include "ha_world.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's mount and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_ha_world);

using namespace engine_test;
using ha_test::xml_data;

namespace {

std::string ha_world_script(const char* label, const std::string& path) {
  return "<object label=\"" + std::string(label) + "\" id=\"300\" status=\"True\">" + xml_data("Path", path, "String") +
         xml_data("Args", "", "String") + "</object>";
}

// An attribute of an element's text ("" when it has none).
std::string ha_world_attribute(const std::string& element, const char* name) {
  const std::string key = " " + std::string(name) + "=\"";
  const size_t at = element.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return element.substr(from, element.find('"', from) - from);
}

bool ha_world_stat_true(const std::string& v) { return v == "1" || v == "True" || v == "true"; }

// A script that exits with the number in the file beside it ("<path>.code").
void ha_world_code_script(const std::string& path, int code) {
  write_text(path, "#!/bin/sh\nexit $(cat '" + path + ".code')\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  write_text(path + ".code", std::to_string(code) + "\n");
}

class e2e_ha_world : public ha_test::ha_pair_fixture {
 protected:
  e2e_ha_world() : ha_pair_fixture(program_kind()) {}
  void SetUp() override {
    ha_pair_fixture::SetUp();
    // The scenarios move no name: no DNS servers.
    ASSERT_NO_FATAL_FAILURE(open_world(ha_test::ha_world_c::dns_e::none));
    seed(master_root, master_port, "EnableVSSForBookmark = False\n");
    seed(replica_root, replica_port, "EnableVSSForBookmark = False\n");
  }
  void TearDown() override {
    end_engines();
    world.reset();
    ha_pair_fixture::TearDown();
  }

  // Forward scenario id of the pair id / id + 1, host 2 the failover replica,
  // with the is-alive values and what else the switch-over object holds.
  void write_ha_scenario(uint32_t id, const std::string& application, const std::string& switchover,
                         const std::string& body = "") {
    const std::string dir = "C:/data" + std::to_string(id), copy = "C:/copy" + std::to_string(id);
    std::filesystem::create_directories(master_root + "/drives/C/data" + std::to_string(id));
    std::filesystem::create_directories(replica_root + "/drives/C/copy" + std::to_string(id));
    const std::string text = xml_data("DescendantID", std::to_string(id + 1), "Number") +
                             xml_data("IsForward", "True", "Bool") + body +
                             ha_test::pair_switchover(false, false, switchover);
    write_pair_scenario({.id = id, .name = "S" + std::to_string(id), .application = application, .product = "Ha"}, text,
                        dir, copy);
  }
  std::string send_master(const std::string& command, uint32_t id, const std::vector<std::string>& values = {}) {
    return send_in(world->master, "127.0.0.1", master_root, master_port, command, id, values);
  }
  // The replica's HA statistics of scenario id as its states show them ("" when it holds none).
  std::string replica_ha_stats(uint32_t id) {
    const std::string all = send_in(world->replica, "127.0.0.1", replica_root, replica_port, "GetAllStates", id);
    const size_t at = all.find("<HAStats ");
    return at == std::string::npos ? std::string() : all.substr(at, all.find('>', at) - at);
  }
  // What the replica filed for the scenario (its is-alive messages go with the descendant).
  size_t filed_on_replica(uint32_t scenario, const std::string& id) const {
    size_t n = 0;
    for (const auto& f : ha_test::filed_notifications(trace(replica_root))) n += f.scenario_id == scenario && f.id == id;
    return n;
  }
  std::string replica_lines() const { return ha_test::notification_lines(trace(replica_root)); }
  // The replica's is-alive reports of every scenario, one a line.
  std::string is_alive_reports() const {
    std::string out;
    for (const auto& f : ha_test::filed_notifications(trace(replica_root)))
      if (f.id == "SR00339" || f.id == "SR00340" || f.id == "SR00341" || f.id == "ER00341")
        out += f.id + " " + std::to_string(f.scenario_id) + ": " + f.text + "\n";
    return out;
  }
  // What the replica filed for the pair of scenario id (its is-alive messages
  // go with the direction it holds).
  size_t reports(uint32_t id, const std::string& message) const {
    size_t n = 0;
    for (const auto& f : ha_test::filed_notifications(trace(replica_root)))
      n += (f.scenario_id == id || f.scenario_id == id + 1) && f.id == message;
    return n;
  }
  // The texts of those reports, one a line.
  std::string report_texts(uint32_t id, const std::string& message) const {
    std::string out;
    for (const auto& f : ha_test::filed_notifications(trace(replica_root)))
      if ((f.scenario_id == id || f.scenario_id == id + 1) && f.id == message) out += f.text + "\n";
    return out;
  }
  // Every HA command of the replica comes to the master on a connection of its
  // own: for scenario 12 (that asks nothing else of it) one a check.
  size_t checks_at_master(uint32_t id) const {
    return ha_test::count_of(trace(master_root), "<ConnDt Prod=\"2\" CfgId=\"" + std::to_string(id) + "\" ");
  }
  bool move_reached_master(uint32_t id) const {
    return trace(master_root).find("Post [HA task start move resources] for sc_id " + std::to_string(id)) !=
           std::string::npos;
  }
};

}  // namespace

// Three HA scenarios of one pair, is-alive every 3 s with a time-out of 10 s,
// failover by hand: 12 plain, 14 with the master's OnActive script, 18 with
// the replica's OnStandBy script. For a minute 12's checks reach the master
// every heartbeat, its HA statistics on the replica show each check good and
// nothing is reported, while the master's script exits 3 (state 2 and the
// database restart asked of the master) and the replica's script fails
// (state 1), each told once and its recovery once.
// The master's link cut at the bridge: each reports the master unreachable
// after the time-out, and again reachable once joined. The replica's own link
// down: its failures are ignored for three time-outs, the master keeps its
// address and role, and the checks come back good without a report.
TEST_F(e2e_ha_world, TheReplicaChecksItsMasterAcrossTheBridge) {
  const std::string on_active = master_root + "/on_active.sh", on_standby = replica_root + "/on_standby.sh";
  ha_world_code_script(on_active, 0);
  ha_world_code_script(on_standby, 0);
  write_ha_scenario(12, "FileServer", "");
  write_ha_scenario(14, "FileServer", ha_world_script("OnActive", on_active));
  write_ha_scenario(18, "FileServer", ha_world_script("OnStandBy", on_standby));
  const std::vector<uint32_t> all = {12, 14, 18};
  capture.start(VAZED_PATH, master_root);
  replica = start_on(world->replica, replica_port);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  master = start_on(world->master, master_port);
  ASSERT_TRUE(master.ready()) << master.failure();
  for (uint32_t id : all) {
    const std::string answer = send_master("Run", id, {"CheckNetRes=True", "HATimestamp=5"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << id << answer << both_traces();
  }
  for (uint32_t id : all)
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
      ASSERT_TRUE(wait_paced([&, root = root, port = port] {
        return scenario_state(engine_config_dir(root, port), id) == "Running";
      }, std::chrono::seconds(60))) << id << scenario_list(root, port) << both_traces();

  // The minute: 12 stays good while the others fail and recover. Its HA
  // statistics on the replica, looked at every two seconds (each look a
  // management client's run; a check comes every three), show the last good
  // check no older than two heartbeats and every check good.
  const auto last_check_good = [&] {
    return ha_world_stat_true(ha_world_attribute(replica_ha_stats(12), "LastCheckResult"));
  };
  // Each look is a management client's run: once a second.
  ASSERT_TRUE(wait_paced(last_check_good, std::chrono::seconds(30), std::chrono::seconds(1)))
      << replica_ha_stats(12) << both_traces();
  // Each sample with the steady times its look began and ended at.
  struct sample_s {
    std::string stats;
    std::chrono::steady_clock::time_point from, to;
  };
  std::vector<sample_s> stats_12;
  std::jthread sampler([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any tick;
    std::unique_lock l(m);
    while (!stop.stop_requested()) {
      const auto from = std::chrono::steady_clock::now();
      std::string stats = replica_ha_stats(12);
      stats_12.push_back({std::move(stats), from, std::chrono::steady_clock::now()});
      tick.wait_for(l, stop, std::chrono::seconds(2), [] { return false; });
    }
  });
  const auto minute = std::chrono::steady_clock::now();
  const size_t checks = checks_at_master(12);
  write_text(on_active + ".code", "3\n");
  write_text(on_standby + ".code", "1\n");
  ASSERT_TRUE(wait_paced([&] {
    return reports(14, "SR00341") == 1 && reports(18, "SR00340") == 1;
  }, std::chrono::seconds(45))) << replica_lines() << both_traces();
  EXPECT_NE(report_texts(14, "SR00341").find("The check script on the master failed: "), std::string::npos)
      << report_texts(14, "SR00341");
  EXPECT_NE(report_texts(14, "SR00341").find("exit code 3"), std::string::npos) << report_texts(14, "SR00341");
  EXPECT_NE(report_texts(18, "SR00340").find("The check script on this host failed"), std::string::npos)
      << report_texts(18, "SR00340");
  // The database restart reaches the master for the application's failure only.
  EXPECT_TRUE(wait_paced([&] { return move_reached_master(14); })) << both_traces();
  write_text(on_active + ".code", "0\n");
  write_text(on_standby + ".code", "0\n");
  ASSERT_TRUE(wait_paced([&] {
    return reports(14, "SR00339") == 1 && reports(18, "SR00339") == 1;
  }, std::chrono::seconds(30))) << replica_lines();
  // Twenty checks of 12 (a minute of heartbeats), none reported. The task
  // counts the heartbeat in whole seconds of the wall clock: two checks are
  // more than two seconds apart.
  ASSERT_TRUE(wait_paced([&] { return checks_at_master(12) >= checks + 20; }, std::chrono::seconds(90)))
      << checks_at_master(12) - checks << both_traces();
  EXPECT_GE(std::chrono::steady_clock::now() - minute, std::chrono::seconds(38));
  sampler.request_stop();
  sampler.join();
  // A sample's last good check lies between its look's start less the age
  // (in whole seconds) and its end less the age; samples whose spans do not
  // meet saw different checks, however slowly the looks ran.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> checked;
  for (const sample_s& sample : stats_12) {
    const std::string age_text = ha_world_attribute(sample.stats, "LastOKTm");
    char* end = nullptr;
    const long age = age_text.empty() ? -1 : std::strtol(age_text.c_str(), &end, 10);
    EXPECT_TRUE(age >= 0 && age <= 6 && *end == 0) << sample.stats;
    EXPECT_TRUE(ha_world_stat_true(ha_world_attribute(sample.stats, "LastCheckResult"))) << sample.stats;
    if (age >= 0)
      checked.emplace_back(sample.from - std::chrono::seconds(age + 1), sample.to - std::chrono::seconds(age));
  }
  std::sort(checked.begin(), checked.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  size_t good_checks_seen = 0;
  std::chrono::steady_clock::time_point last_end{};
  for (const auto& [from, to] : checked)
    if (good_checks_seen == 0 || from > last_end) {
      ++good_checks_seen;
      last_end = to;
    }
  // About one a heartbeat: at least half of the minute's.
  EXPECT_GE(good_checks_seen, 6u) << stats_12.size();
  for (const char* id : {"SR00339", "SR00340", "SR00341", "ER00341"}) EXPECT_EQ(reports(12, id), 0u) << id;
  for (uint32_t id : {12u, 18u}) EXPECT_FALSE(move_reached_master(id)) << id;
  for (uint32_t id : {14u, 18u}) EXPECT_EQ(reports(id, id == 18 ? "SR00341" : "SR00340"), 0u) << id;

  // The master's link cut at the bridge: unreachable after the time-out.
  const auto before_cut = [&] {
    std::vector<size_t> n;
    for (uint32_t id : all) n.push_back(reports(id, "SR00340"));
    return n;
  }();
  world->set_bridge_link(world->master, false);
  const auto cut = std::chrono::steady_clock::now();
  // Each says so once a time-out; under load a second may come before all
  // have said the first.
  ASSERT_TRUE(wait_paced([&] {
    for (size_t i = 0; i < all.size(); ++i)
      if (reports(all[i], "SR00340") < before_cut[i] + 1) return false;
    return true;
  }, std::chrono::seconds(40))) << replica_lines();
  // The last good check came at most a heartbeat before the cut.
  EXPECT_GE(std::chrono::steady_clock::now() - cut, std::chrono::seconds(7));
  EXPECT_NE(report_texts(12, "SR00340").find("The master is not alive: The master cannot be reached"),
            std::string::npos)
      << report_texts(12, "SR00340");
  EXPECT_EQ(trace(replica_root).find("cannot send command to restart database"), std::string::npos);
  world->set_bridge_link(world->master, true);
  ASSERT_TRUE(wait_paced([&] {
    for (uint32_t id : all)
      if (reports(id, "SR00339") != (id == 12 ? 1u : 2u)) return false;
    return true;
  }, std::chrono::seconds(30))) << replica_lines() << both_traces();

  // The replica's own link down: no is-alive report nor failover for three
  // time-outs, the isolation said once after the time-out; the master keeps
  // its address and role, and gives the silent replica up within the time-out.
  const std::string reports_before = is_alive_reports();
  const size_t isolated_before = ha_test::count_of(trace(replica_root), "Host Isolated, Is-Alive failure ignored");
  const size_t lost_before = ha_test::count_filed(trace(master_root), "ER00067");
  const size_t restored_before = ha_test::count_filed(trace(master_root), "IR00070");
  world->set_own_link(world->replica, false);
  EXPECT_FALSE(wait_paced([&] {
    return is_alive_reports() != reports_before ||
           trace(replica_root).find("No failover task on this host") != std::string::npos;
  }, std::chrono::seconds(33))) << replica_lines();
  EXPECT_GT(ha_test::count_of(trace(replica_root), "Host Isolated, Is-Alive failure ignored"), isolated_before);
  EXPECT_EQ(ha_test::count_filed(trace(replica_root), "WR00289"), 3u) << replica_lines();
  EXPECT_GT(ha_test::count_filed(trace(master_root), "ER00067"), lost_before)
      << ha_test::notification_lines(trace(master_root));
  EXPECT_EQ(ha_test::ha_world_c::addresses(world->master),
            std::vector<std::string>{std::string(ha_test::ha_world_c::master_ip) + "/24"});
  for (uint32_t id : all) EXPECT_EQ(scenario_state(engine_config_dir(master_root, master_port), id), "Running") << id;
  // The link up: the checks reach the master again, and there was nothing to recover from.
  const size_t isolated_checks = checks_at_master(12);
  world->set_own_link(world->replica, true);
  EXPECT_TRUE(wait_paced([&] { return checks_at_master(12) >= isolated_checks + 2; }, std::chrono::seconds(30)))
      << both_traces();
  EXPECT_EQ(is_alive_reports(), reports_before);
  EXPECT_TRUE(wait_paced([&] { return ha_test::count_filed(trace(replica_root), "IR00290") == 3; },
                         std::chrono::seconds(30)))
      << replica_lines();
  EXPECT_TRUE(wait_paced([&] { return ha_test::count_filed(trace(master_root), "IR00070") > restored_before; },
                         std::chrono::seconds(30)))
      << ha_test::notification_lines(trace(master_root));
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
