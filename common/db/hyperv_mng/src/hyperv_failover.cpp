// A scenario's machine on the other side: its definition file, snapshot
// folder and disks mapped between the root directories of the master and the
// replica, and a registered first-generation machine re-pointed to them.
#include <memory>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/array.h"
#include "utl/root_dir.h"
#include "utl/stream.h"

namespace {

char fo_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// ASCII letters lower case, "/" as "\".
std::string fo_normalized(std::string s) {
  for (char& c : s) c = c == '/' ? '\\' : fo_lower(c);
  return s;
}

std::string fo_with_backslashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

bool fo_is_sep(char c) { return c == '\\' || c == '/'; }

// What follows root in path when path lies below it at a component boundary
// (any case, either separator) and no part of the rest is ".."; false else.
bool fo_below_root(const std::string& path, const std::string& root, std::string& rest) {
  std::string r = root;
  while (!r.empty() && fo_is_sep(r.back())) r.pop_back();
  if (r.empty() || path.size() <= r.size() + 1 || !fo_is_sep(path[r.size()])) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (fo_lower(path[i]) != fo_lower(r[i]) && !(fo_is_sep(path[i]) && fo_is_sep(r[i]))) return false;
  rest = path.substr(r.size() + 1);
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < rest.size() && !fo_is_sep(rest[end])) ++end;
    if (rest.compare(start, end - start, "..") == 0) return false;
    if (end == rest.size()) return true;
    start = end + 1;
  }
}

std::string fo_joined(const std::string& root, const std::string& rest) {
  std::string out = root;
  if (!out.empty() && !fo_is_sep(out.back())) out.push_back('\\');
  return fo_with_backslashes(out + rest);
}

std::string fo_file_name(const std::string& path) {
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

bool fo_same_any_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fo_lower(a[i]) != fo_lower(b[i])) return false;
  return true;
}

std::string fo_text_of(const win32::wmi::obj_handle& h, const char16_t* name) {
  win32::wmi::VARIANT v;
  if (!h.get(name, v)) return {};
  if (v.vt == win32::wmi::VT_BSTR) return wstring_to_utf8(v.bstrVal);
  if (v.vt == win32::wmi::VT_NULL || v.vt == win32::wmi::VT_EMPTY) return {};
  return std::to_string(v.llVal);
}

// A root directory's path, its id, and the matches of step 4 of the mapping.
struct fo_root_s {
  uint32_t id = 0;
  std::string path;  // normalised
  bool found = false;
};

}  // namespace

bool hyperv_mng_util_c::get_failover_vm_detail(scenario_conf_c& conf, failover_vm_detail_s& detail, uint64_t host,
                                               bool on_replica) {
  ZKTR_ENTRY("hyperv_mng_util_c::get_failover_vm_detail");
  utl_stream_c text;
  if (!conf.get_hyper_v_vm_uuid(text)) {
    ZKTR_PRINT(TR_ERROR, "Failed to obtain GUID of VM\n");
    return false;
  }
  detail.vm_guid = text.c_str();
  ZKTR_PRINT(TR_DEBUG, "VM GUID is %s\n", detail.vm_guid.c_str());

  const uint64_t replica = conf.config_mode() == VKF_MODE_RECOVERY                  ? conf.next_host_index(1)
                           : conf.product() == 0 && conf.assured_recovery()         ? host
                                                                                    : conf.get_failover_replica_index();
  const bool backward = conf.config_mode() == VKF_MODE_BACKWARD;
  const uint64_t source = backward ? replica : 1, target = backward ? 1 : replica;
  const bool asked_source = on_replica == backward;

  utl_stream_c folder;
  conf.get_hyper_v_vm_master_config_folder(folder);
  const std::string definition = fo_normalized(folder.c_str());
  conf.get_hyper_v_vm_master_snap_folder(folder);
  const std::string snapshots = fo_normalized(folder.c_str());

  // The source roots that hold the definition and the snapshot folder (the
  // last one listed wins), and the target roots of the same ids.
  const uint64_t roots = conf.master_root_dir_count();
  fo_root_s def_root, snap_root;
  std::string rest;
  for (uint64_t i = 0; i < roots; ++i) {
    const root_dir_c* dir = conf.get_root_dir(i, source);
    if (!dir || !dir->path()) continue;
    const std::string path = fo_normalized(dir->path());
    if (fo_below_root(definition, path, rest)) def_root = {dir->id(), path, true};
    if (fo_below_root(snapshots, path, rest)) snap_root = {dir->id(), path, true};
  }
  std::string def_target, snap_target;
  for (uint64_t i = 0; i < roots; ++i) {
    const root_dir_c* dir = conf.get_root_dir(i, target);
    if (!dir || !dir->path()) continue;
    if (dir->id() == def_root.id && def_target.empty()) def_target = fo_normalized(dir->path());
    if (dir->id() == snap_root.id && snap_target.empty()) snap_target = fo_normalized(dir->path());
  }
  std::string mapped_definition, mapped_snapshots;
  if (def_root.found && fo_below_root(definition, def_root.path, rest))
    mapped_definition = fo_joined(def_target, rest);
  else
    mapped_definition = fo_joined(def_target, detail.vm_guid + ".xml");
  mapped_snapshots = snap_root.found && fo_below_root(snapshots, snap_root.path, rest) ? fo_joined(snap_target, rest)
                                                                                     : snap_target;

  detail.vhd_paths.clear();
  detail.other_vhd_paths.clear();
  string_array_c configured;
  conf.get_hyper_v_vm_vhd_paths(configured);
  std::vector<std::string>& from_conf = asked_source ? detail.vhd_paths : detail.other_vhd_paths;
  std::vector<std::string>& mapped = asked_source ? detail.other_vhd_paths : detail.vhd_paths;
  for (size_t i = 0; i < configured.count(); ++i) from_conf.push_back(configured.at(i) ? configured.at(i) : "");
  detail.definition_path = asked_source ? definition : mapped_definition;
  detail.snapshot_folder = asked_source ? snapshots : mapped_snapshots;

  // Each disk below a source root whose directory filter passes its
  // remainder, onto the target root of the same id.
  for (uint64_t o = 0; o < roots; ++o) {
    const root_dir_c* dir = conf.get_root_dir(o, source);
    if (!dir || !dir->path()) continue;
    for (const std::string& vhd : from_conf) {
      if (!fo_below_root(vhd, dir->path(), rest)) continue;
      const std::string slashed = [&] {
        std::string r = rest;
        for (char& c : r)
          if (c == '\\') c = '/';
        return r;
      }();
      const root_dir_c::filter_c* f = dir->get_filter(root_dir_c::filter_c::dir_path);
      if (f && !f->passes(slashed.c_str(), false, false)) continue;
      const root_dir_c* onto = conf.get_root_dir_by_id(dir->id(), target);
      if (!onto || !onto->path()) continue;
      mapped.push_back(fo_joined(onto->path(), rest));
    }
  }
  if (mapped.empty()) mapped.emplace_back();

  utl_stream_c link;
  get_hyperv_vm_folder(link);
  detail.link_path = fo_with_backslashes(std::string(link.c_str()) + "\\" + detail.vm_guid + ".XML");
  return true;
}

bool hyperv_mng_util_c::map_to_root(const std::string& path, const std::string& from, const std::string& onto,
                                    std::string& out) {
  std::string rest;
  if (!fo_below_root(path, from, rest)) return false;
  out = fo_joined(onto, rest);
  return true;
}

bool hyperv_mng_util_c::_get_matching_VHD(const failover_vm_detail_s& detail, const std::string& vhd,
                                          std::string& out) {
  ZKTR_ENTRY("hyperv_mng_util_c::_get_matching_VHD");
  out.clear();
  const std::string name = fo_file_name(vhd);
  for (const std::string& entry : detail.vhd_paths) {
    if (!fo_same_any_case(fo_file_name(entry), name)) continue;
    if (entry.empty()) break;
    ZKTR_PRINT(TR_DEBUG, "Updating VHD paths: Returning new VHD location %s for VHD %s \n", entry.c_str(), vhd.c_str());
    out = entry;
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Updating VHD paths: Returning Snapshot location %s for VHD %s \n",
             detail.snapshot_folder.c_str(), vhd.c_str());
  out = vhd;
  return true;
}

std::string hyperv_mng_util_c::snapshot_data_root(const std::string& folder) {
  const size_t at = folder.rfind('\\');
  if (at != std::string::npos && fo_same_any_case(folder.substr(at), "\\Snapshots")) return folder.substr(0, at);
  return folder;
}

bool hyperv_mng_util_c::_get_vm_setting_instance_list(const std::string& vm_guid, std::vector<std::string>& ids) {
  hyperv::wmi::virtual_system_setting q(server);
  q.where_equal(u"SystemName", utf8_to_wstring(vm_guid));
  q.execute();
  for (win32::wmi::obj_handle s = q.next(); !s.empty(); s = q.next()) ids.push_back(fo_text_of(s, u"InstanceID"));
  return true;
}

bool hyperv_mng_util_c::_modify_vm_resource(const _bstr_t& vm_path, const win32::wmi::obj_handle& setting) {
  hyperv::wmi::virtual_system_management_service svc(server);
  win32::wmi::method_call call = svc.prepare_method(u"ModifyVirtualSystemResources", win32::wmi::obj_handle());
  call.set_param_bstr(u"ComputerSystem", vm_path);
  call.set_param_bstr_array(u"ResourceSettingData", {win32::wmi::get_object_text(setting, true, true, false)});
  win32::wmi::method_result r = svc.exec_method(call);
  return hyperv::succeeded(r);
}

bool hyperv_mng_util_c::_modify_vm_global_setting(const _bstr_t& vm_path, const _bstr_t& setting_text) {
  hyperv::wmi::virtual_system_management_service svc(server);
  win32::wmi::method_call call = svc.prepare_method(u"ModifyVirtualSystem", win32::wmi::obj_handle());
  call.set_param_bstr(u"ComputerSystem", vm_path);
  call.set_param_bstr(u"SystemSettingData", setting_text);
  win32::wmi::method_result r = svc.exec_method(call);
  return hyperv::succeeded(r);
}

bool hyperv_mng_util_c::_update_VHD_path(const _bstr_t& vm_path, const failover_vm_detail_s& detail,
                                         const std::string& instance_id) {
  ZKTR_ENTRY("hyperv_mng_util_c::_update_VHD_path");
  hyperv::wmi::resource_allocation_setting q(server);
  q.where_like(u"InstanceID", utf8_to_wstring(instance_id));
  q.execute();
  for (win32::wmi::obj_handle s = q.next(); !s.empty(); s = q.next()) {
    const std::string element = fo_text_of(s, u"ElementName"), units = fo_text_of(s, u"AllocationUnits");
    bool disk = element == "Hard Disk Image" || (element == "Disk Image" && units == "Microsoft Virtual Hard Disk");
    if (!disk) {
      const std::string type = fo_text_of(s, u"ResourceType"), sub = fo_text_of(s, u"ResourceSubType");
      if (type.empty() || sub.empty()) continue;
      disk = type == "31" && sub == "Microsoft:Hyper-V:Virtual Hard Disk";
      ZKTR_PRINT(disk ? TR_DEBUG : TR_ERROR, "%s disk instance, elementname: %s, resoucetype: %s, resourcesubtype: %s.",
                 disk ? "Find" : "Cannot find", element.c_str(), type.c_str(), sub.c_str());
      if (!disk) continue;
    }
    win32::wmi::VARIANT connection;
    if (!s.get(u"Connection", connection)) continue;
    std::vector<std::u16string> changed;
    std::string last;
    for (const _bstr_t& entry : win32::wmi::bstr_1D_safe_array::get_values(connection)) {
      const std::string file = fo_with_backslashes(wstring_to_utf8(entry.str()));
      std::string now;
      _get_matching_VHD(detail, file, now);
      if (now.empty() || fo_same_any_case(now, file)) continue;
      changed.push_back(utf8_to_wstring(now));
      last = now;
    }
    if (changed.empty()) continue;
    hyperv::detail::put_texts(s, u"Connection", changed);
    std::vector<uint8_t> sd;
    _copy_file_ACL(last, sd);
    ZKTR_PRINT(TR_DEBUG, "Modifying VHD path %s\n", last.c_str());
    if (_modify_vm_resource(vm_path, s))
      _update_file_ACL(last, sd);
    else
      ZKTR_PRINT(TR_ERROR, "Update VHD path %s failed\n", last.c_str());
  }
  return true;
}

bool hyperv_mng_util_c::fix_failover_vm_paths(const failover_vm_detail_s& detail) {
  ZKTR_ENTRY("hyperv_mng_util_c::fix_failover_vm_paths");
  if (detail.vm_guid.empty()) return false;
  hyperv::wmi::computer_system machines(server);
  machines.where_equal(u"Name", utf8_to_wstring(detail.vm_guid));
  machines.execute();
  const win32::wmi::obj_handle vm = machines.next();
  if (vm.empty()) return false;
  const _bstr_t vm_path = vm.path();
  std::vector<std::string> ids;
  _get_vm_setting_instance_list(detail.vm_guid, ids);
  for (const std::string& id : ids) _update_VHD_path(vm_path, detail, id);

  const std::u16string root = utf8_to_wstring(snapshot_data_root(detail.snapshot_folder));
  hyperv::wmi::virtual_system_global_setting globals(server);
  globals.where_like(u"InstanceID", utf8_to_wstring(detail.vm_guid));
  globals.execute();
  for (win32::wmi::obj_handle g = globals.next(); !g.empty(); g = globals.next()) {
    win32::wmi::VARIANT v;
    v.vt = win32::wmi::VT_BSTR;
    v.bstrVal = root;
    g.put(u"SnapshotDataRoot", v);
    if (!_modify_vm_global_setting(vm_path, win32::wmi::get_object_text(g, true, true, false)))
      ZKTR_PRINT(TR_ERROR, "Error modifying SnapshotDataRoot %s\n", detail.vm_guid.c_str());
  }
  return true;
}
