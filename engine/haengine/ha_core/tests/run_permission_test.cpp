// The run permission of a starting HA scenario on a core whose peer
// timestamps, network-resources manager and directory facts are scripted;
// the traffic-identification scripts are real ones at the host root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core_fixture.h"
#include "notification_trace.h"
#include "one_peer.h"
#include "transport/z_command_types.h"
#include "utl/utl_n.h"

using namespace ha_core_test;

namespace {

class permission_core_c : public recording_core_c {
 public:
  // Its tasks record into the members below: the queues end before they go.
  ~permission_core_c() override { end_queues(); }
  class net_double_c : public ha_net_resources_i {
   public:
    explicit net_double_c(permission_core_c& core) : _core(core) {}
    bool add_net_res(scenario_conf_c&, uint64_t, bool, int32_t, const uint32_t*) override { return true; }
    bool release_net_res(scenario_conf_c&, uint64_t host, bool, bool, bool) override {
      _core.record("release " + std::to_string(host));
      return true;
    }
    bool is_resource_present(scenario_conf_c&, uint64_t host, std::string&, bool all, uint32_t* reason) override {
      _core.record("present " + std::to_string(host) + (all ? " all" : " any"));
      if (reason) *reason = _core.present_reason;
      return _core.present;
    }

   private:
    permission_core_c& _core;
  };
  std::unique_ptr<ha_net_resources_i> _net_resources(uint64_t) override {
    return std::make_unique<net_double_c>(*this);
  }
  uint32_t _get_peer_timestamp(scenario_conf_c&, uint64_t peer, uint32_t* timestamp, uint32_t* state) override {
    record("peer " + std::to_string(peer));
    if (timestamp) *timestamp = 1;
    if (state) *state = peer_state;
    return peer_reverse;
  }
  directory_facts_s _directory_facts() override { return facts; }
  void reboot_after_so(scenario_conf_c& conf, uint64_t host, std::shared_ptr<z_data_c> result,
                       const char* file) override {
    record("reboot " + std::to_string(host));
    zkha_c::reboot_after_so(conf, host, std::move(result), file);
  }
  void record(const std::string& call) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(call);
  }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
  uint32_t peer_reverse = 0, peer_state = 0;
  bool present = true;
  uint32_t present_reason = 4;
  directory_facts_s facts;
  std::vector<std::string> calls;
};

// The pair 10 / 11 with a non-failover replica 3, the switches given inside
// its traffic redirection.
std::unique_ptr<scenario_conf_c> permission_conf(const std::string& redirection) {
  std::string text = pair_text(false);
  const std::string anchor = data("Automatic", "False", "Bool");
  if (!redirection.empty())
    text.replace(text.find(anchor), anchor.size(),
                 anchor + "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">" + redirection +
                     "</object>");
  const std::string failover = host(2, "", true);
  text.replace(text.find(failover), failover.size(), failover + host(3, "", false));
  return load_conf(text);
}

class run_permission : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2, 3});
    ha_test::register_entries(11, {1, 2, 3});
  }
  permission_core_c& core() {
    if (!fixture_c::core) fixture_c::core = std::make_unique<permission_core_c>();
    return static_cast<permission_core_c&>(*fixture_c::core);
  }
  // A script at the host root that ends with that code.
  std::string script(const std::string& name, int code) {
    const std::string path = _root + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

// Once a task posted now has run, so has every task posted before it.
void permission_drain(zkha_c& core) {
  run_log_c log;
  core.post_task(10, new probe_task_c(core, 10, log, "after"));
  ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == 1; }));
}

std::vector<std::string> permission_sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> permission_ids_since(size_t from) {
  std::vector<std::string> out;
  const auto all = ha_test::listed();
  for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].id);
  return out;
}

// One table over the roles, the timestamps, the block and the switches: the
// answer, the messages and what was asked and posted, in order.
TEST_F(run_permission, EachStartIsAllowedOrRefusedAsItsTimestampsAndResourcesSay) {
  const std::string move_ip = data("MoveIP", "True", "Bool");
  const auto identify = [&](int code) {
    return "<object label=\"IdentifyTraffic\" id=\"300\" status=\"True\">" +
           data("Path", script("identify" + std::to_string(code), code), "FullPath") + data("Args", "", "String") +
           "</object>";
  };
  const std::string rename =
      "<object label=\"SwitchCompName\" id=\"4770\" status=\"True\">" + data("WithReboot", "False", "Bool") + "</object>";
  struct case_s {
    const char* what;
    uint64_t host;
    uint32_t own;       // the starting timestamp
    uint32_t reverse;   // the peer's (master) or the recorded one (replica)
    bool blocked;
    std::string switches;
    bool present;
    uint32_t reason;
    bool dc, joined, admin;
    bool answer;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
    uint32_t here = 0;  // the other direction runs on this host on it (a master's case)
  } cases[] = {
      {"master T 0: no peer query, the script and resources still checked", 1, 0, 500, false,
       move_ip + identify(0), true, 4, false, false, false, true, {}, {"present 1 all"}},
      {"master older than the peer's reverse", 1, 100, 101, false, "", true, 4, false, false, false, false,
       {"ER00262"}, {"peer 2", "reboot 1", "release 1"}},
      {"master as new as the peer's reverse", 1, 100, 100, false, "", true, 4, false, false, false, true, {},
       {"peer 2"}},
      {"master, peer unreachable", 1, 100, 0, false, move_ip, true, 4, false, false, false, true, {},
       {"peer 2", "present 1 all"}},
      {"master without its resources", 1, 100, 0, false, move_ip, false, 1, false, false, false, false,
       {"WR00265"}, {"peer 2", "present 1 all"}},
      {"master, the identification script fails", 1, 100, 0, false, move_ip + identify(1), true, 4, false, false,
       false, false, {"ER00162", "ER00263"}, {"peer 2"}},
      {"master, the other direction runs here on a later timestamp", 1, 100, 0, false, move_ip, true, 4, false,
       false, false, false, {"ER00262"}, {}, 101},
      {"master, the other direction runs here on the same timestamp", 1, 100, 0, false, move_ip, true, 4, false,
       false, false, false, {"ER00262"}, {}, 100},
      {"master without a timestamp, the other direction runs here", 1, 0, 0, false, move_ip, true, 4, false, false,
       false, false, {"ER00262"}, {}, 1},
      {"master younger than the other direction here", 1, 102, 0, false, move_ip, true, 4, false, false, false,
       true, {}, {"peer 2", "present 1 all"}, 101},
      {"replica T equal to R: not younger", 2, 7, 7, false, move_ip, true, 4, false, false, false, false,
       {"ER00262"}, {}},
      {"replica T below R", 2, 6, 7, false, move_ip, false, 4, false, false, false, false, {"ER00262"}, {}},
      {"replica blocked, before the timestamps", 2, 9, 7, true, move_ip, false, 4, false, false, false, false,
       {"ER00264"}, {}},
      {"replica T 0, the other direction stopped: no test at all", 2, 0, 0, true, move_ip, true, 4, false, false,
       false, true, {}, {}},
      {"replica T 0 while the other direction runs", 2, 0, 7, true, move_ip, true, 4, false, false, false, false,
       {"ER00262"}, {}},
      {"failover replica, R 0, its resources here", 2, 9, 0, false, move_ip, true, 0, false, false, false, false,
       {"ER00270"}, {"present 2 any"}},
      {"failover replica, R 0, resources elsewhere", 2, 9, 0, false, move_ip, false, 4, false, false, false, true,
       {}, {"present 2 any"}},
      {"failover replica, R 0, the script says it carries the traffic", 2, 9, 0, false, move_ip + identify(0), true,
       4, false, false, false, false, {"ER00269"}, {}},
      {"not the failover replica, R 0", 3, 9, 0, false, move_ip + identify(0), true, 0, false, false, false, true,
       {}, {}},
      {"rename on a domain controller", 1, 0, 0, false, rename, true, 4, true, true, false, false, {"ER00274"}, {}},
      {"rename on a member server without the rights", 1, 0, 0, false, rename, true, 4, false, true, false, true,
       {"WR00275"}, {"present 1 all"}},
      {"rename on a member server with the rights", 1, 0, 0, false, rename, true, 4, false, true, true, true, {},
       {"present 1 all"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    fixture_c::core.reset();
    permission_core_c& k = core();
    auto conf = permission_conf(c.switches);
    ASSERT_NE(conf, nullptr);
    // The runtime records a master's start before it asks.
    if (c.host == 1 && c.here != 0) k.add_running_scenario(*pair_conf(true), 2, c.here);
    if (c.host == 1) k.add_running_scenario(*conf, 1, c.own);
    if (c.host != 1) {
      k.add_running_scenario(*conf, 1, c.own == 0 ? 1 : c.own);
      if (c.reverse != 0) {
        auto backward = pair_conf(true);
        k.add_running_scenario(*backward, 1, c.reverse);
      }
      if (c.blocked) k.block_scenario(10);
    }
    k.peer_reverse = c.reverse;
    k.present = c.present;
    k.present_reason = c.reason;
    k.facts.domain_controller = c.dc;
    k.facts.joined = c.joined;
    k.facts.domain_admin = c.admin;
    k.facts.account = "DOM\\engine";
    ASSERT_NO_FATAL_FAILURE(permission_drain(k));
    k.calls.clear();
    const size_t before = ha_test::listed().size();
    EXPECT_EQ(k.can_run_scenario(*conf, c.host, true, c.own), c.answer);
    ASSERT_NO_FATAL_FAILURE(permission_drain(k));
    EXPECT_EQ(permission_ids_since(before), c.messages);
    // The release runs on the pair's queue while the reboot decision is taken here.
    EXPECT_EQ(permission_sorted(k.recorded()), c.calls);
  }
}

// A master cut off while its replica took over still holds the moved
// address when the link comes back, and its direction has stopped (no
// reverse timestamp). The younger reverse direction starting here as its
// replica runs and so gives that address up; refused (ER00270), its master
// would give up its own and leave the address with the older direction.
// Only a reverse that ran here on an older timestamp lets it pass.
TEST_F(run_permission, AStoppedOlderReverseLetsTheYoungerDirectionRunHere) {
  const std::string move_ip = data("MoveIP", "True", "Bool");
  struct case_s {
    const char* what;
    uint32_t ran;  // the reverse's timestamp before its stop, 0: it never ran here
    uint32_t own;
    bool answer;
    std::vector<std::string> messages, calls;
  } cases[] = {
      {"the reverse ran older", 5, 6, true, {}, {}},
      {"the reverse ran as new", 6, 6, false, {"ER00270"}, {"present 2 any"}},
      {"the reverse ran younger", 7, 6, false, {"ER00270"}, {"present 2 any"}},
      {"the reverse never ran here", 0, 6, false, {"ER00270"}, {"present 2 any"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    fixture_c::core.reset();
    permission_core_c& k = core();
    auto conf = permission_conf(move_ip);
    ASSERT_NE(conf, nullptr);
    if (c.ran != 0) {
      auto backward = pair_conf(true);
      k.add_running_scenario(*backward, 1, c.ran);
      k.remove_running_scenario(11, nullptr);
    } else {
      k.add_running_scenario(*conf, 1, 1);
    }
    uint32_t reverse = 99;
    k.get_scenario_timestamp(10, &reverse);
    EXPECT_EQ(reverse, 0u);
    ASSERT_NO_FATAL_FAILURE(permission_drain(k));
    k.calls.clear();
    const size_t before = ha_test::listed().size();
    EXPECT_EQ(k.can_run_scenario(*conf, 2, true, c.own), c.answer);
    ASSERT_NO_FATAL_FAILURE(permission_drain(k));
    EXPECT_EQ(permission_ids_since(before), c.messages);
    EXPECT_EQ(permission_sorted(k.recorded()), c.calls);
  }
}

// The texts that tell why the resources refuse: the reason's information
// message inside the refusal, none for a reason the check did not decide.
TEST_F(run_permission, TheRefusalSaysWhichResourceDecided) {
  const std::string move_ip = data("MoveIP", "True", "Bool");
  struct case_s {
    uint64_t host;
    uint32_t reason;
    std::string text;
  } cases[] = {
      {1, 0, ha_test::message_text("WR00265", {"host1", ha_test::message_text("IR00266", {})})},
      {1, 1, ha_test::message_text("WR00265", {"host1", ha_test::message_text("IR00267", {"host1"})})},
      {1, 2, ha_test::message_text("WR00265", {"host1", ha_test::message_text("IR00268", {"old"})})},
      {1, 4, ha_test::message_text("WR00265", {"host1"})},
      {2, 1, ha_test::message_text("ER00270", {"host2", ha_test::message_text("IR00272", {"host2"})})},
      {2, 3, ha_test::message_text("ER00270", {"host2", ha_test::message_text("IR00274", {})})},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::to_string(c.host) + " reason " + std::to_string(c.reason));
    fixture_c::core.reset();
    permission_core_c& k = core();
    auto conf = permission_conf(move_ip);
    if (c.host != 1) k.add_running_scenario(*conf, 1, 9);
    ASSERT_NO_FATAL_FAILURE(permission_drain(k));
    k.present = c.host != 1;
    k.present_reason = c.reason;
    const size_t before = ha_test::listed().size();
    EXPECT_FALSE(k.can_run_scenario(*conf, c.host, true, 9));
    const auto all = ha_test::listed();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().text, c.text);
  }
}

// The master's application check: not fully up here (its OnActive script
// fails), the failover replica is asked over HAIsAlive (a peer played here)
// and an application up there refuses the start, unless the replica is in
// an assured-recovery test.
TEST_F(run_permission, AnApplicationUpOnTheReplicaRefusesTheMaster) {
  struct case_s {
    const char* what;
    const char* application;
    uint32_t replica_result;
    uint32_t peer_state;
    bool answer;
    std::vector<std::string> messages;
    bool asked;
  } cases[] = {
      {"file server up there", "FileServer", 5, 0, false, {"ER00162", "ER00347"}, true},
      {"application up there", "CustomApp", 5, 0, false, {"ER00162", "ER00348"}, true},
      {"down there", "FileServer", 3, 0, true, {"ER00162"}, true},
      {"replica in an assured-recovery test", "FileServer", 5, 3, true, {"ER00162"}, false},
  };
  const std::string on_active = script("on_active", 1);
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    fixture_c::core.reset();
    one_peer_c peer(true);
    peer.receiver().fill = [&](z_command_c&, z_command_c& answer) {
      answer.data()->add_generic_value("Result", c.replica_result);
    };
    std::string text = pair_text(false);
    const std::string app = data("Application", "FileServer", "Application");
    text.replace(text.find(app), app.size(), data("Application", c.application, "Application"));
    const std::string anchor = data("Automatic", "False", "Bool");
    text.replace(text.find(anchor), anchor.size(),
                 anchor + "<object label=\"OnActive\" id=\"300\" status=\"True\">" +
                     data("Path", on_active, "FullPath") + data("Args", "", "String") + "</object>");
    const std::string index = data("Index", "2", "Number");
    text.replace(text.find(index), index.size(), index + data("Port", std::to_string(peer.port()), "Number"));
    auto conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    permission_core_c& k = core();
    k.add_running_scenario(*conf, 1, 100);
    ASSERT_NO_FATAL_FAILURE(permission_drain(k));
    k.peer_state = c.peer_state;
    const size_t before = ha_test::listed().size();
    EXPECT_EQ(k.can_run_scenario(*conf, 1, true, 100), c.answer);
    EXPECT_EQ(permission_ids_since(before), c.messages);
    EXPECT_EQ(peer.got(), c.asked ? z_cmd::ha_is_alive : -1);
  }
}

// Of a GetHATimestamp answer only its two values are read; a missing
// "HATimestamp" reads 0 and a missing "Timestamp" leaves the output as it was.
TEST_F(run_permission, ATimestampAnswerGivesItsTwoValues) {
  struct case_s {
    const char* what;
    std::vector<std::pair<const char*, const char*>> values;
    uint32_t reverse, timestamp;
  } cases[] = {
      {"both", {{"HATimestamp", "101"}, {"Timestamp", "7"}}, 101, 7},
      {"blocked peer", {{"HATimestamp", "0"}, {"Timestamp", "4294967295"}}, 0, 4294967295u},
      {"none", {}, 0, 33},
      {"not a number", {{"HATimestamp", "x"}}, 0, 33},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    z_command_c answer(z_cmd::get_ha_timestamp, 'P', 1);
    for (const auto& [name, value] : c.values) answer.data()->add_generic_value(name, value);
    uint32_t timestamp = 33;
    EXPECT_EQ(zkha_c::read_timestamp_answer(answer, &timestamp), c.reverse);
    EXPECT_EQ(timestamp, c.timestamp);
  }
}

// A peer that takes no connection: 0, the outputs untouched, and so the
// master's start passes the timestamp test.
TEST_F(run_permission, AnUnreachablePeerGivesNoReverseTimestamp) {
  std::string text = pair_text(false);
  const std::string index = data("Index", "2", "Number");
  text.replace(text.find(index), index.size(), index + data("Port", "1", "Number"));
  auto conf = load_conf(text);
  ASSERT_NE(conf, nullptr);
  recording_core_c& k = the_core();
  uint32_t timestamp = 33, state = 44;
  EXPECT_EQ(k._get_peer_timestamp(*conf, 2, &timestamp, &state), 0u);
  EXPECT_EQ(timestamp, 33u);
  EXPECT_EQ(state, 44u);
}

}  // namespace
