/*
 * Exercises changed-property actions one at a time: whether the host is concerned, what performing
 * the action does or refuses, and what applying it copies. Each test edits the received
 * configuration, places the scenario object on a host with on_host, and only then builds the
 * action, because action() dereferences that object. With true as second argument perform checks
 * the received values, with false it carries the change out through the recorded runtime or the
 * scenario object. It is expected to return 0, or 2 once it has added failure texts. The running
 * configuration is expected to take the value through apply_to_conf.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "prop_action_fixture.h"
#include "haengine_notifier/notifier.h"
#include "service/engine_env.h"
#include "scenario_conf/vm_network_mapping.h"

namespace {

using namespace prop_action_test;

class prop_actions_test : public fixture_c {};

TEST_F(prop_actions_test, EnabledScriptNeedsItsFile) {
  on_host(1);
  // SyncScriptBefore: status row 16, Path row 17.
  set_host(*received, 16, 1, "True");
  set_host(*received, 17, 1, "C:\\missing.cmd");
  auto a = action(false, 16, 1);
  ASSERT_TRUE(a->is_relevant());
  sce_prop_failures_t failures;
  EXPECT_EQ(a->perform(failures, true), 2);
  EXPECT_EQ(failures, std::vector<std::string>{"ER00564 C:\\missing.cmd"});
  // The status row 16 changed, but the fault lies in the path, so the action now reports row 17.
  EXPECT_EQ(a->get_reported_index(), 17);

  // The file now exists where the path leads, so the same two rows pass and a new action reports
  // its own row 16.
  put("missing.cmd", "rem");
  failures.clear();
  auto again = action(false, 16, 1);
  EXPECT_EQ(again->perform(failures, true), 0);
  EXPECT_EQ(again->get_reported_index(), 16);

  // A disabled script's file is not looked for.
  set_host(*received, 16, 1, "False");
  // This second path was never created either, so passing cannot be owed to the file put in place
  // above.
  set_host(*received, 17, 1, "C:\\scripts\\gone.cmd");
  EXPECT_EQ(action(false, 16, 1)->perform(failures, true), 0);
  EXPECT_TRUE(failures.empty());
}

// One changed item as an update reports it, with the answer is_relevant must give on host 1 and on
// host 2. Scenario items leave both host indexes at 0.
struct relevance_case_s {
  const char* name;
  bool scenario_item;
  int32_t row;
  uint64_t item_host;
  uint64_t parent;
  bool on_master;
  bool on_replica;
};

TEST_F(prop_actions_test, WhichHostsAPropertyConcerns) {
  // The StandByToActive case holds only if host 2 is the failover replica, so the test ends here
  // if row 38 does not give that.
  set_host(*received, 38, 2, "True");
  ASSERT_EQ(received->get_failover_replica_index(), 2u);
  // Host items show that the item's own host does not always decide. Row 34 of replica 2 concerns
  // its parent, host 1, and not host 2, while row 7 of host 1 concerns both.
  const std::vector<relevance_case_s> cases = {
      {"plain scenario item", true, 3, 0, 0, true, true},
      {"plain host item", false, 3, 2, 1, false, true},
      {"ActiveToStandBy on the master", true, 57, 0, 0, true, false},
      {"StandByToActive on the failover replica", true, 61, 0, 0, false, true},
      {"IdentifyTraffic everywhere", true, 65, 0, 0, true, true},
      {"master's I/O throttle on every host", false, 7, 1, 0xFFFFFFFE, true, true},
      {"replica's bandwidth on its parent", false, 34, 2, 1, true, false},
      {"replication mode on the master", true, 104, 0, 0, true, false},
      {"report timeout on its own host", false, 67, 2, 1, false, true},
      {"notifier on its own host", false, 84, 1, 0xFFFFFFFE, true, false},
  };
  for (const relevance_case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // on_host destroys the previous scenario object. Each action is a temporary that is gone by
    // the end of its statement, so none outlives the object it was created on.
    on_host(1);
    EXPECT_EQ(action(c.scenario_item, c.row, c.item_host, c.parent)->is_relevant(), c.on_master);
    on_host(2);
    EXPECT_EQ(action(c.scenario_item, c.row, c.item_host, c.parent)->is_relevant(), c.on_replica);
  }
}

TEST_F(prop_actions_test, ReplicaBandwidthTakesEffectOnTheParentsLink) {
  ASSERT_TRUE(received->set_bandwidth_throttler(limited(256), 2));
  test_scenario_c& master = on_host(1);
  // The limit belongs to the link from host 1 to replica 2, so the master is given that link
  // before the action is performed.
  master.give_kid(2);
  auto a = action(false, 34, 2, 1);
  ASSERT_TRUE(a->is_relevant());
  sce_prop_failures_t failures;
  EXPECT_EQ(a->perform(failures, false), 0);
  ASSERT_EQ(runtime.links.size(), 1u);
  EXPECT_EQ(runtime.links[0].first, 2u);
  EXPECT_TRUE(runtime.links[0].second == limited(256));
  EXPECT_TRUE(a->apply_to_conf(*running));
  bandwidth_throttler_c now;
  ASSERT_TRUE(running->get_bandwidth_throttler(now, 2));
  EXPECT_TRUE(now == limited(256));

  // The replica itself only copies the value.
  runtime.links.clear();
  // The first half left 256 in the running configuration. Setting it to 0 makes sure that the 256
  // read below was copied by this action.
  ASSERT_TRUE(running->set_bandwidth_throttler(limited(0), 2));
  on_host(2);
  auto own = action(false, 34, 2, 1);
  EXPECT_FALSE(own->is_relevant());
  EXPECT_TRUE(own->apply_to_conf(*running));
  ASSERT_TRUE(running->get_bandwidth_throttler(now, 2));
  EXPECT_TRUE(now == limited(256));
  EXPECT_TRUE(runtime.links.empty());
}

TEST_F(prop_actions_test, MasterIoThrottleOnAReplicaIsCopied) {
  ASSERT_TRUE(received->set_bandwidth_throttler(limited(64), 1));
  test_scenario_c& replica = on_host(2);
  auto a = action(false, 7, 1, 0xFFFFFFFE);
  ASSERT_TRUE(a->is_relevant());
  sce_prop_failures_t failures;
  EXPECT_EQ(a->perform(failures, false), 0);
  EXPECT_TRUE(a->apply_to_conf(*running));
  bandwidth_throttler_c now;
  ASSERT_TRUE(running->get_bandwidth_throttler(now, 1));
  EXPECT_TRUE(now == limited(64));
  EXPECT_TRUE(runtime.links.empty());
  // The I/O throttle goes to the scenario object as row 7, not to a link, which is why the
  // recorded links stay empty.
  EXPECT_EQ(replica.applied_rows, std::vector<int32_t>{7});

  // Refused by the scenario object: its label is reported. Unchanged: not asked.
  replica.applies = false;
  // The running value must differ from the received 64, or the scenario object would not be asked
  // and could not refuse.
  ASSERT_TRUE(running->set_bandwidth_throttler(limited(32), 1));
  EXPECT_EQ(action(false, 7, 1, 0xFFFFFFFE)->perform(failures, false), 2);
  EXPECT_EQ(failures, std::vector<std::string>{"ER09006 id"});
  ASSERT_TRUE(running->set_bandwidth_throttler(limited(64), 1));
  failures.clear();
  EXPECT_EQ(action(false, 7, 1, 0xFFFFFFFE)->perform(failures, false), 0);
  // Three actions were performed but only two rows recorded: the first change and the refused one.
  // With 64 on both sides the third never reached the scenario object.
  EXPECT_EQ(replica.applied_rows.size(), 2u);
}

TEST_F(prop_actions_test, SchedulesAreRescheduledByTheScenarioObject) {
  test_scenario_c& master = on_host(1);
  sce_prop_failures_t failures;
  EXPECT_EQ(action(true, 108)->perform(failures, false), 0);
  EXPECT_EQ(action(false, 67, 1, 0xFFFFFFFE)->perform(failures, false), 0);
  // A scenario item (108) and a host item (67) both arrive at _apply_changed_property, in the
  // order they were performed.
  EXPECT_EQ(master.applied_rows, (std::vector<int32_t>{108, 67}));
  master.applies = false;
  EXPECT_EQ(action(true, 13)->perform(failures, false), 2);
  // The fixture's message texts are the identifier followed by %1, so this also proves that the
  // label of row 13 is filled in.
  EXPECT_EQ(failures, std::vector<std::string>{"ER09006 Interval"});
}

TEST_F(prop_actions_test, NotifierIsRegisteredAgainForThisHost) {
  on_host(2);
  sce_prop_failures_t failures;
  EXPECT_EQ(action(false, 84, 2, 1)->perform(failures, false), 0);
  EXPECT_EQ(runtime.notifier_hosts, std::vector<uint64_t>{2});
  runtime.notifier_takes = false;
  EXPECT_EQ(action(false, 84, 2, 1)->perform(failures, false), 2);
  EXPECT_EQ(ids(failures), std::vector<std::string>{"ER09004"});
}

// A change of the notification settings registers the scenario's entry with
// the notifier again, and a configuration without a scenario id registers nothing.
TEST_F(prop_actions_test, NotifierSettingsGoToTheNotifier) {
  // Without the recorded runtime the action reaches the real notifier_c, whose entries can then be
  // looked up by scenario id and host.
  sce_prop_runtime_c::install(nullptr);
  ASSERT_TRUE(received->set_scenario_data(0u, vkf_value_c(4711u), true));
  ASSERT_TRUE(received->set_host_data(84u, 2, vkf_value_c("True")));
  on_host(2);
  sce_prop_failures_t failures;
  EXPECT_EQ(action(false, 84, 2, 1)->perform(failures, false), 0);
  EXPECT_TRUE(failures.empty());
  EXPECT_NE(notifier_c::_inst().find_entry(4711, 2), nullptr);
  EXPECT_EQ(notifier_c::_inst().find_entry(4711, 1), nullptr);
  // 4294967296 is 2^32, one more than 32 bits hold, and would become 0 if cut to that width. Both
  // ids must be refused. Host 3 keeps these attempts apart from the entry made for host 2.
  for (const char* id : {"0", "4294967296"}) {
    ASSERT_TRUE(received->set_scenario_data(0u, vkf_value_c(id), true)) << id;
    EXPECT_FALSE(notifier_c::_inst().add_scenario(*received, 3)) << id;
  }
  EXPECT_EQ(notifier_c::_inst().find_entry(0, 3), nullptr);
  // The notifier instance is shared by the whole process, so it is ended here and not left to
  // later tests.
  notifier_c::done();
}

TEST_F(prop_actions_test, NetworkMappingsAreCopied) {
  network_mapping_list_c mappings;
  network_mapping_s m;
  m.vm_uuid = "VM-7";
  m.ips = {"10.1.1.7"};
  mappings.append(new network_mapping_s(m));
  ASSERT_TRUE(received->set_hyper_v_vm_network_mapping_list(mappings, true, 2));
  on_host(2);
  // The mapping was stored with the flag true. Applying row 183 must leave that list empty, and
  // only row 184 brings it over.
  EXPECT_TRUE(action(false, 183, 2, 1)->apply_to_conf(*running));
  network_mapping_list_c read;
  running->get_hyper_v_vm_network_mapping_list(read, true, 2);
  EXPECT_EQ(read.num(), 0u);
  EXPECT_TRUE(action(false, 184, 2, 1)->apply_to_conf(*running));
  ASSERT_TRUE(running->get_hyper_v_vm_network_mapping_list(read, true, 2));
  ASSERT_EQ(read.num(), 1u);
  EXPECT_EQ(read.first()->vm_uuid, "VM-7");
}

// A value for one row of host 2, the host facts it is held against, the failure identifiers in
// their expected order and the row reported afterwards. A refused case reports the row after the
// changed one.
struct vm_case_s {
  const char* name;
  int32_t row;
  const char* value;
  p2v::host_ha_info_s info;
  std::vector<std::string> ids;
  int32_t reported;
};

TEST_F(prop_actions_test, VirtualMachineSizeAgainstItsHost) {
  p2v::host_ha_info_s hyper_v;
  hyper_v.cpu_number = 4;
  hyper_v.total_memory_size = 1000;
  hyper_v.memory_size = 512;
  hyper_v.platform = 0;
  // Only the platform differs from the first set of facts, so 1022 and 8 can pass here for no
  // other reason.
  p2v::host_ha_info_s ec2 = hyper_v;
  ec2.platform = sce_prop_runtime_c::platform_ec2;
  // 1022 leaves 2 when divided by 4 and exceeds the total of 1000, so it collects two failures.
  // 768 is a multiple of 4 and below 1000 but above the available 512, which gives the warning
  // alone. Four processors equal the host's number and still fit.
  const std::vector<vm_case_s> cases = {
      {"memory fits", 168, "256", hyper_v, {}, 168},
      {"not a multiple of 4 and above the maximum", 168, "1022", hyper_v, {"ER05016", "ER02151"}, 169},
      {"above the available memory", 168, "768", hyper_v, {"WR02151"}, 169},
      {"no memory check on EC2", 168, "1022", ec2, {}, 168},
      {"processors fit", 167, "4", hyper_v, {}, 167},
      {"more processors than the host", 167, "8", hyper_v, {"WR02160"}, 168},
      {"no processor check on EC2", 167, "8", ec2, {}, 167},
  };
  runtime.has_info = true;
  on_host(2);
  for (const vm_case_s& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.info = c.info;
    set_host(*received, static_cast<uint32_t>(c.row), 2, c.value);
    auto a = action(false, c.row, 2, 1);
    sce_prop_failures_t failures;
    // A warning (WR) makes perform return 2 just as an error (ER) does.
    EXPECT_EQ(a->perform(failures, true), c.ids.empty() ? 0 : 2);
    EXPECT_EQ(ids(failures), c.ids);
    EXPECT_EQ(a->get_reported_index(), c.reported);
  }
}

// has_info keeps its default of false here, so the recorded runtime has no host facts to give.
TEST_F(prop_actions_test, VirtualMachineSizeWithoutHostFactsIsRefused) {
  on_host(1);
  sce_prop_failures_t failures;
  // The master never checks.
  EXPECT_EQ(action(false, 168, 2, 1)->perform(failures, true), 0);
  on_host(2);
  EXPECT_EQ(action(false, 168, 2, 1)->perform(failures, true), 2);
  EXPECT_EQ(action(false, 167, 2, 1)->perform(failures, true), 2);
  // The failures were not cleared between the two calls, so there is one identifier each for
  // memory and processors.
  EXPECT_EQ(ids(failures), (std::vector<std::string>{"ER09901", "ER09901"}));
}

TEST_F(prop_actions_test, PlainPropertyIsOnlyCopied) {
  on_host(2);
  set_host(*received, 6, 2, "True");
  auto a = action(false, 6, 2, 1);
  sce_prop_failures_t failures;
  EXPECT_EQ(a->perform(failures, true), 0);
  EXPECT_EQ(a->perform(failures, false), 0);
  // Neither the check nor the update has touched the running value; that is left to apply_to_conf.
  EXPECT_NE(host_text(*running, 6, 2), "True");
  EXPECT_TRUE(a->apply_to_conf(*running));
  EXPECT_EQ(host_text(*running, 6, 2), "True");
  // Only the item's own host is copied, so host 1 keeps its value for the same row.
  EXPECT_NE(host_text(*running, 6, 1), "True");
}

}  // namespace
