// An HA core whose scenario side does nothing: the fuzz targets drive the core's
// readers, not the scenarios.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ha_core/zkha.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "transport/z_command.h"

class quiet_core_c : public zkha_c {
 public:
  // A task a reader posted ends before this core's overrides go.
  ~quiet_core_c() override { end_queues(); }
  void _save_state_on_disk(const std::vector<service_entry_s>*) override {}
  void set_task_on_restart(uint32_t, uint64_t, bool) override {}
  bool mark_replication_end(uint32_t) override { return false; }
  bool prepare_switchover(uint32_t, uint64_t) override { return true; }
  bool stop_scenario(uint32_t, uint64_t, bool) override { return false; }
  bool start_scenario(uint32_t, uint32_t, bool) override { return false; }
  bool send_command(uint32_t, z_command_c&, uint64_t) override { return false; }
  bool clear_txf(uint32_t, uint64_t) override { return false; }
};

// The pair 10 held on core as this host's master, its failover replica 2
// without a port, so no command leaves the process.
inline void hold_fuzz_pair(zkha_c& core) {
  const std::string text =
      "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
      "<data label=\"ScenarioID\" val=\"10\" type=\"Number\"/>"
      "<data label=\"Product\" val=\"Ha\" type=\"Product\"/>"
      "<data label=\"ConfigMode\" val=\"Regular\" type=\"ConfigMode\"/>"
      "<data label=\"DescendantID\" val=\"11\" type=\"Number\"/>"
      "<title label=\"ReplicationTree\"><object label=\"ReplNode\" id=\"5000\">"
      "<object label=\"CommonHostProps\" id=\"100\"><data label=\"IP\" val=\"10.0.0.1\" type=\"IPAddr\"/>"
      "<data label=\"Index\" val=\"1\" type=\"Number\"/></object>"
      "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
      "<data label=\"IP\" val=\"10.0.0.2\" type=\"IPAddr\"/><data label=\"Index\" val=\"2\" type=\"Number\"/>"
      "</object></object></object></title></object>";
  auto* tree = new mixed_vkf_xml_tree_c();
  if (!tree->load_from_text(text.c_str())) {
    delete tree;
    return;
  }
  scenario_conf_c conf(tree);
  conf._build_host_tree(nullptr);
  core.add_running_scenario(conf, 1, 7);
}
