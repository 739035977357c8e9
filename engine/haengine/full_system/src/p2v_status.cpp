// The scenario's status data: the synchronisation type and status kept in
// the disks-information file, the versions it may have and its upgrade from
// an older release, and a scenario's files moved from an older working
// directory.
#include "full_system/p2v_controller.h"
#include "hyperv_mng/hyperv.h"
#include "p2v_text.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/wmi.h"
#include "tlog/zktr.h"
#include "utl/message.h"

namespace fs = win32::file_system;

namespace {

bool save_value(p2v_controller& c, const std::u16string& key, const std::u16string& dir, p2v::p2v_disks_info& info,
                const char* failure) {
  ZKTR_ENTRY("p2v_controller::save_disks_info");
  if (p2v_controller::save_disks_info(key, dir, info)) return true;
  ZKTR_PRINT(TR_ERROR, "%s\n", failure);
  return false;
}

bool is_moved_extension(const std::u16string& name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  std::u16string ext = name.substr(dot + 1);
  for (char16_t& ch : ext)
    if (ch >= u'A' && ch <= u'Z') ch = char16_t(ch - u'A' + u'a');
  return ext == u"pac" || ext == u"dat";
}

}  // namespace

bool p2v_controller::save_scenario_sync_type(uint32_t type) {
  ZKTR_ENTRY("p2v_controller::save_scenario_sync_type");
  ZKTR_PRINT(TR_DEBUG, "Scenario %s current synchronization type %d.\n", p2v::narrow(_notification_id).c_str(),
             int(type));
  _disks_info._sync_type = int32_t(type);
  return save_value(*this, _key, _working_dir, _disks_info, "Save synchronization type failure.");
}

bool p2v_controller::save_scenario_sync_status(uint32_t status) {
  ZKTR_ENTRY("p2v_controller::save_scenario_sync_status");
  ZKTR_PRINT(TR_DEBUG, "Scenario %s current synchronization status %d.\n", p2v::narrow(_notification_id).c_str(),
             int(status));
  _disks_info._sync_status = int32_t(status);
  return save_value(*this, _key, _working_dir, _disks_info, "Save synchronization status failure.");
}

bool p2v_controller::is_metadata_version_support() {
  ZKTR_ENTRY("p2v_controller::is_metadata_version_support");
  ZKTR_PRINT(TR_DEBUG, "Status information version. Current:%u, Need Version:%u, Engine:%u.\n", status_version(),
             oldest_status_version, engine_status_version);
  if (status_version() >= oldest_status_version) return true;
  notify(message_c("ER09308"));
  return false;
}

std::u16string p2v_controller::_hyperv_data_root() {
  hyperv_host host(win32::wmi::connect_local(hyperv::v1_namespace), 10);
  std::u16string root = get_global_setting_folder_setting(host, u"DefaultExternalDataRoot");
  for (char16_t& ch : root)
    if (ch == u'/') ch = u'\\';
  if (!root.empty() && root.back() != u'\\') root += u'\\';
  return root;
}

bool p2v_controller::upgrade_scenario_status_data(const p2v::p2v_disks_info& source) {
  ZKTR_ENTRY("p2v_controller::upgrade_scenario_status_data");
  const uint32_t mine = status_version(), theirs = source.version();
  ZKTR_PRINT(TR_DEBUG, "Status information version. Source:%u, Destination:%u, Engine:%u.\n", theirs, mine,
             engine_status_version);
  if (theirs >= unused_source_version) return true;
  if (mine >= engine_status_version || mine >= theirs) return true;
  notify(message_c("IR03180"));
  if (mine < hyperv_only_version) {
    const std::u16string root = _hyperv_data_root();
    const std::u16string xml = root + u"Virtual Machines\\" + _disks_info._vm_record.instance_id + u".xml";
    if (!root.empty() && fs::is_file(xml))
      _disks_info._vm_record.instance_id += u"@" + xml;
    else
      ZKTR_PRINT(TR_DEBUG, "No original vm xml file %s.\n", p2v::narrow(xml).c_str());
  }
  // The master's side field by field, then the replica's own disks; the old
  // file is kept and the new one saved only when both went through.
  _upgrade_status_data_from_src(source);
  if (!_upgrade_status_data_from_des(source)) {
    ZKTR_PRINT(TR_ERROR, "Failed to upgrade the status data from the replica's disks.\n");
    return false;
  }
  const std::u16string file = _working_dir + _key + u".dat";
  // The old file stays whole under its versioned name before the new one
  // replaces it (the save itself writes a temporary file and renames it).
  fs::copy_file(file, file + u"." + plat::utf8_to_utf16(std::to_string(mine)));
  _disks_info.serial_version = int32_t(engine_status_version);
  return save_disks_info(_key, _working_dir, _disks_info);
}

bool p2v_controller::migrate_controller_from_old(p2v_controller& old, const p2v_platform_info_s& settings) {
  ZKTR_ENTRY("p2v_controller::migrate_controller_from_old");
  fs::folder::enumerator list(old._working_dir);
  while (list.has_next()) {
    const fs::folder::entry e = list.next();
    if (e.name == u"." || e.name == u".." || (e.attributes & 0x10) || !is_moved_extension(e.name)) continue;
    const std::u16string from = old._working_dir + e.name;
    ZKTR_PRINT(TR_DEBUG, "Move file %s to %s.\n", p2v::narrow(from).c_str(), p2v::narrow(_working_dir).c_str());
    // A file already here counts as moved and stays as it is.
    if (!fs::move_file(from, _working_dir + e.name)) return false;
    fs::delete_file(from);
  }
  return _migrate_vps_info(settings);
}
