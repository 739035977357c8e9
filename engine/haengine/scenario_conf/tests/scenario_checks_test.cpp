/*
 * Checks which findings check_vkf_validity reports, with their codes, hosts and order, and what
 * check_consistency accepts. The ScenarioChecks tests take the valid two-replica scenario, change
 * some fields, and call load() before check(); load() writes the fields out once, so a later
 * change would have no effect. Tables of cases build and load a new scenario for each case, which
 * keeps one change from influencing the next. The last test starts from the built-in definition
 * instead, fills in the user fields and checks the scenarios derived from the result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "generic_conf_fixture.h"
#include "scenario_check_support.h"
#include "trace_capture_scope.h"
#include "utl/root_dir.h"

using namespace check_test;

namespace {

class ScenarioChecks : public check_fixture_c {};

// Path and code must match exactly; the root directory and the detail are not looked at.
bool has(const std::vector<finding_s>& list, uint64_t host, const std::string& path, int32_t code) {
  for (const auto& f : list)
    if (f.host == host && f.path == path && f.code == code) return true;
  return false;
}

// The ground for the other tests: as the unchanged scenario gives no findings, whatever a case
// reports comes from its own change.
TEST_F(ScenarioChecks, ValidScenarioHasNoFindings) {
  load(two_replicas());
  bool ok = false;
  const auto list = check(&ok);
  EXPECT_TRUE(ok) << describe(list);
  EXPECT_TRUE(list.empty()) << describe(list);
  EXPECT_TRUE(conf->check_consistency(nullptr));
}

// Rules that tie hosts and scenario properties together: each case changes
// the valid scenario and names the findings it must bring (and only those).
TEST_F(ScenarioChecks, CrossHostRules) {
  struct case_s {
    const char* name;
    std::function<void(scenario_s&)> change;
    // The findings must come in this order. An empty path means that the path is not compared
    // either, only host and code.
    std::vector<finding_s> expected;  // detail not compared
  };
  const std::vector<case_s> cases = {
      {"one failover replica passes",
       [](scenario_s& s) { s.hosts[1].failover = true; },
       {}},
      {"two failover replicas",
       [](scenario_s& s) { s.hosts[1].failover = s.hosts[2].failover = true; },
       {{2, -1, "FailoverHost.SpecificReplicaProps", 22, ""}, {3, -1, "FailoverHost.SpecificReplicaProps", 22, ""}}},
      {"assured recovery and scheduled suspend on two replicas",
       [](scenario_s& s) {
         // The two tasks are counted together: one replica has assured recovery, the other a
         // scheduled suspend, and each is reported under its own object.
         s.hosts[1].ar = true;
         s.hosts[2].suspend = true;
       },
       {{2, -1, "AssuredRecoveryObj.ReplicaScheduledTask.SpecificReplicaProps", 21, ""},
        {3, -1, "Suspend.ReplicaScheduledTask.SpecificReplicaProps", 21, ""}}},
      {"shadow copies count only when integrated",
       [](scenario_s& s) { s.hosts[1].shadow = s.hosts[2].offline_shadow = true; },
       {}},
      {"shadow copies on two replicas of an integrated scenario",
       [](scenario_s& s) {
         // The same two flags pass in the case before this one; only the integrated scenario makes
         // shadow copies count as tasks.
         s.keldrane = true;
         s.hosts[1].shadow = s.hosts[2].offline_shadow = true;
       },
       {{2, -1, "ShadowCopy.AssuredRecoveryObj.ReplicaScheduledTask.SpecificReplicaProps", 21, ""},
        {3, -1, "OffLineShadowCopy.Suspend.ReplicaScheduledTask.SpecificReplicaProps", 21, ""}}},
      {"a CDP host outside a CDP scenario",
       [](scenario_s& s) { s.hosts[2].cdp = true; },
       {{3, -1, "CDPHost.SpecificReplicaProps", 4, ""}}},
      {"two CDP hosts outside a CDP scenario",
       [](scenario_s& s) { s.hosts[1].cdp = s.hosts[2].cdp = true; },
       {{2, -1, "CDPHost.SpecificReplicaProps", 4, ""}, {3, -1, "CDPHost.SpecificReplicaProps", 4, ""}}},
      {"two CDP hosts in a CDP scenario without its database object",
       [](scenario_s& s) {
         // Being a CDP host is allowed here, so code 4 gives way to 22 for having two of them. The
         // finding for "External" comes last and belongs to the CDP flag, not to the hosts: the
         // last case gets it with no CDP host at all.
         s.cdp = true;
         s.hosts[1].cdp = s.hosts[2].cdp = true;
       },
       {{2, -1, "CDPHost.SpecificReplicaProps", 22, ""},
        {3, -1, "CDPHost.SpecificReplicaProps", 22, ""},
        {0, -1, "External", 3, ""}}},
      {"compress off below a compressing master",
       [](scenario_s& s) {
         // Host 3 compresses like the master and passes; only host 2, left at off, is reported.
         s.hosts[0].compress = true;
         s.hosts[2].compress = true;
       },
       {{2, -1, "", 20, ""}}},
      {"file server with share management but no share synchronisation",
       [](scenario_s& s) {
         // Neither setting is wrong alone, as the next two cases show; the finding needs both.
         s.automatic = true;
         s.build_shares = false;
       },
       {{0, -1, "", 23, ""}}},
      {"share management with share synchronisation",
       [](scenario_s& s) { s.automatic = true; },
       {}},
      {"share synchronisation off without share management",
       [](scenario_s& s) { s.build_shares = false; },
       {}},
      {"heartbeat above a third of is-alive in HA",
       [](scenario_s& s) {
         // 3 * 101 = 303 is above the 300 of is-alive. The unchanged 100 gives exactly 300 and
         // passes in the next case.
         s.product = "Ha";
         s.heartbeat = "101";
       },
       {{0, -1, "", 25, ""}}},
      {"heartbeat at exactly a third of is-alive in HA",
       [](scenario_s& s) { s.product = "Ha"; },
       {}},
      {"a heartbeat that would wrap 32 bits when tripled",
       [](scenario_s& s) {
         s.product = "Ha";
         // Tripled this is 4294967298, which is above is-alive by 3. Kept in 32 bits it would wrap
         // to 2 and pass, so the rule has to multiply in a wider type.
         s.heartbeat = "1431655766";
         s.alive = "4294967295";
       },
       {{0, -1, "", 25, ""}}},
      {"heartbeat is not checked outside HA",
       [](scenario_s& s) { s.heartbeat = "101"; },
       {}},
      {"registry synchronisation without keys",
       [](scenario_s& s) { s.registry = true; },
       {{1, -1, "RegistryPaths.ListRegistryPaths_32.CommonHostProps", 32, ""}}},
      {"registry key counts differ on a replica",
       [](scenario_s& s) {
         s.registry = true;
         // Keys in the 64-bit list are enough to satisfy the rule of the case above, though the
         // 32-bit lists stay empty. Replica 3 then has one key against the master's two, and the
         // finding names the list that differs.
         s.hosts[0].reg64 = {"HKLM/a", "HKLM/b"};
         s.hosts[1].reg64 = {"HKLM/a", "HKLM/b"};
         s.hosts[2].reg64 = {"HKLM/a"};
       },
       {{3, -1, "RegistryPaths.ListRegistryPaths_64.CommonHostProps", 29, ""}}},
      {"rewind and schedulers on while replication is scheduled",
       [](scenario_s& s) {
         s.replication = "Scheduling";
         s.hosts[1].rewind = true;
         // Suspend and assured recovery themselves stay off on this host: a scheduler that is on
         // inside a switched-off object is still reported.
         s.hosts[2].sched_suspend = true;
         s.hosts[2].sched_ar = true;
       },
       {{2, -1, "SpecificReplicaProps.DataRewind", 26, ""},
        {3, -1, "SuspendScheduler.status", 28, ""},
        {3, -1, "SchedulerAR.status", 28, ""}}},
      {"rewind is allowed with online replication",
       [](scenario_s& s) { s.hosts[1].rewind = true; },
       {}},
      {"trigger file without its script",
       [](scenario_s& s) { s.hosts[0].trigger = true; },
       {{1, -1, "TrigFileScript.status", 27, ""}}},
      {"trigger file with its script",
       [](scenario_s& s) { s.hosts[0].trigger = s.hosts[0].script = true; },
       {}},
      {"system state protection without a retaining replica",
       [](scenario_s& s) { s.protection = true; },
       {{0, -1, "SystemStateProtection", 31, ""}}},
      {"system state protection with a retaining direct replica",
       [](scenario_s& s) {
         s.protection = true;
         s.hosts[2].retain = true;
       },
       {}},
      {"only a nested replica retains system state",
       [](scenario_s& s) {
         s.protection = true;
         // Host 3 now sits below host 2. It retains the system state, but only a direct replica of
         // the master satisfies the rule.
         s.hosts[2].parent = 2;
         s.hosts[2].retain = true;
       },
       {{0, -1, "SystemStateProtection", 31, ""}}},
      {"CDP scenario without its database object",
       [](scenario_s& s) { s.cdp = true; },
       {{0, -1, "External", 3, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_s s = two_replicas();
    c.change(s);
    load(s);
    // Starts at true, so a case that expects a failure passes only if check() really writes the
    // verdict.
    bool ok = true;
    const auto list = check(&ok);
    // In these cases the verdict and the list go together: the scenario is valid exactly when no
    // finding is expected.
    EXPECT_EQ(ok, c.expected.empty()) << describe(list);
    // Must stop the test on a difference, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(list.size(), c.expected.size()) << describe(list);
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].host, c.expected[i].host) << describe(list);
      EXPECT_EQ(list[i].code, c.expected[i].code) << describe(list);
      if (!c.expected[i].path.empty()) {
        EXPECT_EQ(list[i].path, c.expected[i].path) << describe(list);
      }
    }
  }
}

TEST_F(ScenarioChecks, FindingsOnPropertyElementsNameTheirElement) {
  scenario_s s = two_replicas();
  // The cases for these rules in the table above leave the path open. Here both rules are broken
  // in one scenario to look at the paths.
  s.hosts[0].compress = true;
  s.automatic = true;
  s.build_shares = false;
  load(s);
  const auto list = check();
  ASSERT_EQ(list.size(), 3u) << describe(list);
  // Both replicas below the compressing master, then the share rule.
  EXPECT_EQ(list[0].code, 20);
  // Looks only for the property's name within the path, so the objects around it are not pinned
  // down.
  EXPECT_NE(list[0].path.find("Compress"), std::string::npos) << list[0].path;
  EXPECT_EQ(list[1].host, 3u);
  EXPECT_NE(list[2].path.find("BuildShares"), std::string::npos) << list[2].path;
}

// Host 2 compresses and passes. Host 3 does not, and both hosts above it do, so it is reported
// twice: once for host 2 and once for host 1.
TEST_F(ScenarioChecks, CompressFindingPerCompressingAncestor) {
  scenario_s s = two_replicas();
  s.hosts[0].compress = true;
  s.hosts[1].compress = true;
  s.hosts[2].parent = 2;  // 3 below 2 below 1
  load(s);
  const auto list = check();
  ASSERT_EQ(count_code(list, 20), 2u) << describe(list);
  EXPECT_EQ(list[0].host, 3u);
  EXPECT_EQ(list[1].host, 3u);
}

TEST_F(ScenarioChecks, HeaderAndHostTree) {
  load(two_replicas());
  // Replaces only the header that load() set. The tree stays valid, so the three findings looked
  // for below come from the header values.
  conf->set_header(8, 4, 13, false);
  auto list = check();
  // A lower limit, not an exact count: findings beyond the three header ones are accepted.
  ASSERT_GE(list.size(), 3u) << describe(list);
  EXPECT_TRUE(has(list, 0, "Scenario.ConfigMode", 3));
  EXPECT_TRUE(has(list, 0, "Scenario.Product", 3));
  EXPECT_TRUE(has(list, 0, "Scenario.Application", 3));

  // A master alone is no scenario, unless it is an assessment.
  scenario_s alone = two_replicas();
  // Keeps the master and drops both replicas. The finding is expected under host 2, although no
  // such host is in the tree.
  alone.hosts.resize(1);
  load(alone);
  bool ok = true;
  list = check(&ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(list.size(), 1u) << describe(list);
  EXPECT_TRUE(has(list, 2, "Scenario.ReplNode", 3));
  // The same single host passes once the mode changes, so it is the mode that lifts the need for a
  // replica.
  alone.mode = "Assessment";
  load(alone);
  list = check(&ok);
  EXPECT_TRUE(ok) << describe(list);

  // An empty tree.
  conf = std::make_unique<scenario_conf_c>(nullptr);
  // load() always builds a tree, so the scenario is made by hand here. The single finding, for
  // "Scenario" itself, shows that the check stops there and does not go on to the rules for hosts.
  conf->set_header(1, 0, 0, false);
  list = check(&ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(has(list, 0, "Scenario", 0));
  EXPECT_FALSE(conf->check_consistency(nullptr));
}

// Values of data elements against their declared type, limits and the
// conditions that switch a check or a subtree off.
TEST_F(ScenarioChecks, ElementValues) {
  // Together with ".Flag" this makes a reference of 145 characters. Cut short it would name no
  // property, and a condition on a missing property counts as on, so "abc" would be reported. The
  // case that expects no finding therefore proves that the reference is used whole.
  const std::string long_label(140, 'L');
  struct case_s {
    const char* name;
    std::string extra;
    std::vector<std::pair<int32_t, std::string>> expected;  // code, detail
  };
  // The detail depends on the code: the declared type for 12, the offending value for 24, the
  // attribute's name for 5 and 6. "Switchover.Automatic" is "False" in the default scenario, so
  // is_equal="True" turns a condition off and is_equal="False" turns it on.
  const std::vector<case_s> cases = {
      {"number that is no number", data("X", "abc", "Number"), {{12, "Number"}}},
      {"number above its maximum", data("X", "9", "Number", " minimum=\"1\" maximum=\"5\""), {{24, "9"}}},
      {"number below its minimum", data("X", "-3", "Number", " minimum=\"1\""), {{24, "-3"}}},
      {"number within its limits", data("X", "5", "Number", " minimum=\"1\" maximum=\"5\""), {}},
      {"mandatory list without entries", data("X", "String", "MultiEntry", " mandatory=\"True\""), {{2, ""}}},
      {"empty mandatory text", data("X", "", "Text", " mandatory=\"True\""), {{5, "val"}}},
      {"empty optional text", data("X", "", "Text"), {}},
      {"empty optional default path", data("X", "", "DefFullPath"), {}},
      {"condition off: the value is not checked",
       data("X", "abc", "Number", " check_if=\"Switchover.Automatic\" is_equal=\"True\""),
       {}},
      {"condition on: the value is checked",
       data("X", "abc", "Number", " check_if=\"Switchover.Automatic\" is_equal=\"False\""),
       {{12, "Number"}}},
      {"a condition on a property that does not exist is on",
       data("X", "abc", "Number", " check_if=\"Nothing.Here\" is_equal=\"False\""),
       {{12, "Number"}}},
      {"a long condition reference is followed whole",
       "<object label=\"" + long_label + "\" id=\"1\">" + flag("Flag", true) + "</object>" +
           data("X", "abc", "Number", " check_if=\"" + long_label + ".Flag\" is_equal=\"False\""),
       {}},
      {"a long reference whose property differs from the condition",
       "<object label=\"" + long_label + "\" id=\"1\">" + flag("Flag", true) + "</object>" +
           data("X", "abc", "Number", " check_if=\"" + long_label + ".Flag\" is_equal=\"True\""),
       {{12, "Number"}}},
      {"children of a list whose value is not the one to check",
       "<data label=\"X\" val=\"False\" type=\"Bool\" check_kids_if_val=\"True\">" + data("Y", "abc", "Number") +
           "</data>",
       {}},
      {"children of a list whose value is the one to check",
       "<data label=\"X\" val=\"True\" type=\"Bool\" check_kids_if_val=\"True\">" + data("Y", "abc", "Number") +
           "</data>",
       {{12, "Number"}}},
      {"an object switched off is checked, its children are not, the walk goes on after it",
       "<object label=\"Outer\" id=\"1\"><object label=\"Off\" id=\"2\" status=\"False\" bogus=\"1\">" +
           data("Y", "abc", "Number") + "</object></object>" + data("Z", "abc", "Number"),
       {{6, "bogus"}, {12, "Number"}}},
      {"an element that is not a VKF element", "<thing label=\"T\"/>", {}},
  };
  // The last case has to stay last: its scenario is still loaded after the loop, and the closing
  // expectation is about its unknown element.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_s s = two_replicas();
    s.extra = c.extra;
    load(s);
    bool ok = true;
    const auto list = check(&ok);
    EXPECT_EQ(ok, c.expected.empty()) << describe(list);
    ASSERT_EQ(list.size(), c.expected.size()) << describe(list);
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].code, c.expected[i].first) << describe(list);
      EXPECT_EQ(list[i].detail, c.expected[i].second) << describe(list);
      // The extra elements sit at scenario level, outside the replication tree, so their findings
      // carry host 0.
      EXPECT_EQ(list[i].host, 0u);
    }
  }
  // The element of the last case is refused by the well-formedness check.
  EXPECT_FALSE(conf->check_consistency(nullptr));
}

TEST_F(ScenarioChecks, ConsistencyWalk) {
  struct case_s {
    const char* name;
    std::string extra;
    bool ok;
  };
  // "minimumm" is misspelt on purpose, to give the strict check an attribute it does not know. The
  // comparison attributes in the second case are known ones and must pass.
  const std::vector<case_s> cases = {
      {"attribute the strict check refuses on data", data("X", "1", "Number", " minimumm=\"1\""), false},
      {"comparison attributes are allowed", data("X", "1", "Number", " is_equal=\"1\" to_keep=\"True\""), true},
      {"object without id", "<object label=\"O\"/>", false},
      {"unknown tag", "<thing label=\"T\"/>", false},
      {"external child without a generic object",
       "<object label=\"External\" id=\"6000\" external=\"True\"><object id=\"4242\" label=\"db\"/></object>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_s s = two_replicas();
    s.extra = c.extra;
    load(s);
    // One capture for each case, made after load() and right before the call whose trace is
    // examined.
    trace_capture_c trace;
    EXPECT_EQ(conf->check_consistency(nullptr), c.ok);
    // True when the name begins with "external". The name thus decides whether the trace is
    // checked, so renaming that case would drop the check.
    if (std::string(c.name).rfind("external", 0) == 0) {
      EXPECT_TRUE(trace.holds("Unable to create external object for node")) << trace.text();
    }
  }
}

TEST_F(ScenarioChecks, ExternalObjectWithoutGenericObjectIsInvalid) {
  scenario_s s = two_replicas();
  s.extra = "<object label=\"External\" id=\"6000\" external=\"True\"><object id=\"4242\" label=\"db\"/></object>";
  load(s);
  trace_capture_c trace;
  bool ok = true;
  // The validity check fails on this scenario but reports no finding, so the list alone does not
  // explain the verdict. The trace is the place where the reason appears.
  const auto list = check(&ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(list.empty()) << describe(list);
  EXPECT_TRUE(trace.holds("Unable to create external object for node")) << trace.text();
}

TEST_F(ScenarioChecks, HyperVMachineWithoutQualifiedName) {
  // Two machines: one not checked and without a name, one checked with an empty name. Exactly one
  // finding of code 12 is expected, so the unchecked machine has to be passed over.
  const std::string vm_list = [] {
    return std::string("<object label=\"External\" id=\"6000\" external=\"True\"><object id=\"6799\" label=\"db\">") +
           "<db_obj type=\"vc_db_root\"><vms>"
           "<vm type=\"VirtualMachine\" checked=\"False\"/>"
           "<vm type=\"VirtualMachine\" checked=\"True\" fqn_name=\"\"/>"
           "</vms></db_obj></object></object>";
  }();
  scenario_s s = two_replicas();
  s.application = "HyperV";
  // The finding is reported on this property rather than on the machine's own element, so the
  // scenario has to contain it.
  s.extra = data("VirtualMachineFQName", "vm", "String") + vm_list;
  load(s);
  bool ok = true;
  auto list = check(&ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(count_code(list, 12), 1u) << describe(list);
  for (const auto& f : list) {
    // Findings of other rules may be in the list as well; only those of code 12 are about the
    // machine's name.
    if (f.code != 12) continue;
    EXPECT_EQ(f.detail, "fqn_name");
    EXPECT_NE(f.path.find("VirtualMachineFQName"), std::string::npos) << f.path;
  }

  // A named machine passes.
  std::string named = vm_list;
  // The 11 characters are the whole attribute, fqn_name="", including both quotes. It occurs once
  // in the text, because the unchecked machine has no such attribute.
  named.replace(named.find("fqn_name=\"\""), 11, "fqn_name=\"host.vm\"");
  s.extra = data("VirtualMachineFQName", "vm", "String") + named;
  load(s);
  list = check(&ok);
  EXPECT_EQ(count_code(list, 12), 0u) << describe(list);
}

TEST_F(ScenarioChecks, VirtualNetworkMappings) {
  // An empty name or UUID stands for a mapping that has not been assigned.
  auto mapping = [](const std::string& name, const std::string& uuid) {
    return "<object label=\"VirtualNetworkMapping\" id=\"4450\">" + data("ReplicaVirtualNetworkName", name, "String") +
           data("ReplicaVirtualNetworkUUID", uuid, "String") + "</object>";
  };
  // The val of the list is the id of the objects it holds, 4450, as with the root directories.
  auto list_of = [](const std::string& label, const std::string& entries) {
    return "<data label=\"" + label + "\" val=\"4450\" type=\"MultiEntry\">" + entries + "</data>";
  };
  struct case_s {
    const char* name;
    const char* application;
    std::string scenario_extra;
    std::string replica_extra;
    std::vector<finding_s> expected;
  };
  // The two applications differ in strictness. Hyper-V reports a single mapping without its UUID,
  // under host 0, because its list belongs to the scenario. A full system passes as soon as one
  // mapping is assigned, and the name "net" alone is enough for that; its list is in the replica,
  // so the finding carries host 2.
  const std::vector<case_s> cases = {
      {"Hyper-V, every mapping assigned", "HyperV",
       list_of("ListVirtualNetworkMappings", mapping("net", "u1") + mapping("net2", "u2")), "", {}},
      {"Hyper-V, one mapping without its UUID", "HyperV",
       list_of("ListVirtualNetworkMappings", mapping("net", "u1") + mapping("net2", "")), "",
       {{0, -1, "Switchover.VirtualNetworkMappingsEdit", 30, ""}}},
      {"Hyper-V without a list", "HyperV", "", "", {}},
      {"full system, one mapping assigned", "FullSystem", "",
       list_of("ListVirtualNetworkMappingsSwitchover", mapping("", "") + mapping("net", "")), {}},
      {"full system, nothing assigned", "FullSystem", "",
       list_of("ListVirtualNetworkMappingsSwitchover", mapping("", "")),
       {{2, -1, "SpecificReplicaProps.VirtualMachine.VirtualNetworkMappingsEditSwitchover", 34, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_s s = two_replicas();
    s.product = "Ha";
    s.application = c.application;
    s.extra = c.scenario_extra;
    // Only replica 2 gets the list. Replica 3 has none and is not expected to be reported.
    s.hosts[1].extra = c.replica_extra;
    load(s);
    const auto list = check();
    // Just the two codes of the mapping rules are compared; findings that other rules make about
    // these applications are ignored.
    std::vector<finding_s> mapped;
    for (const auto& f : list)
      if (f.code == 30 || f.code == 34) mapped.push_back(f);
    ASSERT_EQ(mapped.size(), c.expected.size()) << describe(list);
    for (size_t i = 0; i < mapped.size(); ++i) {
      EXPECT_EQ(mapped[i].host, c.expected[i].host);
      EXPECT_EQ(mapped[i].path, c.expected[i].path);
    }
  }
}

// Root directories: UNC paths and overlapping directories of one machine.
TEST_F(ScenarioChecks, RootDirectoryPaths) {
  // Starts with two backslashes just as a UNC path does, so the rule has to tell the two apart by
  // what follows.
  const std::string volume = "\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\x";
  const std::string share = "\\\\srv\\x";
  // Guards the literal itself: 4 for the prefix, 6 for "Volume", 38 for the braces and their
  // content, 2 for the end. The length check at the end of the test relies on it.
  ASSERT_EQ(volume.size(), 50u);
  // Counts findings of one code and ignores the others. The host matters only when the count is
  // above 0.
  struct case_s {
    const char* name;
    std::function<void(scenario_s&)> change;
    int32_t code;
    size_t count;
    uint64_t host;
  };
  const std::vector<case_s> cases = {
      {"a volume path is no UNC path", [&](scenario_s& s) { s.hosts[0].dirs = {volume}; }, 33, 0, 0},
      {"a UNC master directory with online replication",
       [&](scenario_s& s) { s.hosts[0].dirs = {share}; }, 33, 1, 1},
      {"a UNC master directory written with forward slashes",
       [&](scenario_s& s) { s.hosts[0].dirs = {"//srv/x"}; }, 33, 1, 1},
      {"a UNC master directory with scheduled replication",
       [&](scenario_s& s) {
         // Scheduled replication lifts the rule for the master's directory; the case before the
         // slashes one, with the same path and online replication, gets a finding.
         s.replication = "Scheduling";
         s.hosts[0].dirs = {share};
       },
       33, 0, 0},
      {"a UNC directory of a replica with assured recovery, scheduled or not",
       [&](scenario_s& s) {
         // Scheduling does not help a replica with assured recovery: its UNC directory is reported
         // all the same.
         s.replication = "Scheduling";
         s.hosts[2].ar = true;
         s.hosts[2].dirs = {share};
       },
       33, 1, 3},
      {"two hosts without an address are one machine",
       [](scenario_s& s) {
         // Without addresses the master and host 2 are taken for the same machine, and
         // "C:/data/sub" lies inside the master's "C:/data". Host 3 has "C:/data" too, but its own
         // address keeps it out. With all addresses present, the next case gives no finding.
         s.hosts[0].with_ip = s.hosts[1].with_ip = false;
         s.hosts[1].dirs = {"C:/data/sub"};
       },
       13, 1, 2},
      {"hosts with different addresses do not overlap",
       [](scenario_s& s) { s.hosts[1].dirs = {"C:/data/sub"}; }, 13, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_s s = two_replicas();
    c.change(s);
    load(s);
    const auto list = check();
    ASSERT_EQ(count_code(list, c.code), c.count) << describe(list);
    for (const auto& f : list) {
      if (f.code == c.code) {
        EXPECT_EQ(f.host, c.host);
      }
    }
  }
  // The volume path reached the rule as it was written: two slashes, 50 characters.
  scenario_s s = two_replicas();
  s.hosts[0].dirs = {volume};
  load(s);
  const std::string stored = conf->get_root_dir_path(0, 1);
  EXPECT_EQ(stored.size(), 50u) << stored;
  // Both leading slashes must survive loading; with one lost the text would have 49 characters and
  // no longer begin like this.
  EXPECT_EQ(stored.rfind("\\\\?", 0), 0u) << stored;
}

TEST_F(ScenarioChecks, RowFindingWithoutTheProperty) {
  // The master has no "SpecificReplicaProps": the finding takes the row's name.
  load(two_replicas());
  vkf_validity_c report;
  // The search has no upper bound, so the label must be in the host table.
  uint32_t row = 0;
  while (std::string(host_data_table[row].label) != "FailoverHost") ++row;
  // Asks for the report directly, with the master as host. The path then reads object first,
  // "SpecificReplicaProps.FailoverHost", while findings on an existing element put the property
  // first, as in the table of cross-host rules.
  conf->_report_host_row_error(&report, row, 1, 22);
  ASSERT_EQ(report.count(), 1u);
  EXPECT_STREQ(report.at(0)->path.c_str(), "SpecificReplicaProps.FailoverHost");
  EXPECT_EQ(report.at(0)->host, 1u);
}

// The built-in definition against the checks: a new scenario is well formed
// and wants only what a user must fill in; once filled, it and every scenario
// derived from it are valid.
class DefinitionChecks : public generic_conf_fixture_c {
 protected:
  // Matches the label and the parent object's label together. A value has to be returned, so
  // ASSERT cannot be used here: an unknown name marks the test as failed and the caller goes on
  // with row 0.
  static uint32_t row_of(const vkf_table_row_s* table, uint32_t rows, const char* object, const char* label) {
    for (uint32_t r = 0; r < rows; ++r)
      if (std::string(table[r].label) == label && std::string(object_tag_table[table[r].parent].label) == object)
        return r;
    ADD_FAILURE() << object << "." << label;
    return 0;
  }
  static uint32_t scenario_row(const char* object, const char* label) {
    return row_of(scenario_data_table, vkf_tables_n::scenario_rows, object, label);
  }
  static uint32_t host_row(const char* object, const char* label) {
    return row_of(host_data_table, vkf_tables_n::host_rows, object, label);
  }
};

TEST_F(DefinitionChecks, NewScenarioWantsOnlyUserFields) {
  // Made from the definition, with hosts 1 and 2 already in it. It is well formed from the start
  // but not yet valid, which shows that the two checks answer different questions.
  scenario_conf_c conf;
  EXPECT_TRUE(conf.check_consistency(nullptr));
  vkf_validity_c report;
  EXPECT_FALSE(conf.check_vkf_validity(&report, nullptr));
  const auto list = findings(report);
  std::vector<std::string> wanted;
  for (const auto& f : list) {
    // Only the last part of the path is kept, so "a.b.IP" becomes "IP". A path without a dot is
    // taken whole.
    const size_t dot = f.path.rfind('.');
    wanted.push_back(std::to_string(f.host) + " " + (dot == std::string::npos ? f.path : f.path.substr(dot + 1)) +
                     " " + std::to_string(f.code));
  }
  // Each entry reads host, last part of the path, code. The missing values of both hosts come
  // first, and the "RootDir" findings of both hosts follow at the end.
  const std::vector<std::string> expected = {"0 ScenarioName 12", "1 Host 12", "1 IP 12", "1 Path 12",
                                             "2 Host 12",         "2 IP 12",   "2 Path 12", "1 RootDir 3",
                                             "2 RootDir 3"};
  EXPECT_EQ(wanted, expected) << describe(list);

  ASSERT_TRUE(conf.set_scenario_data(scenario_row("Scenario", "ScenarioName"), vkf_value_c("Alpha"), false));
  for (uint64_t h : {1ull, 2ull}) {
    ASSERT_TRUE(conf.set_host_data(host_row("CommonHostProps", "Host"), h, vkf_value_c(h == 1 ? "m" : "r")));
    // The addresses must differ: both hosts get "C:/data", and the overlap rule applies to
    // directories of one machine.
    const char* ip = h == 1 ? "10.0.0.1" : "10.0.0.2";
    ASSERT_TRUE(conf.set_host_data(host_row("CommonHostProps", "IP"), h, vkf_value_c(ip)));
    root_dir_c dir;
    // The directory is copied out, given its path and written back, so its other settings stay as
    // the definition has them.
    ASSERT_TRUE(conf.copy_root_dir(0, h, dir));
    dir.set_path("C:/data");
    ASSERT_TRUE(conf.set_root_dir(0, h, dir));
  }
  // The report still holds the findings of the first check, and they would show up in the message
  // if this one failed.
  report.clear();
  EXPECT_TRUE(conf.check_vkf_validity(&report, nullptr)) << describe(findings(report));

  for (uint32_t mode : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(mode);
    // The pointer that comes back belongs to the test, so it is put into a unique_ptr at once.
    // Mode 5 is the only one called with 2 as the second argument; the others pass 0.
    std::unique_ptr<scenario_conf_c> derived(conf.create_derived_scenario(mode, mode == 5 ? 2 : 0));
    // Stops the test on null, since the next lines use the derived scenario.
    ASSERT_NE(derived, nullptr);
    vkf_validity_c derived_report;
    EXPECT_TRUE(derived->check_vkf_validity(&derived_report, nullptr)) << describe(findings(derived_report));
    EXPECT_TRUE(derived->check_consistency(nullptr));
  }
}

}  // namespace
