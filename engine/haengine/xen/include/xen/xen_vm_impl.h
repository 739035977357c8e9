// A Xen machine and a Xen snapshot as the unified interface holds them: the
// XenAPI uuid and a counted reference to the connection of the platform that
// made them; every slot forwards to the connection with that uuid. Once the
// platform is gone the connection is released, and each slot answers its
// failure with a trace.
//
//   std::unique_ptr<virtualization::virtual_machine_impl_c> vm(platform.create_vm(params));
//   vm->attach_disk(disk.get(), false) && vm->power_on();
#pragma once
#include <memory>
#include <string>

#include "virtual_platform/unified_virtual.h"
#include "xen/xen_server.h"

namespace virtualization::unified_virtual {

using xen_connection_t = std::shared_ptr<xen_server_c>;

// The connection while its platform lives, else null (traced with what asked).
xen_server_c* xen_live_connection(const xen_connection_t& conn, const char* what);

class xen_snapshot_object_impl_c : public snapshot_object_impl_c {
 public:
  explicit xen_snapshot_object_impl_c(xen_connection_t conn) : _conn(std::move(conn)) {}
  xen_snapshot_object_impl_c(std::u16string uuid, xen_connection_t conn)
      : _uuid(std::move(uuid)), _conn(std::move(conn)) {}
  std::u16string get_id() override { return _uuid; }
  std::u16string get_creation_time() override;
  void disk_images(std::vector<std::u16string>& out) override;

 private:
  std::u16string _uuid;
  xen_connection_t _conn;
};

class xen_vm_impl_c : public virtual_machine_impl_c {
 public:
  explicit xen_vm_impl_c(xen_connection_t conn) : _conn(std::move(conn)) {}
  xen_vm_impl_c(std::u16string uuid, xen_connection_t conn) : _uuid(std::move(uuid)), _conn(std::move(conn)) {}

  std::u16string get_id() override { return _uuid; }
  std::u16string get_name() override;
  // {"VM_NAME": the name, empty when it cannot be read}.
  std::map<std::u16string, property_value> get_properties() override;
  bool destroy() override;
  bool rename(const std::u16string& name) override;
  bool set_cpu_core(int32_t count) override;
  int32_t get_cpu_core() override;
  bool set_memory_size(int64_t mb) override;
  int64_t get_memory_size() override;
  int32_t get_free_disk_num() override;
  bool config_vm(const vm_settings_s& settings) override;
  bool connect_to_virtual_network(virtual_object_impl_c* network, const vm_nic_setting_s& nic) override;
  bool disconnect_from_virtual_network(virtual_object_impl_c* network) override;
  bool disconnect_from_all_virtual_networks() override;
  void disk_images(std::vector<std::u16string>& out) override;
  // Xen has no image to insert by name: true, no call.
  bool attach_cdrom(const std::u16string& image) override { return true; }
  bool detach_all_cdroms() override;
  bool attach_integration_tools_cdrom() override;
  bool attach_disk(virtual_object_impl_c* disk, bool boot) override;
  // In key order; stops at the first failure.
  bool attach_multi_disks(const std::map<std::u16string, bool>& disks) override;
  bool detach_disk(virtual_object_impl_c* disk) override;
  // Through detach_disk; stops at the first failure.
  bool detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) override;
  bool is_running() override;
  bool power_off(bool hard, bool ec2_flag) override;
  bool power_on() override;
  snapshot_object_impl_c* create_snapshot(const snapshot_settings_s& settings) override;
  // No host call: an unknown uuid fails at the host later.
  snapshot_object_impl_c* get_snapshot(const std::u16string& id) override;
  bool destroy_snapshot(snapshot_object_impl_c* snapshot, bool flag) override;
  bool rename_snapshot(snapshot_object_impl_c* snapshot, const std::u16string& name) override;
  // The machine's and the snapshot's disks exchanged.
  bool revert_to_snapshot(snapshot_object_impl_c* snapshot, bool flag) override;
  bool is_alive(bool* abnormal) override;
  const std::u16string& get_last_error() override;

 private:
  xen_server_c* _live(const char* what) { return xen_live_connection(_conn, what); }

  std::u16string _uuid;
  xen_connection_t _conn;
};

}  // namespace virtualization::unified_virtual
