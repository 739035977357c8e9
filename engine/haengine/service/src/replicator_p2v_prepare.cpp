// The full-system preparation of a forward run: the master's auto-mount off,
// the replica's virtual disks deployed or matched from the master's package
// and the root directories moved into the machine's working folder; and the
// monitored services of a full-system HA run.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <strings.h>
#include <map>
#include <string>
#include <vector>

#include "application_services/p2v_util.h"
#include "full_system/p2v_common_def.h"
#include "full_system/p2v_controller.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "full_system/p2v_root_dirs.h"
#include "mtk/mix.h"
#include "network_services/service_mng.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "system_wrappers/system_info.h"
#include "service/replicator.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/file_manipulation.h"
#include "utl/path.h"
#include "utl/root_dir.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

namespace {

// The disks information of a Hyper-V replica kept beside an older layout.
constexpr uint32_t prior_hyperv_version = 15000;
// How long the master waits for the full-system helper's install.
constexpr uint32_t helper_install_ms = 120000;

// Prepares a full-system scenario's machine and volumes before it runs. _init_p2v picks a road by
// mode: forward, the replica unpacks the master's package and deploys or rebuilds its virtual
// disks; backward, the sending side exposes the saved machine's disks and the restoring side
// prepares its own volumes. Then _p2v_adjust_root_dirs points each root directory at its place on
// this host, using disk information, so it must follow those steps. The small helpers turn
// configuration rows and recorded paths into checked text. _manage_full_system_services deals with
// services on the master and with the machine's registration on the replica.
std::string p2v_scenario_text(scenario_conf_c& c, uint32_t row) {
  vkf_value_c v;
  c.get_scenario_data(row, v);
  if (v.lookup_failed()) return {};
  return std::to_string(v.as_uint());
}

// A row that cannot be read counts as false, so an older configuration without the flag behaves as
// if it were off.
bool p2v_scenario_bool(scenario_conf_c& c, uint32_t row) {
  vkf_value_c v;
  c.get_scenario_data(row, v);
  return !v.lookup_failed() && v.as_bool();
}

// Both a failed lookup and a null text give an empty string; callers test for empty and need not
// tell the two apart.
std::string p2v_host_text(scenario_conf_c& c, uint32_t row, uint64_t host) {
  vkf_value_c v;
  c.get_host_data(row, host, v);
  const char* t = v.lookup_failed() ? nullptr : v.as_text();
  return t ? t : "";
}

std::string p2v_slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool p2v_same_text(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    // The cast matters: std::tolower is undefined for a negative char, and bytes of UTF-8 text
    // beyond ASCII can be negative. The comparison goes byte by byte.
    for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  };
  lower(a);
  lower(b);
  return a == b;
}

// The key the disks information finds a master root by: the whole path of a
// volume GUID path, else its drive letter.
std::u16string p2v_volume_key(const char* root) {
  // For example D:/data gives the key D, and an empty root gives an empty key instead of reading
  // past the text.
  if (path_n::is_volume_guid_path(root, true)) return plat::utf8_to_utf16(root);
  return plat::utf8_to_utf16(std::string(root, root[0] ? 1 : 0));
}

// A recorded mount folder of a volume as a path below its root: the drive
// cut off, every part a name; empty when it is not one.
std::string p2v_below_root(const std::u16string& recorded) {
  std::string p = p2v_slashed(plat::utf16_to_utf8(recorded));
  if (p.size() >= 2 && p[1] == ':') p.erase(0, 2);
  std::string out;
  size_t i = 0;
  while (i <= p.size()) {
    // The minimum turns "no further slash" into the end of the text, so the last part is handled
    // too; the next start then lies beyond the size and ends the loop. Doubled or trailing slashes
    // give empty parts, which are skipped.
    const size_t j = std::min(p.find('/', i), p.size());
    const std::string part = p.substr(i, j - i);
    if (!part.empty()) {
      // One bad part rejects the whole path. A dot-dot could climb out of the root, an embedded
      // zero byte would cut the text short when it is passed on as a C string, and a colon does
      // not belong in a plain name.
      if (part == "." || part == ".." || part.find('\0') != std::string::npos || part.find(':') != std::string::npos)
        return {};
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

// The root the sending side of a bare-metal restore reads a volume from: a
// physical machine's own letter, else the volume as this host names it once
// exposed; "" when it has no such name.
std::string p2v_sending_root(const p2v::vvolume_info& v, bool p2p) {
  // Both a blank and a zero stand for no drive letter. A physical machine's volume with letter E
  // gives E:/, and the other cases go by the volume's new name.
  if (p2p && v.driver_letter != u' ' && v.driver_letter != 0)
    return plat::utf16_to_utf8(std::u16string(1, v.driver_letter)) + ":/";
  std::u16string name = v.new_name;
  // The path is built from the new GUID only when no name was recorded. With neither, the name
  // stays empty and the caller refuses the root.
  if (name.empty() && !v.new_guid.empty()) name = u"\\\\?\\Volume" + v.new_guid;
  while (name.size() > 1 && (name.back() == u'\\' || name.back() == u'/')) name.pop_back();
  return p2v_slashed(plat::utf16_to_utf8(name));
}

// What the old platform's log-in needs, taken from the new setting.
void p2v_copy_connection(const p2v_platform_info_s& from, p2v_platform_info_s& to) {
  // These fields share one type, so a loop over member pointers copies them. A further log-in
  // field has to be added to this list, or the clean-up of the old disks would use its saved,
  // possibly outdated value.
  for (auto field :
       {&p2v_platform_info_s::server, &p2v_platform_info_s::appliance, &p2v_platform_info_s::data_center,
        &p2v_platform_info_s::compute_resource, &p2v_platform_info_s::host_system, &p2v_platform_info_s::resource_pool,
        &p2v_platform_info_s::storage, &p2v_platform_info_s::storage_name, &p2v_platform_info_s::user_name,
        &p2v_platform_info_s::password, &p2v_platform_info_s::cloud_account, &p2v_platform_info_s::cloud_region})
    to.*field = from.*field;
  to.platform_type = from.platform_type;
  to.port = from.port;
  to.use_ssl = from.use_ssl;
  to.thin_provisioning = from.thin_provisioning;
}

}  // namespace

// True for a missing configuration or another application means only that nothing needs preparing.
// The system volume is mounted for both roles before the mode is looked at.
bool replicator_c::_init_p2v(bool is_master) {
  ZKTR_ENTRY("replicator_c::_init_p2v");
  scenario_conf_c* c = conf();
  if (!c || c->application() != VKF_APP_FULL_SYSTEM) return true;
  p2v_controller::mount_system_volume();
  const uint32_t mode = c->config_mode();
  if (mode == VKF_MODE_RECOVERY || mode == VKF_MODE_BACKWARD || mode == VKF_MODE_REWIND)
    return _init_p2v_backward(is_master);
  return _init_p2v_forward(is_master);
}

bool replicator_c::_init_p2v_backward(bool is_master) {
  ZKTR_ENTRY("replicator_c::_init_p2v_backward");
  if (!is_master) return _init_p2v_backward_replica();
  if (!_init_p2v_backward_master()) return false;
  // The run's failure stops the scenario (by error) once.
  if (!_p2v_adjust_root_dirs(true)) {
    ZKTR_PRINT(TR_ERROR, "Fail to adjust the root directory.");
    return false;
  }
  return true;
}

// Makes the disks of the replica's machine readable here so that they can be sent back. The
// machine is identified by the original scenario's id, since this recovery scenario has an id of
// its own.
bool replicator_c::_init_p2v_backward_master() {
  ZKTR_ENTRY("replicator_c::_init_p2v_backward_master");
  scenario_conf_c& c = *conf();
  if (p2v_scenario_bool(c, scenario_row::is_p2p)) {
    // The machine's own volumes are sent: only the helper's install.
    const char* exe = mix_n::get_exe_dir();
    plat::process_c helper;
    // The outcome of the install is not reported: a failed start is ignored, and a helper still
    // running after 120000 ms is ended so that it cannot hold up the run.
    if (exe && *exe && helper.start({std::string(exe) + "/vq_p2v.exe", "install"}, {}) &&
        !helper.wait(helper_install_ms))
      helper.terminate(1);
    return true;
  }
  const std::string original = p2v_scenario_text(c, scenario_row::original_id);
  const std::string scenario = p2v_scenario_text(c, scenario_row::scenario_id);
  const std::string folder = p2v_slashed(_vm_folder());
  if (original.empty() || folder.empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to read scenario ID and VM local dir from scenario");
    return false;
  }
  vkf_value_c node;
  c.get_scenario_data(scenario_row::recovery_node_id, node);
  // The platform the replica machine lives on is the recovery node's.
  p2v_platform_info_s platform;
  // Without a recorded recovery node the platform is looked up for this host.
  p2v_util_c::get_virtual_platform_info(c, node.lookup_failed() ? host_index() : node.as_uint(), platform);
  const std::string index = std::to_string(host_index());
  p2v_bmr_restore_controller controller(original.c_str(), scenario.c_str(), index.c_str(), folder.c_str(), &platform);
  if (!controller.is_initialized()) {
    ZKTR_PRINT(TR_ERROR, "construct DR controller failed in RW scenario running: %s",
               plat::utf16_to_utf8(controller.last_error_text()).c_str());
    return false;
  }
  // The metadata version matters only to a bare-metal restore; other recoveries go on without this
  // check.
  if (p2v_scenario_bool(c, scenario_row::is_bmr_restore) && !controller.is_metadata_version_support()) {
    ZKTR_PRINT(TR_ERROR, "Current operation could not be supported based on current metadata information.");
    return false;
  }
  // The machine is unregistered before its disks are opened here, and a failure stops the run, so
  // the disks are not mounted while the platform may still hold the machine.
  if (!controller.unregister_vm(false, false)) {
    ZKTR_PRINT(TR_ERROR, "Failed to unregistered virtual machine: %s",
               plat::utf16_to_utf8(controller.last_error_text()).c_str());
    return false;
  }
  vkf_value_c snapshot;
  c.get_scenario_data(scenario_row::recovery_p2v_snapshot, snapshot);
  const std::string point = snapshot.lookup_failed() ? std::string() : snapshot.text_or_empty();
  // No snapshot named: the machine's current disks.
  if (!controller.enable_fs_access(point.empty() ? nullptr : point.c_str())) {
    ZKTR_PRINT(TR_ERROR, "mount snapshot %s failed.", point.c_str());
    return false;
  }
  return true;
}

bool replicator_c::_init_p2v_backward_replica() {
  ZKTR_ENTRY("replicator_c::_init_p2v_backward_replica");
  scenario_conf_c& c = *conf();
  // Only a bare-metal restore has volumes to prepare on this side, so other backward runs end here
  // without remapping their roots.
  if (!p2v_scenario_bool(c, scenario_row::is_bmr_restore)) return true;
  // The monitor exists only in the WinPE environment, and one that is already there is kept.
  // Version 3.0 gets 72 hours; another version, or one that cannot be read, gets 24.
  if (sys_info_n::is_winpe() && !_bmr_monitor) {
    const char* version = sys_info_n::winpe_ver();
    const uint32_t hours = version && strcasecmp(version, "3.0") == 0 ? 72 : 24;
    _bmr_monitor = std::make_unique<rep_bmr_monitor_c>(scenario_id(), host_index(),
                                                       p2v_scenario_text(c, scenario_row::recovery_p2v_snapshot).c_str(),
                                                       hours);
  }
  p2v::p2v_disks_info info;
  // The unpacked information is not used further in this method; _p2v_adjust_root_dirs loads the
  // disk information again by itself.
  if (!_unpack_p2v_file(c, info)) {
    ZKTR_PRINT(TR_ERROR, "Fail to unpack fullsys.pac file!\n");
    return false;
  }
  const std::string original = p2v_scenario_text(c, scenario_row::original_id);
  const std::string scenario = p2v_scenario_text(c, scenario_row::scenario_id);
  const std::string index = std::to_string(host_index());
  const std::string folder = p2v_slashed(_vm_folder());
  p2v_bmr_restore_controller controller(original.c_str(), scenario.c_str(), index.c_str(), folder.c_str());
  vkf_value_c snapshot;
  c.get_scenario_data(scenario_row::recovery_p2v_snapshot, snapshot);
  const std::u16string point =
      snapshot.lookup_failed() ? std::u16string() : plat::utf8_to_utf16(snapshot.text_or_empty());
  // Has to precede the root mapping, which asks the controller for the new volume that stands in
  // for each source volume.
  if (!controller.prepare_bmr_environment(point)) {
    ZKTR_PRINT(TR_ERROR, "Failed to prepare BMR environment.\n");
    return false;
  }
  // Only an out-of-band run needs each volume mounted at this point.
  if (stats.out_of_band() && !controller.mount_all_volumes()) {
    ZKTR_PRINT(TR_ERROR, "Failed to mount all the volumes.\n");
    return false;
  }
  return _p2v_adjust_root_dirs(false);
}

bool replicator_c::_init_p2v_forward(bool is_master) {
  ZKTR_ENTRY("replicator_c::_init_p2v_forward");
  // The replica's whole preparation is behind this call; what follows concerns the master, and
  // only under HA or with assured recovery.
  if (!is_master) return _p2v_prepare_rootdirectory(false);
  scenario_conf_c* c = conf();
  const char* exe = mix_n::get_exe_dir();
  if ((c->product() == VKF_PRODUCT_HA || c->scenario_flag(scenario_row::assured_recovery)) && exe && *exe) {
    // The helper's install, by its full path and without a shell; its
    // result is not looked at, and a helper that hangs does not hold the run.
    plat::process_c helper;
    if (helper.start({std::string(exe) + "/vq_p2v.exe", "install"}, {}) && !helper.wait(helper_install_ms))
      helper.terminate(1);
    ZKTR_PRINT(TR_DEBUG, "Disable auto mount option on Master.\n");
    const std::string layout = std::string(exe) + "\\tmp\\layout\\" + std::to_string(scenario_id()) + "_" +
                               std::to_string(host_index()) + "\\";
    // If the first call fails the second is not tried. Either failure is only a warning and the
    // run goes on.
    if (!win32::set_no_auto_mount(true) || !p2v::disable_volume_auto_mount_on_win2k8(plat::utf8_to_utf16(layout), true))
      ZKTR_PRINT(TR_WARNING, "Disable auto mount failed.\n");
  }
  return true;
}

bool replicator_c::_p2v_prepare_rootdirectory(bool skip) {
  ZKTR_ENTRY("replicator_c::_p2v_prepare_rootdirectory");
  if (skip) return true;
  ZKTR_PRINT(TR_DEBUG, "Prepare virtual machine ...\n");
  _notify("IR06000", {});
  // The machine comes first because the root mapping loads the disk information and looks up each
  // master volume in it.
  if (!_p2v_prepare_virtual_machine()) {
    ZKTR_PRINT(TR_ERROR, "Fail to prepare virtual machine.\n");
    return false;
  }
  if (!_p2v_adjust_root_dirs(false)) {
    ZKTR_PRINT(TR_ERROR, "Fail to adjust root directories to working directory.\n");
    return false;
  }
  _notify("IR06001", {});
  return true;
}

// Finds the master's package in the working folder and loads its disk layout into out. True is
// returned only after a successful load; out is not to be relied on otherwise.
bool replicator_c::_unpack_p2v_file(scenario_conf_c& c, p2v::p2v_disks_info& out) {
  ZKTR_ENTRY("replicator_c::_unpack_p2v_file");
  const bool recovery = c.config_mode() == VKF_MODE_RECOVERY;
  // In recovery the files in the folder belong to the scenario being restored, so they are looked
  // up by its original id.
  const std::string id = p2v_scenario_text(c, recovery ? scenario_row::original_id : scenario_row::scenario_id);
  const std::string folder = p2v_slashed(_vm_folder());
  if (id.empty() || folder.empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to read scenario ID and VM local dir from scenario\n");
    return false;
  }
  std::string package = folder;
  if (package.back() != '\\' && package.back() != '/') package += '\\';
  package += "fullsys.pac";
  if (!file_manipulation_n::if_exists(package.c_str())) {
    ZKTR_PRINT(TR_ERROR, "p2v metadata %s does not exist\n", package.c_str());
    return false;
  }
  // Null platform settings are enough here, as only the package is read and no virtual platform is
  // contacted.
  p2v_controller controller(id.c_str(), host_index(), folder.c_str(), nullptr, false);
  if (!controller.is_initialized()) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (without load configuration)\n");
    return false;
  }
  // The last argument is true only when both conditions hold, so a stray restore flag in a forward
  // run has no effect.
  if (!controller.unpack_and_load_disk_info(package.c_str(), out,
                                            recovery && p2v_scenario_bool(c, scenario_row::is_bmr_restore))) {
    ZKTR_PRINT(TR_ERROR, "Fail to load new disk layout information\n");
    return false;
  }
  // Removed only in recovery and only after the load succeeded, so a failed attempt still finds
  // the package next time. A forward run leaves it in place.
  if (recovery) file_manipulation_n::remove_path(package.c_str());
  return true;
}

// Brings the saved state of an earlier layout up to date before the disks are compared. It has two
// stages: a Hyper-V machine kept in another folder may be migrated, and then the status data is
// upgraded from the package in each case.
bool replicator_c::_check_and_upgrade(p2v::p2v_disks_info& package) {
  ZKTR_ENTRY("replicator_c::_check_and_upgrade");
  scenario_conf_c& c = *conf();
  const std::string id = p2v_scenario_text(c, scenario_row::scenario_id);
  const std::string folder = p2v_slashed(_vm_folder());
  if (id.empty() || folder.empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to read scenario ID and VM local dir from scenario\n");
    return false;
  }
  p2v_platform_info_s platform;
  p2v_util_c::get_virtual_platform_info(c, host_index(), platform);
  const std::string old_dir = p2v_host_text(c, host_row::vm_local_directory, host_index());
  // Type 0 is Hyper-V. Case and slash direction do not count as a difference, so D:\VM equals
  // d:/vm, but a trailing slash does.
  if (platform.platform_type == 0 && !old_dir.empty() && !p2v_same_text(p2v_slashed(old_dir), folder)) {
    ZKTR_PRINT(TR_DEBUG, "Local directory %s isn't same with working dir: %s. \n", old_dir.c_str(), folder.c_str());
    const std::u16string key = plat::utf8_to_utf16(id);
    p2v::p2v_disks_info old_info;
    if (p2v_controller::load_disks_info(key, plat::utf8_to_utf16(old_dir), old_info) &&
        old_info.version() == prior_hyperv_version) {
      ZKTR_PRINT(TR_DEBUG, "It is prior Hyper-V P2V scenario, update it.\n");
      p2v::p2v_disks_info here;
      // Looked up before the migration so that information already present in the working folder
      // is not overwritten by the older one.
      const bool found_here = p2v_controller::load_disks_info(key, plat::utf8_to_utf16(folder), here);
      p2v_controller old_controller(id.c_str(), host_index(), old_dir.c_str(), nullptr, false);
      if (old_controller.is_initialized() && !found_here) {
        p2v_platform_info_s settings;
        settings.platform_type = 0;
        vkf_value_c format;
        c.get_host_data(host_row::virtual_disk_format, host_index(), format);
        // Thin provisioning is chosen only for a format that was read and is 0; a missing value
        // means false.
        settings.thin_provisioning = !format.lookup_failed() && format.as_uint() == 0;
        settings.storage = plat::utf8_to_utf16(old_dir);
        p2v_controller fresh(id.c_str(), host_index(), folder.c_str(), nullptr, false);
        fresh.migrate_controller_from_old(old_controller, settings);
      }
    }
  }
  // Created after the migration so that it starts from the folder as the migration left it.
  p2v_controller controller(id.c_str(), host_index(), folder.c_str(), &platform, false);
  if (!controller.is_initialized()) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (load configuration)\n");
    return false;
  }
  return controller.upgrade_scenario_status_data(package);
}

// Brings the replica's virtual disks into line with the master's package. A first run deploys
// them, a changed platform or disk record deploys them again, and otherwise the existing disks are
// matched and rebuilt, which keeps what can be reused. An out-of-band run then also mounts the
// volumes and announces the paths.
bool replicator_c::_p2v_prepare_virtual_machine() {
  ZKTR_ENTRY("replicator_c::_p2v_prepare_virtual_machine");
  scenario_conf_c& c = *conf();
  p2v::p2v_disks_info package;
  if (!_unpack_p2v_file(c, package)) {
    ZKTR_PRINT(TR_ERROR, "Fail to unpack fullsys.pac file!\n");
    return false;
  }
  const std::string id = p2v_scenario_text(c, scenario_row::scenario_id);
  const std::string folder = p2v_slashed(_vm_folder());
  if (id.empty() || folder.empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to read scenario ID and VM local dir from scenario\n");
    return false;
  }
  if (!_check_and_upgrade(package)) {
    ZKTR_PRINT(TR_ERROR, "Fail to upgrade from previous version.");
    return false;
  }
  p2v_platform_info_s platform;
  p2v_util_c::get_virtual_platform_info(c, host_index(), platform);
  p2v_controller controller(id.c_str(), host_index(), folder.c_str(), &platform, false);
  if (!controller.is_initialized()) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (load configuration)\n");
    return false;
  }
  controller.set_host_name(p2v_host_text(c, host_row::host, host_index()));
  if (controller.is_scenario_first_time_run()) {
    if (!controller.deploy_packed_disks(package)) {
      ZKTR_PRINT(TR_ERROR, "Fail to deploy packed disks\n");
      return false;
    }
  } else {
    // A second controller without platform settings reads what was saved, so the old settings can
    // be compared with the configured ones and, if need be, cleaned up through it.
    p2v_controller saved(id.c_str(), host_index(), folder.c_str(), nullptr, false);
    p2v_platform_info_s old;
    bool remove = false;
    const bool loaded = saved.load_vps_info(old);
    // Settings that cannot be loaded count as changed. is_vps_match also fills remove, which is
    // separate from its result, so a redeployment may or may not delete the old disks first.
    bool redeploy = !(loaded && p2v_controller::is_vps_match(platform, old, remove));
    if (redeploy) {
      if (loaded) {
        ZKTR_PRINT(TR_WARNING, "Virtual platform setting isn't matched with prior saved setting. Redeploy scenario.\n");
      } else {
        ZKTR_PRINT(TR_WARNING, "Unable to load the old virtual platform setting.\n");
        // Without the old settings it is not known where the old disks are, so no removal is
        // attempted.
        remove = false;
      }
      _notify("SR04502", {});
      if (remove) {
        ZKTR_PRINT(TR_DEBUG, "Need remove existing disks and bookmarks.\n");
        _notify("SR04505", {});
        // The clean-up addresses the old disks with the log-in from the current setting, since
        // saved credentials may no longer be valid. It runs only if the platform accepts the
        // combined settings.
        p2v_copy_connection(platform, old);
        if (saved.set_virtualization_platform(&old)) {
          ZKTR_PRINT(TR_DEBUG, "Removing existing disks and bookmarks.\n");
          saved.clean_up();
        }
      }
    }
    // Matching needs disk information on both sides or on neither; when just one side has it,
    // deploying anew is the way even though the platform is unchanged.
    if (redeploy || package.has_disks_info() != controller.disks_info().has_disks_info()) {
      ZKTR_PRINT(TR_DEBUG, "Redeploy scenario.\n");
      if (!controller.deploy_packed_disks(package)) {
        ZKTR_PRINT(TR_ERROR, "Fail to redeploy packed disks\n");
        return false;
      }
    } else {
      // The disks are first brought back to the state of the last run, because the matching below
      // compares the package with that state.
      if (!controller.recovery_to_last_state()) {
        ZKTR_PRINT(TR_ERROR, "Unable to recovery to the last state of scenario.");
        return false;
      }
      std::vector<uint64_t> unmatched_saved, unmatched_master;
      std::map<uint64_t, uint64_t> reuse;
      p2v::p2v_disks_info for_matching;
      // Its four results are the input of rebuild_disks: the disks left over on either side, the
      // pairs to reuse and the layout to build from. They must be passed on together.
      if (!controller.match_disks(package, unmatched_saved, unmatched_master, reuse, for_matching)) return false;
      if (!controller.rebuild_disks(for_matching, unmatched_saved, unmatched_master, reuse)) {
        ZKTR_PRINT(TR_ERROR, "Failed to rebuild virtual disks.");
        return false;
      }
    }
    // What this replica held and acknowledged before is gone from every
    // volume formatted now: no record of the master's changed files mends that.
    if (const uint32_t formatted = controller.volumes_formatted())
      own_copy_lost("what it held on its virtual disks", std::to_string(formatted) + " of their volumes were formatted anew");
  }
  // An ordinary run is finished here; the rest concerns only an out-of-band one.
  if (!stats.out_of_band()) return true;
  if (!controller.mount_all_volumes()) {
    ZKTR_PRINT(TR_ERROR, "Fail to mount all volumes.");
    return false;
  }
  // Saved only after the volumes are mounted, so a failed mount leaves the earlier record
  // untouched.
  controller.save_scenario_sync_type(3);
  controller.save_scenario_sync_status(0);
  p2v::p2v_disks_info info;
  if (!p2v_controller::load_disks_info(plat::utf8_to_utf16(id), plat::utf8_to_utf16(folder), info)) return false;
  for (uint64_t i = 0, n = c.master_root_dir_count(); i < n; ++i) {
    root_dir_c root;
    if (!c.copy_root_dir(i, 1, root) || !root.path()) {
      ZKTR_PRINT(TR_ERROR, "get root dir failed!");
      return false;
    }
    const std::u16string key = p2v_volume_key(root.path());
    p2v::vvolume_info volume;
    // The volume is looked up only to make sure that the master's root is known; its contents are
    // not used. An unknown root ends the preparation before its path is announced.
    if (!info.find_volume_info(info._vm_record.instance_id, key, volume)) {
      ZKTR_PRINT(TR_ERROR, "Could not find %s in system information.", plat::utf16_to_utf8(key).c_str());
      return false;
    }
    // This only announces the new path. The configuration itself is changed later, in
    // _p2v_adjust_root_dirs.
    _notify("SR04005", {root.path(), p2v::working_root_path(folder, root.path())});
  }
  return true;
}

// Gives each of this host's root directories a new path and writes it into the configuration.
// restore_side is true on the master of a backward run, which sends the restored data. Roots are
// written one at a time, so a failure part way leaves the earlier ones already changed.
bool replicator_c::_p2v_adjust_root_dirs(bool restore_side) {
  ZKTR_ENTRY("replicator_c::_p2v_adjust_root_dirs");
  ZKTR_PRINT(TR_DEBUG, "Adjust root directories.\n");
  scenario_conf_c& c = *conf();
  const bool recovery = c.config_mode() == VKF_MODE_RECOVERY;
  const bool bmr = p2v_scenario_bool(c, scenario_row::is_bmr_restore);
  const bool p2p = p2v_scenario_bool(c, scenario_row::is_p2p);
  std::string id;
  // The id decides whose disk information is used. A forward replica takes its own scenario's; in
  // recovery the sending side and a bare-metal target take the original's. The remaining cases,
  // such as the master in VKF_MODE_REWIND, keep their roots and return true.
  if (!recovery && !restore_side) {
    id = p2v_scenario_text(c, scenario_row::scenario_id);
  } else if (recovery && (bmr || restore_side)) {
    id = p2v_scenario_text(c, scenario_row::original_id);
  } else {
    return true;
  }
  const std::string folder = p2v_slashed(_vm_folder());
  const std::string scenario = p2v_scenario_text(c, scenario_row::scenario_id);
  const std::string index = std::to_string(host_index());
  p2v::p2v_disks_info info;
  if (p2p && restore_side) {
    // A physical machine sends its own volumes: its layout as it is now.
    p2v_bmr_restore_controller controller(id.c_str(), scenario.c_str(), index.c_str(), folder.c_str());
    if (!controller.get_disks_layout(info, false)) {
      ZKTR_PRINT(TR_ERROR, "Fail to directly get disks layout information from machine\n");
      return false;
    }
  } else if (id.empty() || !p2v_controller::load_disks_info(plat::utf8_to_utf16(id), plat::utf8_to_utf16(folder), info)) {
    ZKTR_PRINT(TR_ERROR, "Fail to load disks information file\n");
    return false;
  }
  const uint64_t count = c.master_root_dir_count();
  for (uint64_t i = 0; i < count; ++i) {
    root_dir_c master;
    // Index 1 is the master: its paths are the source of the mapping, whatever this host's entry
    // currently holds.
    if (!c.copy_root_dir(i, 1, master) || !master.path()) {
      ZKTR_PRINT(TR_ERROR, "get root dir failed!");
      return false;
    }
    std::string to;
    if (recovery && bmr && !restore_side) {
      // The restored machine: the new volume that restores the root's source volume.
      p2v_bmr_restore_controller controller(id.c_str(), scenario.c_str(), index.c_str(), folder.c_str());
      // The controller is asked by the master's root path, and an empty answer is caught by the
      // common test below.
      const std::u16string volume = controller.get_volume_path_name_from_root_dir(plat::utf8_to_utf16(master.path()));
      to = p2v_slashed(plat::utf16_to_utf8(volume));
    } else {
      const std::u16string key = p2v_volume_key(master.path());
      p2v::vvolume_info volume;
      if (!info.find_volume_info(info._vm_record.instance_id, key, volume)) {
        ZKTR_PRINT(TR_ERROR, "Could not find %s in system information.", plat::utf16_to_utf8(key).c_str());
        return false;
      }
      if (restore_side && bmr) {
        // The sending side reads each volume where it is reachable here.
        to = p2v_sending_root(volume, p2p);
      } else {
        // Refused unless it is one letter and names below it, or a braced GUID:
        // the package cannot aim replication outside the working folder.
        to = p2v::working_root_path(folder, master.path());
      }
    }
    if (to.empty()) {
      ZKTR_PRINT(TR_ERROR, "Adjust root directory failure for %s.", master.path());
      return false;
    }
    root_dir_c own;
    // Without an entry of its own the host starts from a copy of the master's, so the remaining
    // settings of the root are taken over and only the path is replaced.
    if (!c.copy_root_dir(i, host_index(), own)) c.copy_root_dir(i, 1, own);
    // The old path is copied first because set_path may release the text it points to; it is
    // needed only for the log.
    const std::string from = own.path() ? own.path() : "";
    char standard[4096] = "";
    // The path is brought into standard form before it is stored, so the configuration and the
    // synchronisation records below get the same text.
    path_n::standard_dir_path(to.c_str(), standard, sizeof standard, false);
    own.set_path(standard);
    ZKTR_PRINT(TR_DEBUG, "Adjust root directory from %s to %s.", from.c_str(), standard);
    if (!c.set_root_dir(i, host_index(), own)) {
      ZKTR_PRINT(TR_ERROR, "set root dir failed!");
      return false;
    }
    // The synchronisation's records of the root name its new place.
    if (sync_stats_c* sync = stats.get_sync_stats()) sync->reset_content_clean(standard, int64_t(i));
  }
  ZKTR_PRINT(TR_DEBUG, "adjust root directories done. \n");
  if (recovery || restore_side) return true;
  // Before anything is replicated into the new roots: this run's journals are
  // applied only once the run has prepared them.
  const std::string engine_dir = plat::utf16_to_utf8(info._vsys_info.install_dir);
  // A second loop, because the excludes read this host's root from the configuration and need the
  // new path. The engine folder comes from the recorded system information of the master, not from
  // this machine.
  for (uint64_t i = 0; i < count; ++i) add_p2v_replica_temporary_excludes(i, engine_dir, info);
  ZKTR_PRINT(TR_DEBUG, "add p2v temporary excludes directories done. \n");
  return true;
}

void replicator_c::get_volume_driver(const std::string& path, std::u16string& out) {
  out.clear();
  const std::string p = p2v_slashed(path);
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  const size_t begin = p.rfind('/', end ? end - 1 : 0);
  // Text without a slash is taken whole, and a path of slashes alone leaves out empty.
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  if (from < end) out = plat::utf8_to_utf16(p.substr(from, end - from));
}

// Keeps out of a replicated root what must not be copied into it: mount folders of the matching
// volume, the engine's own working folders and the recycle bins. The excludes are built as full
// paths below this host's root, not the master's.
void replicator_c::add_p2v_replica_temporary_excludes(uint64_t index, const std::string& engine_dir,
                                                      p2v::p2v_disks_info& disks) {
  ZKTR_ENTRY("replicator_c::add_p2v_replica_temporary_excludes");
  // Runs before the root is copied out, so that writing the copy back at the end cannot undo what
  // this call stored.
  _add_temporary_excludes(index);
  scenario_conf_c& c = *conf();
  root_dir_c root;
  if (!c.copy_root_dir(index, host_index(), root) || !root.path()) return;
  std::string d = p2v_slashed(engine_dir);
  if (d.empty() || d.back() != '/') d += '/';
  root_dir_c master_root;
  // The master's root is needed only for the engine folder test; if it cannot be read it stays
  // empty and that test fails.
  const std::string m = c.copy_root_dir(index, 1, master_root) && master_root.path() ? master_root.path() : "";
  std::string r = p2v_slashed(root.path());
  if (r.empty() || r.back() != '/') r += '/';
  ptr_string_list_c paths;
  auto exclude = [&](const std::string& p) { paths.append((r + p).c_str(), nullptr); };
  std::u16string vol;
  get_volume_driver(r, vol);
  bool matched = false;
  for (const p2v::vdisk_info& disk : disks._vsys_info.disks) {
    for (const p2v::vvolume_info& v : disk.volume_info) {
      // The last part of the root's path names the master volume: a single character is compared
      // as a drive letter without regard to case, and a longer one as a GUID.
      const bool letter = !vol.empty() && vol.size() == 1 && v.driver_letter != u' ' &&
                          std::towlower(v.driver_letter) == std::towlower(vol[0]);
      if (!letter && !(vol.size() > 1 && v.guid == vol)) continue;
      for (const std::u16string& folder : v.mount_points) {
        // A recorded folder D:\mnt\logs under the root W:/vm/D/ becomes the exclude
        // W:/vm/D/mnt/logs. One that is not a plain path below the drive comes back empty and is
        // left out.
        const std::string below = p2v_below_root(folder);
        if (!below.empty()) exclude(below);
      }
      matched = true;
      break;
    }
    // The inner break leaves only the volume loop; this one ends the search over the disks at the
    // first matching volume.
    if (matched) break;
  }
  std::string mm = p2v_slashed(m);
  while (!mm.empty() && mm.back() == '/') mm.pop_back();
  // The character after the common part must be a slash, so a root C:/Prog does not claim an
  // engine folder C:/Program/.
  const bool inside = !mm.empty() && d.size() >= mm.size() && p2v_same_text(d.substr(0, mm.size()), mm) &&
                      (d.size() == mm.size() || d[mm.size()] == '/');
  if (inside && d.size() > 3) {
    // Three characters are the drive part: C:/Tools/Engine/ leaves Tools/Engine/, and the exclude
    // becomes Tools/Engine/tmp/spool below the replica's root.
    const std::string rest = d.substr(3);
    for (const char* t : {"spool", "vaze", "layout"}) exclude(rest + "tmp/" + t);
    for (const char* t : {"log", "snap_db"}) exclude(rest + t);
  }
  for (const char* t : {"RECYCLER", "RECYCLED", "$RECYCLE.BIN"}) exclude(t);
  // The root is a copy, so the filters take effect only when it is written back, and that is done
  // only if at least one was added.
  if (root._add_temp_exclude_filt(&paths) > 0) c.set_root_dir(index, host_index(), root);
}

// On the master, sets monitored services that start on demand to automatic and starts those that
// are stopped; a failure of either returns false. On the replica it takes the machine off the
// virtual platform, and there failures are only logged.
bool replicator_c::_manage_full_system_services() {
  ZKTR_ENTRY("replicator_c::_manage_full_system_services");
  scenario_conf_c& c = *conf();
  if (is_master()) {
    ptr_list_ct<service_entry_s> services;
    c.get_monitor_service_list(services);
    // The entries are copied into a vector so that the list can be emptied before the slow service
    // calls; the pointers in the loop below refer to the copies.
    std::vector<service_entry_s> listed;
    for (service_entry_s* s = services.first(); s; s = services.next(s)) listed.push_back(*s);
    services.remove_all();
    for (const service_entry_s* s = listed.data(); s != listed.data() + listed.size(); ++s) {
      plat::scm::service_config_s config;
      // An unreadable configuration gets start type 0, so the service's start mode is left alone
      // while its status is still checked below.
      if (!plat::scm::query_service_config(s->name, &config)) config.start_type = 0;
      if (config.start_type == plat::scm::SERVICE_DEMAND_START) {
        service_mng_c scm;
        utl_stream_c err;
        if (!scm.set_autostart(s->name.c_str(), true, err)) {
          _notify("ER00355", {s->name, err.c_str() ? err.c_str() : ""});
          services.remove_all();
          return false;
        }
        _notify("IR05010", {s->name, message_c("IG00391").text()});
      }
      plat::scm::service_status_s status;
      // Only a service known to be stopped is started. One in another state, for example still
      // starting, or one whose status cannot be read, is passed over without an error.
      if (!plat::scm::query_service_status(s->name, &status) || status.current_state != plat::scm::SERVICE_STOPPED)
        continue;
      bool running = false;
      for (int attempt = 0; attempt < 3 && !running; ++attempt) {
        // The start's own result is not looked at; the status after the wait decides. With three
        // attempts a service that does not come up costs three waits before the run is refused.
        plat::scm::start_service(s->name, {});
        plat::sleep_for_ms(_fs_service_start_wait_ms);
        running =
            plat::scm::query_service_status(s->name, &status) && status.current_state == plat::scm::SERVICE_RUNNING;
      }
      if (!running) {
        // The display name is preferred in the message, with the service name as a fallback when
        // the configuration gave none.
        _notify("ER00303", {config.display_name.empty() ? s->name : config.display_name});
        return false;
      }
    }
    return true;
  }
  std::string id = p2v_scenario_text(c, scenario_row::scenario_id);
  std::string folder = _vm_folder();
  std::replace(folder.begin(), folder.end(), '/', '\\');
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  if (id.empty() || folder.empty()) ZKTR_PRINT(TR_ERROR, "Incorrect DR controller parameter");
  p2v_platform_info_s platform;
  p2v_util_c::get_virtual_platform_info(c, host_index(), platform);
  p2v_controller controller(id.c_str(), host_index(), folder.c_str(), &platform, false);
  if (!controller.is_initialized())
    ZKTR_PRINT(TR_ERROR, "Construct p2v controller failed in service management!\n");
  else if (!controller.unregister_vm(false, false))
    ZKTR_PRINT(TR_ERROR, "unregister_vm failed!\n");
  return true;
}
