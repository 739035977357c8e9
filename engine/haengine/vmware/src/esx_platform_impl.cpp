// The unified platform over an ESX host or a vCenter Server: short
// compositions of the server object's operations, their results wrapped in
// the VMware objects of the interface.
#include <cstring>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "vmware/esx_impl.h"

namespace {

// One past the last valid index, used as the answer for "no such guest". Valid indexes are 0 to
// no_guest - 1, so a test against no_guest must come before guest_id_of is called.
constexpr int32_t no_guest = esx_n::guest_os_count;

// A linear, case-sensitive search of the guest id table. The callers hold ids as text and get the
// index from here, so they don't depend on the order of that table.
int32_t guest_index(const char* id) {
  for (int32_t i = 0; i < esx_n::guest_os_count; ++i)
    if (std::strcmp(esx_n::guest_id_of(i), id) == 0) return i;
  return no_guest;
}

std::u16string lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

}  // namespace

// Maps the caller's system code and word width to an index in the guest id table. The code is
// matched against the rows, not used as a position: 11 is found in the eleventh row, and 10, which
// has no row, gives no_guest.
int32_t esx_guest_index(uint32_t os_code, bool is_x86) {
  struct row_s {
    uint32_t code;
    const char *x86, *x64;
  };
  // A nullptr marks a width for which the system has no id: code 0 with is_x86 false gives
  // no_guest, as does code 6 with is_x86 true.
  static constexpr row_s rows[] = {
      {0, "win2000ProGuest", nullptr},
      {1, "winXPProGuest", "winXPPro64Guest"},
      {2, "winNetEnterpriseGuest", "winNetEnterprise64Guest"},
      {3, "winNetEnterpriseGuest", "winNetEnterprise64Guest"},
      {4, "winVistaGuest", "winVista64Guest"},
      {5, "winLonghornGuest", "winLonghorn64Guest"},
      {6, nullptr, "windows7Server64Guest"},
      {7, "windows7Guest", "windows7_64Guest"},
      {8, nullptr, "windows8Server64Guest"},
      {9, "windows8Guest", "windows8_64Guest"},
      {11, nullptr, "windows8Server64Guest"},
      {12, "windows9Guest", "windows9_64Guest"},
      {13, nullptr, "windows9Server64Guest"},
      {100, "rhel5Guest", "rhel5_64Guest"},
      {101, "rhel6Guest", "rhel6_64Guest"},
  };
  for (const row_s& r : rows)
    if (r.code == os_code) {
      const char* id = is_x86 ? r.x86 : r.x64;
      return id ? guest_index(id) : no_guest;
    }
  return no_guest;
}

// Lowers a guest type that the host's version is too old for; other types pass unchanged. For
// windows9_64Guest, a 5.1 host gives windows8_64Guest, a 5.5 host keeps it from build 3116895 on,
// and a 6.0 host keeps it whatever the build. On 5.0 it becomes windows7Server64Guest.
int32_t esx_guest_index_for_host(int32_t index, int32_t major, int32_t minor, int64_t build) {
  ZKTR_ENTRY("esx_platform_impl_c::convert_os_version_to_os_identifier");
  // An index outside the table gives an empty id, which belongs to neither family, so no_guest
  // comes back as it went in.
  const std::string id = index >= 0 && index < no_guest ? esx_n::guest_id_of(index) : "";
  const bool windows8 = id == "windows8_64Guest" || id == "windows8Server64Guest";
  const bool windows9 = id == "windows9_64Guest" || id == "windows9Guest" || id == "windows9Server64Guest";
  if (!windows8 && !windows9) return index;
  if (major < 5 || (major == 5 && minor < 1)) {
    ZKTR_PRINT(TR_DEBUG, "Version 5.0 and below does not support windows 8 x64 well, set to win7 x64.\n");
    return guest_index("windows7Server64Guest");
  }
  // Hosts below 5.1 have already left, so a windows8 type that gets here is supported and
  // !windows9 lets it through. Only windows9 types on a host too old for them go on to the
  // replacements, each of which keeps the width and the server or desktop kind.
  if (major >= 6 || (major == 5 && minor == 5 && build >= 3116895) || !windows9) return index;
  ZKTR_PRINT(TR_DEBUG,
             "Version 6.0 below and not Version 5.5 Update3 does not support windows 10 Guest VM type, set to win8.\n");
  if (id == "windows9_64Guest") return guest_index("windows8_64Guest");
  if (id == "windows9Guest") return guest_index("windows8Guest");
  return guest_index("windows8Server64Guest");
}

// Cuts the text from the right: first the file, then the folder, then the datastore. "[ds1]
// vm/a/disk.vmdk" gives file "disk.vmdk", folder "vm/a" and name "ds1". A part whose separator is
// absent leaves its output untouched, so callers should pass in empty strings.
void parse_vmdk_file_path(const std::u16string& path, std::u16string& ds_name, std::u16string& folder,
                          std::u16string& file) {
  ZKTR_ENTRY("parse_vmdk_file_path");
  std::u16string copy = path;
  if (const size_t slash = copy.rfind(u'/'); slash != std::u16string::npos) {
    file = copy.substr(slash + 1);
    copy.resize(slash);
  }
  if (const size_t close = copy.find(u']'); close != std::u16string::npos) {
    // The 2 steps over the bracket and the space after it. The size test keeps substr from
    // throwing when nothing follows: "[ds1]" has its bracket at 4, and 6 is past its size of 5.
    folder = close + 2 <= copy.size() ? copy.substr(close + 2) : std::u16string();
    copy.resize(close);
  }
  if (const size_t open = copy.find(u'['); open != std::u16string::npos) ds_name = copy.substr(open + 1);
  ZKTR_PRINT(TR_DEBUG, "vdisk_path %s, after parsed, ds_name %s, folder_path %s, file_path %s.\n",
             wstring_to_utf8(path).c_str(), wstring_to_utf8(ds_name).c_str(), wstring_to_utf8(folder).c_str(),
             wstring_to_utf8(file).c_str());
}

esx_platform_impl_c::esx_platform_impl_c(const std::u16string& server, const std::u16string& user_name,
                                         const std::u16string& password, int32_t port, bool secure)
    : _server(std::make_shared<esx_server_ref_s>()) {
  // The server sits inside a shared holder that every machine object also gets. The destructor
  // empties the holder rather than just letting go of it, so machine objects that outlive the
  // platform find a null server and refuse their calls.
  _server->server = std::make_unique<esx_n::server_c>(server, user_name, password, port, secure);
}

esx_platform_impl_c::~esx_platform_impl_c() {
  // The session logs out now, whoever still holds an object of this platform.
  _server->server.reset();
}

int32_t esx_platform_impl_c::get_platform_type() {
  ZKTR_ENTRY("esx_platform_impl_c::get_platform_type");
  return server().is_esx() ? virtualization::platform_esx
         : server().is_vc() ? virtualization::platform_vcenter
                            : virtualization::platform_none;
}

bool esx_platform_impl_c::is_uefi_supported(const std::u16string& host) { return server().is_uefi_supported(host); }

// Needs set_platform_info or host_ha_info to have run before; until then the version is empty.
std::string esx_platform_impl_c::get_version() {
  return _info ? server().get_virtual_platform_version(*_info) : std::string();
}

// Keeps a copy of its own and wipes the password in that copy only. Whoever needs the password has
// to use the caller's settings, as host_ha_info does.
void esx_platform_impl_c::set_platform_info(const p2v_platform_info_s& info) {
  _info = std::make_unique<p2v_platform_info_s>(info);
  _info->password.clear();
}

// Each object is allocated here and no pointer to it is kept, so releasing them falls to the
// caller. Pointers already in out are dropped without being deleted.
void esx_platform_impl_c::get_virtual_networks(const std::u16string& host, std::vector<virtual_object_impl_c*>& out) {
  ZKTR_ENTRY("esx_platform_impl_c::get_virtual_networks");
  out.clear();
  for (const virtual_network_s& n : server().get_virtual_networks(host)) out.push_back(new esx_vn_object_impl_c(n));
}

virtualization::virtual_object_impl_c* esx_platform_impl_c::create_internal_virtual_network(
    const std::u16string& name, const std::u16string&) {
  ZKTR_ENTRY("esx_platform_impl_c::create_internal_virtual_network");
  const std::u16string host = _info ? _info->host_system : std::u16string();
  return new esx_vn_object_impl_c(server().create_internal_switch(host, name));
}

bool esx_platform_impl_c::delete_internal_virtual_network(virtual_object_impl_c* network) {
  ZKTR_ENTRY("esx_platform_impl_c::delete_internal_virtual_network");
  // The cast gives null both for a null pointer and for a network object of another platform, so
  // one test refuses the two.
  auto* vn = dynamic_cast<esx_vn_object_impl_c*>(network);
  if (!server().implementation() || !vn) return false;
  return server().delete_virtual_switch(_info ? _info->host_system : std::u16string(), vn->network().name);
}

// Settles the guest type first, then the folder, and only then asks the server to create the
// machine. Nothing has been created when the storage lookup fails, so that exit has nothing to
// undo.
virtualization::virtual_machine_impl_c* esx_platform_impl_c::create_vm(const virtualization::vm_create_params_s& p) {
  ZKTR_ENTRY("esx_platform_impl_c::create_vm");
  int32_t index = esx_guest_index(p.os_type, p.is_x86);
  const std::string id = index < no_guest ? esx_n::guest_id_of(index) : "";
  // Only these ids can be changed by esx_guest_index_for_host, so for others the host isn't asked
  // for its version. If the version can't be read, the index from the table is used as it is.
  if (id == "windows8_64Guest" || id == "windows8Server64Guest" || id == "windows9_64Guest" ||
      id == "windows9Guest" || id == "windows9Server64Guest") {
    int32_t major = 0, minor = 0, update = 0;
    int64_t build = 0;
    if (server().get_host_version(p.host_system, major, minor, update, build))
      index = esx_guest_index_for_host(index, major, minor, build);
  }
  esx_n::storage_s storage;
  if (!server().implementation() || !server().get_storage(p.storage, storage)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get storage %s.\n", wstring_to_utf8(p.storage).c_str());
    return nullptr;
  }
  std::u16string folder = p.folder;
  // On vSAN the machine's configuration goes into the folder where its first disk already lies, in
  // place of the folder asked for. With first disk "[vsan1] abc/d.vmdk" on storage vsan1, the
  // folder becomes "abc". A disk on another datastore leaves the folder alone, since its path
  // means nothing on this one.
  if (lower(storage.type) == u"vsan" && !p.first_disk.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Relocate the vm path %s from vmdk file name %s on vsan datastore.\n",
               wstring_to_utf8(folder).c_str(), wstring_to_utf8(p.first_disk).c_str());
    std::u16string ds_name, disk_folder, file;
    parse_vmdk_file_path(p.first_disk, ds_name, disk_folder, file);
    if (ds_name == storage.name) {
      ZKTR_PRINT(TR_DEBUG, "Replace the vm path %s with %s on vsan datastore.\n", wstring_to_utf8(folder).c_str(),
                 wstring_to_utf8(disk_folder).c_str());
      folder = disk_folder;
    } else {
      ZKTR_PRINT(TR_DEBUG, "Datastore path is different, storage name %s, ds_name %s.\n",
                 wstring_to_utf8(storage.name).c_str(), wstring_to_utf8(ds_name).c_str());
    }
  }
  // The path has no datastore prefix, as in "abc/vm1.vmx"; the storage id goes along separately.
  // The value returned is the path by which the new object looks its machine up.
  const std::u16string made = server().create_vm(p.name, p.data_center, p.compute_resource, p.resource_pool, p.storage,
                                                 folder + u"/" + p.name + u".vmx", index);
  if (made.empty()) {
    ZKTR_PRINT(TR_ERROR, "fail to create vm\n");
    return nullptr;
  }
  return new esx_vm_impl_c(made, _server);
}

virtualization::virtual_machine_impl_c* esx_platform_impl_c::get_vm(const std::u16string& cfg_path) {
  ZKTR_ENTRY("esx_platform_impl_c::get_vm");
  // The constructor of esx_vm_impl_c can't report a failed lookup, so the path is tried here
  // first. A valid path is therefore looked up twice.
  if (!server().get_virtual_machine(cfg_path).is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Get VM: VM is not valid!\n");
    return nullptr;
  }
  return new esx_vm_impl_c(cfg_path, _server);
}

virtualization::virtual_machine_impl_c* esx_platform_impl_c::register_vm(
    const std::u16string& cfg_path, const virtualization::vm_register_params_s& p) {
  ZKTR_ENTRY("esx_platform_impl_c::register_vm");
  if (server().implementation() &&
      server().register_vm(p.name, p.data_center, p.compute_resource, cfg_path, p.resource_pool))
    return new esx_vm_impl_c(cfg_path, _server);
  ZKTR_PRINT(TR_ERROR, "fail to register vm\n");
  return nullptr;
}

bool esx_platform_impl_c::unregister_vm(virtualization::virtual_machine_impl_c* vm) {
  ZKTR_ENTRY("esx_platform_impl_c::unregister_vm");
  // Null for a null argument and for a machine of another platform alike. The object itself isn't
  // deleted here, even when the machine has been unregistered.
  auto* esx = dynamic_cast<esx_vm_impl_c*>(vm);
  if (!esx) {
    ZKTR_PRINT(TR_ERROR, "the input virtual machine object for ESX platform is NULL.\n");
    return false;
  }
  return esx->unregister();
}

virtualization::virtual_machine_impl_c* esx_platform_impl_c::get_appliance_by_ip(const std::u16string& address) {
  ZKTR_ENTRY("esx_platform_impl_c::get_appliance_by_ip");
  // The true asks for the configuration path, which the machine object is built from;
  // get_host_system_id passes false because it needs the object id.
  const std::u16string path = server().get_appliance_by_ip(address, true);
  if (path.empty()) {
    ZKTR_PRINT(TR_ERROR, "cannot find the appliance of ip %s\n", wstring_to_utf8(address).c_str());
    return nullptr;
  }
  return new esx_vm_impl_c(path, _server);
}

std::u16string esx_platform_impl_c::get_host_system_id(const std::u16string& address) {
  ZKTR_ENTRY("esx_platform_impl_c::_get_host_system_id");
  const std::u16string id = server().get_appliance_by_ip(address, false);
  if (id.empty()) {
    ZKTR_PRINT(TR_ERROR, "cannot get host system id for ip %s\n", wstring_to_utf8(address).c_str());
    return std::u16string();
  }
  return server().get_virtual_machine_by_id(id).get_host_id();
}

bool esx_platform_impl_c::is_vm_registered(const std::u16string& cfg_path) {
  ZKTR_ENTRY("esx_platform_impl_c::is_vm_registered");
  return server().implementation() && server().is_vm_registered(cfg_path);
}

// The server takes the storage before the path, the reverse of this signature. Both are strings,
// so the compiler wouldn't notice a swap.
bool esx_platform_impl_c::is_file_existed(const std::u16string& path, const std::u16string& storage, bool) {
  return server().is_file_existed(storage, path);
}

virtualization::virtual_object_impl_c* esx_platform_impl_c::create_disk(const virtualization::vdisk_create_params_s& p) {
  ZKTR_ENTRY("esx_platform_impl_c::create_disk");
  // The path handed over is relative to the storage, such as "vm1/disk1.vmdk", while the one that
  // comes back can carry the datastore's name in front. The returned text is what the disk object
  // is built from, not the one put together here.
  const std::u16string made = server().create_vmdk(p.data_center, p.appliance, p.storage,
                                                   p.vm_folder + u"/" + p.disk_name + u".vmdk", p.size_mb, p.thin);
  if (made.empty()) {
    ZKTR_PRINT(TR_ERROR, "fail to create virtual disk\n");
    return nullptr;
  }
  return new esx_disk_object_impl_c(made);
}

// Wraps the path without asking the server, so getting an object doesn't show that the file is
// there; is_existed can be asked for that.
virtualization::virtual_object_impl_c* esx_platform_impl_c::get_disk(const std::u16string& path) {
  ZKTR_ENTRY("esx_platform_impl_c::get_disk");
  return new esx_disk_object_impl_c(path);
}

bool esx_platform_impl_c::destroy_disk(virtual_object_impl_c* disk, const virtualization::vdisk_create_params_s& p) {
  ZKTR_ENTRY("esx_platform_impl_c::destroy_disk");
  if (!disk || !server().implementation() || !server().remove_vmdk(p.data_center, p.appliance, disk->get_id())) {
    ZKTR_PRINT(TR_ERROR, "fail to destroy virtual disk\n");
    return false;
  }
  return true;
}

int32_t esx_platform_impl_c::get_error_code() { return server().error_holder().get_error_code(); }

// Only disks and machines are looked up as files: the location names the storage and the id the
// path. Null and objects of other kinds give false without a call to the server.
bool esx_platform_impl_c::is_existed(virtualization::p2v_object_impl_c* descriptor) {
  ZKTR_ENTRY("esx_platform_impl_c::is_existed");
  if (!descriptor) return false;
  const int32_t kind = descriptor->get_object_type();
  if (kind != virtualization::object_disk && kind != virtualization::object_vm) return false;
  return server().is_file_existed(descriptor->get_location(), descriptor->get_id());
}

bool esx_platform_impl_c::host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s& settings) {
  ZKTR_ENTRY("esx_platform_impl_c::host_ha_info");
  // Stored before the query, so get_version has its settings even when the query fails. The query
  // gets the caller's settings, because the stored copy has lost its password.
  set_platform_info(settings);
  return server().host_ha_info(info, &settings, false);
}

bool esx_platform_impl_c::delete_datastore_file(const std::u16string& path, const std::u16string& storage) {
  return server().delete_datastore_file(path, storage);
}

bool esx_platform_impl_c::copy_file_to_datastore(const std::u16string& source, const std::u16string& target) {
  return server().copy_file_to_datastore(source, target);
}

// Asking for an unknown name gives an empty string and also adds an empty entry to the map, so
// even this read changes the object.
std::u16string esx_platform_impl_c::get_property(const std::u16string& name) { return _properties[name]; }

void esx_platform_impl_c::set_property(const std::u16string& name, const std::u16string& value) {
  _properties[name] = value;
}
