/*
 * Loads a small scenario into the fixture's conf, derives another one from it for a target mode
 * and compares names, ids, hosts and settings of the result with literals. The value helpers read
 * the derived scenario when it is passed and conf when nothing is, so one test can check both the
 * result and the unchanged source. load() has to run before derive(), and a test that loads again
 * derives from the new conf from then on. A refused request gives null, leaves a trace line and
 * keeps the source's saved text as it was.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scenario_check_support.h"
#include "scenario_conf/host_index_tree.h"
#include "trace_capture_scope.h"

using namespace check_test;

namespace {

// The values run from 0 to 7 and serve both as the target mode and for comparison with
// config_mode(), so their order matters. Refusals uses 9 as a mode past REWIND.
enum : uint32_t { TEMPLATE, REGULAR, SYNCHRON, VERIFIC, ASSESSMENT, RECOVERY, BACKWARD, REWIND };

class DerivedScenario : public check_fixture_c {
 protected:
  // Derives from conf unless another source is passed, which lets a test derive again from an
  // earlier result. The source is only borrowed, while the caller owns what comes back.
  std::unique_ptr<scenario_conf_c> derive(uint32_t mode, uint64_t replica, scenario_conf_c* from = nullptr) {
    return std::unique_ptr<scenario_conf_c>((from ? from : conf.get())->create_derived_scenario(mode, replica));
  }
  std::string name(scenario_conf_c* of) { return scenario_value("Scenario", "ScenarioName", of); }
  std::string id(scenario_conf_c* of) { return scenario_value("Scenario", "ScenarioID", of); }
  std::string descendant(scenario_conf_c* of) { return scenario_value("Scenario", "DescendantID", of); }
  std::string forward(scenario_conf_c* of) { return scenario_value("Scenario", "IsForward", of); }
  std::string ping(const char* label, scenario_conf_c* of) { return scenario_value("Switchover", label, of); }
};

// Turns the Dr scenario of two_replicas() into an Ha one whose host 2 is the failover replica. The
// hosts vector counts from 0 and host indexes from 1, so hosts[1] is host 2.
scenario_s ha_with_failover() {
  scenario_s s = two_replicas();
  s.product = "Ha";
  s.hosts[1].failover = true;
  return s;
}

TEST_F(DerivedScenario, SwitchToBackwardAndBack) {
  load(ha_with_failover());
  std::unique_ptr<scenario_conf_c> backward;
  {
    trace_capture_c trace;
    backward = derive(BACKWARD, 0);
    ASSERT_NE(backward, nullptr) << trace.text();
  }
  EXPECT_EQ(backward->config_mode(), BACKWARD);
  EXPECT_EQ(scenario_value("Scenario", "ConfigMode", backward.get()), "Backward");
  EXPECT_EQ(name(backward.get()), "Backward Alpha");
  EXPECT_EQ(id(backward.get()), "222");
  EXPECT_EQ(descendant(backward.get()), "111");
  EXPECT_EQ(forward(backward.get()), "False");
  EXPECT_EQ(ping("FromReplicaPingIP", backward.get()), "10.1.1.1");
  EXPECT_EQ(ping("FromMasterPingIP", backward.get()), "10.2.2.2");
  EXPECT_EQ(scenario_value("Switchover", "HostName", backward.get()), "host1");
  // The failover replica is the master now.
  EXPECT_EQ(host_value("CommonHostProps", "Host", 1, backward.get()), "host2");
  EXPECT_EQ(host_value("CommonHostProps", "Host", 2, backward.get()), "host1");
  // The source is unchanged.
  EXPECT_EQ(name(conf.get()), "Alpha");
  EXPECT_EQ(id(conf.get()), "111");
  EXPECT_EQ(host_value("CommonHostProps", "Host", 1), "host1");

  // Starting from the backward scenario and not from conf shows that the switch can be undone: the
  // prefix leaves "Backward Alpha", and ids, direction, addresses and host order return.
  auto regular = derive(REGULAR, 0, backward.get());
  ASSERT_NE(regular, nullptr);
  EXPECT_EQ(name(regular.get()), "Alpha");
  EXPECT_EQ(id(regular.get()), "111");
  EXPECT_EQ(descendant(regular.get()), "222");
  EXPECT_EQ(forward(regular.get()), "True");
  EXPECT_EQ(ping("FromMasterPingIP", regular.get()), "10.1.1.1");
  EXPECT_EQ(ping("FromReplicaPingIP", regular.get()), "10.2.2.2");
  EXPECT_EQ(host_value("CommonHostProps", "Host", 1, regular.get()), "host1");
}

TEST_F(DerivedScenario, NamesOfDerivedScenarios) {
  struct case_s {
    const char* source_mode;
    const char* source_name;
    uint32_t target;
    uint64_t replica;
    const char* expected;
  };
  // The name depends on both modes and on whether it already carries the source mode's word.
  // "Backward Alpha" goes back to "Alpha", but "Other" has no such prefix, so "Regular " is put in
  // front. A Regular copy of a Regular scenario becomes "Copy of Sales". For Recovery, "Regular
  // Sales" has its first word replaced, while plain "Sales" gets "Recovery_" with an underscore.
  const case_s cases[] = {
      {"Backward", "Other", REGULAR, 0, "Regular Other"},
      {"Regular", "Sales", REGULAR, 0, "Copy of Sales"},
      {"Regular", "Sales", SYNCHRON, 0, "Sales"},
      {"Regular", "Sales", RECOVERY, 2, "Recovery_Sales"},
      {"Regular", "Regular Sales", RECOVERY, 2, "Recovery Sales"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    scenario_s s = ha_with_failover();
    s.mode = c.source_mode;
    s.name = c.source_name;
    load(s);
    auto derived = derive(c.target, c.replica);
    ASSERT_NE(derived, nullptr);
    EXPECT_EQ(name(derived.get()), c.expected);
  }
}

TEST_F(DerivedScenario, RegularCopyAndTemplateGetNewIdentities) {
  scenario_s s = ha_with_failover();
  load(s);
  auto copy = derive(REGULAR, 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(id(copy.get()), "111");
  EXPECT_EQ(descendant(copy.get()), "222");  // a FileServer copy keeps it

  s.mode = "Template";
  s.name = "Model";
  // From here the source is a template. Its id 111 moves to TemplateID, the new scenario gets an
  // id of its own, and descendant 222 is not carried over, unlike in the copy above.
  load(s);
  auto from_template = derive(REGULAR, 0);
  ASSERT_NE(from_template, nullptr);
  EXPECT_EQ(name(from_template.get()), "Model");  // a template's name is kept
  EXPECT_EQ(scenario_value("Scenario", "TemplateID", from_template.get()), "111");
  EXPECT_NE(id(from_template.get()), "111");
  EXPECT_NE(descendant(from_template.get()), "222");
  EXPECT_EQ(from_template->config_mode(), REGULAR);
}

TEST_F(DerivedScenario, Refusals) {
  struct case_s {
    const char* name;
    bool ha;
    bool failover;
    bool assured_recovery;
    uint32_t target;
    uint64_t replica;
    const char* trace;
  };
  // A recovery needs an existing replica: index 1 is the master and 9 names no host. Backward and
  // Rewind need the Ha product, Backward also a failover replica and Rewind also assured recovery.
  // Mode 9 has no name, which is why its expected line has two spaces between "create" and
  // "scenario".
  const case_s cases[] = {
      {"recovery for the master", false, false, false, RECOVERY, 1,
       "Unable to create Recovery scenario from Alpha (Regular) for replilica #1"},
      {"recovery for no host", false, false, false, RECOVERY, 9,
       "Unable to create Recovery scenario from Alpha (Regular) for replilica #9"},
      {"backward from a DR scenario", false, true, false, BACKWARD, 0,
       "Unable to create Backward scenario from Alpha (Regular) for Dr"},
      {"rewind without assured recovery", true, true, false, REWIND, 2,
       "Unable to create Rewind scenario from Alpha (Regular) for Ha"},
      {"switch without a failover replica", true, false, false, BACKWARD, 0,
       "Unable to find failover replica to build Switch scenario"},
      {"a mode beyond the table", true, true, false, 9, 0, "Unable to create  scenario from Alpha (Regular) for Ha"},
      // Its rebuild does not exist: the copy is dropped.
      {"rewind", true, true, true, REWIND, 2, "Not yet implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_s s = two_replicas();
    if (c.ha) s.product = "Ha";
    s.hosts[1].failover = c.failover;
    load(s, c.assured_recovery);
    // The saved text is taken before the attempt and again after it, so a change that a refused
    // derivation makes to the source shows up, whichever field it touches.
    const std::string before = [&] {
      utl_stream_c out;
      conf->save_to_stream(out);
      return std::string(out.c_str());
    }();
    // Opened after load(), so that the expected line has to come from derive().
    trace_capture_c trace;
    EXPECT_EQ(derive(c.target, c.replica), nullptr);
    EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
    utl_stream_c after;
    conf->save_to_stream(after);
    EXPECT_EQ(before, after.c_str());
  }
}

TEST_F(DerivedScenario, AssessmentKeepsTheMasterOnly) {
  scenario_s s = ha_with_failover();
  s.hosts[0].trigger = true;
  load(s);
  trace_capture_c trace;
  // Replica 2 is passed on purpose: this mode traces that the index is ignored and carries on,
  // where Recovery refuses a wrong one. The result keeps name and id of the source.
  auto assessment = derive(ASSESSMENT, 2);
  ASSERT_NE(assessment, nullptr);
  EXPECT_TRUE(trace.holds("Replica index is irrelevant for Assessment scenario(Alpha), ignored")) << trace.text();
  EXPECT_EQ(assessment->count_child_hosts(1, true), 0u);
  EXPECT_EQ(scenario_value("Scenario", "ReplicationMode", assessment.get()), "Online");
  EXPECT_EQ(scenario_value("Scenario", "AutoSynchronization", assessment.get()), "False");
  EXPECT_EQ(name(assessment.get()), "Alpha");
  EXPECT_EQ(id(assessment.get()), "111");
  EXPECT_EQ(host_value("TriggerFile", "status", 1, assessment.get()), "False");
  EXPECT_EQ(host_value("Report", "SynchReportStatus", 1, assessment.get()), "False");
  EXPECT_EQ(host_value("Report", "ReplReportTimeout", 1, assessment.get()), "0");
  // High availability becomes disaster recovery without switch-over.
  EXPECT_EQ(assessment->product(), 0u);
  EXPECT_EQ(scenario_value("Scenario", "Product", assessment.get()), "Dr");
  EXPECT_EQ(assessment->_find_object("Switchover", vkf_conf_c::FIND_OBJECTS, nullptr, false), nullptr);
  // DescendantID and IsForward go with the Ha product. The result is Dr, so both read "!" in place
  // of "222" and a direction.
  EXPECT_EQ(descendant(assessment.get()), "!");
  EXPECT_EQ(forward(assessment.get()), "!");
  // The source keeps its replicas.
  EXPECT_EQ(conf->count_child_hosts(1, true), 2u);
}

TEST_F(DerivedScenario, HyperVKeepsSwitchoverWhenTurnedDr) {
  scenario_s s = ha_with_failover();
  s.application = "HyperV";
  load(s);
  auto verific = derive(VERIFIC, 0);
  ASSERT_NE(verific, nullptr);
  EXPECT_EQ(verific->product(), 0u);
  // HyperV is the exception to what the assessment test shows: the product still turns into Dr and
  // DescendantID still goes, but the Switchover object stays.
  EXPECT_NE(verific->_find_object("Switchover", vkf_conf_c::FIND_OBJECTS, nullptr, false), nullptr);
  EXPECT_EQ(descendant(verific.get()), "!");
}

TEST_F(DerivedScenario, SynchronTurnsSchedulingOff) {
  scenario_s s = ha_with_failover();
  // These settings sit on hosts 2 and 3, and the checks below read them back by those indexes. The
  // source must still say "True" afterwards.
  s.hosts[1].rewind = true;
  s.hosts[1].sched_ar = true;
  s.hosts[2].sched_suspend = true;
  load(s);
  auto synchron = derive(SYNCHRON, 0);
  ASSERT_NE(synchron, nullptr);
  EXPECT_EQ(synchron->config_mode(), SYNCHRON);
  EXPECT_EQ(scenario_value("Scenario", "ReplicationMode", synchron.get()), "Scheduling");
  EXPECT_EQ(host_value("SpecificReplicaProps", "DataRewind", 2, synchron.get()), "False");
  EXPECT_EQ(host_value("SchedulerAR", "status", 2, synchron.get()), "False");
  EXPECT_EQ(host_value("SuspendScheduler", "status", 3, synchron.get()), "False");
  EXPECT_EQ(host_value("SchedulerAR", "status", 2), "True");
  EXPECT_EQ(synchron->count_child_hosts(1, true), 2u);
}

TEST_F(DerivedScenario, RecoveryOfANestedReplica) {
  scenario_s s = two_replicas();
  s.hosts[2].parent = 2;  // 1 -> 2 -> 3
  s.hosts[1].secure = "1";
  s.hosts[2].secure = "2";
  s.hosts[2].rewind = true;
  load(s);
  auto recovery = derive(RECOVERY, 3);
  ASSERT_NE(recovery, nullptr);
  EXPECT_EQ(recovery->config_mode(), RECOVERY);
  EXPECT_EQ(scenario_value("Scenario", "RecoveryNodeID", recovery.get()), "3");
  EXPECT_EQ(scenario_value("Scenario", "OriginalID", recovery.get()), "111");
  EXPECT_EQ(scenario_value("Scenario", "AutoSynchronization", recovery.get()), "True");
  EXPECT_EQ(scenario_value("Scenario", "ReplicationMode", recovery.get()), "Scheduling");
  EXPECT_NE(id(recovery.get()), "111");
  // The replica to recover from takes the master's place, so index 1 names host3 although it was
  // at the end of the chain 1 -> 2 -> 3.
  EXPECT_EQ(host_value("CommonHostProps", "Host", 1, recovery.get()), "host3");
  // Starts after host 1 and ends when next_host_index() returns 0, so the checks cover the hosts
  // below the new master however they are numbered.
  for (uint64_t h = recovery->next_host_index(1); h; h = recovery->next_host_index(h)) {
    EXPECT_EQ(host_value("SpecificReplicaProps", "DataRewind", h, recovery.get()), "False") << h;
    EXPECT_EQ(host_value("Report", "ReplReportStatus", h, recovery.get()), "False") << h;
  }
  // The levels at indexes 3 and 2 read "2" and "1" as in the source, even though index 1 now names
  // another host.
  EXPECT_EQ(host_value("SpecificReplicaProps", "SecureCommLevel", 3, recovery.get()), "2");
  EXPECT_EQ(host_value("SpecificReplicaProps", "SecureCommLevel", 2, recovery.get()), "1");
}

TEST_F(DerivedScenario, ProtectionOfTheFailoverReplica) {
  struct case_s {
    const char* name;
    bool other_retains;
    const char* protection;
  };
  const case_s cases[] = {
      {"only the failover replica retains snapshots", false, "False"},
      {"another direct replica retains snapshots", true, "True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_s s = ha_with_failover();
    s.protection = true;
    // Host 2 retains snapshots and has assured recovery, but the switch makes it the master. With
    // host 3 not retaining, no replica of the new master does and SystemStateProtection drops to
    // "False"; with host 3 retaining, it stays "True".
    s.hosts[1].retain = true;
    s.hosts[1].ar = true;
    // Replica 3 hangs below the failover replica: a direct replica of the new master.
    s.hosts[2].parent = 2;
    s.hosts[2].retain = c.other_retains;
    load(s, true);
    auto backward = derive(BACKWARD, 0);
    ASSERT_NE(backward, nullptr);
    EXPECT_EQ(scenario_value("Scenario", "SystemStateProtection", backward.get()), c.protection);
    // The index is asked from the result because the switch rearranges the hosts. Zero would mean
    // that there is no failover replica, so the test stops before using it as a host index.
    const uint64_t failover = backward->get_failover_replica_index();
    ASSERT_NE(failover, 0u);
    EXPECT_EQ(host_value("SpecificReplicaProps", "RetainSystemState", failover, backward.get()), "False");
    EXPECT_EQ(host_value("AssuredRecoveryObj", "status", failover, backward.get()), "False");
  }
}

}  // namespace

// Callers that address the identity by row read and write the mode at row 2
// and the product at row 5.
TEST_F(DerivedScenario, IdentityRowsByNumber) {
  load(ha_with_failover());
  auto backward = derive(BACKWARD, 0);
  ASSERT_NE(backward, nullptr);
  // One value object serves the reads below, and each text is compared before the next call reuses
  // it.
  vkf_value_c v;
  EXPECT_STREQ(backward->get_scenario_data(2u, v).as_text(), "Backward");
  EXPECT_STREQ(backward->get_scenario_data(5u, v).as_text(), "Ha");
  EXPECT_STREQ(backward->get_scenario_data(0u, v).as_text(), "222");
  EXPECT_STREQ(backward->get_scenario_data(3u, v).as_text(), "Backward Alpha");
  // The write goes to the source, whose row 2 was still Regular, so the value read back can't come
  // from the backward scenario.
  EXPECT_TRUE(conf->set_scenario_data(2u, vkf_value_c("Backward"), true));
  EXPECT_STREQ(conf->get_scenario_data(2u, v).as_text(), "Backward");
}
