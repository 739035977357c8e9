// The full-system scenario's hooks of the synchronisation driver: the target
// volumes checked before the walks, the type and status in the scenario's
// metadata, the mount points after the closing bookmark. The controller is
// reached through p2v_sync_hooks_i; none installed: each hook traces the
// not-available text and fails.
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "platform/clock.h"
#include "rep_sync_common.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "stats/sync_stats.h"
#include "sync/p2v_sync_hooks.h"
#include "sync/rep_sync_manager.h"
#include "sync/snapshot_file.h"
#include "tlog/zktr.h"
#include "utl/file.h"

namespace {

constexpr uint32_t open_attempts = 10;
constexpr uint32_t open_retry_ms = 1000;

}  // namespace

bool rep_sync_manager_c::_format_volume_if_inconsistent(const std::string& own, const std::string& master) {
  ZKTR_ENTRY("rep_sync_manager_c::_format_volume_if_inconsistent");
  std::string path = own;
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
  path += snap_n::volume_entry_name;
  FILE_c volume;
  for (uint32_t left = open_attempts;; --left) {
    if (volume.open(path.c_str(), "r")) break;
    if (left == 1) {
      ZKTR_PRINT(TR_ERROR, "Failed to open volume %s, (%d)\n", path.c_str(), int(volume.last_error()));
      return false;
    }
    ZKTR_PRINT(TR_ERROR, "Failed to open volume %s, (%d), retrying (%d)\n", path.c_str(), int(volume.last_error()),
               int(left));
    // Short steps, so that a stop is not held up.
    for (uint32_t waited = 0; waited < open_retry_ms && !stop_event().signaled(); waited += 100)
      plat::sleep_for_ms(100);
    if (stop_event().signaled()) return false;
  }
  const bool consistent = volume.is_consistent();
  volume.close();
  if (consistent) return true;
  ZKTR_PRINT(TR_DEBUG, "Volume %s is not in consistent state.", path.c_str());
  p2v_sync_hooks_i* hooks = _scenario->p2v_hooks();
  if (!hooks || !conf()) {
    ZKTR_PRINT(TR_ERROR, "%s", p2v_sync_hooks_i::not_available_text);
    return false;
  }
  p2v_sync_hooks_i::volume_s record;
  switch (hooks->find_volume(*conf(), master, record)) {
    case p2v_sync_hooks_i::find_e::no_disks_info:
      ZKTR_PRINT(TR_ERROR, "Fail to load disks information file.");
      return false;
    case p2v_sync_hooks_i::find_e::not_found:
      ZKTR_PRINT(TR_ERROR, "Could not find the new target volume path name for %s.", master.c_str());
      return false;
    case p2v_sync_hooks_i::find_e::found: break;
  }
  if (!record.has_file_system) {
    ZKTR_PRINT(TR_DEBUG, "Volume %s doesn't has valid file system, skip it.", path.c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Re-formatting volume %s...", record.device_name.c_str());
  switch (hooks->format_volume(record)) {
    case p2v_sync_hooks_i::format_e::done: return true;
    case p2v_sync_hooks_i::format_e::no_vds_volume:
      ZKTR_PRINT(TR_ERROR, "Unable to get vds volume from dos device name %s.", record.device_name.c_str());
      return false;
    case p2v_sync_hooks_i::format_e::no_formatter:
      ZKTR_PRINT(TR_ERROR, "Unable to get vds formatter for dos device name %s.", record.device_name.c_str());
      return false;
    case p2v_sync_hooks_i::format_e::failed: break;
  }
  ZKTR_PRINT(TR_ERROR, "Failed to format volume %s: FSType:%d, Label:%s, ClusterSize:%d.", record.device_name.c_str(),
             int(record.fs_type), record.label.c_str(), int(record.cluster_size));
  return false;
}

void rep_sync_manager_c::p2v_check_volumes() {
  ZKTR_ENTRY("rep_sync_manager_c::p2v_check_volumes");
  if (!conf() || _host_index == rep_sync_n::master_index) return;
  if (_scenario->facts().application != VKF_APP_FULL_SYSTEM) return;
  const std::vector<std::string> own = _scenario->root_dirs();
  for (uint64_t i = 0; i < own.size() && i < conf()->root_dir_count(rep_sync_n::master_index); ++i) {
    const char* master = conf()->get_root_dir_path(i, rep_sync_n::master_index);
    const bool ok = _format_volume_if_inconsistent(own[i], master ? master : "");
    ZKTR_PRINT(TR_DEBUG, "Volume check of %s: %s\n", own[i].c_str(), ok ? "done" : "failed");
  }
}

bool rep_sync_manager_c::_p2v_save_sync_status(uint32_t type) {
  ZKTR_ENTRY("rep_sync_manager_c::_p2v_save_sync_status");
  p2v_sync_hooks_i* hooks = _scenario->p2v_hooks();
  if (!hooks || !conf()) {
    ZKTR_PRINT(TR_ERROR, "%s", p2v_sync_hooks_i::not_available_text);
    return false;
  }
  return hooks->save_sync_start(*conf(), p2v_sync_type_code(type));
}

void rep_sync_manager_c::_p2v_prepare_replicaton() {
  ZKTR_ENTRY("rep_sync_manager_c::_p2v_prepare_replicaton");
  if (!conf()) return;
  const bool bmr = conf()->scenario_flag(scenario_row::is_bmr_restore);
  if (_scenario->facts().config_mode == VKF_MODE_RECOVERY && !bmr) return;
  p2v_sync_hooks_i* hooks = _scenario->p2v_hooks();
  if (!hooks) {
    ZKTR_PRINT(TR_ERROR, "%s", p2v_sync_hooks_i::not_available_text);
    return;
  }
  bool loaded = false;
  const bool saved = hooks->save_sync_finishing(*conf(), _host_index, loaded);
  if (!loaded) ZKTR_PRINT(TR_ERROR, "Construct controller failed: load virtual disk metadata from disk failed??\n");
  else if (!saved) ZKTR_PRINT(TR_ERROR, "Failed to save the synchronization status of scenario %u\n", _scenario_id);
}

void rep_sync_manager_c::p2v_update_mount_points() {
  ZKTR_ENTRY("rep_sync_manager_c::p2v_update_mount_points");
  if (!conf()) return;
  const bool bmr = conf()->scenario_flag(scenario_row::is_bmr_restore);
  if (_scenario->facts().config_mode == VKF_MODE_RECOVERY && !bmr) return;
  p2v_sync_hooks_i* hooks = _scenario->p2v_hooks();
  if (!hooks) ZKTR_PRINT(TR_ERROR, "%s", p2v_sync_hooks_i::not_available_text);
  if (!hooks || !hooks->update_mount_points(*conf(), _host_index)) ZKTR_PRINT(TR_ERROR, "Update mount points failed");
}
