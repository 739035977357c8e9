// A scenario object of one host with a running and a received configuration
// (the definition's default: master 1 and replica 2), a message file whose
// texts begin with their identifiers, and recorded stand-ins of the engine
// parts the actions reach through sce_prop_runtime_c.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application_services/p2v_ha_info.h"
#include "generic_conf_fixture.h"
#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf_runtime/changed_sce_prop_action.h"
#include "scenario_conf_runtime/sce_prop_runtime.h"
#include "service/replicator.h"
#include "utl/message_store.h"

namespace prop_action_test {

constexpr uint32_t scenario_id = 4711;

inline const char* const message_ids[] = {"ER00564", "CR00007", "ER00002", "ER00003", "ER09002", "ER09003",
                                          "ER09004", "ER09006", "ER05016", "WR02151", "ER02151", "WR02160",
                                          "ER09901"};

struct recorded_runtime_c : sce_prop_runtime_c {
  bool change_journal_directory(uint32_t id, const char* directory) override {
    journal_moves.emplace_back(id, directory ? directory : "");
    return journals_move;
  }
  bool add_scenario_notifier(scenario_conf_c&, uint64_t host_index) override {
    notifier_hosts.push_back(host_index);
    return notifier_takes;
  }
  bool get_platform_host_ha_info(scenario_conf_c&, uint64_t, bool, p2v::host_ha_info_s& out) override {
    if (!has_info) return false;
    out = info;
    return true;
  }
  void update_bandwidth_limit(rep_duplex_c&, uint64_t replica, const bandwidth_throttler_c& limits) override {
    links.emplace_back(replica, limits);
  }

  bool journals_move = true;
  bool notifier_takes = true;
  bool has_info = false;
  p2v::host_ha_info_s info;
  std::vector<std::pair<uint32_t, std::string>> journal_moves;
  std::vector<uint64_t> notifier_hosts;
  std::vector<std::pair<uint64_t, bandwidth_throttler_c>> links;
};

// The scenario object with what the router builds when it runs: a spool and kid links.
class test_scenario_c : public replicator_c {
 public:
  using replicator_c::replicator_c;
  // The scenario object deletes a configuration it still holds; the fixture owns these.
  ~test_scenario_c() override { set_conf(nullptr); }
  void give_spool(const char* path) {
    _spool_ref = std::make_shared<router_spool_c>(this, path);
    _spool = _spool_ref.get();
  }
  void give_kid(uint64_t kid) { _kids.emplace_back(kid, new rep_kid_connection_c(this, kid, nullptr)); }
  bool _apply_changed_property(scenario_conf_c*, int32_t row) override {
    applied_rows.push_back(row);
    return applies;
  }
  std::vector<int32_t> applied_rows;
  bool applies = true;
};

class fixture_c : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    const std::string path = _root + "/mess.txt";
    {
      std::ofstream out(path);
      out << "$set 1\n$ Replicator:Error:start\n";
      for (const char* id : message_ids) out << "\"" << id << "\" \"" << id << " %1\"\n";
      out << "$ Replicator:Error:end\n";
    }
    ASSERT_TRUE(message_store_c::load(path.c_str()));
    // Spool and root directories of the tests live on D:.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    sce_prop_runtime_c::install(&runtime);
    running = std::make_unique<scenario_conf_c>();
    ASSERT_TRUE(running->has_host(2));
    received = std::make_unique<scenario_conf_c>(*running);
  }
  void TearDown() override {
    scenario.reset();
    sce_prop_runtime_c::install(nullptr);
    generic_conf_fixture_c::TearDown();
  }

  // The scenario object of host on the running configuration.
  test_scenario_c& on_host(uint64_t host) {
    scenario = std::make_unique<test_scenario_c>(scenario_id, host);
    scenario->set_conf(running.get());
    return *scenario;
  }
  std::unique_ptr<changed_sce_prop_action_c> action(bool scenario_item, int32_t row, uint64_t host = 0,
                                                    uint64_t parent = 0) {
    scenario_conf_c::update_result_s r;
    r.is_scenario_property = scenario_item;
    r.index = row;
    r.host_index = host;
    r.parent_host_index = parent;
    return std::unique_ptr<changed_sce_prop_action_c>(changed_sce_prop_action_c::create(*scenario, *received, r));
  }
  static void set_host(scenario_conf_c& c, uint32_t row, uint64_t host, const std::string& v) {
    ASSERT_TRUE(c.set_host_data(row, host, vkf_value_c(v.c_str()))) << row << " " << v;
  }
  static std::string host_text(scenario_conf_c& c, uint32_t row, uint64_t host) {
    vkf_value_c v;
    c.get_host_data(row, host, v);
    return v.lookup_failed() ? std::string() : std::string(v.as_text());
  }
  // The identifiers at the start of the failure texts.
  static std::vector<std::string> ids(const sce_prop_failures_t& failures) {
    std::vector<std::string> out;
    for (const std::string& f : failures) out.push_back(f.substr(0, 7));
    return out;
  }
  static bandwidth_throttler_c limited(int32_t kbits) {
    bandwidth_throttler_c t;
    t.reset();
    t.set_bandwidth_for_time_segment(1, 9, 18, kbits);
    return t;
  }

  recorded_runtime_c runtime;
  std::unique_ptr<scenario_conf_c> running;
  std::unique_ptr<scenario_conf_c> received;
  std::unique_ptr<test_scenario_c> scenario;
};

}  // namespace prop_action_test
