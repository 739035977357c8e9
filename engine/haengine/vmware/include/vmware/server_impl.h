// The base of the two server implementations (a single ESX host, a vCenter
// Server): what both read and change the same way over one session. Machines
// are found by their configuration path, disks attached to and detached from
// them in one reconfiguration, and machines created and registered; the
// operations that change the inventory or a machine's disks retry up to 10
// times, 1 second of the clock apart, reading the server's state before each
// retry so that work the server did in spite of a reported failure is not done
// twice.
//
//   my_server_impl_c impl(&vim);           // a subclass
//   virtual_machine_c vm = impl.get_virtual_machine(u"[ds1] vm1/vm1.vmx", 10);
//   if (vm.is_valid()) impl._add_vs_remove_multi_vmdks(u"[ds1] vm1/vm1.vmx", disks, true);
//
// Paths from callers are datastore paths, "[datastore] folder/file"; one that
// could name something outside its datastore is refused before any request.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vmware/esx_basic.h"
#include "vmware/server.h"
#include "vmware/virtual_machine.h"

struct p2v_platform_info_s;
namespace p2v {
struct host_ha_info_s;
}

// A datastore path split: the datastore's name and the path inside it. False
// for a path not of the form "[name] part/part": an empty or unclosed name,
// a name holding "/", not exactly one blank after the bracket, an empty path,
// or a part of it that is empty, "." or ".."; a NUL or a backslash anywhere;
// a leading "/" after the bracket.
bool parse_datastore_path(const std::u16string& path, std::u16string& datastore, std::u16string& inside);
// The path inside a datastore ("folder/name.vmx") under the same rules.
bool is_datastore_relative_path(const std::u16string& inside);

namespace esx_n {

// A NAS share to mount as a datastore; the password is never traced.
struct nas_settings_s {
  std::u16string access_mode, local_path, remote_host, remote_path, type, password, user_name;
};

// Whether a file is on a datastore: a failed search is neither answer.
enum class file_state_e { exists, absent, error };

// Datastore types create_datastore is given; only NAS datastores are made.
constexpr int32_t datastore_type_nas = 2;

// The reserve kept below a datastore's largest file, by that size.
int64_t max_file_size_less_reserve(int64_t reported);
// Long mode (bit 29 of edx of CPUID leaf 0x80000001) as the host's CPU
// features give it; current when no entry qualifies.
bool x64_from_cpu_features(const std::vector<ns1__HostCpuIdInfo*>& features, bool current);
// The names of a datastore search's files, bounded as reply texts.
std::vector<std::u16string> search_result_names(const ns1__HostDatastoreBrowserSearchResults& result);

// One child pool of a resource pool.
struct resource_pool_s {
  std::u16string name, id;
  bool has_child = false;
};

// One datastore's figures; the host part is filled by the list queries only.
struct storage_s {
  std::u16string name, type, id;
  int64_t capacity_mb = 0, free_mb = 0, max_file_size = 0;
  std::u16string host_name, host_type, host_id;
  bool host_has_child = false;
};

// A host system as the host queries list it.
struct host_system_s {
  std::u16string name, type, id;
  bool has_child = false;
};

// Guest identifiers by the guest-OS index the platform derives from the
// protected server's system; outside 0..92 "winNetEnterpriseGuest".
constexpr int32_t guest_os_count = 93;
const char* guest_id_of(int32_t index);
// Windows 7 / Server 2008 R2 and later: an LSI Logic SAS controller and a
// larger video memory.
bool is_newer_windows(int32_t index);

class server_impl_c {
 public:
  // The most SCSI controllers of a machine, and disk paths in one change.
  static constexpr int32_t max_scsi_controllers = 4;
  static constexpr size_t max_disk_paths = 512;
  static constexpr int32_t change_attempts = 10;

  server_impl_c() = default;
  virtual ~server_impl_c() = default;
  server_impl_c(const server_impl_c&) = delete;
  server_impl_c& operator=(const server_impl_c&) = delete;

  // The operations each kind of endpoint answers its own way.
  virtual std::u16string create_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                                     const std::u16string& datastore_id, const std::u16string& path, uint64_t size_mb,
                                     bool thin) = 0;
  // Deletes the disk file with the virtual-disk manager.
  virtual bool remove_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                           const std::u16string& disk_path);
  virtual std::vector<resource_pool_s> get_resource_pool(const std::u16string& id, const std::u16string& type) = 0;
  virtual std::u16string get_host_name() = 0;
  virtual bool get_child_objects(const managed_object_s& parent, std::vector<managed_object_s>& result) = 0;
  // The machine this engine runs in among those with the address: powered on,
  // its guest host name empty or this computer's fully qualified name, exact
  // case. Its configuration path (want_path) or id; empty when none.
  virtual std::u16string get_appliance_by_ip(const std::u16string& ip, bool want_path);

  virtualization::p2v_error_codes_c& error_holder() { return _errors; }

  // Look-ups.
  bool _get_resource_pools(const std::u16string& pool_id, std::vector<resource_pool_s>& pools);
  bool _get_storage(const ns1__ManagedObjectReference& datastore, storage_s& storage);
  bool get_virtual_machine_object_id_core(const std::u16string& cfg_path, std::u16string& id);
  // attempts counts the first look-up; 0 or 1: one, without a wait.
  virtual_machine_c get_virtual_machine(const std::u16string& cfg_path, int32_t attempts);
  virtual_machine_c get_virtual_machine_by_id(const std::u16string& vm_id);
  bool is_vm_registered(const std::u16string& cfg_path);

  // Disks of a machine.
  bool _get_available_scsi_port(virtual_machine_c& vm, int32_t needed, std::multimap<int32_t, int32_t>& ports);
  std::u16string _create_vs_delete_vmdk_for_vc(const std::u16string& cfg_path, const std::u16string& disk_path,
                                               bool create, uint64_t size_mb, bool thin);
  bool _add_vs_remove_vmdk(const std::u16string& cfg_path, const std::u16string& disk_path, bool attach);
  bool _add_vs_remove_multi_vmdks(const std::u16string& cfg_path, const std::vector<std::u16string>& disk_paths,
                                  bool attach);
  bool _add_vs_remove_vmdks_core(const std::u16string& cfg_path, const std::vector<std::u16string>& disk_paths,
                                 bool attach);

  // Hosts, datastores and networks. The lists gathered over datacenters hold
  // the last datacenter's objects first; each appends to what it is given.
  bool get_host_systems(std::vector<host_system_s>& hosts);
  bool get_host_system_by_name(const std::u16string& name, host_system_s& host);
  std::vector<virtual_network_s> get_virtual_networks(const std::u16string& host_id);
  bool get_storages(std::vector<storage_s>& storages);
  // One record per host of the compute resource and datastore it sees.
  std::vector<storage_s> get_storage(const managed_object_s& compute_resource);
  bool get_storage(const std::u16string& datastore_id, storage_s& storage);
  bool get_storage_by_name(const std::u16string& host_name, const std::u16string& datastore_name, storage_s& storage);

  // The isolated switch of assured-recovery tests and its port group on a
  // host; the record names both when the port group is in place, else neither.
  static constexpr const char16_t* internal_switch_name = u"TDX Internal vSwitch";
  virtual_network_s create_internal_switch(const std::u16string& host_id, const std::u16string& port_group);
  bool is_virtual_switch_exist(const std::u16string& host_id, const std::u16string& switch_name);
  bool delete_virtual_switch(const std::u16string& host_id, const std::u16string& switch_name);
  bool _is_virtual_network_port_exsit(const std::u16string& host_id, const std::u16string& switch_name,
                                      const std::u16string& port_group);
  bool _add_virtual_network_port(const std::u16string& host_id, const std::u16string& switch_name,
                                 const std::u16string& port_group, virtual_network_s& network);

  // NAS datastores.
  bool _create_nas_datastore(const std::u16string& host_name, const nas_settings_s& nas);

  // Disk and DVD requests by datacenter: the id is only traced, the machine is
  // found by its configuration path.
  bool add_vmdk_to_vm(const std::u16string& dc_id, const std::u16string& cfg_path, const std::u16string& disk_path);
  bool add_multi_vmdks_to_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                             const std::vector<std::u16string>& disk_paths);
  bool remove_vmdk_from_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                           const std::u16string& disk_path);
  bool remove_multi_vmdks_from_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                                  const std::vector<std::u16string>& disk_paths);
  bool add_dvd_disk(const std::u16string& cfg_path, bool first_controller, bool first_unit,
                    const std::u16string& iso_path);

  // Datastores and their files.
  bool create_datastore(const std::u16string& host_name, int32_t type, const nas_settings_s& nas);
  bool destroy_datastore(const std::u16string& host_name, const std::u16string& datastore_name);
  bool rename_datastore(const std::u16string& host_name, const std::u16string& datastore_name,
                        const std::u16string& new_name);
  bool refresh_datastore_storage_info(const std::u16string& host_name, const std::u16string& datastore_name);
  // A file or folder is looked for by its name in its parent folder, each
  // level from the datastore's root down, stopping at the first missing one.
  file_state_e file_state(const std::u16string& datastore_id, const std::u16string& path);
  bool is_file_existed(const std::u16string& datastore_id, const std::u16string& path) {
    return file_state(datastore_id, path) == file_state_e::exists;
  }
  // The names found in a folder ("[ds] " or "[ds] a/b/") for the patterns;
  // false when the search failed.
  bool _get_files(const std::u16string& datastore_id, const std::u16string& folder,
                  const std::vector<std::string>& patterns, std::vector<std::u16string>& names);
  // A file not there (datastore id given) counts as deleted; one whose
  // presence cannot be told is not deleted and fails.
  bool delete_datastore_file(const std::u16string& path, const std::u16string& datastore_id);
  // Overwrites an existing destination.
  bool copy_file_to_datastore(const std::u16string& source, const std::u16string& destination);

  // Host HA information: what the target host, its compute resource and
  // datastore offer. Skip or no platform record: true, nothing read.
  bool host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s* platform, bool skip);
  std::string get_virtual_platform_version(const p2v_platform_info_s& platform);

  // Creation and registration.
  std::u16string create_vm(const std::u16string& name, const std::u16string& dc_id, const std::u16string& compute_id,
                           const std::u16string& pool_id, const std::u16string& datastore_id,
                           const std::u16string& cfg_path, int32_t guest_os);
  std::u16string _create_vm(const std::u16string& name, const std::u16string& pool_id,
                            const std::u16string& datastore_id, const std::u16string& cfg_path, int32_t guest_os,
                            const ns1__ManagedObjectReference& folder);
  bool register_vm(const std::u16string& name, const std::u16string& dc_id, const std::u16string& compute_id,
                   const std::u16string& cfg_path, const std::u16string& pool_id);
  bool _register_vm_core(const std::u16string& name, const std::u16string& dc_id, const std::u16string& compute_id,
                         const std::u16string& cfg_path, const std::u16string& pool_id);

 protected:
  // Each subclass stores the session it is given; no destructor may use it
  // (the server object ends the session first).
  vim_c* _vim = nullptr;

 private:
  // The pool to place a machine in: the given one when it exists, else the
  // compute resource's root pool; empty with the line when there is none.
  std::u16string _choose_pool(zktr_entry_c& zktr, const std::u16string& pool_id, const std::u16string& dc_id,
                              const std::u16string& compute_id, const char* failure);
  // The host's network system, copied; false when the host's configuration
  // manager cannot be read or names none.
  bool _network_system(const std::u16string& host_id, ns1__ManagedObjectReference& ref, std::string& type);
  // The datacenter's VM folder; false when it has none.
  bool _vm_folder(const std::u16string& dc_id, managed_object_s& folder);
  // A change of an existing datastore without a task: the datastore found by
  // name, then the request made by send with its reference.
  template <class Send>
  bool _change_datastore(zktr_entry_c& zktr, const std::u16string& host_name, const std::u16string& datastore_name,
                         const char* op, Send send);
  // One file-manager task (a deletion or a copy); false with the lines.
  template <class Send>
  bool _file_task(zktr_entry_c& zktr, const char* op, Send send, const char* wait_line);

  // The HA information's readers.
  struct resource_figures_s {
    int32_t cores = 0;
    int64_t total_memory_mb = 0, effective_memory = 0;
    bool x64 = false;
  };
  std::u16string _get_vm_identity_by_name(const std::u16string& name);
  std::string _get_virtual_platform_version(const std::u16string& host_id);
  bool _get_computer_resource_info(const std::u16string& id, resource_figures_s& figures);
  bool _get_host_system_info(const std::u16string& id, resource_figures_s& figures);
  bool _get_storage_free_size(const std::u16string& id, int64_t& free_bytes, int64_t& max_file_size);

  virtualization::p2v_error_codes_c _errors;
};

}  // namespace esx_n
