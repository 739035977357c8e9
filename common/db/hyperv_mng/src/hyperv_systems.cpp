// Whole machines (registered from their definition files, unregistered,
// destroyed, renamed, their boot order) and the virtual switches and ports.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hyperv_internal.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace hyperv::detail {
namespace {

using win32::wmi::VARIANT;

constexpr int icacls_runs = 10;
constexpr int listing_tests = 60;
constexpr uint32_t icacls_wait_ms = 120'000;
constexpr const char* vm_accounts_sid = plat::SID_VIRTUAL_MACHINES;

// MoveFileW's move: never over an entry that is there.
bool move(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool has_dots_or_empty_parts(const std::string& engine) {
  size_t at = 3;  // past "C:\"
  while (at <= engine.size()) {
    const size_t end = std::min(engine.find_first_of("\\/", at), engine.size());
    const std::string part = engine.substr(at, end - at);
    if ((part.empty() && end != engine.size()) || part == "." || part == "..") return true;
    at = end + 1;
  }
  return false;
}

// The host path of an engine path on one of the drives, its folder's links
// resolved and still below the host root; "" for anything else.
std::string host_file(const std::u16string& engine_w) {
  const std::string engine = narrow(engine_w);
  if (engine.size() < 4 || engine.size() > 4096 || engine[1] != ':' || (engine[2] != '\\' && engine[2] != '/') ||
      engine.find('\0') != std::string::npos || has_dots_or_empty_parts(engine))
    return "";
  std::string host;
  if (!plat::map_engine_path(engine, &host, false)) return "";
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos || slash + 1 >= host.size()) return "";
  char* root = ::realpath(plat::host_root().c_str(), nullptr);
  char* folder = ::realpath(host.substr(0, slash).c_str(), nullptr);
  const std::string r = root ? std::string(root) + "/" : "", f = folder ? std::string(folder) + "/" : "";
  std::free(root);
  std::free(folder);
  if (r.empty() || f.compare(0, r.size(), r) != 0) return "";
  return f + host.substr(slash + 1);
}

bool lexists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}
bool is_dir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_link(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// "/" made "\", and a "\" after a folder that exists.
std::u16string normalized(std::u16string p) {
  std::replace(p.begin(), p.end(), u'/', u'\\');
  std::string host;
  if (!p.empty() && p.back() != u'\\' && plat::map_engine_path(narrow(p), &host, false) && is_dir(host)) p += u'\\';
  return p;
}

// The machine's folder entries under ProgramData (PD ends in "\").
struct store_paths {
  std::u16string link, temp, cache;
};
store_paths paths_of(const std::u16string& pd, const std::u16string& g) {
  const std::u16string base = pd + u"Microsoft\\Windows\\Hyper-V\\";
  return {base + u"Virtual Machines\\" + g + u".xml", base + u"Virtual Machines\\" + g + u".tmp",
          base + u"Virtual Machines Cache\\" + g + u".xml"};
}
std::u16string snapshot_link(const std::u16string& pd, const std::u16string& s) {
  return pd + u"Microsoft\\Windows\\Hyper-V\\Snapshots\\" + s + u".xml";
}

std::u16string stem(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind(u'.');
  return dot == std::u16string::npos ? name : name.substr(0, dot);
}

bool wait_listed(hyperv_host& host, const std::u16string& g, bool listed) {
  for (int i = 0; i < listing_tests; ++i) {
    if (host.vm_exists(g) == listed) return true;
    plat::sleep_for_ms(1000);
  }
  return host.vm_exists(g) == listed;
}

obj_handle sys_first(win32::wmi::server_proxy& q) {
  q.execute();
  return q.next();
}

}  // namespace

// ---- registration -------------------------------------------------------------------------------

bool register_vm_v1(const ctx& x, const std::u16string& file) {
  ZKTR_ENTRY("hyperv_server_v1_impl::register_vm");
  hyperv_host& host = *x.host;
  const std::string f = host_file(file);
  struct stat st{};
  // The file itself, not a link to somewhere else.
  if (f.empty() || ::lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !host.get_program_data()) return false;
  // The name goes into the grant's account and the link names: a GUID only.
  const std::u16string g = stem(file);
  if (!is_guid_text(g)) {
    ZKTR_PRINT(TR_ERROR, "refusing to register %s: its name is not a machine GUID", narrow(file).c_str());
    return false;
  }
  const store_paths p = paths_of(host.program_data(), g);
  if (file == p.link) return false;
  const std::string l = host_file(p.link), t = host_file(p.temp), c = host_file(p.cache);
  if (l.empty() || t.empty() || c.empty()) return false;
  if ((lexists(l) && !is_dir(l)) || (lexists(t) && !is_dir(t))) {
    ::unlink(l.c_str());
    ::unlink(c.c_str());
  }
  // The link is made under a fresh name beside its place, then moved there.
  std::string made = l.substr(0, l.rfind('/')) + "/NEWXXXXXX";
  const int fd = ::mkstemp(made.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(made.c_str());
  if (::symlink(f.c_str(), made.c_str()) != 0) return false;
  if (!move(made, l)) {
    ::unlink(made.c_str());
    return false;
  }
  std::string sid;
  std::u16string account, domain;
  plat::sid_name_use_t use{};
  if (!plat::sid_from_text(vm_accounts_sid, &sid) || !plat::lookup_account_sid(sid, &account, &domain, &use)) return false;
  std::string icacls;
  if (!plat::map_engine_path(plat::system_directory() + "\\icacls.exe", &icacls, false)) return false;
  const std::vector<std::string> argv = {icacls, narrow(p.link), "/grant", narrow(domain) + "\\" + narrow(g) + ":(F)", "/L"};
  bool granted = false;
  for (int run = 0; run < icacls_runs && !granted; ++run) {
    plat::process_c proc;
    uint32_t code = 1;
    if (proc.start(argv, {}) && proc.wait(icacls_wait_ms)) granted = proc.exit_code(&code) && code == 0;
    if (proc.started() && !granted && !proc.exit_code(&code)) {
      proc.terminate(1);
      proc.wait(plat::process_c::infinite);
    }
    if (!granted) plat::sleep_for_ms(1000);
  }
  if (!granted) {
    // A machine whose account cannot read its definition would not start.
    ZKTR_PRINT(TR_ERROR, "icacls failed %d times to grant %s access to %s", icacls_runs, narrow(g).c_str(),
               narrow(p.link).c_str());
    return false;
  }
  if (!move(l, t) || !move(t, l)) return false;
  return wait_listed(host, g, true);
}

bool register_vm_v2(const ctx& x, const std::u16string& file) {
  ZKTR_ENTRY("hyperv_server_v2_impl::register_vm");
  const std::u16string g = stem(file);
  if (!is_guid_text(g) || host_file(file).empty()) return false;
  hyperv::wmi::virtual_system_management_service svc(x.c);
  std::u16string error;
  if (!run_method(svc, u"ImportSystemDefinition",
                  {{u"SystemDefinitionFile", file}, {u"SnapshotFolder", u""}, {u"GenerateNewSystemIdentifier", u"false"}},
                  &error)) {
    ZKTR_PRINT(TR_ERROR, "failed to import vm %s, error %s.", narrow(file).c_str(), narrow(error).c_str());
    return false;
  }
  hyperv::wmi::planned_computer_system q(x.c);
  q.where_equal(u"Name", g);
  const obj_handle planned = sys_first(q);
  if (planned.empty()) return false;
  hyperv::wmi::virtual_system_management_service svc2(x.c);
  if (!run_method(svc2, u"RealizePlannedSystem", {{u"PlannedSystem", planned.path().str()}}, &error)) {
    ZKTR_PRINT(TR_ERROR, "failed to realize vm %s, error %s.", narrow(g).c_str(), narrow(error).c_str());
    return false;
  }
  return x.host->vm_exists(g);
}

bool unregister_vm_v1(const ctx& x, const std::u16string& name, bool with_snapshots) {
  hyperv_host& host = *x.host;
  if (!host.get_program_data() || !is_guid_text(name)) return false;
  bool result = true;
  auto drop_link = [&](const std::u16string& engine) {
    const std::string h = host_file(engine);
    if (!h.empty() && is_link(h) && ::unlink(h.c_str()) != 0) result = false;
  };
  if (with_snapshots) {
    hyperv::wmi::virtual_system_setting q(x.c);
    q.where_equal(u"SettingType", u"5");
    q.where_equal(u"SystemName", name);
    q.execute();
    for (obj_handle s = q.next(); !s.empty(); s = q.next()) {
      const std::u16string id = text_of(s, u"InstanceID");
      // The id names a file: its parts must stay in the snapshot folder.
      if (id.size() <= 10 || id.find_first_of(u"\\/") != std::u16string::npos || id.find(u"..") != std::u16string::npos)
        continue;
      drop_link(snapshot_link(host.program_data(), id.substr(10)));
    }
  }
  const store_paths p = paths_of(host.program_data(), name);
  drop_link(p.link);
  const bool gone = wait_listed(host, name, false);
  if (const std::string c = host_file(p.cache); !c.empty() && lexists(c)) ::unlink(c.c_str());
  return gone && result;
}

bool destroy_virtual_system(const ctx& x, virtual_machine& vm) {
  hyperv::wmi::virtual_system_management_service svc(x.c);
  const std::u16string path = get_wmi_object_path(vm).str();
  return x.v2 ? run_method(svc, u"DestroySystem", {{u"AffectedSystem", path}}, nullptr)
              : run_method(svc, u"DestroyVirtualSystem", {{u"ComputerSystem", path}}, nullptr);
}

bool rename_vm(const ctx& x, hyperv_server_impl_i& self, virtual_machine& vm, const std::u16string& name) {
  const std::u16string machine = get_wmi_object_name(vm);
  if (!x.v2) {
    const obj_handle own = self.get_snapshot_setting(machine, machine);
    if (own.empty()) return false;
    return self.rename_snapshot(own, name, get_wmi_object_path(vm).str());
  }
  ZKTR_ENTRY("hyperv_server_v2_impl::rename_vm");
  obj_handle setting = load_virtual_system_setting(x, vm);
  if (setting.empty()) {
    ZKTR_PRINT(TR_ERROR, "failed to get vm %s setting data, when attempting to rename to new name %s.",
               narrow(machine).c_str(), narrow(name).c_str());
    return false;
  }
  put_text(setting, u"ElementName", name);
  return modify_system(x, vm, setting);
}

obj_handle load_virtual_system_setting(const ctx& x, virtual_machine& vm) {
  if (!x.v2) {
    hyperv::wmi::virtual_system_setting q(x.c);
    q.where_equal(u"SystemName", get_wmi_object_name(vm));
    return sys_first(q);
  }
  ZKTR_ENTRY("load_virtual_system_setting");
  win32::wmi::associators_of a(x.c, get_wmi_object_path(vm));
  a.result_class = u"Msvm_VirtualSystemSettingData";
  a.assoc_class = u"Msvm_SettingsDefineState";
  obj_handle s = sys_first(a);
  if (s.empty())
    ZKTR_PRINT(TR_ERROR, "Cannot load virtual system setting for vm guid:%s.", narrow(get_wmi_object_name(vm)).c_str());
  return s;
}

bool modify_system(const ctx& x, virtual_machine& vm, obj_handle setting) {
  ZKTR_ENTRY("hyperv_server_v2_impl:modify_system");
  hyperv::wmi::virtual_system_management_service svc(x.c);
  win32::wmi::method_call call = svc.prepare_method(u"ModifySystemSettings", obj_handle());
  if (call.in_params().empty() || setting.empty()) {
    ZKTR_PRINT(TR_ERROR, "failed to get vm %s setting data, when attempting to set startup action.",
               narrow(get_wmi_object_name(vm)).c_str());
    return false;
  }
  call.set_param_bstr(u"SystemSettings", win32::wmi::get_object_text(setting, true, true, false));
  win32::wmi::method_result r = svc.exec_method(call);
  return hyperv::succeeded(r);
}

bool adjust_boot_source(const ctx& x, virtual_machine& vm, obj_handle drive) {
  if (!x.v2) return false;
  ZKTR_ENTRY("hyperv_server_v2_impl::adjust_boot_source");
  const std::string machine = narrow(get_wmi_object_name(vm));
  obj_handle setting = load_virtual_system_setting(x, vm);
  if (drive.empty() || setting.empty()) {
    ZKTR_PRINT(TR_ERROR, "Invalid drive, while adjusting vm %s boot source.", machine.c_str());
    return false;
  }
  const std::u16string mine = drive.path().str();
  std::u16string file_entry, drive_entry;
  bool has_file = false, has_drive = false;
  int k = 0, f = -1;
  std::vector<std::u16string> others;
  for (const std::u16string& entry : texts_of(setting, u"BootSourceOrder")) {
    const obj_handle source = win32::wmi::get_object(x.c, entry);
    const int64_t type = int_of(source, u"BootSourceType");
    if (type == 3) {
      file_entry = entry, has_file = true, f = k++;
      continue;
    }
    if (type != 1) {
      others.push_back(entry), ++k;
      continue;
    }
    win32::wmi::associators_of a(x.c, _bstr_t(entry));
    a.result_class = u"Msvm_ResourceAllocationSettingData";
    a.assoc_class = u"Msvm_LogicalIdentity";
    const obj_handle behind = sys_first(a);
    if (behind.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unexpected drive boot source %s,  while attempting to adjust vm %s boot source.",
                 narrow(entry).c_str(), machine.c_str());
      continue;
    }
    const std::u16string path = behind.path().str();
    if (path.empty()) continue;
    if (path != mine) {
      others.push_back(entry), ++k;
      continue;
    }
    if (k == 0 || (k == 1 && f == 0)) return true;
    drive_entry = entry, has_drive = true, ++k;
  }
  if (!has_drive) {
    ZKTR_PRINT(TR_DEBUG, "Failed to find the drive %s boot source, while attempting to adjust vm %s boot source.",
               narrow(mine).c_str(), machine.c_str());
    return false;
  }
  std::vector<std::u16string> order;
  if (has_file) order.push_back(file_entry);
  order.push_back(drive_entry);
  order.insert(order.end(), others.begin(), others.end());
  put_texts(setting, u"BootSourceOrder", order);
  return modify_system(x, vm, setting);
}

// ---- switches -------------------------------------------------------------------------------------

bool create_virtual_switch(const ctx& x, const std::u16string& display_name, GUID* guid) {
  if (!x.v2) {
    hyperv::wmi::virtual_switch_management_service svc(x.c);
    win32::wmi::method_call call = svc.prepare_method(u"CreateSwitch", obj_handle());
    call.set_param_bstr(u"Name", _bstr_t(guid_to_wstring(*guid)));
    call.set_param_bstr(u"FriendlyName", _bstr_t(display_name));
    call.set_param_int(u"NumLearnableAddresses", 1024);
    win32::wmi::method_result r = svc.exec_method(call);
    return hyperv::succeeded(r);
  }
  ZKTR_ENTRY("hyperv_server_v2_impl::create_virtual_switch");
  std::vector<std::u16string> host_resource;
  std::string me_text;
  plat::get_computer_name_ex(plat::ComputerNamePhysicalNetBIOS, &me_text);
  const std::u16string me = utf8_to_wstring(me_text);
  hyperv::wmi::computer_system systems(x.c);
  systems.execute();
  for (obj_handle s = systems.next(); !s.empty(); s = systems.next())
    if (text_of(s, u"ElementName") == me) {
      host_resource.push_back(s.path().str());
      break;
    }
  obj_handle port = default_setting_v2(x, 11);
  if (port.empty()) return false;
  put_text(port, u"ElementName", display_name);
  put_texts(port, u"HostResource", host_resource);
  hyperv::wmi::virtual_ethernet_switch_setting_data settings(x.c);
  const obj_handle any = sys_first(settings);
  if (any.empty()) {
    ZKTR_PRINT(TR_ERROR,
               "There's no virtual switches existing on this Hyper-V server. Please create a new virtual switch and "
               "then retry AR.");
    return false;
  }
  obj_handle mine = any.spawn_instance();
  put_text(mine, u"ElementName", display_name);
  put_text(mine, u"ConfigurationID", guid_to_wstring(*guid, true));
  hyperv::wmi::virtual_ethernet_switch_management_service svc(x.c);
  win32::wmi::method_call call = svc.prepare_method(u"DefineSystem", obj_handle());
  call.set_param_bstr(u"SystemSettings", win32::wmi::get_object_text(mine, false, false, true));
  call.set_param_bstr_array(u"ResourceSettings", {win32::wmi::get_object_text(port, true, true, false)});
  win32::wmi::method_result r = svc.exec_method(call);
  if (!hyperv::succeeded(r)) return false;
  hyperv::wmi::virtual_switch back(x.c, x.host->os_version());
  back.where_equal(u"ElementName", display_name);
  const std::u16string name = get_wmi_object_name(sys_first(back));
  if (!name.empty()) *guid = wstring_to_guid(name);
  return true;
}

bool delete_virtual_switch(const ctx& x, obj_handle sw) {
  if (!x.v2) return x.host->delete_switch(std::move(sw));
  hyperv::wmi::virtual_ethernet_switch_management_service svc(x.c);
  std::u16string error;
  if (run_method(svc, u"DestroySystem", {{u"AffectedSystem", get_wmi_object_path(sw).str()}}, &error)) return true;
  x.host->set_last_error(error);
  return false;
}

}  // namespace hyperv::detail

// ---- the host's switch ports, its ProgramData and its data root ---------------------------------

namespace {
using hyperv::detail::run_method;
using win32::wmi::obj_handle;

obj_handle first_named(win32::wmi::server_proxy& q, const std::u16string& name) {
  q.where_equal(u"Name", name);
  q.execute();
  return q.next();
}
}  // namespace

bool hyperv_host::get_program_data() {
  ZKTR_ENTRY("get_program_data");
  if (!_program_data.empty()) return true;
  // The variable as the host's processes see it; a host that does not set it
  // has the system's folder.
  const char* env = ::getenv("ProgramData");
  const std::u16string text = utf8_to_wstring(env && *env ? env : "C:\\ProgramData");
  if (text.size() < 3 || text[1] != u':') {
    ZKTR_PRINT(TR_ERROR, "cannot read %%ProgramData%% variable");
    return false;
  }
  _program_data = hyperv::detail::normalized(text);
  if (_program_data.back() != u'\\') _program_data += u'\\';
  return true;
}

obj_handle hyperv_host::find_virtual_switch(const std::u16string& name) {
  hyperv::wmi::virtual_switch q(*this, _os);
  return first_named(q, name);
}

bool hyperv_host::delete_switch(obj_handle sw) {
  hyperv::wmi::virtual_switch_management_service svc(*this);
  return run_method(svc, u"DeleteSwitch", {{u"VirtualSwitch", get_wmi_object_path(sw).str()}}, nullptr);
}

bool hyperv_host::create_switch_port(obj_handle sw, const std::u16string& display_name, const GUID& port) {
  hyperv::wmi::virtual_switch_management_service svc(*this);
  return run_method(svc, u"CreateSwitchPort",
                    {{u"VirtualSwitch", get_wmi_object_path(sw).str()},
                     {u"Name", guid_to_wstring(port)},
                     {u"FriendlyName", display_name}},
                    nullptr);
}

obj_handle hyperv_host::find_switch_port(const GUID& port) {
  hyperv::wmi::switch_port q(*this);
  return first_named(q, guid_to_wstring(port));
}

bool hyperv_host::delete_switch_port(const GUID& port) {
  hyperv::wmi::virtual_switch_management_service svc(*this);
  return run_method(svc, u"DeleteSwitchPort", {{u"SwitchPort", get_wmi_object_path(find_switch_port(port)).str()}},
                    nullptr);
}

bool hyperv_host::create_internal_ethernet_port(const GUID& port) {
  hyperv::wmi::virtual_switch_management_service svc(*this);
  return run_method(svc, u"CreateInternalEthernetPortDynamicMac",
                    {{u"Name", guid_to_wstring(port)}, {u"FriendlyName", ar_internal_port_name}}, nullptr);
}

obj_handle hyperv_host::find_internal_ethernet_port(const GUID& port) {
  hyperv::wmi::internal_ethernet_port q(*this);
  return first_named(q, guid_to_wstring(port));
}

obj_handle hyperv_host::find_lan_endpoint(const GUID& port) {
  const obj_handle p = find_internal_ethernet_port(port);
  if (p.empty()) return {};
  win32::wmi::associators_of a(*this, p.path());
  a.result_class = u"CIM_LanEndpoint";
  a.execute();
  return a.next();
}

bool hyperv_host::delete_internal_ethernet_port(const GUID& port) {
  hyperv::wmi::virtual_switch_management_service svc(*this);
  return run_method(svc, u"DeleteInternalEthernetPort",
                    {{u"InternalEthernetPort", get_wmi_object_path(find_internal_ethernet_port(port)).str()}}, nullptr);
}

bool hyperv_host::connect_switch_port(const GUID& switch_port, const GUID& internal_port) {
  const std::u16string sp = get_wmi_object_path(find_switch_port(switch_port)).str();
  const std::u16string ep = get_wmi_object_path(find_lan_endpoint(internal_port)).str();
  hyperv::wmi::virtual_switch_management_service svc(*this);
  return run_method(svc, u"ConnectSwitchPort", {{u"SwitchPort", sp}, {u"LANEndpoint", ep}}, nullptr);
}

std::u16string hyperv_host::get_default_external_data_root() {
  const std::u16string root = get_global_setting_folder_setting(*this, u"DefaultExternalDataRoot");
  return root.empty() ? root : hyperv::detail::normalized(root);
}
