// The full-system scenario's hooks of the synchronisation driver: the target
// volumes checked before the walks, the type and status in the scenario's
// metadata, the mount points after the closing bookmark, and for a restore
// the spool moved onto the restored volumes, the restored machine made
// bootable and restarted. The controller is reached through
// p2v_sync_hooks_i; none installed: each hook traces the not-available text
// and fails.
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"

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
// How long the full-system helper may take over the staged files.
constexpr uint32_t helper_install_ms = 120000;

// A haengine.cfg switch, read at each use; on unless set otherwise.
bool setting_on(const char* key) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  return !v || v->as_bool();
}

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
  if (!loaded) {
    ZKTR_PRINT(TR_ERROR, "Construct controller failed: load virtual disk metadata from disk failed??\n");
    return;
  }
  if (!saved) ZKTR_PRINT(TR_ERROR, "Failed to save the synchronization status of scenario %u\n", _scenario_id);
  if (bmr) update_bmr_scenario_spool();
}

void rep_sync_manager_c::update_bmr_scenario_spool() {
  ZKTR_ENTRY("rep_sync_manager_c::update_bmr_scenario_spool");
  p2v_sync_hooks_i* hooks = _scenario->p2v_hooks();
  const std::string path = hooks && conf() ? hooks->bmr_spool_path(*conf(), _host_index) : std::string();
  ZKTR_PRINT(TR_DEBUG, "Start to change the spool directory to %s.", path.c_str());
  if (path.empty() || !_scenario->change_spool_directory(path)) {
    _scenario->notifications().notify("ER09002", {path});
    ZKTR_PRINT(TR_ERROR, "%s", (message_c("ER09002") << path.c_str()).text());
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "Change spool directory successfully.");
}

bool rep_sync_manager_c::p2v_bmr_make_machine_bootable() {
  ZKTR_ENTRY("rep_sync_manager_c::p2v_bmr_make_machine_bootable");
  if (!conf() || _scenario->facts().config_mode != VKF_MODE_RECOVERY ||
      !conf()->scenario_flag(scenario_row::is_bmr_restore))
    return true;
  p2v_sync_hooks_i* hooks = _scenario->p2v_hooks();
  if (!hooks) {
    ZKTR_PRINT(TR_ERROR, "%s", p2v_sync_hooks_i::not_available_text);
    return false;
  }
  return hooks->bmr_make_bootable(*conf(), _host_index);
}

void rep_sync_manager_c::p2v_reboot_after_sync() {
  ZKTR_ENTRY("rep_sync_manager_c::p2v_reboot_after_sync");
  if (!conf() || _scenario->facts().application != VKF_APP_FULL_SYSTEM ||
      _scenario->facts().config_mode != VKF_MODE_RECOVERY)
    return;
  const std::string staging = _scenario->staging_name();
  if (!_scenario->is_reboot_required()) {
    // The staged copies of this run are not needed: each drive's own folder
    // goes, by this process (a letter from C to Y, Z is the recovery medium's).
    if (staging.empty() || staging.find_first_of("/\\:.") != std::string::npos) return;
    for (char letter = 'C'; letter <= 'Y'; ++letter) {
      const std::string dir = std::string(1, letter) + ":/" + staging;
      std::string host;
      if (!plat::map_engine_path(dir, &host, false) || !file_manipulation_n::if_exists(dir.c_str())) continue;
      if (!file_manipulation_n::remove_path(dir.c_str()))
        ZKTR_PRINT(TR_ERROR, "Failed to remove the staging folder %s.", dir.c_str());
    }
    return;
  }
  const char* exe = mix_n::get_exe_dir();
  if (exe && *exe && !staging.empty()) {
    // By its full path and without a shell; a helper that hangs does not hold the restart.
    plat::process_c helper;
    if (helper.start({std::string(exe) + "/vq_p2v.exe", "install_dr", staging}, {}) && !helper.wait(helper_install_ms))
      helper.terminate(1);
  }
  const std::string host = _scenario->host_name(_host_index);
  if (conf()->scenario_flag(scenario_row::is_bmr_restore)) {
    if (!setting_on("BMRReboot")) return;
    _scenario->notifications().notify("IG00286", {host});
    ZKTR_PRINT(TR_DEBUG, "%s", (message_c("IG00286") << host.c_str()).text());
    _scenario->set_reboot_required(false);
    p2v_sync_hooks_i* hooks = _scenario->p2v_hooks();
    if (!hooks || !hooks->restart_host()) ZKTR_PRINT(TR_ERROR, "The restored machine could not be restarted.");
    return;
  }
  if (!setting_on("NeedRebootAfterDataReocvery")) {
    _scenario->notifications().notify("WR03050", {host});
    ZKTR_PRINT(TR_WARNING, "%s", (message_c("WR03050") << host.c_str()).text());
  }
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
