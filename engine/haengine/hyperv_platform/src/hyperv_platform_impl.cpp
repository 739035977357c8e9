/*
 * Carries out the platform operations on the local Hyper-V host: creating, finding and registering
 * machines, making and finding virtual disks, and offering switches as networks. Machines are
 * addressed by an identity of the form name@config_path; lookups use the name, while registering
 * and file checks use the path. Paths and sizes are validated before the host is asked for
 * anything. Calls that yield an object return it from new and keep no pointer to it, so the caller
 * takes it over; null means failure. make_hyperv_platform builds the platform, and
 * add_hyperv_platform makes it selectable.
 */
#include "hyperv_platform/hyperv_platform_impl.h"

#include <memory>

#include "hyperv_platform/disk_attribute.h"
#include "hyperv_platform/hyperv_appliance_impl.h"
#include "hyperv_platform/hyperv_paths.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/file_prop_access.h"

namespace virtualization::unified_virtual {

namespace {

std::string u8(const std::u16string& s) { return wstring_to_utf8(s); }

// A file, not a folder (an unreadable attribute is not a folder).
bool is_disk_file(const std::u16string& path) {
  namespace fs = win32::file_system;
  if (path.empty() || !fs::path_exists(path)) return false;
  const uint32_t a = fs::get_attributes(path);
  return a == fs::INVALID_FILE_ATTRIBUTES || !(a & fs::FILE_ATTRIBUTE_DIRECTORY);
}

// The registered machine of that Name, compared exactly.
bool find_machine(hyperv_host& host, const std::u16string& name, virtual_machine& out) {
  // An empty name never matches. Otherwise the first machine of that name is copied to out, which
  // stays unchanged when none is found.
  if (name.empty()) return false;
  for (virtual_machine& vm : host.get_virtual_machines()) {
    if (vm.get_name() == name) {
      out = vm;
      return true;
    }
  }
  return false;
}

}  // namespace

virtual_machine_impl_c* hyperv_platform_impl_c::create_vm(const vm_create_params_s& params) {
  ZKTR_ENTRY("hyperv_platform_impl_c::create_vm");
  vm_definition_s def;
  // The folder is checked first, so a refused one leaves nothing created on the host.
  if (!vm_data_root(params.storage, params.folder, def.data_root)) {
    ZKTR_PRINT(TR_ERROR, "Refused the folder of VM %s: \"%s\" below \"%s\" is not a plain folder name.\n",
               u8(params.name).c_str(), u8(params.folder).c_str(), u8(params.storage).c_str());
    return nullptr;
  }
  def.name = params.name;
  def.generation2 = int32_t(params.uefi);
  virtual_machine vm = _host.construct_vm(def);
  if (vm.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Failed to create VM %s.\n", u8(params.name).c_str());
    return nullptr;
  }
  ZKTR_PRINT(TR_DEBUG, "VM %s is created.\n", u8(params.name).c_str());
  std::u16string config;
  if (_os_code >= 8) {
    // The V2 namespace's settings, which the machine loaded from code 8 on.
    win32::wmi::obj_handle setting =
        vm.system_setting.empty() ? _host.load_virtual_system_setting(vm) : vm.system_setting;
    std::u16string root, file;
    win32::wmi::VARIANT v;
    if (!setting.empty() && setting.get(u"ConfigurationDataRoot", v) && v.vt == win32::wmi::VT_BSTR) root = v.bstrVal;
    win32::wmi::VARIANT f;
    if (!setting.empty() && setting.get(u"ConfigurationFile", f) && f.vt == win32::wmi::VT_BSTR) file = f.bstrVal;
    // Folder and file name are separate properties, so the configuration path has to be put
    // together from both.
    config = win32::file_system::make_normalized_path(root + u"\\" + file);
  } else {
    // Older hosts keep the file below the data root, so "D:\VMs\web" gives "D:\VMs\web\Virtual
    // Machines\", then the machine's name and ".xml".
    config = def.data_root + u"\\Virtual Machines\\" + vm.get_name() + u".xml";
  }
  return new hyperv_vm_impl_c(vm, &_host, config);
}

virtual_machine_impl_c* hyperv_platform_impl_c::get_vm(const std::u16string& identity) {
  virtual_machine vm;
  // Only the name part is looked up, so an identity with or without a path finds the same machine.
  if (!find_machine(_host, split_identity(identity).name, vm)) return nullptr;
  return new hyperv_vm_impl_c(vm, &_host, u"");
}

virtual_machine_impl_c* hyperv_platform_impl_c::register_vm(const std::u16string& identity,
                                                            const vm_register_params_s&) {
  ZKTR_ENTRY("hyperv_platform_impl_c::register_vm");
  const hyperv_identity_s id = split_identity(identity);
  // Registering needs the path part; an identity without '@' fails here before the host is called.
  if (!id.config_path.empty() && _host.register_vm(id.config_path)) {
    ZKTR_PRINT(TR_DEBUG, "Register VM %s successfully.\n", u8(id.config_path).c_str());
    virtual_machine vm;
    // The host is then searched for the identity's name, so success needs both the registration
    // and a machine of exactly that name.
    if (find_machine(_host, id.name, vm)) return new hyperv_vm_impl_c(vm, &_host, id.config_path);
  }
  ZKTR_PRINT(TR_ERROR, "Fail to register VM %s.\n", u8(identity).c_str());
  return nullptr;
}

bool hyperv_platform_impl_c::unregister_vm(virtual_machine_impl_c* vm) {
  ZKTR_ENTRY("hyperv_platform_impl_c::unregister_vm");
  if (!vm) return false;
  const std::u16string name = split_identity(vm->get_id()).name;
  // The empty-name test comes first so that the host is never asked to unregister a nameless
  // machine. The vm object itself is not deleted.
  if (!name.empty() && _host.unregister_vm(name, false)) {
    ZKTR_PRINT(TR_DEBUG, "Unregister VM %s successfully.\n", u8(name).c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to unregister VM %s.\n", u8(name).c_str());
  return false;
}

bool hyperv_platform_impl_c::is_vm_registered(const std::u16string& identity) {
  const std::u16string name = split_identity(identity).name;
  return !name.empty() && _host.vm_exists(name);
}

bool hyperv_platform_impl_c::is_file_existed(const std::u16string& identity, const std::u16string&, bool) {
  const std::string path = u8(split_identity(identity).config_path);
  // The path goes on as a C string, where an embedded NUL would cut it short and test another
  // file. The limit of 4095 counts UTF-8 bytes, not characters.
  if (path.empty() || path.size() > 4095 || path.find('\0') != std::string::npos) return false;
  uint64_t size = 0;
  // An empty file counts as not existing.
  return file_manipulation_n::if_exists(path.c_str(), &size) && size > 0;
}

virtual_object_impl_c* hyperv_platform_impl_c::create_disk(const vdisk_create_params_s& params) {
  ZKTR_ENTRY("hyperv_platform_impl_c::create_disk");
  std::u16string path;
  // The extension follows from the OS code by makes_vhdx, the same test that picks the create call
  // below, so format and file name agree.
  if (!disk_file_path(params.storage, params.vm_folder, params.disk_name, _os_code, path)) {
    ZKTR_PRINT(TR_ERROR, "Refused virtual disk \"%s\" in \"%s\" below \"%s\": not plain names.\n",
               u8(params.disk_name).c_str(), u8(params.vm_folder).c_str(), u8(params.storage).c_str());
    return nullptr;
  }
  uint64_t bytes = 0;
  // This also refuses a sector size of 0, which the division below relies on.
  if (!disk_size_bytes(params.size_mb, params.bytes_per_sector, bytes)) {
    ZKTR_PRINT(TR_ERROR, "Refused virtual disk %s: %llu MB in sectors of %u bytes.\n", u8(path).c_str(),
               (unsigned long long)params.size_mb, unsigned(params.bytes_per_sector));
    return nullptr;
  }
  // An unusual sector size is only warned about; the size has already been cut to whole sectors of
  // it.
  if (!is_usual_sector_size(params.bytes_per_sector))
    ZKTR_PRINT(TR_WARNING, "Virtual disk %s sized in sectors of %u bytes, not a power of two from 512 to 4096.\n",
               u8(path).c_str(), unsigned(params.bytes_per_sector));
  // Comes after the checks, so a refused request leaves no folders behind, and before the create
  // calls, which put the file there.
  win32::file_system::file(path).create_parent_folders();
  ZKTR_PRINT(TR_DEBUG, "HyperV virtual disk path = %s.\n", u8(path).c_str());
  ZKTR_PRINT(TR_DEBUG, "HyperV virtual disk size = %llu.\n", (unsigned long long)bytes);
  p2v::disk_attribute geometry;
  geometry.size = bytes;
  geometry.sector_count = bytes / params.bytes_per_sector;
  geometry.first_value = geometry.second_value = 1;
  geometry.bytes_per_sector = params.bytes_per_sector;

  virtual_hard_disk disk(path, _host, _os_code);
  if (makes_vhdx(_os_code)) {
    // One call makes both kinds of VHDX, with 3 for a thin disk and 2 for a full one; the older
    // format has a separate call for each.
    if (!disk.create(bytes, params.thin ? 3 : 2, u"")) {
      ZKTR_PRINT(TR_DEBUG, "Create virtual hard disk failed, error is %s.\n", u8(disk.get_last_error()).c_str());
      return nullptr;
    }
  } else if (params.thin) {
    if (!disk.create_dynamic(bytes)) {
      ZKTR_PRINT(TR_DEBUG, "Create dynamic disk failed, error is %s.\n", u8(disk.get_last_error()).c_str());
      return nullptr;
    }
  } else if (!disk.create_fixed(bytes)) {
    ZKTR_PRINT(TR_DEBUG, "Create fixed disk failed, error is %s.\n", u8(disk.get_last_error()).c_str());
    return nullptr;
  }
  ZKTR_PRINT(TR_DEBUG, "Successfully create a new disk %s.\n", u8(path).c_str());
  return new hyperv_disk_object_impl_c(path);
}

virtual_object_impl_c* hyperv_platform_impl_c::get_disk(const std::u16string& path) {
  ZKTR_ENTRY("hyperv_platform_impl_c::get_disk");
  // Only the file's presence is tested; its content isn't opened or checked as a virtual disk.
  if (is_disk_file(path)) return new hyperv_disk_object_impl_c(path);
  ZKTR_PRINT(TR_ERROR, "Fail to locate virtual disk %s.\n", u8(path).c_str());
  return nullptr;
}

bool hyperv_platform_impl_c::is_same_disk(virtual_object_impl_c* a, virtual_object_impl_c* b) {
  if (!a || !b) return false;
  const std::u16string x = a->get_id(), y = b->get_id();
  // Compares the path texts, ignoring the case of ASCII letters only. "C:\a.vhd" equals
  // "c:\A.VHD", but "C:/a.vhd" counts as another disk even though it names the same file.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    if (lower(x[i]) != lower(y[i])) return false;
  }
  return true;
}

bool hyperv_platform_impl_c::is_existed(p2v_object_impl_c* descriptor) {
  if (!descriptor) return false;
  switch (descriptor->get_object_type()) {
    case object_disk:
      return is_disk_file(descriptor->get_id());
    case object_vm:
      // A machine exists here when its configuration file does, whether or not it is registered;
      // is_vm_registered answers the other question.
      return is_file_existed(descriptor->get_id(), u"", true);
    default:
      return false;
  }
}

void hyperv_platform_impl_c::get_virtual_networks(const std::u16string&, std::vector<virtual_object_impl_c*>& out) {
  // Drops the old pointers without deleting them, so the caller must have released them before
  // reusing the vector.
  out.clear();
  hyperv::wmi::virtual_switch q(_host, _os_code);
  q.execute();
  for (win32::wmi::obj_handle sw = q.next(); !sw.empty(); sw = q.next())
    out.push_back(new hyperv_vn_object_impl_c(sw, &_host));
}

virtual_object_impl_c* hyperv_platform_impl_c::create_internal_virtual_network(const std::u16string& name,
                                                                               const std::u16string&) {
  GUID guid{};
  if (!_host.get_or_create_virtual_switch(name, &guid)) return nullptr;
  // The switch is fetched again by its GUID, whose text form depends on the namespace version,
  // because the wrapper needs the WMI object.
  win32::wmi::obj_handle sw = _host.find_virtual_switch(guid_to_wstring(guid, is_v2_os(_os_code)));
  return sw.empty() ? nullptr : new hyperv_vn_object_impl_c(sw, &_host);
}

virtual_machine_impl_c* hyperv_platform_impl_c::get_appliance_by_ip(const std::u16string&) {
  // The address is ignored: the appliance is this host, reached over a new local connection. It is
  // also given the address of _host, so the platform should outlive it.
  return new hyperv_appliance_impl_c(
      win32::wmi::connect_local(is_v2_os(_os_code) ? hyperv::v2_namespace : hyperv::v1_namespace), &_host, _os_code);
}

virtual_platform_impl_c* make_hyperv_platform(const virtual_platform_conn_s&) {
  // The OS code is read once and handed on, so the connection's namespace and the platform's later
  // choices rest on the same value.
  const int32_t os = int32_t(win32::get_os_version());
  return new hyperv_platform_impl_c(
      os, win32::wmi::connect_local(is_v2_os(os) ? hyperv::v2_namespace : hyperv::v1_namespace));
}

}  // namespace virtualization::unified_virtual

void add_hyperv_platform(virtual_platform_makers_c& makers) {
  // Stores the maker under the platform's key; no connection is opened until the maker is called.
  makers.add(virtualization::platform_hyperv, virtualization::unified_virtual::make_hyperv_platform);
}
