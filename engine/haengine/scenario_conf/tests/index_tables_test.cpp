#include "scenario_conf/index_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct table_s {
  const char* name;
  const vkf_table_row_s* rows;
  uint32_t count;
};

const table_s kTables[] = {
    {"object_tag_table", object_tag_table, vkf_tables_n::object_rows},
    {"scenario_data_table", scenario_data_table, vkf_tables_n::scenario_rows},
    {"host_data_table", host_data_table, vkf_tables_n::host_rows},
    {"group_data_table", group_data_table, vkf_tables_n::group_rows + vkf_tables_n::group_list_info_rows},
    {"group_list_table", group_list_table, vkf_tables_n::group_lists},
    {"host_in_group_table", host_in_group_table, vkf_tables_n::host_in_group_rows},
};

std::string object_of(int32_t row) {
  return row >= 0 && row < static_cast<int32_t>(vkf_tables_n::object_rows) ? object_tag_table[row].label
                                                                           : "<bad row>";
}

std::string property(const vkf_table_row_s& row) { return object_of(row.parent) + "." + row.label; }

}  // namespace

TEST(index_tables_test, sizes_and_row_indexes) {
  EXPECT_EQ(vkf_tables_n::object_rows, 69u);
  EXPECT_EQ(vkf_tables_n::scenario_rows, 143u);
  EXPECT_EQ(vkf_tables_n::host_rows, 185u);
  EXPECT_EQ(vkf_tables_n::group_rows, 32u);
  EXPECT_EQ(vkf_tables_n::group_list_info_rows, 6u);
  for (const table_s& t : kTables)
    for (uint32_t i = 0; i < t.count; ++i) {
      EXPECT_EQ(t.rows[i].index, static_cast<int32_t>(i)) << t.name;
      ASSERT_NE(t.rows[i].label, nullptr) << t.name << " #" << i;
      EXPECT_NE(std::string(t.rows[i].label), "") << t.name << " #" << i;
      EXPECT_EQ(t.rows[i].reserved, 0u) << t.name << " #" << i;
      // Every property names an existing object row.
      if (t.rows != object_tag_table) {
        EXPECT_NE(object_of(t.rows[i].parent), "<bad row>") << t.name << " #" << i;
      }
    }
  EXPECT_EQ(group_list_info_table, group_data_table + 32);
}

TEST(index_tables_test, object_rows_form_a_tree_of_unique_labels) {
  std::set<std::string> labels;
  for (uint32_t j = 0; j < vkf_tables_n::object_rows; ++j) {
    const vkf_table_row_s& r = object_tag_table[j];
    EXPECT_TRUE(labels.insert(r.label).second) << "duplicate " << r.label;
    EXPECT_NE(r.value, 0u) << r.label;  // every object of the definition has its id
    if (j == vkf_tables_n::group_object_row) {
      EXPECT_EQ(r.parent, 55) << "Group is its own parent";
    } else if (j > 0) {
      EXPECT_LT(r.parent, static_cast<int32_t>(j)) << r.label;
      EXPECT_GE(r.parent, 0) << r.label;
    }
  }
  // Climbing parents reaches the top of the scenario or of the group.
  for (uint32_t j = 0; j < vkf_tables_n::object_rows; ++j) {
    uint32_t r = j;
    for (int steps = 0; r != 0 && r != 55 && steps < 69; ++steps) r = object_tag_table[r].parent;
    EXPECT_TRUE(r == 0 || r == 55) << object_tag_table[j].label;
    EXPECT_EQ(r == 55, j >= 55) << object_tag_table[j].label;
  }
}

TEST(index_tables_test, properties_are_unambiguous) {
  for (const table_s& t : {kTables[1], kTables[2], kTables[3]}) {
    std::set<std::pair<int32_t, std::string>> seen;
    for (uint32_t i = 0; i < t.count; ++i)
      EXPECT_TRUE(seen.insert({t.rows[i].parent, t.rows[i].label}).second) << t.name << " #" << i;
  }
}

TEST(index_tables_test, rows_the_engine_addresses_by_number) {
  struct cited_s {
    const vkf_table_row_s* table;
    uint32_t row;
    const char* what;  // object label, or object.property
  };
  const cited_s kCited[] = {
      // objects
      {object_tag_table, 0, "Scenario"},
      {object_tag_table, 17, "ReplNode"},
      {object_tag_table, 18, "CommonHostProps"},
      {object_tag_table, 19, "SpecificReplicaProps"},
      {object_tag_table, 22, "SchedulerReplMode"},
      {object_tag_table, 25, "RootDir"},
      {object_tag_table, 30, "External"},
      {object_tag_table, 31, "IOThrottler"},
      {object_tag_table, 32, "Report"},
      {object_tag_table, 35, "EventNotification"},
      {object_tag_table, 40, "BandwidthThrottler"},
      {object_tag_table, 43, "SuspendScheduler"},
      {object_tag_table, 47, "SchedulerAR"},
      {object_tag_table, 53, "SchedulerSysState"},
      {object_tag_table, 54, "SchedulerDBBM"},
      {object_tag_table, 55, "Group"},
      {object_tag_table, 56, "ScenarioInfo"},
      {object_tag_table, 57, "HostProps"},
      {object_tag_table, 58, "ScenarioDependencySet"},
      {object_tag_table, 61, "ScenarioFailoverInfo"},
      {object_tag_table, 62, "ScenarioRedundancySet"},
      // scenario properties
      {scenario_data_table, 0, "Scenario.ScenarioID"},
      {scenario_data_table, 1, "Scenario.GroupID"},
      {scenario_data_table, 2, "Scenario.ConfigMode"},
      {scenario_data_table, 3, "Scenario.ScenarioName"},
      {scenario_data_table, 5, "Scenario.Product"},
      {scenario_data_table, 6, "Scenario.DescendantID"},
      {scenario_data_table, 7, "Scenario.IsForward"},
      {scenario_data_table, 8, "Scenario.IsCDPScenario"},
      {scenario_data_table, 12, "Scenario.RegistrySynchronization"},
      {scenario_data_table, 13, "Scenario.Interval"},
      {scenario_data_table, 14, "Scenario.KeldraneQ5QIntegrated"},
      {scenario_data_table, 16, "Scenario.VossmereIntegrated"},
      {scenario_data_table, 22, "Scenario.ParentRootDirChecked"},
      {scenario_data_table, 24, "Scenario.RecoveryNodeID"},
      {scenario_data_table, 25, "Scenario.OriginalID"},
      {scenario_data_table, 26, "Scenario.Signature"},
      {scenario_data_table, 28, "Scenario.TemplateID"},
      {scenario_data_table, 30, "Switchover.HostName"},
      {scenario_data_table, 33, "Switchover.MasterFQName"},
      {scenario_data_table, 34, "Switchover.ReplicaFQName"},
      {scenario_data_table, 35, "Switchover.VirtualMachineFQName"},
      {scenario_data_table, 37, "TraficRedirection.MoveIP"},
      {scenario_data_table, 39, "RedirectDNS.status"},
      {scenario_data_table, 40, "RedirectDNS.DNS_ServerIPs"},
      {scenario_data_table, 44, "RedirectDNS.DNS_KeyFilename"},
      {scenario_data_table, 57, "ActiveToStandBy.status"},
      {scenario_data_table, 61, "StandByToActive.status"},
      {scenario_data_table, 65, "IdentifyTraffic.status"},
      {scenario_data_table, 70, "Switchover.HeartbeatTimeout"},
      {scenario_data_table, 71, "Switchover.SendPing"},
      {scenario_data_table, 73, "Switchover.FromMasterPingIP"},
      {scenario_data_table, 74, "Switchover.FromReplicaPingIP"},
      {scenario_data_table, 75, "Switchover.ConnectToDB"},
      {scenario_data_table, 76, "OnActive.status"},
      {scenario_data_table, 80, "OnStandBy.status"},
      {scenario_data_table, 84, "Switchover.Automatic"},
      {scenario_data_table, 88, "StopDB.status"},
      {scenario_data_table, 92, "StartDB.status"},
      {scenario_data_table, 96, "OnSuccessScript.status"},
      {scenario_data_table, 100, "OnFailureScript.status"},
      {scenario_data_table, 104, "Scenario.ReplicationMode"},
      {scenario_data_table, 108, "Scenario.ReplicationInterval"},
      {scenario_data_table, 110, "Scenario.AutoSynchronization"},
      {scenario_data_table, 111, "Scenario.SynchType"},
      {scenario_data_table, 112, "Scenario.ExcludeSameSizeFiles"},
      {scenario_data_table, 113, "Scenario.FullQualifiedName"},
      {scenario_data_table, 117, "Scenario.BuildShares"},
      {scenario_data_table, 124, "Scenario.NumberOfSockets"},
      {scenario_data_table, 126, "Scenario.SystemStateProtection"},
      {scenario_data_table, 127, "Scenario.DeleteSnapshotsScenario"},
      {scenario_data_table, 133, "Scenario.RecoveryP2VSnapshot"},
      {scenario_data_table, 135, "Scenario.IsBMRRestore"},
      {scenario_data_table, 136, "Scenario.IsP2P"},
      {scenario_data_table, 138, "RedirectDNS.DomainAdminName"},
      {scenario_data_table, 139, "RedirectDNS.DomainAdminPassword"},
      {scenario_data_table, 142, "Scenario.ControlServiceHostName"},
      // host properties
      {host_data_table, 0, "CommonHostProps.Host"},
      {host_data_table, 1, "CommonHostProps.IP"},
      {host_data_table, 3, "CommonHostProps.Port"},
      {host_data_table, 4, "CommonHostProps.Index"},
      {host_data_table, 5, "CommonHostProps.Role"},
      {host_data_table, 7, "IOThrottler.id"},
      {host_data_table, 8, "CommonHostProps.SpoolDirectory"},
      {host_data_table, 9, "CommonHostProps.SpoolSpaceThreshold"},
      {host_data_table, 10, "CommonHostProps.FreeSpaceThreshold"},
      {host_data_table, 16, "SyncScriptBefore.status"},
      {host_data_table, 20, "SyncScriptAfter.status"},
      {host_data_table, 24, "ListRegistryPaths_32.RegistryPaths"},
      {host_data_table, 25, "ListRegistryPaths_64.RegistryPaths"},
      {host_data_table, 29, "SpecificReplicaProps.DataRewind"},
      {host_data_table, 34, "SpecificReplicaProps.BandWidth"},
      {host_data_table, 38, "SpecificReplicaProps.FailoverHost"},
      {host_data_table, 39, "SpecificReplicaProps.CDPHost"},
      {host_data_table, 46, "SpecificReplicaProps.SecureCommLevel"},
      {host_data_table, 52, "CommonHostProps.CloudAccount"},
      {host_data_table, 53, "CommonHostProps.CloudInstanceID"},
      {host_data_table, 54, "CommonHostProps.CloudRegion"},
      {host_data_table, 57, "TriggerFile.status"},
      {host_data_table, 58, "TriggerFile.TargetFile"},
      {host_data_table, 59, "TrigFileScript.status"},
      {host_data_table, 60, "TrigFileScript.Path"},
      {host_data_table, 61, "TrigFileScript.Args"},
      {host_data_table, 62, "TrigFileScript.DefaultArgs"},
      {host_data_table, 64, "Report.SynchReportStatus"},
      {host_data_table, 66, "Report.ReplReportStatus"},
      {host_data_table, 67, "Report.ReplReportTimeout"},
      {host_data_table, 80, "ReportScript.status"},
      {host_data_table, 84, "EventNotification.status"},
      {host_data_table, 93, "EventNotifScript.status"},
      {host_data_table, 97, "AssuredRecoveryObj.status"},
      {host_data_table, 98, "SchedulerAR.status"},
      {host_data_table, 100, "AssuredRecoveryObj.AutomaticStartDB"},
      {host_data_table, 101, "ARStartDBScript.status"},
      {host_data_table, 106, "AssuredRecoveryObj.AutomaticDbTest"},
      {host_data_table, 107, "ARTestDBScript.status"},
      {host_data_table, 109, "ARTestDBScript.Args"},
      {host_data_table, 112, "OnlineScript.status"},
      {host_data_table, 118, "ARStopDBScript.status"},
      {host_data_table, 123, "AssuredRecoveryObj.ShadowCopy"},
      {host_data_table, 127, "OfflineScript.status"},
      {host_data_table, 131, "Suspend.status"},
      {host_data_table, 132, "Suspend.OffLineShadowCopy"},
      {host_data_table, 136, "SuspendScheduler.status"},
      {host_data_table, 137, "SuspendScript.status"},
      {host_data_table, 141, "SuspendOfflineScript.status"},
      {host_data_table, 145, "SpecificReplicaProps.RetainSystemState"},
      {host_data_table, 151, "SpecificReplicaProps.MoveSnapshotsToNewDirectory"},
      {host_data_table, 153, "SpecificReplicaProps.VMLocalDirectory"},
      {host_data_table, 156, "SpecificReplicaProps.VirtualPlatformType"},
      {host_data_table, 157, "SpecificReplicaProps.VirtualPlatform"},
      {host_data_table, 158, "SpecificReplicaProps.VirtualPlatformPort"},
      {host_data_table, 160, "SpecificReplicaProps.DC_id"},
      {host_data_table, 161, "SpecificReplicaProps.VMStorage"},
      {host_data_table, 162, "SpecificReplicaProps.storage_id"},
      {host_data_table, 166, "SpecificReplicaProps.resource_id"},
      {host_data_table, 167, "SpecificReplicaProps.CPUInfo"},
      {host_data_table, 168, "SpecificReplicaProps.MemoryInfo"},
      {host_data_table, 169, "SpecificReplicaProps.VirtualMachineName"},
      {host_data_table, 177, "SpecificReplicaProps.SSLConnection"},
      {host_data_table, 179, "SpecificReplicaProps.host_server_id"},
      {host_data_table, 181, "SpecificReplicaProps.host_system_id"},
      {host_data_table, 182, "CommonHostProps.CommonDBScheduledBookmarks"},
      {host_data_table, 183, "SpecificReplicaProps.VirtualNetworkMappingsEdit"},
      {host_data_table, 184, "SpecificReplicaProps.VirtualNetworkMappingsEditSwitchover"},
      // group properties
      {group_data_table, 0, "Group.GroupID"},
      {group_data_table, 5, "Group.Signature"},
      {group_data_table, 32, "ScenarioInfo.ScenarioID"},
      {group_data_table, 33, "ScenarioInfo.DescendantID"},
      {group_data_table, 34, "ScenarioFailoverInfo.IsPrimary"},
      {group_data_table, 35, "ScenarioRedundancySet.RedundancyScenID"},
      {group_data_table, 36, "ScenarioRedundancySet.RedundancyName"},
      {group_data_table, 37, "ScenarioDependencySet.DependencyScenID"},
  };
  for (const cited_s& c : kCited) {
    const vkf_table_row_s& r = c.table[c.row];
    const std::string got = c.table == object_tag_table ? std::string(r.label) : property(r);
    EXPECT_EQ(got, c.what) << "row " << c.row;
  }
}

TEST(index_tables_test, runs_the_change_detectors_step_over) {
  // A script's status row is followed by its Path, Args and DefaultArgs.
  const std::vector<std::pair<const vkf_table_row_s*, std::vector<uint32_t>>> kScripts = {
      {scenario_data_table, {57, 61, 65, 76, 80, 88, 92, 96, 100}},
      {host_data_table, {16, 20, 59, 80, 93, 101, 107, 112, 118, 127, 137, 141}},
  };
  for (const auto& [table, starts] : kScripts)
    for (uint32_t s : starts) {
      const char* kRun[] = {"status", "Path", "Args", "DefaultArgs"};
      for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_STREQ(table[s + k].label, kRun[k]) << "row " << s + k;
        EXPECT_EQ(table[s + k].parent, table[s].parent) << "row " << s + k;
      }
    }
  // The trigger file: its status and target, then its script.
  EXPECT_EQ(property(host_data_table[57]), "TriggerFile.status");
  EXPECT_EQ(property(host_data_table[58]), "TriggerFile.TargetFile");
  EXPECT_EQ(property(host_data_table[62]), "TrigFileScript.DefaultArgs");
  // The row after CPUInfo, which a processor failure points at.
  EXPECT_EQ(property(host_data_table[168]), "SpecificReplicaProps.MemoryInfo");
}

TEST(index_tables_test, row_flags) {
  std::vector<std::string> fixed;
  for (uint32_t i = 0; i < vkf_tables_n::scenario_rows; ++i)
    if (scenario_data_table[i].value) fixed.push_back(scenario_data_table[i].label);
  EXPECT_EQ(fixed, (std::vector<std::string>{"ScenarioID", "ConfigMode", "DescendantID", "IsForward", "IsCDPScenario",
                                             "CDPRunTimeout", "KeldraneIntegrated", "KeldraneQ5QIntegrated",
                                             "VossmereIntegrated", "RecoveryNodeID", "OriginalID", "Version",
                                             "TemplateID"}));

  const std::set<std::string> kManagerObjects = {"Report",       "ReportNotifyEmail", "ReportScript",
                                                 "EventNotification", "NotifyByEmail",     "EventNotifScript"};
  for (uint32_t i = 0; i < vkf_tables_n::host_rows; ++i)
    EXPECT_EQ(host_data_table[i].value != 0, kManagerObjects.count(object_of(host_data_table[i].parent)) == 1)
        << property(host_data_table[i]);

  const std::set<std::string> kFixedGroupObjects = {"GroupEventNotification", "GroupNotifyByEmail",
                                                    "GroupEventNotifScript", "GroupReport",
                                                    "GroupReportNotifyEmail", "GroupReportScript"};
  for (uint32_t i = 0; i < vkf_tables_n::group_rows; ++i) {
    const bool expected = std::string(group_data_table[i].label) == "GroupID" ||
                          kFixedGroupObjects.count(object_of(group_data_table[i].parent)) == 1;
    EXPECT_EQ(group_data_table[i].value != 0, expected) << property(group_data_table[i]);
  }
}

TEST(index_tables_test, group_lists_and_hosts_in_groups) {
  const std::vector<std::pair<std::string, std::string>> kLists = {
      {"ScenarioList", "ScenarioInfo"},
      {"HostList", "HostProps"},
      {"FailoverScenarioList", "ScenarioFailoverInfo"},
      {"ScenarioRedundancyList", "ScenarioRedundancySet"},
      {"ScenarioDependencyList", "ScenarioDependencySet"},
  };
  for (uint32_t i = 0; i < vkf_tables_n::group_lists; ++i) {
    EXPECT_EQ(group_list_table[i].label, kLists[i].first);
    EXPECT_EQ(object_of(static_cast<int32_t>(group_list_table[i].value)), kLists[i].second);
  }
  // Each group host property pairs with the scenario's host property of the same name.
  for (uint32_t i = 0; i < vkf_tables_n::host_in_group_rows; ++i) {
    const vkf_table_row_s& r = host_in_group_table[i];
    EXPECT_EQ(object_of(r.parent), "HostProps");
    ASSERT_LT(r.value, vkf_tables_n::host_rows);
    EXPECT_EQ(property(host_data_table[r.value]), std::string("CommonHostProps.") + r.label);
  }
}

TEST(index_tables_test, provider_answers_by_row_and_name) {
  const vkf_index_tables_c& t = builtin_vkf_index_tables();
  uint32_t object_row = 0, parent = 0, id = 0;
  const char* label = nullptr;
  EXPECT_STREQ(t.object_label(25), "RootDir");
  EXPECT_EQ(t.object_label(69), nullptr);
  ASSERT_TRUE(t.scenario_row(26, &object_row, &label));
  EXPECT_EQ(object_row, 0u);
  EXPECT_STREQ(label, "Signature");
  EXPECT_FALSE(t.scenario_row(143, &object_row, &label));
  ASSERT_TRUE(t.host_row(184, &object_row, &label));
  EXPECT_EQ(object_row, 19u);
  EXPECT_FALSE(t.host_row(185, &object_row, &label));
  ASSERT_TRUE(t.group_row(37, &object_row, &label));
  EXPECT_STREQ(label, "DependencyScenID");
  EXPECT_FALSE(t.group_row(38, &object_row, &label));
  ASSERT_TRUE(t.object_row(31, &parent, &id));
  EXPECT_EQ(parent, 18u);
  EXPECT_EQ(id, 350u);
  EXPECT_FALSE(t.object_row(69, &parent, &id));

  EXPECT_TRUE(t.row_flag(VKF_SCENARIO_TABLE, 0));
  EXPECT_FALSE(t.row_flag(VKF_SCENARIO_TABLE, 26));
  EXPECT_TRUE(t.row_flag(VKF_HOST_TABLE, 84));
  EXPECT_TRUE(t.row_flag(VKF_GROUP_TABLE, 0));
  EXPECT_FALSE(t.row_flag(VKF_GROUP_TABLE, 5));
  EXPECT_FALSE(t.row_flag(VKF_HOST_TABLE, 185));
  EXPECT_FALSE(t.row_flag(VKF_OBJECT_TABLE, 0));

  const uint32_t kCounts[] = {69, 143, 185, 38};
  for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(t.row_count(static_cast<vkf_table_e>(k)), kCounts[k]);

  struct name_s {
    const char* text;
    uint32_t row;
  };
  const name_s kNames[] = {{"Scenario", 0}, {"Group", 55},   {"GroupReportScript", 68}, {"group", 69},
                           {"", 69},        {nullptr, 69}, {"NoSuchObject", 69}};
  for (const name_s& n : kNames) EXPECT_EQ(t.object_index_by_name(n.text), n.row) << (n.text ? n.text : "null");
}
