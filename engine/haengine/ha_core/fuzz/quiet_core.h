// An HA core whose scenario side does nothing: the fuzz targets drive the core's
// readers, not the scenarios.
#pragma once
#include <cstdint>
#include <vector>

#include "ha_core/zkha.h"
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
