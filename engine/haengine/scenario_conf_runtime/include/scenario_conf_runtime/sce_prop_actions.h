// The property actions of the properties that take effect at run time; every
// other property gets the base action, which only copies the value.
#pragma once
#include "scenario_conf_runtime/changed_sce_prop_action.h"

namespace p2v {
struct host_ha_info_s;
}

// A script's status row (followed by its Path row): the enabled script's file must exist.
class script_sce_prop_action_c : public changed_sce_prop_action_c {
 public:
  using changed_sce_prop_action_c::changed_sce_prop_action_c;
  bool is_relevant() override;
  int32_t verify(sce_prop_failures_t& failures) override;
};

// SpoolDirectory: usable directory, spool size and free space; moves the spool.
class spool_sce_prop_action_c : public changed_sce_prop_action_c {
 public:
  using changed_sce_prop_action_c::changed_sce_prop_action_c;
  int32_t verify(sce_prop_failures_t& failures) override;
  int32_t update(sce_prop_failures_t& failures) override;

 private:
  bool _usable(const char* directory);
};

// The master's IOThrottler: every host copies it, the scenario object applies it.
class iothrottler_sce_prop_action_c : public changed_sce_prop_action_c {
 public:
  using changed_sce_prop_action_c::changed_sce_prop_action_c;
  bool is_relevant() override;
  int32_t update(sce_prop_failures_t& failures) override;
  bool apply_to_conf(scenario_conf_c& current) override;
};

// A replica's BandWidth limits the link from its parent: the parent applies it.
class bandwidth_sce_prop_action_c : public changed_sce_prop_action_c {
 public:
  using changed_sce_prop_action_c::changed_sce_prop_action_c;
  bool is_relevant() override;
  int32_t update(sce_prop_failures_t& failures) override;
  bool apply_to_conf(scenario_conf_c& current) override;
};

// Interval, ReplicationMode, ReplicationInterval, CommonDBScheduledBookmarks: the master reschedules.
class scheduler_sce_prop_action_c : public changed_sce_prop_action_c {
 public:
  using changed_sce_prop_action_c::changed_sce_prop_action_c;
  bool is_relevant() override;
  int32_t update(sce_prop_failures_t& failures) override;
};

// A report schedule: rescheduled on the item's own host.
class report_scheduler_sce_prop_action_c : public scheduler_sce_prop_action_c {
 public:
  using scheduler_sce_prop_action_c::scheduler_sce_prop_action_c;
  bool is_relevant() override;
};

// ReplReportTimeout.
class report_sce_prop_action_c : public changed_sce_prop_action_c {
 public:
  report_sce_prop_action_c(replicator_c& scenario, scenario_conf_c& received,
                           const scenario_conf_c::update_result_s& property);
  bool is_relevant() override;
  int32_t update(sce_prop_failures_t& failures) override;

 private:
  report_scheduler_sce_prop_action_c _scheduler;
};

// A size of a replica's virtual machine, checked against the host that runs it.
class vm_size_sce_prop_action_c : public changed_sce_prop_action_c {
 public:
  using changed_sce_prop_action_c::changed_sce_prop_action_c;

 protected:
  // The virtualization host's facts; false, with the failure reported
  // against row, without them.
  bool _host_facts(sce_prop_failures_t& failures, uint32_t row, p2v::host_ha_info_s& info);
  // The replica's "VirtualPlatform" text.
  std::string _platform_text();
};

// MemoryInfo of a replica's virtual machine.
class memory_size_sce_prop_action_c : public vm_size_sce_prop_action_c {
 public:
  using vm_size_sce_prop_action_c::vm_size_sce_prop_action_c;
  int32_t verify(sce_prop_failures_t& failures) override;
};

// CPUInfo of a replica's virtual machine.
class cpu_num_sce_prop_action_c : public vm_size_sce_prop_action_c {
 public:
  using vm_size_sce_prop_action_c::vm_size_sce_prop_action_c;
  int32_t verify(sce_prop_failures_t& failures) override;
};

// The virtual network mappings of a host (the switch-over list when the flag is set).
class networkmapping_sce_prop_action_c : public changed_sce_prop_action_c {
 public:
  networkmapping_sce_prop_action_c(replicator_c& scenario, scenario_conf_c& received,
                                   const scenario_conf_c::update_result_s& property, bool switchover);
  bool apply_to_conf(scenario_conf_c& current) override;

 private:
  bool _switchover;
};

// EventNotification: the notification settings are registered again.
class notifier_sce_prop_action_c : public changed_sce_prop_action_c {
 public:
  using changed_sce_prop_action_c::changed_sce_prop_action_c;
  int32_t update(sce_prop_failures_t& failures) override;
};
