// The bare-metal restore's hooks of the synchronisation driver, each on a
// restore controller of OriginalID built afresh from the scenario.
#include "full_system_ops/bmr_sync_hooks.h"

#include <string>
#include <vector>

#include "application_services/p2v_util.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/utf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "system_wrappers/system_info.h"
#include "tlog/zktr.h"

namespace {

// Serves the synchronisation driver's bare-metal steps: naming the spool path, making the restored
// machine bootable, refreshing mount points and restarting the host. A hook that needs a restore
// controller first takes the ids, host number and VM folder from the scenario into this struct,
// then makes a controller that lives for that one call. No state passes from hook to hook in this
// code.
struct restore_controller_s {
  std::string original, scenario, host, folder;
  restore_controller_s(scenario_conf_c& conf, uint64_t index)
      : original(p2v_util_c::scenario_number_text(conf, scenario_row::original_id)),
        scenario(p2v_util_c::scenario_number_text(conf, scenario_row::scenario_id)),
        host(std::to_string(index)),
        folder(p2v_util_c::p2v_vm_folder_text(conf)) {}
  // The pointers lead into this struct's own strings, so each hook declares the struct before the
  // controller and it outlives the controller.
  p2v_bmr_restore_controller make() const {
    return p2v_bmr_restore_controller(original.c_str(), scenario.c_str(), host.c_str(), folder.c_str());
  }
};

}  // namespace

std::string bmr_sync_hooks_c::bmr_spool_path(scenario_conf_c& conf, uint64_t host) {
  ZKTR_ENTRY("bmr_sync_hooks_c::bmr_spool_path");
  const restore_controller_s on(conf, host);
  p2v_bmr_restore_controller controller = on.make();
  std::string path = plat::utf16_to_utf8(controller.get_new_spool_path());
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

bool bmr_sync_hooks_c::bmr_make_bootable(scenario_conf_c& conf, uint64_t host) {
  ZKTR_ENTRY("bmr_sync_hooks_c::bmr_make_bootable");
  const restore_controller_s on(conf, host);
  p2v_bmr_restore_controller controller = on.make();
  // Boot preparation comes first; when it fails, the hook ends with no driver injected and no log
  // backed up.
  if (!controller.make_machine_bootable(u"")) {
    ZKTR_PRINT(TR_ERROR, "Make destination machine to be bootable failed");
    return false;
  }
  const std::vector<std::u16string> folders;
  const bool injected = controller.inject_drivers(folders, u"");
  if (!injected)
    ZKTR_PRINT(TR_ERROR, "Failed to perform driver injection, Error Code %u.", unsigned(controller.last_error_code()));
  // Runs after a failed injection too, so that its logs are kept; the answer is the injection's
  // result alone.
  controller.backup_logs(u"");
  return injected;
}

bool bmr_sync_hooks_c::update_mount_points(scenario_conf_c& conf, uint64_t host) {
  ZKTR_ENTRY("bmr_sync_hooks_c::update_mount_points");
  // Any other scenario takes the base class's route, and no restore controller is made for it.
  if (!conf.scenario_flag(scenario_row::is_bmr_restore)) return p2v_sync_hooks_c::update_mount_points(conf, host);
  const restore_controller_s on(conf, host);
  p2v_bmr_restore_controller controller = on.make();
  return controller.update_mount_points_on_volumes(true);
}

bool bmr_sync_hooks_c::restart_host() { return win32::restart_system(); }
