// The host connection, its two generations' implementations, the object
// look-ups, snapshots and virtual hard disks over the virtualization provider.
#include "hyperv_mng/hyperv.h"

#include "hyperv_internal.h"

#include <algorithm>
#include <initializer_list>

#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/config.h"

using win32::wmi::method_call;
using win32::wmi::method_result;
using win32::wmi::obj_handle;
using win32::wmi::VARIANT;

namespace hyperv::detail {

std::u16string text_of(const obj_handle& h, const char16_t* name) {
  VARIANT v;
  if (h.empty() || !h.get(name, v) || v.vt != win32::wmi::VT_BSTR) return u"";
  return v.bstrVal;
}

std::vector<std::u16string> texts_of(const obj_handle& h, const char16_t* name) {
  VARIANT v;
  std::vector<std::u16string> out;
  if (h.empty() || !h.get(name, v) || !(v.vt & win32::wmi::VT_ARRAY)) return out;
  for (const _bstr_t& t : win32::wmi::bstr_1D_safe_array::get_values(v)) out.push_back(t.str());
  return out;
}

int64_t int_of(const obj_handle& h, const char16_t* name) {
  VARIANT v;
  if (h.empty() || !h.get(name, v) || v.vt == win32::wmi::VT_NULL || v.vt == win32::wmi::VT_EMPTY) return -1;
  if (v.vt == win32::wmi::VT_BSTR) {
    const std::string t = wstring_to_utf8(v.bstrVal);
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(t);
  }
  return (v.vt & win32::wmi::VT_ARRAY) || v.vt == win32::wmi::VT_UNKNOWN ? -1 : v.llVal;
}

bool put_text(obj_handle& h, const char16_t* name, const std::u16string& text) {
  VARIANT v;
  v.vt = win32::wmi::VT_BSTR;
  v.bstrVal = text;
  return h.put(name, v);
}

bool put_texts(obj_handle& h, const char16_t* name, const std::vector<std::u16string>& texts) {
  win32::wmi::bstr_1D_safe_array sa(uint32_t(texts.size()));
  for (size_t i = 0; i < texts.size(); ++i) sa.set_value(int32_t(i), _bstr_t(texts[i]));
  VARIANT v;
  v.vt = win32::wmi::VT_ARRAY | win32::wmi::VT_BSTR;
  v.parray = std::make_shared<win32::wmi::SAFEARRAY>(*sa.array());
  return h.put(name, v);
}

bool put_int(obj_handle& h, const char16_t* name, int32_t n) {
  VARIANT v;
  v.vt = win32::wmi::VT_I4;
  v.llVal = n;
  return h.put(name, v);
}

std::u16string lowered(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return s;
}

std::u16string decimal(uint64_t n) { return utf8_to_wstring(std::to_string(n)); }

std::string narrow(const std::u16string& s) { return wstring_to_utf8(s); }

bool is_guid_text(const std::u16string& s) {
  const bool braced = s.size() == 38 && s.front() == u'{' && s.back() == u'}';
  if (!braced && s.size() != 36) return false;
  const std::u16string g = braced ? s.substr(1, 36) : s;
  for (size_t i = 0; i < g.size(); ++i) {
    const char16_t c = g[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    if (dash ? c != u'-' : !hex) return false;
  }
  return true;
}

bool run_method(win32::wmi::server_proxy& svc, const char16_t* method,
                std::initializer_list<std::pair<const char16_t*, std::u16string>> params, std::u16string* error) {
  method_call call = svc.prepare_method(method, obj_handle());
  for (const auto& [name, value] : params) call.set_param_bstr(name, _bstr_t(value));
  method_result r = svc.exec_method(call);
  const bool ok = hyperv::succeeded(r);
  if (!ok && error) *error = hyperv::wmi::concrete_job::get_error_description(r);
  return ok;
}

}  // namespace hyperv::detail

namespace {

using namespace hyperv::detail;

constexpr const char16_t* realized_snapshot = u"Microsoft:Hyper-V:Snapshot:Realized";

// ---- the implementations ------------------------------------------------------------------

// What both generations share; the operations of the machines' definitions,
// resources, drives and switches are not served by this build and fail.
class impl_base : public hyperv::hyperv_server_impl_i {
 public:
  impl_base(hyperv_server c, hyperv_host* host) : _c(std::move(c)), _host(host) {}

  bool create_virtual_switch(const std::u16string& name, GUID* guid) override {
    return hyperv::detail::create_virtual_switch(_x(), name, guid);
  }
  bool destroy_virtual_system(virtual_machine& vm) override { return hyperv::detail::destroy_virtual_system(_x(), vm); }
  bool rename_vm(virtual_machine& vm, const std::u16string& name) override {
    return hyperv::detail::rename_vm(_x(), *this, vm, name);
  }
  obj_handle load_virtual_system_setting(virtual_machine& vm) override {
    return hyperv::detail::load_virtual_system_setting(_x(), vm);
  }
  bool adjust_boot_source(virtual_machine& vm, obj_handle drive) override {
    return hyperv::detail::adjust_boot_source(_x(), vm, std::move(drive));
  }
  bool is_subtype_supportable(int32_t kind) override { return subtype_supportable(_v2(), kind); }
  std::u16string get_subtype(int32_t kind) override { return subtype(_v2(), kind); }
  obj_handle get_default_resource_setting(virtual_machine&, int32_t kind, const std::u16string& match) override {
    return default_resource_setting(_x(), kind, match);
  }
  bool add_resource_settings(virtual_machine& vm, obj_handle s) override {
    return manage_resource(_x(), vm, std::move(s), manage_e::add);
  }
  bool modify_resource_settings(virtual_machine& vm, obj_handle s) override {
    return manage_resource(_x(), vm, std::move(s), manage_e::modify);
  }
  bool remove_resource_settings(virtual_machine& vm, obj_handle s) override {
    return manage_resource(_x(), vm, std::move(s), manage_e::remove);
  }
  obj_handle find_disk_instance(virtual_machine&, obj_handle drive, const std::u16string& image) override {
    return hyperv::detail::find_disk_instance(_x(), std::move(drive), image);
  }
  obj_handle get_drive_of_ide_controller(virtual_machine&, obj_handle controller, uint64_t address) override {
    return hyperv::detail::get_drive_of_ide_controller(_x(), std::move(controller), address);
  }
  bool add_disk_drive(virtual_machine& vm, obj_handle controller, uint64_t address) override {
    return hyperv::detail::add_disk_drive(_x(), vm, std::move(controller), address);
  }
  bool add_hard_disk_image(virtual_machine& vm, obj_handle drive, int32_t skip, const std::u16string& image) override {
    return hyperv::detail::add_hard_disk_image(_x(), vm, std::move(drive), skip, image);
  }
  bool add_dvd_drive_disk(virtual_machine& vm, obj_handle controller, obj_handle drive, uint64_t address, int32_t step,
                          const std::u16string& image) override {
    return hyperv::detail::add_dvd_drive_disk(_x(), vm, std::move(controller), std::move(drive), address, step, image);
  }
  std::vector<std::u16string> get_disk_files(virtual_machine&, const std::u16string& owner, bool all_kinds) override {
    return hyperv::detail::get_disk_files(_x(), owner, all_kinds);
  }
  bool delete_virtual_switch(obj_handle sw) override { return hyperv::detail::delete_virtual_switch(_x(), std::move(sw)); }

  std::vector<hyperv::snapshot_entry> list_snapshot_settings(const obj_handle& machine) override {
    hyperv::wmi::virtual_system_setting q(_c);
    _list_conditions(q, get_wmi_object_name(machine));
    q.execute();
    std::vector<hyperv::snapshot_entry> out;
    for (obj_handle s = q.next(); !s.empty(); s = q.next()) out.push_back({s, &machine});
    return out;
  }

  bool make_snapshot(obj_handle& snapshot, const std::u16string& machine_path) override {
    if (!_create(machine_path)) return _created_failed(snapshot);
    snapshot = get_last_snapshot_setting(machine_path);
    return !snapshot.empty();
  }

 protected:
  virtual void _list_conditions(hyperv::wmi::virtual_system_setting& q, const std::u16string& machine) = 0;
  virtual bool _create(const std::u16string& machine_path) = 0;
  virtual bool _created_failed(obj_handle& snapshot) = 0;

  obj_handle _last(const std::u16string& machine_path, const char16_t* result_class, const char16_t* assoc_class) {
    win32::wmi::associators_of a(_c, _bstr_t(machine_path));
    a.result_class = result_class;
    a.assoc_class = assoc_class;
    a.execute();
    return a.next();
  }

  virtual bool _v2() const = 0;
  ctx _x() const { return {_c, _host, _v2()}; }

  hyperv_server _c;
  hyperv_host* _host;
};

class v1_impl final : public impl_base {
 public:
  using impl_base::impl_base;

  bool register_vm(const std::u16string& file) override { return register_vm_v1(_x(), file); }
  bool unregister_vm(const std::u16string& name, bool with_snapshots) override {
    return unregister_vm_v1(_x(), name, with_snapshots);
  }

  std::vector<obj_handle> get_network_adapters(virtual_machine& vm) override {
    std::vector<obj_handle> out;
    return vm.query_network_adapters_v1(out);
  }
  bool add_network_adapter(obj_handle sw, const std::u16string& name, const char16_t* mac, int32_t kind,
                           virtual_machine& vm) override {
    return vm.add_network_adapter_v1(std::move(sw), name, mac, kind);
  }
  bool remove_network_adapter(obj_handle sw, const std::u16string& name, virtual_machine& vm) override {
    return vm.remove_network_adapter_v1(std::move(sw), name);
  }

  obj_handle get_snapshot_setting(const std::u16string& id, const std::u16string& machine) override {
    hyperv::wmi::virtual_system_setting q(_c);
    q.where_equal(u"SystemName", machine);
    q.where_like(u"InstanceID", id);
    q.execute();
    return q.next();
  }
  obj_handle get_last_snapshot_setting(const std::u16string& machine_path) override {
    // The class's spelling is the provider's own; WMI compares names without case.
    return _last(machine_path, u"Msvm_VirtualSystemsettingData", u"Msvm_PreviousSettingData");
  }
  bool rename_snapshot(obj_handle snapshot, const std::u16string& name, const std::u16string& machine_path) override {
    if (snapshot.empty() || !put_text(snapshot, u"ElementName", name)) return false;
    hyperv::wmi::virtual_system_management_service svc(_c);
    return run_method(svc, u"ModifyVirtualSystem",
                      {{u"ComputerSystem", machine_path},
                       {u"SystemSettingData", win32::wmi::get_object_text(snapshot, true, true, false).str()}},
                      nullptr);
  }
  bool apply_snapshot(const std::u16string& machine_path, const std::u16string& snapshot_path) override {
    hyperv::wmi::virtual_system_management_service svc(_c);
    return run_method(svc, u"ApplyVirtualSystemSnapshot",
                      {{u"ComputerSystem", machine_path}, {u"SnapshotSettingData", snapshot_path}}, nullptr);
  }
  bool _delete_snapshot(obj_handle snapshot) override {
    hyperv::wmi::virtual_system_management_service svc(_c);
    return run_method(svc, u"RemoveVirtualSystemSnapshot", {{u"SnapshotSettingData", snapshot.path().str()}}, nullptr);
  }

 protected:
  bool _v2() const override { return false; }
  void _list_conditions(hyperv::wmi::virtual_system_setting& q, const std::u16string& machine) override {
    q.where_equal(u"SettingType", u"5");
    q.where_equal(u"SystemName", machine);
  }
  bool _create(const std::u16string& machine_path) override {
    hyperv::wmi::virtual_system_management_service svc(_c);
    return run_method(svc, u"CreateVirtualSystemSnapshot", {{u"SourceSystem", machine_path}}, nullptr);
  }
  bool _created_failed(obj_handle& snapshot) override { return !snapshot.empty(); }
};

class v2_impl final : public impl_base {
 public:
  using impl_base::impl_base;

  bool register_vm(const std::u16string& file) override { return register_vm_v2(_x(), file); }
  // The second generation keeps no links of its own to drop.
  bool unregister_vm(const std::u16string&, bool) override { return true; }
  bool add_network_adapter(obj_handle sw, const std::u16string& name, const char16_t* mac, int32_t,
                           virtual_machine& vm) override {
    return add_network_adapter_v2(_x(), std::move(sw), name, mac, vm);
  }
  std::vector<obj_handle> get_network_adapters(virtual_machine& vm) override { return get_network_adapters_v2(_x(), vm); }
  bool remove_network_adapter(obj_handle, const std::u16string& name, virtual_machine& vm) override {
    return remove_network_adapter_v2(_x(), name, vm);
  }

  obj_handle get_snapshot_setting(const std::u16string& id, const std::u16string& machine) override {
    hyperv::wmi::virtual_system_setting q(_c);
    q.where_equal(u"VirtualSystemIdentifier", machine);
    q.where_equal(u"VirtualSystemType", realized_snapshot);
    q.where_like(u"InstanceID", id);
    q.execute();
    return q.next();
  }
  obj_handle get_last_snapshot_setting(const std::u16string& machine_path) override {
    ZKTR_ENTRY("hyperv::get_last_snapshot_setting");
    return _last(machine_path, u"Msvm_VirtualSystemSettingData", u"Msvm_MostCurrentSnapshotInBranch");
  }
  bool make_snapshot(obj_handle& snapshot, const std::u16string& machine_path) override {
    ZKTR_ENTRY("hyperv::make_snapshot");
    return impl_base::make_snapshot(snapshot, machine_path);
  }
  bool rename_snapshot(obj_handle snapshot, const std::u16string& name, const std::u16string&) override {
    ZKTR_ENTRY("hyperv::rename_snapshot");
    if (snapshot.empty() || !put_text(snapshot, u"ElementName", name)) return false;
    hyperv::wmi::virtual_system_management_service svc(_c);
    std::u16string error;
    if (run_method(svc, u"ModifySystemSettings",
                   {{u"SystemSettings", win32::wmi::get_object_text(snapshot, true, true, false).str()}}, &error))
      return true;
    ZKTR_PRINT(TR_ERROR, "failed to rename snapshot to new name:%s for vm, error %s.", narrow(name).c_str(),
               narrow(error).c_str());
    return false;
  }
  bool apply_snapshot(const std::u16string&, const std::u16string& snapshot_path) override {
    ZKTR_ENTRY("hyperv::apply_snapshot");
    hyperv::wmi::virtual_system_snapshot_service svc(_c);
    std::u16string error;
    if (run_method(svc, u"ApplySnapshot", {{u"Snapshot", snapshot_path}}, &error)) return true;
    ZKTR_PRINT(TR_ERROR, "failed to apply snapshot, with error %s.", narrow(error).c_str());
    return false;
  }
  bool _delete_snapshot(obj_handle snapshot) override {
    ZKTR_ENTRY("hyperv::_delete_snapshot");
    hyperv::wmi::virtual_system_snapshot_service svc(_c);
    std::u16string error;
    if (run_method(svc, u"DestroySnapshot", {{u"AffectedSnapshot", snapshot.path().str()}}, &error)) return true;
    ZKTR_PRINT(TR_ERROR, "failed to delete snapshot, with error %s.", narrow(error).c_str());
    return false;
  }

 protected:
  bool _v2() const override { return true; }
  void _list_conditions(hyperv::wmi::virtual_system_setting& q, const std::u16string& machine) override {
    q.where_equal(u"VirtualSystemType", realized_snapshot);
    q.where_equal(u"VirtualSystemIdentifier", machine);
  }
  bool _create(const std::u16string& machine_path) override {
    hyperv::wmi::virtual_system_snapshot_service svc(_c);
    std::u16string error;
    if (run_method(svc, u"CreateSnapshot", {{u"AffectedSystem", machine_path}, {u"SnapshotType", u"2"}}, &error))
      return true;
    _error = error;
    return false;
  }
  bool _created_failed(obj_handle&) override {
    ZKTR_ENTRY("hyperv::make_snapshot");
    ZKTR_PRINT(TR_ERROR, "failed to make snapshot to vm, error %s.", narrow(_error).c_str());
    return false;
  }

 private:
  std::u16string _error;
};

}  // namespace

// ---- jobs -------------------------------------------------------------------------------------

uint32_t hyperv::job_timeout_s() { return cfg_get_uint("HyperVJobTimeout", default_job_timeout_s); }

bool hyperv::succeeded(method_result& r) {
  // No out-parameters, or no return value among them, is a failure, whatever
  // the absent value reads as.
  VARIANT rv;
  if (r.out_params.empty() || !r.out_params.get(u"ReturnValue", rv) || rv.vt == win32::wmi::VT_NULL ||
      rv.vt == win32::wmi::VT_EMPTY)
    return false;
  r.set_max_polls(std::max<uint32_t>(1, job_timeout_s()));
  return r.succeeded();
}

std::unique_ptr<hyperv::hyperv_server_impl_i> hyperv::make_v1_impl(hyperv_server c, hyperv_host* host) {
  return std::make_unique<v1_impl>(std::move(c), host);
}
std::unique_ptr<hyperv::hyperv_server_impl_i> hyperv::make_v2_impl(hyperv_server c, hyperv_host* host) {
  return std::make_unique<v2_impl>(std::move(c), host);
}
bool hyperv::is_v2_impl(const hyperv_server_impl_i& impl) { return dynamic_cast<const v2_impl*>(&impl) != nullptr; }

// ---- look-ups -----------------------------------------------------------------------------------

std::u16string get_wmi_object_name(const obj_handle& h) { return text_of(h, u"Name"); }

_bstr_t get_wmi_object_path(const obj_handle& h) { return h.empty() ? _bstr_t() : h.path(); }

std::u16string get_escaped_instance_id(obj_handle h) {
  std::u16string out;
  for (char16_t c : text_of(h, u"InstanceID")) {
    if (c == u'\\') {
      out += u"\\\\\\\\";
      continue;
    }
    out += c;
  }
  return out;
}

std::u16string get_global_setting_folder_setting(hyperv_host& host, const std::u16string& property) {
  ZKTR_ENTRY("get_global_setting_folder_setting");
  hyperv::wmi::management_service_setting q(host);
  q.execute();
  const obj_handle s = q.next();
  if (s.empty()) {
    ZKTR_PRINT(TR_ERROR, "VMMS service is invalid!");
    return u"";
  }
  return text_of(s, property.c_str());
}

// ---- the host connection ------------------------------------------------------------------------

hyperv_host::hyperv_host(hyperv_server c, int32_t os_code) : hyperv_server(std::move(c)), _os(os_code) {
  const hyperv_server& mine = *this;
  impl = hyperv::is_v2(os_code) ? hyperv::make_v2_impl(mine, this) : hyperv::make_v1_impl(mine, this);
}

hyperv_host::~hyperv_host() { impl.reset(); }

bool hyperv_host::vm_exists(const std::u16string& name) {
  hyperv::wmi::computer_system q(*this);
  q.where_equal(u"Name", name);
  q.execute();
  return !q.next().empty();
}

bool hyperv_host::get_or_create_virtual_switch(const std::u16string& display_name, GUID* guid) {
  hyperv::wmi::virtual_switch q(*this, _os);
  q.where_equal(u"ElementName", display_name);
  q.execute();
  if (const obj_handle sw = q.next(); !sw.empty()) {
    const std::u16string name = get_wmi_object_name(sw);
    if (name.empty()) return false;
    *guid = wstring_to_guid(name);
    return true;
  }
  *guid = new_guid();
  return impl->create_virtual_switch(display_name, guid);
}

bool hyperv_host::create_ar_internal_network(GUID* sw, GUID* internal_port, GUID* sw_port) {
  if (hyperv::is_v2(_os)) {
    *internal_port = GUID();
    *sw_port = GUID();
    return get_or_create_virtual_switch(ar_switch_name, sw);
  }
  // Each GUID is handed out as it is made; a failed step undoes the earlier ones.
  *sw = new_guid();
  if (!impl->create_virtual_switch(ar_switch_name, sw)) return false;
  const obj_handle made = find_virtual_switch(guid_to_wstring(*sw));
  *sw_port = new_guid();
  if (!create_switch_port(made, ar_switch_port_name, *sw_port)) {
    delete_virtual_switch(made);
    return false;
  }
  *internal_port = new_guid();
  if (!create_internal_ethernet_port(*internal_port)) {
    delete_switch_port(*sw_port);
    delete_virtual_switch(made);
    return false;
  }
  if (connect_switch_port(*sw_port, *internal_port)) return true;
  delete_internal_ethernet_port(*internal_port);
  delete_switch_port(*sw_port);
  delete_virtual_switch(made);
  return false;
}

bool hyperv_host::add_regular_network_adapter(obj_handle sw, const char16_t* mac, virtual_machine& vm) {
  return impl->add_network_adapter(std::move(sw), regular_adapter_name, mac, 6, vm);
}

bool hyperv_host::remove_regular_network_adapter(obj_handle sw, virtual_machine& vm) {
  return impl->remove_network_adapter(std::move(sw), regular_adapter_name, vm);
}

// ---- machines -----------------------------------------------------------------------------------

std::vector<obj_handle>& virtual_machine::get_network_adapters(std::vector<obj_handle>& out) {
  out = _host->impl->get_network_adapters(*this);
  return out;
}
bool virtual_machine::add_resource_settings(obj_handle s) { return _host->impl->add_resource_settings(*this, s); }
bool virtual_machine::remove_resource_settings(obj_handle s) { return _host->impl->remove_resource_settings(*this, s); }
obj_handle virtual_machine::get_default_resource_setting(int32_t kind, const std::u16string& match) {
  return _host->impl->get_default_resource_setting(*this, kind, match);
}

std::vector<obj_handle>& virtual_machine::query_network_adapters_v1(std::vector<obj_handle>& out) {
  win32::wmi::associators_of settings(*_host, path());
  settings.result_class = u"Msvm_VirtualSystemSettingData";
  settings.execute();
  for (obj_handle s = settings.next(); !s.empty(); s = settings.next()) {
    VARIANT type;
    if (!s.get(u"SettingType", type) || type.vt == win32::wmi::VT_NULL || int32_t(type.llVal) != 3) continue;
    win32::wmi::associators_of ports(*_host, s.path());
    ports.assoc_class = u"Msvm_VirtualSystemSettingDataComponent";
    ports.result_class = u"Msvm_SyntheticEthernetPortSettingData";
    ports.execute();
    for (obj_handle p = ports.next(); !p.empty(); p = ports.next()) out.push_back(p);
    break;
  }
  return out;
}

bool virtual_machine::add_network_adapter_v1(obj_handle sw, const std::u16string& name, const char16_t* mac,
                                             int32_t kind) {
  std::vector<std::u16string> connection{u""};
  if (!sw.empty()) {
    const GUID port = new_guid();
    if (!_host->create_switch_port(sw, name, port)) return false;
    connection = {get_wmi_object_path(_host->find_switch_port(port)).str()};
  }
  obj_handle setting = get_default_resource_setting(kind, u"Default");
  if (setting.empty()) return false;
  put_texts(setting, u"Connection", connection);
  put_text(setting, u"ElementName", name);
  if (kind == 6) put_texts(setting, u"VirtualSystemIdentifiers", {guid_to_wstring(new_guid())});
  if (mac) {
    put_text(setting, u"Address", mac);
    VARIANT on;
    on.vt = win32::wmi::VT_I4;
    on.llVal = 1;
    setting.put(u"StaticMacAddress", on);
  }
  return add_resource_settings(setting);
}

obj_handle virtual_machine::find_network_adapter_v1(const std::u16string& name, obj_handle sw) {
  const std::u16string switch_name = get_wmi_object_name(sw);
  std::vector<obj_handle> adapters;
  for (const obj_handle& a : get_network_adapters(adapters)) {
    if (text_of(a, u"ElementName") != name) continue;
    VARIANT connection;
    if (!a.get(u"Connection", connection)) continue;
    for (const _bstr_t& path : win32::wmi::bstr_1D_safe_array::get_values(connection)) {
      const obj_handle port = win32::wmi::get_object(*_host, path.str());
      if (port.empty() || text_of(port, u"ElementName") != name) continue;
      win32::wmi::associators_of on(*_host, port.path());
      on.assoc_class = u"Msvm_HostedAccessPoint";
      on.result_class = u"Msvm_VirtualSwitch";
      on.execute();
      if (get_wmi_object_name(on.next()) == switch_name) return a;
    }
  }
  return {};
}

bool virtual_machine::remove_network_adapter_v1(obj_handle sw, const std::u16string& name) {
  const obj_handle adapter = find_network_adapter_v1(name, std::move(sw));
  if (adapter.empty() || !remove_resource_settings(adapter)) return false;
  VARIANT connection;
  if (!adapter.get(u"Connection", connection)) return true;
  for (const _bstr_t& path : win32::wmi::bstr_1D_safe_array::get_values(connection)) {
    const obj_handle port = win32::wmi::get_object(*_host, path.str());
    if (port.empty()) continue;
    return _host->delete_switch_port(wstring_to_guid(get_wmi_object_name(port)));
  }
  return true;
}

// ---- virtual hard disks -------------------------------------------------------------------------

bool virtual_hard_disk::_run(win32::wmi::server_proxy& q, method_call& call) {
  method_result r = q.exec_method(call);
  if (r.out_params.empty()) return false;  // the last error stays as it was
  if (hyperv::succeeded(r)) return true;
  _last_error = hyperv::wmi::concrete_job::get_error_description(r);
  return false;
}

bool virtual_hard_disk::create_fixed(uint64_t size) {
  hyperv::wmi::image_management_service q(_connection);
  method_call call = q.prepare_method(u"CreateFixedVirtualHardDisk", obj_handle());
  call.set_param_bstr(u"Path", _bstr_t(_path));
  call.set_param_bstr(u"MaxInternalSize", _bstr_t(decimal(size)));
  return _run(q, call);
}

bool virtual_hard_disk::create_dynamic(uint64_t size) {
  hyperv::wmi::image_management_service q(_connection);
  method_call call = q.prepare_method(u"CreateDynamicVirtualHardDisk", obj_handle());
  call.set_param_bstr(u"Path", _bstr_t(_path));
  call.set_param_bstr(u"MaxInternalSize", _bstr_t(decimal(size)));
  return _run(q, call);
}

bool virtual_hard_disk::create_differencing(std::u16string parent, uint64_t size) {
  hyperv::wmi::image_management_service q(_connection);
  method_call call = q.prepare_method(u"CreateDifferencingVirtualHardDisk", obj_handle());
  call.set_param_bstr(u"Path", _bstr_t(_path));
  call.set_param_bstr(u"ParentPath", _bstr_t(parent));
  call.set_param_bstr(u"MaxInternalSize", _bstr_t(decimal(size)));
  return _run(q, call);
}

bool virtual_hard_disk::create(uint64_t size, int32_t type, std::u16string parent) {
  const hyperv_server v2 = win32::wmi::connect_local(hyperv::v2_namespace);
  hyperv::wmi::image_management_service q(v2);
  obj_handle setting = q.get_object(u"Msvm_VirtualHardDiskSettingData").spawn_instance();
  if (setting.empty()) {
    _last_error = u"The second generation's virtual hard disk settings cannot be reached";
    return false;
  }
  const std::pair<const char16_t*, std::u16string> props[] = {
      {u"Path", _path},
      {u"Caption", u"Virtual Hard Disk Setting Data"},
      {u"Description", u"Setting Data for a Virtual Hard Disk"},
      {u"ParentPath", parent},
      {u"Type", utf8_to_wstring(std::to_string(type))},
      {u"Format", u"3"},
      {u"MaxInternalSize", decimal(size)},
      {u"BlockSize", u"0"},
      {u"LogicalSectorSize", u"0"},
      {u"PhysicalSectorSize", u"0"},
  };
  for (const auto& [name, value] : props) put_text(setting, name, value);
  method_call call = q.prepare_method(u"CreateVirtualHardDisk", obj_handle());
  call.set_param_bstr(u"VirtualDiskSettingData", win32::wmi::get_object_text(setting, false, false, true));
  return _run(q, call);
}

bool virtual_hard_disk::attach() {
  hyperv::wmi::image_management_service q(_connection);
  const bool v2 = hyperv::is_v2(_os);
  method_call call = q.prepare_method(v2 ? u"AttachVirtualHardDisk" : u"Mount", obj_handle());
  call.set_param_bstr(u"Path", _bstr_t(_path));
  if (v2) {
    call.set_param_int(u"AssignDriveLetter", 0);
    call.set_param_int(u"ReadOnly", 0);
  }
  return _run(q, call);
}

bool virtual_hard_disk::is_mounted() {
  hyperv::wmi::mounted_storage_image q(_connection);
  q.execute();
  const std::u16string mine = lowered(_path);
  for (obj_handle m = q.next(); !m.empty(); m = q.next()) {
    const std::u16string name = get_wmi_object_name(m);
    if (!name.empty() && lowered(name) == mine) return true;
  }
  return false;
}

bool virtual_hard_disk::detach() {
  if (!hyperv::is_v2(_os)) {
    hyperv::wmi::image_management_service q(_connection);
    method_call call = q.prepare_method(u"Unmount", obj_handle());
    call.set_param_bstr(u"Path", _bstr_t(_path));
    return _run(q, call);
  }
  hyperv::wmi::mounted_storage_image q(_connection);
  q.execute();
  const std::u16string mine = lowered(_path);
  bool result = false;
  for (obj_handle m = q.next(); !m.empty(); m = q.next()) {
    const std::u16string name = get_wmi_object_name(m);
    if (name.empty() || lowered(name) != mine) continue;
    method_call call = q.prepare_method(u"DetachVirtualHardDisk", m);
    method_result r = q.exec_method(call);
    if (r.out_params.empty()) return false;
    result = hyperv::succeeded(r);
    if (!result) _last_error = hyperv::wmi::concrete_job::get_error_description(r);
  }
  return result;
}

bool virtual_hard_disk::get_setting_data(const std::u16string& path, std::u16string& result) {
  hyperv::wmi::image_management_service q(_connection);
  method_call call = q.prepare_method(u"GetVirtualHardDiskSettingData", obj_handle());
  call.set_param_bstr(u"Path", _bstr_t(path));
  method_result r = q.exec_method(call);
  if (r.out_params.empty()) return false;
  result = text_of(r.out_params, u"SettingData");
  if (hyperv::succeeded(r)) return true;
  _last_error = hyperv::wmi::concrete_job::get_error_description(r);
  return false;
}
