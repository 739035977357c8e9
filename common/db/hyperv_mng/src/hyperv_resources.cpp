// A machine's resource settings: the kinds' subtypes, the host's templates,
// the management service's add, modify and remove, the second generation's
// network adapters, and the drives and disk images on a machine's controllers.
#include "hyperv_internal.h"
#include "tlog/zktr.h"

namespace hyperv::detail {
namespace {

using win32::wmi::VARIANT;

constexpr const char16_t* v1_subtypes[] = {
    u"Microsoft Synthetic SCSI Controller", u"Microsoft Synthetic DVD Drive", u"Microsoft Synthetic Disk Drive",
    u"Microsoft Virtual CD/DVD Disk",       u"Microsoft Virtual Hard Disk",   u"Microsoft Virtual Floppy Disk",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    u"Microsoft Emulated IDE Controller", u"Microsoft:Hyper-V:SubType:1", nullptr};
constexpr const char16_t* v2_subtypes[] = {
    u"Microsoft:Hyper-V:Synthetic SCSI Controller", u"Microsoft:Hyper-V:Synthetic DVD Drive",
    u"Microsoft:Hyper-V:Synthetic Disk Drive",      u"Microsoft:Hyper-V:Virtual CD/DVD Disk",
    u"Microsoft:Hyper-V:Virtual Hard Disk",         u"Microsoft:Hyper-V:Virtual Floppy Disk",
    u"Microsoft:Hyper-V:Synthetic Ethernet Port",   nullptr, nullptr,
    u"Microsoft:Hyper-V:Emulated Ethernet Port",    nullptr,
    u"Microsoft:Hyper-V:Ethernet Connection",       u"Microsoft:Hyper-V:Emulated IDE Controller",
    u"Microsoft:Hyper-V:SubType:1",                 u"Microsoft:Hyper-V:SubType:2"};

const char16_t* subtype_text(bool v2, int32_t kind) {
  if (kind < 0 || kind > 14) return nullptr;
  return (v2 ? v2_subtypes : v1_subtypes)[kind];
}

obj_handle first_of(win32::wmi::server_proxy& q) {
  q.execute();
  return q.next();
}

// The provider's default among a capabilities object's settings (ValueRole 0).
obj_handle capabilities_default(const ctx& x, const obj_handle& caps, bool skip_unreadable) {
  if (caps.empty()) return {};
  win32::wmi::references_of refs(x.c, caps.path());
  refs.result_class = u"Msvm_SettingsDefineCapabilities";
  refs.execute();
  for (obj_handle r = refs.next(); !r.empty(); r = refs.next()) {
    if (int_of(r, u"ValueRole") != 0) continue;
    VARIANT part;
    if (!r.get(u"PartComponent", part) || part.vt != win32::wmi::VT_BSTR || part.bstrVal.empty()) {
      if (skip_unreadable) continue;
      return {};
    }
    return win32::wmi::get_object(x.c, part.bstrVal);
  }
  return {};
}

obj_handle pool_default_setting(const ctx& x, const std::u16string& pool_path) {
  if (pool_path.empty()) return {};
  win32::wmi::associators_of caps(x.c, _bstr_t(pool_path));
  caps.result_class = u"Msvm_AllocationCapabilities";
  caps.assoc_class = u"Msvm_ElementCapabilities";
  return capabilities_default(x, first_of(caps), false);
}

obj_handle capabilities_default_setting(const ctx& x, const char16_t* subtype) {
  hyperv::wmi::allocation_capabilities q(x.c);
  q.where_equal(u"ResourceSubType", subtype);
  return capabilities_default(x, first_of(q), true);
}

// The machine's current settings (second generation).
obj_handle current_settings(const ctx& x, virtual_machine& vm) {
  win32::wmi::associators_of a(x.c, vm.path());
  a.result_class = u"Msvm_VirtualSystemSettingData";
  a.assoc_class = u"Msvm_SettingsDefineState";
  return first_of(a);
}

std::vector<obj_handle> synthetic_ports(const ctx& x, const obj_handle& settings) {
  std::vector<obj_handle> out;
  if (settings.empty()) return out;
  win32::wmi::associators_of a(x.c, settings.path());
  a.result_class = u"Msvm_SyntheticEthernetPortSettingData";
  a.execute();
  for (obj_handle p = a.next(); !p.empty(); p = a.next()) out.push_back(p);
  return out;
}

}  // namespace

// A like pattern for the "Parent" of a device under h: the InstanceID as it
// stands in h's object path, every backslash doubled (the query's own
// escaping makes each four in its text).
std::u16string parent_pattern(const obj_handle& h) {
  std::u16string out;
  for (char16_t c : text_of(h, u"InstanceID")) {
    if (c == u'\\') out += u'\\';
    out += c;
  }
  return out;
}

obj_handle default_setting_v2(const ctx& x, int32_t kind) {
  const char16_t* sub = subtype_text(true, kind);
  if (!sub) return {};
  hyperv::wmi::resourcepool q(x.c);
  q.where_equal(u"ResourceSubType", sub);
  q.where_equal(u"Primordial", u"True");
  const obj_handle pool = first_of(q);
  return pool_default_setting(x, pool.empty() ? u"" : pool.path().str());
}

std::u16string subtype(bool v2, int32_t kind) {
  ZKTR_ENTRY("get_subtype");
  if (const char16_t* t = subtype_text(v2, kind)) return t;
  ZKTR_PRINT(TR_ERROR, "invalid resource instance type");
  return u"";
}

bool subtype_supportable(bool v2, int32_t kind) {
  if (subtype_text(v2, kind)) return true;
  if (!v2) {
    ZKTR_ENTRY("is_subtype_supportable");
    ZKTR_PRINT(TR_ERROR, "invalid resource instance type");
  }
  return false;
}

obj_handle default_resource_setting(const ctx& x, int32_t kind, const std::u16string& match) {
  auto like = [&](win32::wmi::server_proxy& q) {
    q.where_like(u"InstanceID", match);
    return first_of(q);
  };
  if (kind == 7) {
    hyperv::wmi::memory_setting q(x.c);
    return like(q);
  }
  if (kind == 8) {
    hyperv::wmi::process_setting q(x.c);
    return like(q);
  }
  if (x.v2) {
    if (kind == 3) return capabilities_default_setting(x, v2_subtypes[3]);
    if (kind == 6 || kind == 9) return default_setting_v2(x, kind);
    if (kind == 4 || kind == 5) {
      hyperv::wmi::storage_allocation_setting q(x.c);
      return like(q);
    }
  } else if (kind == 6 || kind == 9) {
    if (kind == 6) {
      hyperv::wmi::synth_ethernet_port_setting q(x.c);
      return like(q);
    }
    hyperv::wmi::emulated_ethernet_port_setting q(x.c);
    return like(q);
  }
  const char16_t* sub = subtype_text(x.v2, kind);
  if (!sub) return {};  // no setting answers an empty subtype
  hyperv::wmi::resource_allocation_setting q(x.c);
  q.where_equal(u"ResourceSubType", sub);
  return like(q);
}

bool manage_resource(const ctx& x, virtual_machine& vm, obj_handle setting, manage_e op) {
  // A template the host did not give is never sent as a setting built from nothing.
  if (setting.empty() || vm.empty()) return false;
  const _bstr_t payload = op == manage_e::remove ? setting.path() : win32::wmi::get_object_text(setting, true, true, false);
  hyperv::wmi::virtual_system_management_service svc(x.c);
  if (!x.v2) {
    const char16_t* method = op == manage_e::add      ? u"AddVirtualSystemResources"
                             : op == manage_e::modify ? u"ModifyVirtualSystemResources"
                                                      : u"RemoveVirtualSystemResources";
    win32::wmi::method_call call = svc.prepare_method(method, obj_handle());
    call.set_param_bstr(op == manage_e::modify ? u"ComputerSystem" : u"TargetSystem", vm.path());
    call.set_param_bstr_array(u"ResourceSettingData", {payload});
    win32::wmi::method_result r = svc.exec_method(call);
    return hyperv::succeeded(r);
  }
  ZKTR_ENTRY("hyperv_server_v2_impl::manage_resource");
  const char16_t* method = op == manage_e::add      ? u"AddResourceSettings"
                           : op == manage_e::modify ? u"ModifyResourceSettings"
                                                    : u"RemoveResourceSettings";
  win32::wmi::method_call call = svc.prepare_method(method, obj_handle());
  if (op == manage_e::add) call.set_param_bstr(u"AffectedConfiguration", vm.path());
  call.set_param_bstr_array(u"ResourceSettings", {payload});
  win32::wmi::method_result r = svc.exec_method(call);
  if (hyperv::succeeded(r)) return true;
  const std::u16string error = hyperv::wmi::concrete_job::get_error_description(r);
  if (x.host) x.host->set_last_error(error);
  const char* verb = op == manage_e::add ? "add" : op == manage_e::modify ? "modify" : "remove";
  ZKTR_PRINT(TR_ERROR, "Failed to %s resources for Virtual Machine %s with error messages:%s.", verb,
             narrow(get_wmi_object_name(vm)).c_str(), narrow(error).c_str());
  return false;
}

bool add_network_adapter_v2(const ctx& x, obj_handle sw, const std::u16string& name, const char16_t* mac,
                            virtual_machine& vm) {
  const obj_handle settings = current_settings(x, vm);
  if (settings.empty()) return false;
  std::vector<std::u16string> before;
  for (const obj_handle& p : synthetic_ports(x, settings)) before.push_back(p.path().str());
  obj_handle adapter = default_setting_v2(x, 6);
  if (adapter.empty()) return false;
  put_text(adapter, u"ElementName", name);
  put_texts(adapter, u"VirtualSystemIdentifiers", {guid_to_wstring(new_guid())});
  if (mac) {
    put_text(adapter, u"Address", mac);
    put_int(adapter, u"StaticMacAddress", 1);
  }
  hyperv::wmi::virtual_system_management_service svc(x.c);
  win32::wmi::method_call call = svc.prepare_method(u"AddResourceSettings", obj_handle());
  call.set_param_bstr(u"AffectedConfiguration", vm.path());
  call.set_param_bstr_array(u"ResourceSettings", {win32::wmi::get_object_text(adapter, true, true, false)});
  win32::wmi::method_result r = svc.exec_method(call);
  if (!hyperv::succeeded(r)) return false;
  obj_handle added;
  for (const obj_handle& p : synthetic_ports(x, settings)) {
    const std::u16string path = p.path().str();
    if (std::find(before.begin(), before.end(), path) == before.end()) {
      added = p;
      break;
    }
  }
  if (added.empty()) return false;
  obj_handle connection = default_setting_v2(x, 11);
  if (connection.empty()) return false;
  put_text(connection, u"Parent", added.path().str());
  put_texts(connection, u"HostResource", {sw.empty() ? u"" : sw.path().str()});
  return manage_resource(x, vm, connection, manage_e::add);
}

std::vector<obj_handle> get_network_adapters_v2(const ctx& x, virtual_machine& vm) {
  return synthetic_ports(x, current_settings(x, vm));
}

bool remove_network_adapter_v2(const ctx& x, const std::u16string& name, virtual_machine& vm) {
  std::u16string id;
  bool found = false;
  for (const obj_handle& a : get_network_adapters_v2(x, vm)) {
    if (text_of(a, u"ElementName") == name || text_of(a, u"InstanceID") == name) {
      id = text_of(a, u"InstanceID");
      found = true;
      break;
    }
  }
  if (!found) return false;
  obj_handle gone = default_setting_v2(x, 6);
  if (gone.empty() || !put_text(gone, u"InstanceID", id)) return false;
  return manage_resource(x, vm, gone, manage_e::remove);
}

// ---- drives and disks ----

obj_handle find_disk_instance(const ctx& x, obj_handle drive, const std::u16string& image) {
  const std::u16string mine = lowered(image);
  if (!x.v2) {
    hyperv::wmi::resource_allocation_setting q(x.c);
    q.where_equal(u"ResourceSubType", v1_subtypes[4]);
    q.where_like(u"Parent", parent_pattern(drive));
    q.execute();
    for (obj_handle s = q.next(); !s.empty(); s = q.next())
      for (const std::u16string& f : texts_of(s, u"Connection"))
        if (lowered(f) == mine) return s;
    return {};
  }
  ZKTR_ENTRY("hyperv_server_v2_impl::find_disk_instance");
  hyperv::wmi::storage_allocation_setting q(x.c);
  q.where_like(u"Parent", parent_pattern(drive));
  const obj_handle s = first_of(q);
  const std::u16string element = text_of(s, u"ElementName");
  if (element.empty()) return {};
  if (element != u"Hard Disk Image") {
    const int64_t type = int_of(s, u"ResourceType");
    const std::u16string sub = text_of(s, u"ResourceSubType");
    if (type < 0 || sub.empty()) return {};
    if (type != 31 || sub != v2_subtypes[4]) {
      ZKTR_PRINT(TR_ERROR, "Cannot find disk instance, elementname: %s, resoucetype: %d, resourcesubtype: %s.",
                 narrow(element).c_str(), int(type), narrow(sub).c_str());
      return {};
    }
    ZKTR_PRINT(TR_DEBUG, "Find disk instance, elementname: %s, resoucetype: %d, resourcesubtype: %s.",
               narrow(element).c_str(), int(type), narrow(sub).c_str());
  }
  for (const std::u16string& f : texts_of(s, u"HostResource"))
    if (lowered(f) == mine) return s;
  return {};
}

obj_handle get_drive_of_ide_controller(const ctx& x, obj_handle controller, uint64_t address) {
  ZKTR_ENTRY("get_drive_of_ide_controller");
  if (controller.empty() || text_of(controller, u"InstanceID").empty()) {
    ZKTR_PRINT(TR_ERROR, "cannot get InstanceID of IDE controller");
    return {};
  }
  hyperv::wmi::resource_allocation_setting q(x.c);
  q.where_equal(x.v2 ? u"AddressOnParent" : u"Address", decimal(address));
  q.where_like(u"Parent", parent_pattern(controller));
  return first_of(q);
}

namespace {
bool add_on(const ctx& x, virtual_machine& vm, int32_t kind, const obj_handle& parent, const char16_t* what,
            const std::vector<std::u16string>& value) {
  obj_handle t = default_resource_setting(x, kind, u"Default");
  if (t.empty() || parent.empty()) return false;
  put_text(t, u"Parent", parent.path().str());
  if (value.size() == 1 && (what == std::u16string(u"Address") || what == std::u16string(u"AddressOnParent")))
    put_text(t, what, value[0]);
  else
    put_texts(t, what, value);
  return manage_resource(x, vm, t, manage_e::add);
}
}  // namespace

bool add_disk_drive(const ctx& x, virtual_machine& vm, obj_handle controller, uint64_t address) {
  return add_on(x, vm, 2, controller, x.v2 ? u"AddressOnParent" : u"Address", {decimal(address)});
}

bool add_hard_disk_image(const ctx& x, virtual_machine& vm, obj_handle drive, int32_t skip, const std::u16string& image) {
  if (skip != 0) return true;
  return add_on(x, vm, 4, drive, x.v2 ? u"HostResource" : u"Connection", {image});
}

bool add_dvd_drive_disk(const ctx& x, virtual_machine& vm, obj_handle controller, obj_handle drive, uint64_t address,
                        int32_t step, const std::u16string& image) {
  if (step == 3) return add_on(x, vm, 1, controller, x.v2 ? u"AddressOnParent" : u"Address", {decimal(address)});
  if (step != 1) return false;
  if (x.v2) {
    ZKTR_ENTRY("hyperv_server_v2_impl::add_dvd_drive_disk");
    const int32_t os = x.host ? x.host->os_version() : 0;
    if (os == 12 || os == 13) {
      ZKTR_PRINT(TR_DEBUG, "Skip attach vmguest.iso to CD/DVD on Windows 2016 platforms.");
      return true;
    }
  }
  return add_on(x, vm, 3, drive, x.v2 ? u"HostResource" : u"Connection", {image});
}

std::vector<std::u16string> get_disk_files(const ctx& x, const std::u16string& owner, bool all_kinds) {
  std::vector<std::u16string> out;
  auto walk = [&](win32::wmi::server_proxy& q, const char16_t* type, const char16_t* files) {
    q.where_equal(u"ResourceType", type);
    q.where_like(u"InstanceID", owner);
    if (!all_kinds) q.where_equal(u"ResourceSubType", subtype_text(x.v2, 4));
    q.execute();
    for (obj_handle s = q.next(); !s.empty(); s = q.next())
      for (const std::u16string& f : texts_of(s, files)) out.push_back(f);
  };
  if (x.v2) {
    hyperv::wmi::storage_allocation_setting q(x.c);
    walk(q, u"31", u"HostResource");
  } else {
    hyperv::wmi::resource_allocation_setting q(x.c);
    walk(q, u"21", u"Connection");
  }
  return out;
}

}  // namespace hyperv::detail
