// What the synchronisation driver asks of the full-system controller.
#include <string>

#include "application_services/p2v_util.h"
#include "full_system/p2v_common_def.h"
#include "full_system/p2v_controller.h"
#include "full_system/p2v_sync_hooks_impl.h"
#include "p2v_text.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/vds_ops.h"
#include "tlog/zktr.h"

namespace {

// Releases the VDS object it holds.
template <class T>
struct held_s {
  // Null is allowed and is then not released, so a caller can wrap a look-up's result first and
  // test it afterwards.
  T* p = nullptr;
  explicit held_s(T* x) : p(x) {}
  ~held_s() {
    if (p) p->Release();
  }
  // A copy would release the same reference twice.
  held_s(const held_s&) = delete;
  held_s& operator=(const held_s&) = delete;
};

}  // namespace

// Loads the scenario's record from its file on each call and changes nothing in it. out is filled
// only when the result is found; the other two results tell an unreadable record from a volume it
// does not list.
p2v_sync_hooks_i::find_e p2v_sync_hooks_c::find_volume(scenario_conf_c& conf, const std::string& master_root,
                                                      volume_s& out) {
  ZKTR_ENTRY("p2v_sync_hooks_c::find_volume");
  // In recovery mode the record is looked up under the original scenario's id, not the running
  // one's.
  const bool recovery = conf.config_mode() == VKF_MODE_RECOVERY;
  const std::string id =
      p2v_util_c::scenario_number_text(conf, recovery ? scenario_row::original_id : scenario_row::scenario_id);
  p2v::p2v_disks_info info;
  if (!p2v_controller::load_disks_info(utf8_to_wstring(id), utf8_to_wstring(p2v_util_c::p2v_vm_folder_text(conf)),
                                       info))
    return find_e::no_disks_info;
  p2v::vvolume_info record;
  if (!info.find_volume_info(info._vm_record.instance_id, utf8_to_wstring(master_root), record))
    return find_e::not_found;
  out.has_file_system = record.fs_type != 0;
  // The new device name takes precedence once it has been recorded; until then the original one is
  // used.
  const std::u16string& device = record._new_dos_device_name.empty() ? record.dos_device_name : record._new_dos_device_name;
  out.device_name = wstring_to_utf8(device);
  out.fs_type = record.fs_type;
  out.label = wstring_to_utf8(record.label);
  out.cluster_size = record.cluster_size;
  return find_e::found;
}

p2v_sync_hooks_i::format_e p2v_sync_hooks_c::format_volume(const volume_s& volume) {
  ZKTR_ENTRY("p2v_sync_hooks_c::format_volume");
  // Declared before the formatter, so it is released after it when the function returns.
  held_s<IVdsVolume> found(find_vds_volume_by_name(utf8_to_wstring(volume.device_name)));
  if (!found.p) return format_e::no_vds_volume;
  held_s<IVdsVolumeMF> formatter(get_volume_formatter(found.p));
  if (!formatter.p) return format_e::no_formatter;
  // The outcome is not examined; the format call below decides the result.
  mount_volume(formatter.p);
  const bool done = ::format_volume(formatter.p, uint32_t(volume.fs_type), utf8_to_wstring(volume.label),
                                    uint32_t(volume.cluster_size), true, true, false);
  return done ? format_e::done : format_e::failed;
}

bool p2v_sync_hooks_c::save_sync_start(scenario_conf_c& conf, uint32_t type_code) {
  ZKTR_ENTRY("p2v_sync_hooks_c::save_sync_start");
  const std::string id = p2v_util_c::scenario_number_text(conf, scenario_row::scenario_id);
  const std::string folder = p2v_util_c::p2v_vm_folder_text(conf);
  // Built with host 0 and no platform information, since only the saved record is changed here.
  p2v_controller controller(id.c_str(), 0, folder.c_str(), nullptr, false);
  if (!controller.is_initialized()) return false;
  // Both saves run before the results are combined, so a failure to store the type does not keep
  // the status from being reset to 0.
  const bool type = controller.save_scenario_sync_type(type_code);
  const bool status = controller.save_scenario_sync_status(0);
  return type && status;
}

// loaded separates two failures: false with loaded false means the controller could not be
// initialised, and false with loaded true means the status could not be saved.
bool p2v_sync_hooks_c::save_sync_finishing(scenario_conf_c& conf, uint64_t host, bool& loaded) {
  ZKTR_ENTRY("p2v_sync_hooks_c::save_sync_finishing");
  const std::string id = p2v_util_c::scenario_number_text(conf, scenario_row::scenario_id);
  const std::string folder = p2v_util_c::p2v_vm_folder_text(conf);
  p2v_platform_info_s platform;
  const bool bmr_replica = conf.scenario_flag(scenario_row::is_bmr_restore) && host != 1;
  // The platform is looked up only when it will be used. For a bare-metal restore on a host other
  // than 1 the controller gets a null pointer instead.
  if (!bmr_replica) p2v_util_c::get_virtual_platform_info(conf, host, platform);
  p2v_controller controller(id.c_str(), host, folder.c_str(), bmr_replica ? nullptr : &platform, false);
  loaded = controller.is_initialized();
  return loaded && controller.save_scenario_sync_status(3);
}

bool p2v_sync_hooks_c::update_mount_points(scenario_conf_c& conf, uint64_t host) {
  ZKTR_ENTRY("p2v_sync_hooks_c::update_mount_points");
  // A bare-metal restore's controller is not built on this host.
  if (conf.scenario_flag(scenario_row::is_bmr_restore)) {
    ZKTR_PRINT(TR_ERROR, "%s", not_available_text);
    return false;
  }
  const std::string id = p2v_util_c::scenario_number_text(conf, scenario_row::scenario_id);
  const std::string folder = p2v_util_c::p2v_vm_folder_text(conf);
  p2v_platform_info_s platform;
  p2v_util_c::get_virtual_platform_info(conf, host, platform);
  p2v_controller controller(id.c_str(), host, folder.c_str(), &platform, false);
  // Initialisation is tested first, so the mount points are not touched through a controller that
  // failed to load.
  return controller.is_initialized() && controller.update_mount_points_on_volumes(true);
}
