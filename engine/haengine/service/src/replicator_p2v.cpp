// The full-system part of a scenario's stop: the replica's virtual disks
// concealed from this host.
#include <string>

#include "application_services/p2v_util.h"
#include "full_system/p2v_controller.h"
#include "ha_core/ha_task.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicator.h"
#include "replication/scenario_stats.h"
#include "tlog/zktr.h"
#include "utl/file_prop_access.h"

bool replicator_c::_p2v_bmr_make_machine_bootable() {
  ZKTR_ENTRY("replicator_c::_p2v_bmr_make_machine_bootable");
  // The bare-metal restore's controller is not on this host.
  ZKTR_PRINT(TR_ERROR, "Make destination machine to be bootable failed: %s\n", p2v_bmr_unavailable_text);
  return false;
}

bool replicator_c::_stop_p2v(int32_t reason, scenario_conf_c& c) {
  ZKTR_ENTRY("replicator_c::_stop_p2v");
  const uint64_t switchover = ha_task_c::get_switchover_host_index(_scenario_id);
  ha_task_c::remove_switchover_host_index(_scenario_id);
  if (c.application() != VKF_APP_FULL_SYSTEM) return true;
  const bool master = _host_index == 1;
  const uint32_t mode = c.config_mode();
  const bool backward = mode == VKF_MODE_RECOVERY || mode == VKF_MODE_BACKWARD || mode == VKF_MODE_REWIND;
  if (c.scenario_flag(scenario_row::is_p2p)) {
    if (master || reason == scenario_stats_c::sr_for_switch) return true;
    return _p2v_bmr_make_machine_bootable();
  }
  const uint32_t product = c.product();
  const bool acts = (product == VKF_PRODUCT_HA && !master) || (product == VKF_PRODUCT_DR && !master && !backward) ||
                    (mode == VKF_MODE_RECOVERY && master);
  if (!acts) return true;
  vkf_value_c v;
  uint64_t platform_host = _host_index;
  if (mode == VKF_MODE_RECOVERY) {
    c.get_scenario_data(scenario_row::original_id, v);
    vkf_value_c node;
    c.get_scenario_data(scenario_row::recovery_node_id, node);
    platform_host = node.lookup_failed() ? _host_index : node.as_uint();
  } else {
    c.get_scenario_data(scenario_row::scenario_id, v);
  }
  const std::string id = std::to_string(v.lookup_failed() ? 0u : v.as_uint());
  p2v_platform_info_s platform;
  p2v_util_c::get_virtual_platform_info(c, platform_host, platform);
  const std::string folder = _vm_folder();
  if (folder.empty() || !file_manipulation_n::if_exists(folder.c_str())) return true;
  if (reason == scenario_stats_c::sr_for_switch) {
    // Only the host the switch-over leaves conceals its disks.
    if (!switchover || switchover == _host_index) return true;
    ZKTR_PRINT(TR_DEBUG, "disable fs access, switchover index is %u, host index is %u", unsigned(switchover),
               unsigned(_host_index));
  }
  p2v_controller controller(id.c_str(), _host_index, folder.c_str(), &platform, false);
  if (!controller.is_initialized()) {
    ZKTR_PRINT(TR_WARNING, "build P2V controller failed!\n");
    return true;
  }
  if (controller.disable_fs_access(true)) return true;
  ZKTR_PRINT(TR_WARNING, "Failed to conceal virtual disk.\n");
  return false;
}
