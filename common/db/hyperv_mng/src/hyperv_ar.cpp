// Assured recovery of a Hyper-V replica: the test's preparation, the wait for
// its guest and the clean-up of what the record shows was done.
#include "hyperv_mng/hyperv_ar.h"

#include <strings.h>

#include <cstring>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv_mng.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "hyperv_mng/hyperv_vm_reg_util.h"
#include "mtk/mix.h"
#include "platform/clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace fs = win32::file_system;

namespace {

// Entries of a snapshot folder read at most.
constexpr size_t ar_most_entries = 4096;

bool ar_ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() > n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

void ar_slashes(std::string& s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
}

// The last component of a "\" path; empty when it is no plain name.
std::string ar_file_name(const std::string& path) {
  const size_t at = path.find_last_of("\\/");
  const std::string name = at == std::string::npos ? path : path.substr(at + 1);
  if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos) return "";
  return name;
}

bool ar_is_zero(const GUID& g) {
  static const GUID zero{};
  return std::memcmp(&g, &zero, sizeof g) == 0;
}

bool ar_copy(const std::string& from, const std::string& to) {
  return fs::copy_file(utf8_to_wstring(from), utf8_to_wstring(to));
}

// The plain files of a folder (links and folders left alone), full paths.
std::vector<std::string> ar_folder_files(const std::u16string& folder) {
  std::vector<std::string> out;
  if (folder.empty()) return out;
  fs::folder::enumerator e(folder);
  while (e.has_next() && out.size() < ar_most_entries) {
    const fs::folder::entry x = e.next();
    const std::string name = wstring_to_utf8(x.name);
    if (ar_file_name(name).empty()) continue;
    const std::string full = wstring_to_utf8(folder) + "\\" + name;
    if (fs::is_file(utf8_to_wstring(full))) out.push_back(full);
  }
  return out;
}

uint32_t ar_scenario_id(scenario_conf_c& conf) {
  vkf_value_c v;
  return conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
}

// Steps 2.1 to 2.8: the definition and snapshot files copied to the backup folder.
bool ar_back_up(scenario_conf_c& conf, hyperv_ar_info_s& info, uint64_t host, uint32_t id) {
  ZKTR_ENTRY("hyperv_mng_n::_do_ar_prepare");
  utl_stream_c text;
  if (!conf.get_hyper_v_vm_master_config_folder(text)) return false;
  std::string config = text.c_str() ? text.c_str() : "";
  if (config.empty()) {
    ZKTR_PRINT(TR_ERROR, "scenario(%u) is incorrect because vm path is lost! \n", id);
    return false;
  }
  ar_slashes(config, '\\', '/');
  utl_stream_c snap_text;
  conf.get_hyper_v_vm_master_snap_folder(snap_text);
  std::string snapshots = snap_text.c_str() ? snap_text.c_str() : "";
  ar_slashes(snapshots, '\\', '/');
  const uint64_t roots = conf.master_root_dir_count();
  if (conf.config_mode() != VKF_MODE_BACKWARD) {
    for (uint64_t i = 0; i < roots; ++i) {
      std::string replica = conf.get_root_dir_path(i, host), master = conf.get_root_dir_path(i, 1);
      ar_slashes(replica, '\\', '/');
      ar_slashes(master, '\\', '/');
      if (master.empty() || strcasecmp(replica.c_str(), master.c_str()) == 0) continue;
      // Each path on its own: a snapshot folder beside the definition moves too.
      if (strncasecmp(config.c_str(), master.c_str(), master.size()) == 0)
        config = replica + config.substr(master.size());
      if (strncasecmp(snapshots.c_str(), master.c_str(), master.size()) == 0)
        snapshots = replica + snapshots.substr(master.size());
    }
  }
  ar_slashes(config, '/', '\\');
  ar_slashes(snapshots, '/', '\\');
  info.snapshot_folder = utf8_to_wstring(snapshots);
  if (!fs::path_exists(utf8_to_wstring(config))) {
    ZKTR_PRINT(TR_ERROR, "vm config(%s) is lost for scenario %u! \n", config.c_str(), id);
    return false;
  }
  const std::string folder = hyperv_mng_n::ar_backup_folder(id);
  const std::u16string wide_folder = utf8_to_wstring(folder.substr(0, folder.size() - 1));
  if (!fs::is_directory(wide_folder) &&
      !(fs::file(wide_folder).create_parent_folders() && fs::folder::create(wide_folder))) {
    ZKTR_PRINT(TR_ERROR, "Unable backup vm config(%s) for scenario %u\n", config.c_str(), id);
    return false;
  }
  const std::string name = ar_file_name(config);
  const std::string backup = folder + name;
  ZKTR_PRINT(TR_DEBUG, "backup vm config(%s) to %s for scenario %u\n", config.c_str(), backup.c_str(), id);
  if (name.empty() || !ar_copy(config, backup)) {
    ZKTR_PRINT(TR_ERROR, "Unable backup vm config(%s) for scenario %u\n", config.c_str(), id);
    return false;
  }
  info.backup_files.emplace_back(config, backup);
  if (ar_ends_with(config, ".vmcx")) {
    const std::string state = config.substr(0, config.size() - 5) + ".VMRS";
    const std::string state_backup = backup.substr(0, backup.size() - 5) + ".VMRS";
    ZKTR_PRINT(TR_DEBUG, "backup vm config(%s) to %s for scenario %u\n", state.c_str(), state_backup.c_str(), id);
    if (!ar_copy(state, state_backup)) {
      ZKTR_PRINT(TR_ERROR, "Unable backup vm config(%s) for scenario %u\n", config.c_str(), id);
      return false;
    }
    info.backup_files.emplace_back(state, state_backup);
  }
  for (const std::string& entry : ar_folder_files(info.snapshot_folder)) {
    ZKTR_PRINT(TR_DEBUG, "Processing Snapshot files %s\n", entry.c_str());
    if (!ar_ends_with(entry, ".xml") && !ar_ends_with(entry, ".vmrs") && !ar_ends_with(entry, ".vmcx")) continue;
    const std::string copy = folder + ar_file_name(entry);
    ZKTR_PRINT(TR_DEBUG, "Copying Snapshot files %s\n", entry.c_str());
    if (ar_copy(entry, copy))
      info.backup_files.emplace_back(entry, copy);
    else
      ZKTR_PRINT(TR_ERROR, "Unable backup snapshot config(%s) for scenario %u\n", entry.c_str(), id);
  }
  return true;
}

}  // namespace

hyperv_ar_info_s& hyperv_ar_info_s::operator=(const hyperv_ar_info_s& other) {
  if (this == &other) return *this;
  backup_files.insert(backup_files.end(), other.backup_files.begin(), other.backup_files.end());
  disk_images.insert(disk_images.end(), other.disk_images.begin(), other.disk_images.end());
  snapshot_folder = other.snapshot_folder;
  vm_guid = other.vm_guid;
  switch_path = other.switch_path;
  switch_port_id = other.switch_port_id;
  internal_port_id = other.internal_port_id;
  snapshot_id = other.snapshot_id;
  return *this;
}

bool hyperv_ar_info_s::to_record(std::string& out) const {
  std::string text;
  auto line = [&](const char* key, const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos) return false;
    text += std::string(key) + "=" + value + "\n";
    return true;
  };
  bool ok = line("vm_guid", wstring_to_utf8(vm_guid)) && line("switch_path", wstring_to_utf8(switch_path)) &&
            line("switch_port", wstring_to_utf8(guid_to_wstring(switch_port_id))) &&
            line("internal_port", wstring_to_utf8(guid_to_wstring(internal_port_id))) &&
            line("snapshot_id", wstring_to_utf8(snapshot_id)) &&
            line("snapshot_folder", wstring_to_utf8(snapshot_folder));
  for (const auto& [file, copy] : backup_files)
    ok = ok && file.find('\t') == std::string::npos && line("backup", file + "\t" + copy);
  for (const std::string& d : disk_images) ok = ok && line("disk", d);
  if (!ok) return false;
  out = text;
  return true;
}

bool hyperv_ar_info_s::from_record(const std::string& text, uint32_t scenario_id, hyperv_ar_info_s& out) {
  if (text.size() > max_record_bytes || text.find('\0') != std::string::npos) return false;
  const std::string folder = hyperv_mng_n::ar_backup_folder(scenario_id);
  auto guid_of = [](const std::string& v, GUID& g) {
    const std::u16string w = utf8_to_wstring(v);
    g = wstring_to_guid(w);
    return strcasecmp(wstring_to_utf8(guid_to_wstring(g)).c_str(), v.c_str()) == 0;
  };
  hyperv_ar_info_s r;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "vm_guid") {
      r.vm_guid = utf8_to_wstring(value);
    } else if (key == "switch_path") {
      r.switch_path = utf8_to_wstring(value);
    } else if (key == "switch_port") {
      if (!guid_of(value, r.switch_port_id)) return false;
    } else if (key == "internal_port") {
      if (!guid_of(value, r.internal_port_id)) return false;
    } else if (key == "snapshot_id") {
      r.snapshot_id = utf8_to_wstring(value);
    } else if (key == "snapshot_folder") {
      r.snapshot_folder = utf8_to_wstring(value);
    } else if (key == "backup") {
      const size_t tab = value.find('\t');
      if (tab == std::string::npos || r.backup_files.size() >= ar_most_entries) return false;
      const std::string file = value.substr(0, tab), copy = value.substr(tab + 1);
      // A copy this scenario's preparation made: a plain name in its folder.
      if (file.empty() || copy.size() <= folder.size() || copy.compare(0, folder.size(), folder) != 0 ||
          ar_file_name(copy.substr(folder.size())) != copy.substr(folder.size()))
        return false;
      r.backup_files.emplace_back(file, copy);
    } else if (key == "disk") {
      if (r.disk_images.size() >= ar_most_entries) return false;
      r.disk_images.push_back(value);
    } else {
      return false;
    }
  }
  // The snapshot folder's files are deleted at the clean-up: a drive path that does not climb.
  const std::string snaps = wstring_to_utf8(r.snapshot_folder);
  if (!snaps.empty() && (snaps.size() < 3 || snaps[1] != ':' || snaps[2] != '\\' ||
                         ("\\" + snaps.substr(3) + "\\").find("\\..\\") != std::string::npos))
    return false;
  out.backup_files.clear();
  out.disk_images.clear();
  out = r;
  return true;
}

namespace hyperv_mng_n {

std::string ar_backup_folder(uint32_t scenario_id) {
  const char* exe = mix_n::get_exe_dir();
  std::string folder = std::string(exe ? exe : "") + "/hyperV/" + std::to_string(scenario_id) + "/";
  ar_slashes(folder, '/', '\\');
  return folder;
}

bool _do_ar_prepare(scenario_conf_c& scenario, hyperv_ar_info_s& info, uint64_t host_index) {
  ZKTR_ENTRY("hyperv_mng_n::_do_ar_prepare");
  const bool rewind = cfg_get_bool("HyperVEnableZKRW", false);
  const uint32_t id = ar_scenario_id(scenario);
  if (!rewind && !ar_back_up(scenario, info, host_index, id)) return false;
  if (!register_vm(scenario, true, host_index)) {
    ZKTR_PRINT(TR_ERROR, "register_vm failed for scenario %u! \n", id);
    return false;
  }
  const int32_t os = int32_t(win32::get_os_version());
  hyperv_host host(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  utl_stream_c uuid;
  if (!scenario.get_hyper_v_vm_uuid(uuid) || !uuid.c_str() || !*uuid.c_str()) {
    ZKTR_PRINT(TR_ERROR, "get hyper-v vm guid failed in scenario %u!\n", id);
    return false;
  }
  const std::u16string guid = utf8_to_wstring(uuid.c_str());
  virtual_machine vm(guid.c_str(), &host);
  info.vm_guid = guid;
  if (!rewind) {
    for (const std::u16string& image : vm.get_disk_images()) info.disk_images.push_back(wstring_to_utf8(image));
    win32::wmi::obj_handle snapshot;
    if (!vm.make_snapshot(snapshot) || snapshot.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable create snapshot for scenario id %u! \n", id);
      return false;
    }
    info.snapshot_id = hyperv::detail::text_of(snapshot, u"InstanceID");
  }
  {
    hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
    std::vector<std::string> macs;
    if (!util.remove_VM_NIC(uuid.c_str(), macs)) {
      ZKTR_PRINT(TR_ERROR, "remove vm old nic failed! \n");
      return false;
    }
  }
  GUID sw{}, internal{}, port{};
  if (!host.create_ar_internal_network(&sw, &internal, &port)) {
    ZKTR_PRINT(TR_ERROR, "add internal switch failed! \n");
  } else {
    info.internal_port_id = internal;
    info.switch_port_id = port;
    const win32::wmi::obj_handle made = host.find_virtual_switch(guid_to_wstring(sw, hyperv::is_v2(os)));
    if (made.empty()) {
      ZKTR_PRINT(TR_ERROR, "get internal switch failed! \n");
    } else {
      info.switch_path = get_wmi_object_path(made).str();
      if (!vm.add_network_adapter(made, nullptr)) ZKTR_PRINT(TR_ERROR, "add regular nic failed! \n");
    }
  }
  if (turnon(vm)) return true;
  ZKTR_PRINT(TR_ERROR, "turn on vm failed! \n");
  return false;
}

bool do_ar(scenario_conf_c& scenario, bool run_test, hyperv_ar_info_s* info_out, uint64_t host_index) {
  ZKTR_ENTRY("hyperv_mng_n::do_ar");
  hyperv_ar_info_s info;
  if (!_do_ar_prepare(scenario, info, host_index)) {
    ZKTR_PRINT(TR_ERROR, "Failed to AR prepare! \n");
    if (!run_test) {
      if (info_out) *info_out = info;
    } else if (!do_ar_cleanup(&info)) {
      ZKTR_PRINT(TR_ERROR, "ar clean up failed! \n");
    }
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "AR prepare successfully! \n");
  if (!run_test) {
    if (info_out) *info_out = info;
    return true;
  }
  const std::string guid = wstring_to_utf8(info.vm_guid);
  for (int32_t i = 0; i < ar_alive_checks && !is_vm_alive(guid.c_str()); ++i) plat::sleep_for_ms(ar_alive_pause_ms);
  const bool alive = is_vm_alive(guid.c_str());
  if (!alive) ZKTR_PRINT(TR_ERROR, "vm is not alive! \n");
  if (!do_ar_cleanup(&info)) {
    ZKTR_PRINT(TR_ERROR, "ar clean up failed! \n");
    return false;
  }
  return alive;
}

bool do_ar_cleanup(hyperv_ar_info_s* info) {
  ZKTR_ENTRY("hyperv_mng_n::do_ar_cleanup");
  if (!info) return false;
  const int32_t os = int32_t(win32::get_os_version());
  hyperv_host host(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  if (info->vm_guid.empty()) {
    ZKTR_PRINT(TR_DEBUG, "No vm found for AR clean up! \n");
    return true;
  }
  virtual_machine vm(info->vm_guid.c_str(), &host);
  if (vm.get_vm_enabled_state() == 2) {
    std::u16string error;
    uint32_t code = 0;
    if (!vm.change_state(3, error, code)) {
      ZKTR_PRINT(TR_ERROR, "turn off VM failed \n");
      return false;
    }
  }
  if (cfg_get_bool("HyperVEnableZKRW", false)) {
    if (!host.destroy_virtual_system(vm)) {
      ZKTR_PRINT(TR_ERROR, "destroy VM failed \n");
      return false;
    }
  } else {
    const std::vector<std::u16string> current = vm.get_disk_images();
    bool gone = false;
    if (!hyperv::is_v2(os)) {
      gone = host.unregister_vm(info->vm_guid, true);
    } else {
      win32::wmi::obj_handle snapshot;
      for (const vm_snapshot& s : vm.get_snapshots())
        if (!info->snapshot_id.empty() && s.get_wmi_instance_id().find(info->snapshot_id) != std::u16string::npos)
          snapshot = s;
      hyperv_vm_reg_util reg(win32::wmi::connect_local(hyperv::v2_namespace));
      gone = !snapshot.empty() && reg.unregister_vm(info->vm_guid.c_str(), snapshot);
    }
    if (!gone) {
      ZKTR_PRINT(TR_ERROR, "unregister VM failed \n");
      return false;
    }
    // Only the differencing disks the test's snapshot made go.
    for (const std::u16string& image : current) {
      const std::string path = wstring_to_utf8(image);
      bool kept = false;
      for (const std::string& before : info->disk_images) kept = kept || strcasecmp(before.c_str(), path.c_str()) == 0;
      if (kept || !(ar_ends_with(path, ".avhd") || ar_ends_with(path, ".avhdx"))) continue;
      if (!fs::delete_file(image)) ZKTR_PRINT(TR_DEBUG, "Unable remove file(%s)", path.c_str());
    }
    if (!info->disk_images.empty()) {
      for (const std::string& entry : ar_folder_files(info->snapshot_folder))
        if (!fs::delete_file(utf8_to_wstring(entry))) ZKTR_PRINT(TR_DEBUG, "Unable remove file(%s)", entry.c_str());
      info->disk_images.clear();
    }
    while (!info->backup_files.empty()) {
      const auto [file, copy] = info->backup_files.front();
      if (ar_copy(copy, file))
        fs::delete_file(utf8_to_wstring(copy));
      else
        ZKTR_PRINT(TR_ERROR, "Unable to restore file(%s) from its backup\n", file.c_str());
      info->backup_files.erase(info->backup_files.begin());
    }
  }
  if (!ar_is_zero(info->internal_port_id)) {
    if (!host.delete_internal_ethernet_port(info->internal_port_id)) {
      ZKTR_PRINT(TR_ERROR, "destroy internal Ethernet port failed! \n");
      return false;
    }
    info->internal_port_id = GUID();
  }
  if (!ar_is_zero(info->switch_port_id)) {
    if (!host.delete_switch_port(info->switch_port_id)) {
      ZKTR_PRINT(TR_ERROR, "destroy switch port failed. \n");
      return false;
    }
    info->switch_port_id = GUID();
  }
  if (!info->switch_path.empty()) {
    const win32::wmi::obj_handle sw = win32::wmi::get_object(host, info->switch_path);
    if (!sw.empty() && !host.delete_virtual_switch(sw)) ZKTR_PRINT(TR_ERROR, "destroy virtual switch failed. \n");
    info->switch_path.clear();
  }
  return true;
}

}  // namespace hyperv_mng_n
