// The Hyper-V code's view of the host's virtualization provider: one query
// class per WMI class it touches (hyperv::wmi), the host connection with the
// implementation of its namespace generation ("\root\virtualization" or
// "\root\virtualization\V2", chosen by the host's Windows version code), the
// object look-ups, a machine's snapshots and the virtual hard disk files.
//
//   hyperv_host host(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
//   if (host.vm_exists(u"1F0E8A33-...")) ...
//   hyperv::wmi::virtual_switch s(host, host.os_version());
//   s.where_equal(u"ElementName", name);     // values are escaped in the query text
//   s.execute();
//   for (auto o = s.next(); !o.empty(); o = s.next()) ...
//
// Everything here belongs to one thread at a time. A method's job is waited
// for at most "HyperVJobTimeout" seconds (3600 by default).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system_wrappers/guid_text.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/wmi.h"
#include "system_wrappers/wmi_query.h"

using hyperv_server = win32::wmi::server_connection;
class hyperv_host;

namespace hyperv {

inline constexpr const char16_t* v1_namespace = u"\\root\\virtualization";
inline constexpr const char16_t* v2_namespace = u"\\root\\virtualization\\V2";
// 11, 12 and 13 (Windows Server 2012 R2, Windows 10, Windows Server 2016) speak the second generation.
inline bool is_v2(int32_t os_code) { return uint32_t(os_code - 11) <= 2; }
inline const char16_t* namespace_of(int32_t os_code) { return is_v2(os_code) ? v2_namespace : v1_namespace; }

inline constexpr uint32_t default_job_timeout_s = 3600;
// The bound of a job's wait: "HyperVJobTimeout" seconds of one-second polls.
uint32_t job_timeout_s();
// The method's outcome (its job waited for within the bound); the error text
// stays in the result.
bool succeeded(win32::wmi::method_result& r);

namespace wmi {

// The base of the family: a query object of one class with the OS code that
// only the switch class reads.
class hyperv_ns : public win32::wmi::server_proxy {
 public:
  hyperv_ns(hyperv_server c, int32_t os_code) : server_proxy(std::move(c)), _os(os_code) {}
  int32_t os_version() const { return _os; }

 private:
  int32_t _os;
};

template <const char16_t* const& Name>
class msvm_class : public hyperv_ns {
 public:
  explicit msvm_class(hyperv_server c) : hyperv_ns(std::move(c), 0) {}
  _bstr_t class_name() const override { return _bstr_t(Name); }
};

namespace names {
inline constexpr const char16_t* computer_system = u"Msvm_ComputerSystem";
inline constexpr const char16_t* virtual_system_setting = u"Msvm_VirtualSystemSettingData";
inline constexpr const char16_t* switch_port = u"Msvm_SwitchPort";
inline constexpr const char16_t* internal_ethernet_port = u"Msvm_InternalEthernetPort";
inline constexpr const char16_t* external_ethernet_port = u"Msvm_ExternalEthernetPort";
inline constexpr const char16_t* virtual_system_global_setting = u"Msvm_VirtualSystemGlobalSettingData";
inline constexpr const char16_t* virtual_system_management_service = u"Msvm_VirtualSystemManagementService";
inline constexpr const char16_t* synth_ethernet_port_setting = u"Msvm_SyntheticEthernetPortSettingData";
inline constexpr const char16_t* memory_setting = u"Msvm_MemorySettingData";
inline constexpr const char16_t* process_setting = u"Msvm_ProcessorSettingData";
inline constexpr const char16_t* emulated_ethernet_port_setting = u"Msvm_EmulatedEthernetPortSettingData";
inline constexpr const char16_t* virtual_switch_management_service = u"Msvm_VirtualSwitchManagementService";
inline constexpr const char16_t* resource_allocation_setting = u"Msvm_ResourceAllocationSettingData";
inline constexpr const char16_t* image_management_service = u"Msvm_ImageManagementService";
inline constexpr const char16_t* mounted_storage_image = u"Msvm_MountedStorageImage";
inline constexpr const char16_t* allocation_capabilities = u"Msvm_AllocationCapabilities";
inline constexpr const char16_t* management_service_setting = u"Msvm_VirtualSystemManagementServiceSettingData";
inline constexpr const char16_t* virtual_ethernet_switch_management_service =
    u"Msvm_VirtualEthernetSwitchManagementService";
inline constexpr const char16_t* virtual_ethernet_switch_setting_data = u"Msvm_VirtualEthernetSwitchSettingData";
inline constexpr const char16_t* resourcepool = u"Msvm_ResourcePool";
inline constexpr const char16_t* virtual_system_snapshot_service = u"Msvm_VirtualSystemSnapshotService";
inline constexpr const char16_t* storage_allocation_setting = u"Msvm_StorageAllocationSettingData";
inline constexpr const char16_t* concrete_job = u"Msvm_ConcreteJob";
inline constexpr const char16_t* planned_computer_system = u"Msvm_PlannedComputerSystem";
inline constexpr const char16_t* shutdown_component = u"Msvm_ShutdownComponent";
}  // namespace names

using computer_system = msvm_class<names::computer_system>;
using virtual_system_setting = msvm_class<names::virtual_system_setting>;
using switch_port = msvm_class<names::switch_port>;
using internal_ethernet_port = msvm_class<names::internal_ethernet_port>;
using external_ethernet_port = msvm_class<names::external_ethernet_port>;
using virtual_system_global_setting = msvm_class<names::virtual_system_global_setting>;
using virtual_system_management_service = msvm_class<names::virtual_system_management_service>;
using synth_ethernet_port_setting = msvm_class<names::synth_ethernet_port_setting>;
using memory_setting = msvm_class<names::memory_setting>;
using process_setting = msvm_class<names::process_setting>;
using emulated_ethernet_port_setting = msvm_class<names::emulated_ethernet_port_setting>;
using virtual_switch_management_service = msvm_class<names::virtual_switch_management_service>;
using resource_allocation_setting = msvm_class<names::resource_allocation_setting>;
using image_management_service = msvm_class<names::image_management_service>;
using mounted_storage_image = msvm_class<names::mounted_storage_image>;
using allocation_capabilities = msvm_class<names::allocation_capabilities>;
using management_service_setting = msvm_class<names::management_service_setting>;
using virtual_ethernet_switch_management_service = msvm_class<names::virtual_ethernet_switch_management_service>;
using virtual_ethernet_switch_setting_data = msvm_class<names::virtual_ethernet_switch_setting_data>;
using resourcepool = msvm_class<names::resourcepool>;
using virtual_system_snapshot_service = msvm_class<names::virtual_system_snapshot_service>;
using storage_allocation_setting = msvm_class<names::storage_allocation_setting>;
using planned_computer_system = msvm_class<names::planned_computer_system>;
using shutdown_component = msvm_class<names::shutdown_component>;

// Switches: "Msvm_VirtualEthernetSwitch" for the second generation's codes, else "Msvm_VirtualSwitch".
class virtual_switch : public hyperv_ns {
 public:
  virtual_switch(hyperv_server c, int32_t os_code) : hyperv_ns(std::move(c), os_code) {}
  _bstr_t class_name() const override {
    return _bstr_t(is_v2(os_version()) ? u"Msvm_VirtualEthernetSwitch" : u"Msvm_VirtualSwitch");
  }
};

// Virtual CD/DVD disk settings: the storage class of the second generation.
class virtual_cd_dvd_disk_setting : public hyperv_ns {
 public:
  virtual_cd_dvd_disk_setting(hyperv_server c, bool v2) : hyperv_ns(std::move(c), 0), _v2(v2) {}
  _bstr_t class_name() const override {
    return _bstr_t(_v2 ? u"Msvm_StorageAllocationSettingData" : u"Msvm_ResourceAllocationSettingData");
  }

 private:
  bool _v2;
};

class concrete_job : public msvm_class<names::concrete_job> {
 public:
  using msvm_class::msvm_class;
  // The error text a failed method left in its result; empty when none.
  static std::u16string get_error_description(const win32::wmi::method_result& r) { return r.error_text.str(); }
};

}  // namespace wmi

// A snapshot of a listing, with the machine it was listed for (not owned).
struct snapshot_entry {
  win32::wmi::obj_handle snapshot;
  const win32::wmi::obj_handle* machine = nullptr;
};

}  // namespace hyperv

class vm_snapshot;

// One machine of the host: its Msvm_ComputerSystem handle (empty: not found,
// or failed) with the settings loaded when it was made, the global settings
// before OS code 8, the V2 namespace's system settings from it. The host
// outlives its machines, and a machine its snapshots.
class virtual_machine : public win32::wmi::obj_handle {
 public:
  virtual_machine() = default;
  // By Name (a GUID, checked before any query), or by a display-name fragment
  // after "-n"; the first machine the host answers with, else empty.
  virtual_machine(const char16_t* id, hyperv_host* host);
  virtual_machine(const win32::wmi::obj_handle& h, hyperv_host* host);
  hyperv_host* host() const { return _host; }
  win32::wmi::obj_handle get_handle() const { return *this; }
  std::u16string get_name() const;
  std::u16string get_element_name() const;

  // ---- state ----
  // EnabledState, read again while transitional (at most max_state_reads
  // times, state_read_pause_ms apart); 0 for a machine that is gone or
  // stays transitional.
  static constexpr uint32_t max_state_reads = 300;
  static constexpr int64_t state_read_pause_ms = 200;
  int32_t get_vm_enabled_state();
  bool is_enabled() { return get_vm_enabled_state() == 2; }
  bool is_disabled() { return get_vm_enabled_state() == 3; }
  bool is_suspended() { return get_vm_enabled_state() == 32769; }
  bool is_merging_disks();
  bool merge_jobs_completed();
  bool is_heartbeat_ok();
  bool is_running_with_heartbeat() { return get_vm_enabled_state() == 2 && is_heartbeat_ok(); }
  bool change_state(int32_t requested, std::u16string& error_text, uint32_t& error_code);
  bool turn_off();
  bool initiate_shutdown();
  bool destroy();
  bool rename(const std::u16string& name);

  // ---- devices ----
  std::u16string get_subtype(int32_t kind);
  int64_t get_memory_quantity();
  int32_t get_processor_quantity();
  bool set_memory_quantity(int64_t count);
  bool set_processor_quantity(int32_t count);
  bool add_scsi_controller(const std::u16string& name = u"");
  bool remove_resource(win32::wmi::obj_handle setting);
  bool modify_resource(win32::wmi::obj_handle setting);
  win32::wmi::obj_handle get_ide_controller(int32_t index);
  win32::wmi::obj_handle get_scsi_controller(const std::u16string& name);
  win32::wmi::obj_handle get_ide_drive(win32::wmi::obj_handle controller, int32_t location);
  win32::wmi::obj_handle get_scsi_drive(win32::wmi::obj_handle controller, int32_t location);
  bool add_disk_drive(win32::wmi::obj_handle controller, const std::u16string& location);
  bool has_media(win32::wmi::obj_handle drive);
  bool is_ide_location_free(int32_t index, int32_t location);
  bool attach_virtual_hard_disk(win32::wmi::obj_handle drive, const std::u16string& file);
  win32::wmi::obj_handle find_disk(win32::wmi::obj_handle drive, const std::u16string& file);
  bool remove_disk_instance(win32::wmi::obj_handle drive, const std::u16string& file);
  bool attach_disk_to_ide(int32_t index, int32_t location, const std::u16string& file);
  bool attach_disk_to_scsi(const std::u16string& controller, int32_t location, const std::u16string& file);
  bool detach_disk_from_ide(int32_t index, int32_t location, const std::u16string& file);
  bool detach_disk_from_scsi(const std::u16string& controller, int32_t location, const std::u16string& file);
  bool find_disk_on_ide(const std::u16string& file, int32_t& index, int32_t& location);
  win32::wmi::obj_handle find_disk_on_scsi(win32::wmi::obj_handle& drive, const std::u16string& file,
                                           std::u16string& controller, int32_t& location);
  bool is_disk_on_scsi(const std::u16string& file, std::u16string& controller, int32_t& location);
  // Six passes over locations 0 to 15 of the first SCSI controller, 100 ms apart.
  static constexpr int32_t scsi_passes = 6;
  static constexpr int32_t scsi_locations = 16;
  static constexpr int64_t scsi_pass_pause_ms = 100;
  bool find_free_scsi_location(std::u16string& controller, int32_t& location);
  bool get_free_scsi_location(std::u16string& controller, int32_t& location);
  bool attach_disk_to_free_scsi_location(const std::u16string& file, std::u16string& controller, int32_t& location);
  bool insert_guest_tools_on_ide();
  bool insert_guest_tools_on_scsi(const std::u16string& controller, int32_t location);
  bool remove_all_cdroms(bool trace_failures);
  bool add_network_adapter(win32::wmi::obj_handle sw, const char16_t* mac);
  bool remove_network_adapter(win32::wmi::obj_handle sw);
  bool remove_all_network_adapters();
  bool is_generation2();
  std::vector<std::u16string> get_disk_images();
  std::vector<std::u16string> get_disk_images_of(const std::u16string& owner, bool snapshot);

  // ---- snapshots ----
  std::vector<vm_snapshot> get_snapshots();
  // The first realized snapshot whose InstanceID holds the id; empty when none.
  win32::wmi::obj_handle find_snapshot(const std::u16string& id);
  bool delete_snapshot(const std::u16string& id);
  bool delete_snapshot(win32::wmi::obj_handle snapshot);
  bool revert_to_snapshot(const std::u16string& id);
  bool rename_snapshot(const std::u16string& id, const std::string& name);
  bool make_snapshot(win32::wmi::obj_handle& snapshot);

  // The landed operations the resource and switch code serves.
  std::vector<win32::wmi::obj_handle>& get_network_adapters(std::vector<win32::wmi::obj_handle>& out);
  bool add_resource_settings(win32::wmi::obj_handle setting);
  bool remove_resource_settings(win32::wmi::obj_handle setting);
  win32::wmi::obj_handle get_default_resource_setting(int32_t kind, const std::u16string& match);
  std::vector<win32::wmi::obj_handle>& query_network_adapters_v1(std::vector<win32::wmi::obj_handle>& out);
  // The switch may be empty (an adapter connected to nothing); mac may be null.
  bool add_network_adapter_v1(win32::wmi::obj_handle sw, const std::u16string& name, const char16_t* mac, int32_t kind);
  // The adapter of that name whose port of that name is on the switch; empty when none.
  win32::wmi::obj_handle find_network_adapter_v1(const std::u16string& name, win32::wmi::obj_handle sw);
  bool remove_network_adapter_v1(win32::wmi::obj_handle sw, const std::u16string& name);

  win32::wmi::obj_handle global_setting, system_setting;

 private:
  void _load_settings();
  void load_global_setting();
  void load_virtual_system__setting();
  win32::wmi::obj_handle _first_scsi_controller();
  hyperv_host* _host = nullptr;
};

// A machine's snapshot: its setting data and the machine (borrowed).
class vm_snapshot : public win32::wmi::obj_handle {
 public:
  vm_snapshot(const win32::wmi::obj_handle& h, virtual_machine* vm) : obj_handle(h), vm(vm) {}
  std::u16string get_element_name() const;
  std::u16string get_creation_time() const;
  std::u16string get_wmi_instance_id() const;
  // InstanceID less its "Microsoft:" (10 characters); empty when shorter.
  std::u16string get_id() const;
  std::vector<std::u16string> get_disk_images() const;
  virtual_machine* vm;
};

// A machine to define: its display name, its configuration folder (first
// generation only) and generation2 1 for a generation 2 machine (V2 only).
struct vm_definition_s {
  std::u16string name;
  std::u16string data_root;
  int32_t generation2 = 0;
};

namespace hyperv_mng_n {
// Running already: no request. A first start that fails on a saved machine
// discards the state and starts once more, never a third time.
bool turnon(virtual_machine& vm);
bool delete_vm_save_state(virtual_machine& vm);
bool adjust_boot_source(virtual_machine& vm, const std::u16string& controller, int32_t location);
}  // namespace hyperv_mng_n

namespace hyperv {

using win32::wmi::obj_handle;

// The operations whose forms differ between the generations.
class hyperv_server_impl_i {
 public:
  virtual ~hyperv_server_impl_i() = default;
  virtual bool register_vm(const std::u16string& config_file) = 0;
  virtual bool unregister_vm(const std::u16string& vm_name, bool with_snapshots) = 0;
  virtual bool create_virtual_switch(const std::u16string& display_name, GUID* guid) = 0;
  virtual bool destroy_virtual_system(virtual_machine& vm) = 0;
  virtual bool rename_vm(virtual_machine& vm, const std::u16string& name) = 0;
  virtual obj_handle load_virtual_system_setting(virtual_machine& vm) = 0;
  virtual bool adjust_boot_source(virtual_machine& vm, obj_handle drive) = 0;
  virtual bool add_network_adapter(obj_handle sw, const std::u16string& name, const char16_t* mac, int32_t kind,
                                   virtual_machine& vm) = 0;
  virtual std::vector<obj_handle> get_network_adapters(virtual_machine& vm) = 0;
  virtual bool remove_network_adapter(obj_handle sw, const std::u16string& name, virtual_machine& vm) = 0;
  virtual obj_handle get_snapshot_setting(const std::u16string& id, const std::u16string& machine_name) = 0;
  virtual obj_handle get_last_snapshot_setting(const std::u16string& machine_path) = 0;
  virtual std::vector<snapshot_entry> list_snapshot_settings(const obj_handle& machine) = 0;
  virtual bool make_snapshot(obj_handle& snapshot, const std::u16string& machine_path) = 0;
  virtual bool rename_snapshot(obj_handle snapshot, const std::u16string& name, const std::u16string& machine_path) = 0;
  virtual bool apply_snapshot(const std::u16string& machine_path, const std::u16string& snapshot_path) = 0;
  virtual bool _delete_snapshot(obj_handle snapshot) = 0;
  virtual bool is_subtype_supportable(int32_t kind) = 0;
  virtual std::u16string get_subtype(int32_t kind) = 0;
  virtual obj_handle get_default_resource_setting(virtual_machine& vm, int32_t kind, const std::u16string& match) = 0;
  virtual bool add_resource_settings(virtual_machine& vm, obj_handle setting) = 0;
  virtual bool modify_resource_settings(virtual_machine& vm, obj_handle setting) = 0;
  virtual bool remove_resource_settings(virtual_machine& vm, obj_handle setting) = 0;
  virtual obj_handle find_disk_instance(virtual_machine& vm, obj_handle drive, const std::u16string& image) = 0;
  // The drive at that address under an IDE or SCSI controller.
  virtual obj_handle get_drive_of_ide_controller(virtual_machine& vm, obj_handle controller, uint64_t address) = 0;
  virtual bool add_disk_drive(virtual_machine& vm, obj_handle controller, uint64_t address) = 0;
  // True at once, nothing done, when skip is not 0.
  virtual bool add_hard_disk_image(virtual_machine& vm, obj_handle drive, int32_t skip, const std::u16string& image) = 0;
  // Step 3 adds a DVD drive at the address; step 1 inserts the image into the drive.
  virtual bool add_dvd_drive_disk(virtual_machine& vm, obj_handle controller, obj_handle drive, uint64_t address,
                                  int32_t step, const std::u16string& image) = 0;
  // The image files of the settings whose InstanceID holds owner (a machine's
  // Name, or a snapshot's InstanceID with all kinds); virtual hard disks only
  // unless all_kinds.
  virtual std::vector<std::u16string> get_disk_files(virtual_machine& vm, const std::u16string& owner, bool all_kinds) = 0;
  virtual bool delete_virtual_switch(obj_handle sw) = 0;
};

// The two generations' implementations (hyperv.cpp, hyperv_systems.cpp,
// hyperv_resources.cpp).
std::unique_ptr<hyperv_server_impl_i> make_v1_impl(hyperv_server c, hyperv_host* host);
std::unique_ptr<hyperv_server_impl_i> make_v2_impl(hyperv_server c, hyperv_host* host);
// Which of them an implementation is (tests).
bool is_v2_impl(const hyperv_server_impl_i& impl);

}  // namespace hyperv

// The host connection: the connection, the OS code that chose its generation,
// the implementation that serves it and the last WMI error text.
class hyperv_host : public hyperv_server {
 public:
  hyperv_host(hyperv_server c, int32_t os_code);
  ~hyperv_host();
  hyperv_host(const hyperv_host&) = delete;
  hyperv_host& operator=(const hyperv_host&) = delete;

  int32_t os_version() const { return _os; }
  std::unique_ptr<hyperv::hyperv_server_impl_i> impl;

  bool vm_exists(const std::u16string& name);
  // The Name of the first switch of that display name, or a new switch's.
  bool get_or_create_virtual_switch(const std::u16string& display_name, GUID* guid);
  // The assured-recovery network: second generation the switch and all-zero
  // port GUIDs; first generation the switch, its port and an internal ethernet
  // port connected to it, a failed step undoing the earlier ones.
  bool create_ar_internal_network(GUID* sw, GUID* internal_port, GUID* sw_port);
  bool add_regular_network_adapter(win32::wmi::obj_handle sw, const char16_t* mac, virtual_machine& vm);
  bool remove_regular_network_adapter(win32::wmi::obj_handle sw, virtual_machine& vm);
  std::u16string get_last_error() const { return _last_error; }
  void set_last_error(std::u16string text) { _last_error = std::move(text); }

  // Forwarded to the implementation unchanged.
  win32::wmi::obj_handle load_virtual_system_setting(virtual_machine& vm) { return impl->load_virtual_system_setting(vm); }
  bool adjust_boot_source(virtual_machine& vm, win32::wmi::obj_handle d) { return impl->adjust_boot_source(vm, d); }
  std::vector<win32::wmi::obj_handle> get_network_adapters(virtual_machine& vm) { return impl->get_network_adapters(vm); }
  win32::wmi::obj_handle get_snapshot_setting(const std::u16string& id, const std::u16string& machine) {
    return impl->get_snapshot_setting(id, machine);
  }
  win32::wmi::obj_handle get_last_snapshot_setting(const std::u16string& path) { return impl->get_last_snapshot_setting(path); }
  std::vector<hyperv::snapshot_entry> list_snapshot_settings(const win32::wmi::obj_handle& vm) {
    return impl->list_snapshot_settings(vm);
  }
  win32::wmi::obj_handle get_default_resource_setting(virtual_machine& vm, int32_t kind, const std::u16string& match) {
    return impl->get_default_resource_setting(vm, kind, match);
  }
  bool add_resource_settings(virtual_machine& vm, win32::wmi::obj_handle s) { return impl->add_resource_settings(vm, s); }
  bool modify_resource_settings(virtual_machine& vm, win32::wmi::obj_handle s) { return impl->modify_resource_settings(vm, s); }
  bool remove_resource_settings(virtual_machine& vm, win32::wmi::obj_handle s) { return impl->remove_resource_settings(vm, s); }
  bool delete_virtual_switch(win32::wmi::obj_handle sw) { return impl->delete_virtual_switch(sw); }
  bool register_vm(const std::u16string& file) { return impl->register_vm(file); }
  bool unregister_vm(const std::u16string& name, bool with_snapshots) { return impl->unregister_vm(name, with_snapshots); }
  bool destroy_virtual_system(virtual_machine& vm) { return impl->destroy_virtual_system(vm); }
  bool rename_vm(virtual_machine& vm, const std::u16string& name) { return impl->rename_vm(vm, name); }
  bool add_disk_drive(virtual_machine& vm, win32::wmi::obj_handle c, uint64_t address) {
    return impl->add_disk_drive(vm, c, address);
  }
  bool add_hard_disk_image(virtual_machine& vm, win32::wmi::obj_handle d, const std::u16string& image) {
    return impl->add_hard_disk_image(vm, d, 0, image);
  }
  bool add_dvd_drive_disk(virtual_machine& vm, win32::wmi::obj_handle c, win32::wmi::obj_handle d, uint64_t address,
                          int32_t step, const std::u16string& image) {
    return impl->add_dvd_drive_disk(vm, c, d, address, step, image);
  }

  // The host's ProgramData folder as an engine path ending in "", read once:
  // the "ProgramData" variable, else the system's "C:\ProgramData".
  bool get_program_data();
  const std::u16string& program_data() const { return _program_data; }

  // First-generation switches and ports, named by their braced GUIDs; a
  // look-up that finds nothing gives an empty handle, and a method given its
  // empty path answers the method's failure.
  win32::wmi::obj_handle find_virtual_switch(const std::u16string& name);
  bool delete_switch(win32::wmi::obj_handle sw);
  bool create_switch_port(win32::wmi::obj_handle sw, const std::u16string& display_name, const GUID& port);
  win32::wmi::obj_handle find_switch_port(const GUID& port);
  bool delete_switch_port(const GUID& port);
  bool create_internal_ethernet_port(const GUID& port);
  win32::wmi::obj_handle find_internal_ethernet_port(const GUID& port);
  win32::wmi::obj_handle find_lan_endpoint(const GUID& internal_port);
  bool delete_internal_ethernet_port(const GUID& port);
  bool connect_switch_port(const GUID& switch_port, const GUID& internal_port);
  // "DefaultExternalDataRoot" of the management service, normalised; empty when unreadable.
  std::u16string get_default_external_data_root();

  // Every machine whose Name is a non-zero GUID (the host's own system is not one).
  std::vector<virtual_machine> get_virtual_machines();
  bool destroy_vm(virtual_machine& vm) { return impl->destroy_virtual_system(vm); }
  // A new machine: DefineVirtualSystem before OS code 8, DefineSystem in the V2
  // namespace from it; empty, the job's text traced, on failure.
  virtual_machine construct_vm(const vm_definition_s& def);

 private:
  std::u16string _program_data;
  int32_t _os;
  std::u16string _last_error;
};

inline constexpr const char16_t* regular_adapter_name = u"Keldrane TDX Regular Network Adapter";
inline constexpr const char16_t* ar_switch_name = u"Keldrane TDX internal for AR";
inline constexpr const char16_t* ar_switch_port_name = u"Internal Switch Port";
inline constexpr const char16_t* ar_internal_port_name = u"Internal Ethernet Port";
// The integration services' disk image a replica's DVD drive gets.
inline constexpr const char16_t* vmguest_iso = u"C:\\windows\\system32\\vmguest.iso";
inline constexpr const char16_t* scsi_controller_name = u"Keldrane TDX SCSI Controller";

// "Name" of an object; empty for an empty handle or a null value.
std::u16string get_wmi_object_name(const win32::wmi::obj_handle& h);
// Its "__PATH", as the provider gave it.
_bstr_t get_wmi_object_path(const win32::wmi::obj_handle& h);
// "InstanceID" with every backslash made four, for a like condition on a path
// property (the query's own escaping follows).
std::u16string get_escaped_instance_id(win32::wmi::obj_handle h);
// A property of the management service's settings (default folders); empty
// when the host has none.
std::u16string get_global_setting_folder_setting(hyperv_host& host, const std::u16string& property);

// A virtual hard disk file of the host; attach and detach take the methods of
// the generation of the OS code (the local host's unless given).
class virtual_hard_disk {
 public:
  virtual_hard_disk(std::u16string path, hyperv_server c, int32_t os_code = int32_t(win32::get_os_version()))
      : _path(std::move(path)), _connection(std::move(c)), _os(os_code) {}
  // The first generation's switch port of that name removed; the switch and
  // port operations are not served by this build, so it fails.
  bool delete_switch_port(const GUID& port) { return false; }
  std::u16string get_last_error() const { return _last_error; }

  bool create_fixed(uint64_t size);
  bool create_dynamic(uint64_t size);
  bool create_differencing(std::u16string parent, uint64_t size);
  // Second generation, over a connection of its own: type 2 fixed, 3 dynamic.
  bool create(uint64_t size, int32_t type, std::u16string parent);
  bool attach();
  bool detach();
  bool is_mounted();
  bool get_setting_data(const std::u16string& path, std::u16string& result);

 private:
  bool _run(win32::wmi::server_proxy& q, win32::wmi::method_call& call);
  std::u16string _path;
  hyperv_server _connection;
  int32_t _os;
  std::u16string _last_error;
};
