// The full-system part of a scenario's stop (the replica's virtual disks
// concealed from this host) and the replica's bookmarks (restore points of
// its virtual machine, made while replication waits).
#include <algorithm>
#include <string>

#include "application_services/p2v_util.h"
#include "full_system/p2v_controller.h"
#include "full_system/p2v_dr_controller.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "ha_core/ha_task.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicator.h"
#include "replication/scenario_stats.h"
#include "tlog/zktr.h"
#include "utl/file_prop_access.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"
#include "transport/z_command.h"

// Covers two moments in a full-system scenario's life, its stop and the making of a bookmark. At
// the stop, _stop_p2v weighs product, role, mode and reason, and then conceals the virtual disks,
// makes a restored physical machine bootable or does nothing. A user event enters through
// _p2v_user_event, which makes a restore point for types 0 and 4 and starts an AR run for type 6.
// The restore point is made between suspending and resuming file processing, and _user_event_flag
// keeps a type 6 event from starting a run meanwhile.
bool replicator_c::_p2v_bmr_make_machine_bootable() {
  ZKTR_ENTRY("replicator_c::_p2v_bmr_make_machine_bootable");
  scenario_conf_c& c = *conf();
  vkf_value_c bmr;
  c.get_scenario_data(scenario_row::is_bmr_restore, bmr);
  // True also means that there was nothing to do: another mode, a missing flag and a cleared flag
  // all leave the machine alone without failing the stop.
  if (c.config_mode() != VKF_MODE_RECOVERY || bmr.lookup_failed() || !bmr.as_bool()) return true;
  auto id_text = [&](uint32_t row) {
    // A row that cannot be read becomes the text "0", so the controller still gets a number.
    vkf_value_c v;
    c.get_scenario_data(row, v);
    return std::to_string(v.lookup_failed() ? 0u : v.as_uint());
  };
  const std::string original = id_text(scenario_row::original_id), scenario = id_text(scenario_row::scenario_id);
  const std::string index = std::to_string(_host_index);
  std::string folder = _vm_folder();
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  p2v_bmr_restore_controller controller(original.c_str(), scenario.c_str(), index.c_str(), folder.c_str());
  if (!controller.make_machine_bootable(u"")) {
    ZKTR_PRINT(TR_ERROR, "Make destination machine to be bootable failed\n");
    return false;
  }
  std::vector<std::u16string> folders;
  // Drivers are injected only into a machine that was made bootable first. The logs are backed up
  // whether the injection succeeds or fails.
  if (!controller.inject_drivers(folders, u"")) {
    ZKTR_PRINT(TR_ERROR, "Failed to perform driver injection, Error Code %u.\n", unsigned(controller.last_error_code()));
    controller.backup_logs(u"");
    return false;
  }
  controller.backup_logs(u"");
  return true;
}

// Returns false only when an attempted step fails, that is concealing the disks or making the
// machine bootable. Cases that do not apply, and a controller that cannot be built, return true
// and do not hold up the stop.
bool replicator_c::_stop_p2v(int32_t reason, scenario_conf_c& c) {
  ZKTR_ENTRY("replicator_c::_stop_p2v");
  _bmr_monitor.reset();
  // The recorded index is read and removed before the first return, so each stop uses it up and a
  // later one cannot act on an old switch-over.
  const uint64_t switchover = ha_task_c::get_switchover_host_index(_scenario_id);
  ha_task_c::remove_switchover_host_index(_scenario_id);
  if (c.application() != VKF_APP_FULL_SYSTEM) return true;
  const bool master = _host_index == 1;
  const uint32_t mode = c.config_mode();
  const bool backward = mode == VKF_MODE_RECOVERY || mode == VKF_MODE_BACKWARD || mode == VKF_MODE_REWIND;
  // Here only a replica that stops for a reason other than a switch has work, the bootable step.
  // The virtual disk handling below is skipped.
  if (c.scenario_flag(scenario_row::is_p2p)) {
    if (master || reason == scenario_stats_c::sr_for_switch) return true;
    return _p2v_bmr_make_machine_bootable();
  }
  const uint32_t product = c.product();
  // An HA replica acts in each mode, a DR replica only in a forward one, and a master only in
  // recovery. For example, a replica in VKF_MODE_REWIND acts under HA but not under DR.
  const bool acts = (product == VKF_PRODUCT_HA && !master) || (product == VKF_PRODUCT_DR && !master && !backward) ||
                    (mode == VKF_MODE_RECOVERY && master);
  if (!acts) return true;
  vkf_value_c v;
  uint64_t platform_host = _host_index;
  // In recovery the disks belong to the original scenario and its platform is that of the recovery
  // node, so both replace this scenario's own id and host. Without a recorded node this host's
  // index is used.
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

namespace {

constexpr size_t max_bookmark_text = 4096;

// The bookmark's name: the "name" of a message that is an XML element with
// one, else the whole message.
std::string bookmark_name(const std::string& message) {
  xml_tree_c tree;
  // Parsing is tried only when the text begins with an angle bracket, and each failure falls back
  // to the message itself: an element whose name is "daily" gives daily, while one without that
  // attribute gives the whole XML text.
  if (message.empty() || message[0] != '<' || !tree.load_from_str(message.c_str(), false, false) || !tree.root()) return message;
  const char* name = tree.root()->attribute_text("name");
  return name ? std::string(name) : message;
}

// The engine's own marks ("[zk-internal]" and Base64 that decodes) are no bookmark names.
bool is_internal_mark(const std::string& text) {
  if (text.compare(0, internal_value_marker_length, internal_value_marker) != 0) return false;
  // Decoded Base64 is shorter than its text, 100 characters giving at most 75 bytes, so a buffer
  // of the text's size is enough. Text that has the prefix but does not decode stays an ordinary
  // name.
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  return read_internal_value(text.c_str(), bytes.data(), bytes.size(), &length);
}

// The display text of a platform type for "IR00583".
std::string platform_display(int32_t type) {
  // Both tables are indexed by the platform type and must keep the same order. Types 1 and 2 share
  // one message but have separate fallback names, and a type outside 0 to 4 is shown as its
  // number.
  static const char* const ids[] = {"IR00584", "IR00585", "IR00585", "IR00586", "IR00587"};
  static const char* const names[] = {"HyperV", "Esx", "vSphere", "Xen", "EC2"};
  if (type < 0 || type > 4) return std::to_string(type);
  utl_stream_c text;
  if (message_store_c::message(ids[type], text) && text.length()) return std::string(text.c_str(), text.length());
  return names[type];
}

}  // namespace

// Suspends, makes the restore point and resumes on one straight path without an early return, so a
// failure cannot leave replication stopped. A return or a throw added in the middle would break
// that.
void replicator_c::add_p2v_bookmark(const std::string& name) {
  ZKTR_ENTRY("replicator_c::add_p2v_bookmark");
  suspend_file_processing();
  stats.set_state(scenario_stats_c::st_suspend, false);
  _notify("SR00103", {host_name(host_index())});
  bool ha = false;
  uint64_t failover = 0, max_count = 12;
  std::string id;
  p2v_platform_info_s platform;
  {
    mtk_lock_c l(&conf_lock());
    if (scenario_conf_c* c = conf()) {
      ha = c->product() == VKF_PRODUCT_HA;
      failover = c->get_failover_replica_index();
      vkf_value_c v;
      c->get_scenario_data(scenario_row::scenario_id, v);
      if (!v.lookup_failed()) id = std::to_string(v.as_uint());
      vkf_value_c count;
      c->get_host_data(host_row::max_bookmark_count, host_index(), count);
      // A missing count or a count of 0 keeps the default of 12, so the controller is not given a
      // limit of zero.
      if (!count.lookup_failed() && count.as_uint() >= 1) max_count = count.as_uint();
      p2v_util_c::get_virtual_platform_info(*c, host_index(), platform);
    }
  }
  // Paired with start_is_alive at the end under the same condition; ha and failover are copied so
  // that both sends decide alike even if the configuration changes in between.
  if (ha && failover) _send_own_command(z_cmd::stop_is_alive, 'R', failover, true);
  std::string folder = _vm_folder();
  std::replace(folder.begin(), folder.end(), '/', '\\');
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  // This is only logged. Whether a restore point can be made is left to is_initialized below,
  // which leads to the common failure notice.
  if (id.empty() || folder.empty()) ZKTR_PRINT(TR_ERROR, "Incorrect DR controller parameter\n");
  _notify("IR00345", {});
  {
    // The inner block destroys the controller before file processing resumes.
    p2v_dr_controller controller(id.c_str(), host_index(), folder.c_str(), &platform);
    if (!controller.is_initialized()) ZKTR_PRINT(TR_ERROR, "construct DR controller failed in create p2v bookmark.\n");
    if (controller.is_initialized() && controller.uni_create_restore_point(max_count, name)) {
      _notify("IR00583", {platform_display(platform.platform_type)});
    } else {
      ZKTR_PRINT(TR_ERROR, "create bookmark failed: %s\n", platform_display(platform.platform_type).c_str());
      _notify("ER00590", {});
    }
  }
  // Replication goes on whatever became of the restore point.
  resume_file_processing(true, false);
  stats.set_state(scenario_stats_c::st_running, false);
  _notify("SR00104", {host_name(host_index())});
  if (ha && failover) _send_own_command(z_cmd::start_is_alive, 'R', failover, true);
}

void replicator_c::_p2v_user_event(z_command_c& command) {
  ZKTR_ENTRY("replicator_c::_p2v_user_event");
  // The command must carry data, since the pointer is dereferenced without a test.
  z_data_c& values = *command.data();
  const char* event = z_command_c::name_by_type(z_cmd::add_user_event);
  utl_stream_c message;
  if (!values.get_generic_value("Message", message)) {
    _notify("ER00091", {event, "Message"});
    return;
  }
  std::string text(message.c_str(), message.length());
  // Text of exactly 4096 bytes passes; a longer one is announced and cut to 4094 bytes before the
  // name is taken from it, so a cut XML element may no longer parse and then serves as the name
  // itself.
  if (text.size() > max_bookmark_text) {
    _notify("WR00579", {std::to_string(max_bookmark_text)});
    text.resize(max_bookmark_text - 2);
  }
  unsigned int type = 0;
  if (!values.get_generic_value("Type", type)) {
    _notify("ER00091", {event, "Type"});
    return;
  }
  if (type == 0 || type == 4) {
    ZKTR_PRINT(TR_DEBUG, "VSS will be used to generate bookmark for P2V type.\n");
    // While the scenario is in the AR state no bookmark is made, and the event ends with a notice.
    if (stats.get_state() == scenario_stats_c::st_ar) {
      _notify("WM04400", {});
      return;
    }
    // The flag is up just for the time of the restore point; the type 6 branch below reads it and
    // refuses to start then.
    _user_event_flag = true;
    const std::string name = bookmark_name(text);
    if (!is_internal_mark(name)) add_p2v_bookmark(name);
    _user_event_flag = false;
    return;
  }
  if (type != 6) return;
  bool automatic = false;
  if (!values.get_generic_value("Auto", automatic)) {
    _notify("ER00091", {event, "Auto"});
    return;
  }
  if (_user_event_flag) {
    _notify("WM04401", {});
    return;
  }
  z_command_c run(z_cmd::run_ar, 'P', 0);
  run.data()->add_generic_value("Auto", automatic);
  // The run is started by a direct call with no answer, so its outcome is not reported through
  // this command.
  _on_command_run_ar(run, nullptr);
}
