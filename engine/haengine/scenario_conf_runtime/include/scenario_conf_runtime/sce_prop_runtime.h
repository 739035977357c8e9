// What the property actions need of engine parts that are not on this host
// yet: moving the change-capture journal directory, registering a scenario's
// notification settings, the virtualization host facts of a replica and
// giving a link a new bandwidth schedule. The program installs what it has;
// with nothing installed each call fails (the action reports its own
// message), except the link, which is handed to its duplex, and the
// notification settings, which go to the engine's notification registry.
#pragma once
#include <cstdint>

class bandwidth_throttler_c;
class rep_duplex_c;
class scenario_conf_c;
namespace p2v {
struct host_ha_info_s;
}

class sce_prop_runtime_c {
 public:
  static constexpr int32_t platform_ec2 = 4;

  virtual ~sce_prop_runtime_c() = default;
  // The change capture of the scenario writes its journals to directory.
  virtual bool change_journal_directory(uint32_t scenario_id, const char* directory);
  // The scenario's notification settings for this host, read again from conf.
  virtual bool add_scenario_notifier(scenario_conf_c& conf, uint64_t host_index);
  // The virtualization host of the replica (flag: without folder and platform parameters):
  // the memory and processor checks read its processors, its memory and the free part of
  // it in megabytes, as the replica's MemoryInfo, and its platform type (4: EC2).
  virtual bool get_platform_host_ha_info(scenario_conf_c& conf, uint64_t host_index, bool flag,
                                         p2v::host_ha_info_s& info);
  // The link to replica (its duplex) takes the new schedule.
  virtual void update_bandwidth_limit(rep_duplex_c& link, uint64_t replica, const bandwidth_throttler_c& limits);

  // Never null: the installed one, else the defaults above. Not owned.
  static sce_prop_runtime_c& instance();
  // Null puts the defaults back; the object outlives every action.
  static void install(sce_prop_runtime_c* runtime);
};
