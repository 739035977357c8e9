// The engine's connection to one Xen host or the pool it heads: logs in when
// built and out when destroyed, and composes the XenAPI calls into what the
// Xen platform needs. Callers name machines, disks, networks, hosts and SRs
// by XenAPI uuid in UTF-16; references never leave the connection.
//
//   xen_server_c xen(u"xen1", u"root", password, 443, true);
//   if (xen.get_connection_error()) ... xen.get_last_error_text() ...
//   std::u16string vm = xen.create_vm(u"replica", host_uuid);
//   xen.config_vm(vm, settings) && xen.power_on(vm);
//
// One operation at a time: the VM uuid being worked on and the session's
// last error are shared by all of them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utl/stream.h"
#include "virtual_platform/unified_virtual.h"
#include "xen/xen_session.h"
#include "xen/xen_vbd.h"

namespace p2v {
struct host_ha_info_s;
}
struct p2v_platform_info_s;

struct xen_host_entry_s {
  std::u16string name_label, uuid;
};

struct xen_sr_entry_s {
  std::u16string name_label, uuid, type, description;
  bool shared = false;
  int64_t virtual_allocation = 0, physical_utilisation = 0, physical_size = 0;  // MiB
};

class xen_server_c {
 public:
  // The password is used for the log-in alone and wiped after it.
  xen_server_c(const std::u16string& host, const std::u16string& user_name, std::u16string password, int32_t port,
               bool tls);
  virtual ~xen_server_c();
  xen_server_c(const xen_server_c&) = delete;
  xen_server_c& operator=(const xen_server_c&) = delete;

  bool logged_in() const { return _logged_in; }
  // 0 logged in, 1 the log-in failed in transport, 2 the host refused it.
  int32_t get_connection_error() const { return _session.last_error_kind; }
  // The error code and arguments of the last failed call.
  std::u16string get_last_error_text() const;
  xen_session_c& session() { return _session; }

  bool get_pool_refs(utl_stream_c& refs);
  std::u16string get_pool_name(const char* pool_ref);
  std::u16string create_inner_virtual_network(const std::u16string& name);
  bool get_virtual_networks(std::map<std::u16string, std::u16string>& networks);
  bool delete_inner_virtual_network(const std::u16string& uuid);
  // Host affinity only for a host uuid other than "" and " " (the pool).
  std::u16string create_vm(const std::u16string& name, const std::u16string& host_uuid);
  void get_storage_repositories(std::vector<xen_sr_entry_s>& list);
  void get_hosts(std::vector<xen_host_entry_s>& list);
  std::u16string create_disk(const std::u16string& name, int64_t size_mb, const std::u16string& sr_uuid);
  bool register_vm(const std::u16string& vm_uuid);
  bool unregister_vm(const std::u16string& vm_uuid);
  // Only when the disk's allowed operations hold destroy.
  bool destroy_disk(const std::u16string& vdi_uuid);
  std::u16string get_vm_by_ip(const std::u16string& address);
  bool power_on(const std::u16string& vm_uuid);
  // A clean shutdown first when asked, else or after its refusal a hard one;
  // true once the machine is halted (waited for XenPowerOffTimeout seconds).
  bool power_off(const std::u16string& vm_uuid, bool clean);
  bool is_running(const std::u16string& vm_uuid);
  int32_t get_cpu_core(const std::u16string& vm_uuid);
  bool set_cpu_core(const std::u16string& vm_uuid, int32_t count);
  int64_t get_memory_size(const std::u16string& vm_uuid);
  bool set_memory_size(const std::u16string& vm_uuid, int64_t size_mb);
  bool config_vm(const std::u16string& vm_uuid, const virtualization::vm_settings_s& settings);
  bool rename_vm(const std::u16string& vm_uuid, const std::u16string& name);

  // Disks, snapshots and devices (xen_server_ops.cpp).
  // A VDI that another machine's VBD still uses is left, traced.
  bool destroy_vm(const std::u16string& vm_uuid, bool with_snapshots);
  // The snapshot's uuid, empty on failure.
  std::u16string create_snapshot(const std::u16string& vm_uuid, const virtualization::snapshot_settings_s& request);
  bool destroy_snapshot(const std::u16string& snapshot_uuid) { return destroy_vm(snapshot_uuid, false); }
  // True once both machines were found, whatever single disks did.
  bool swap_vm_disks(const std::u16string& first_uuid, const std::u16string& second_uuid);
  bool attach_disk_to_vm(const std::u16string& vm_uuid, const std::u16string& vdi_uuid);
  bool detach_disk_from_vm(const std::u16string& vm_uuid, const std::u16string& vdi_uuid);
  // Disk uuids in device order; CD drives never.
  std::vector<std::u16string> disk_images(const std::u16string& vm_uuid);
  bool has_disk(const std::u16string& vm_uuid, const std::u16string& vdi_uuid);
  bool connect_to_virtual_network(const std::u16string& vm_uuid, const std::u16string& network_uuid);
  bool disconnect_from_virtual_network(const std::u16string& vm_uuid, const std::u16string& network_uuid);
  // True for a machine that does not exist.
  bool disconnect_from_all_virtual_networks(const std::u16string& vm_uuid);
  bool detach_all_cdroms(const std::u16string& vm_uuid);
  // True, and nothing made, when the pool has no tools image.
  bool attach_integration_tools_cdrom(const std::u16string& vm_uuid);
  std::u16string get_vm_name(const std::u16string& vm_uuid);
  std::u16string get_snapshot_time(const std::u16string& snapshot_uuid);
  // Running, and its guest tools report metrics.
  bool is_alive(const std::u16string& vm_uuid);
  // count untouched unless both calls succeed; the look-up's success.
  bool get_free_disk_num(const std::u16string& vm_uuid, uint32_t& count);
  // Not hidden by "HideFromXenCenter" "true".
  bool is_vm_registered(const std::u16string& vm_uuid);
  bool is_vm_existed(const std::u16string& vm_uuid);
  bool is_existed(virtualization::virtual_object_impl_c& object);
  // The "product_version" of the host named by info's compute resource.
  std::string get_product_version(const p2v_platform_info_s& info);
  // Always true; with skip or no record, info is left alone.
  bool host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s* platform, bool skip);

  // After it, every operation of an object still holding the connection
  // answers its failure (the platform that made it is gone).
  void release();
  bool released() const { return _released; }

  static bool is_null_ref(const char* ref);
  static int32_t get_vbd_device_type(const xen_vbd_c& vbd);

 protected:
  // The uuid's UTF-8 form for the calls that follow; empty (so that the
  // look-up fails) when it takes more than 199 bytes.
  void _set_vm_uuid(const std::u16string& uuid);
  // _set_vm_uuid and "VM.get_by_uuid" into ref.
  bool _vm_ref(const std::u16string& uuid, utl_stream_c& ref);
  bool _set_hidden(const std::u16string& vm_uuid, const char* value);
  static void output_errlog(const char* request, const char* answer);
  bool _check_tools_cdrom(const std::u16string& vm_uuid);
  bool _get_host_cpu_count(const std::u16string& host_uuid, int32_t& count);
  bool _get_host_free_memory(const std::u16string& host_uuid, int64_t& bytes);
  bool _get_host_total_memory(const std::u16string& host_uuid, int64_t& bytes);
  bool _get_sr_free_space(const std::u16string& sr_uuid, int64_t& bytes);
  bool _get_network_list(p2v::host_ha_info_s& info);
  // Whether a VBD of a machine other than vm_ref uses vdi_ref.
  bool _vdi_shared(const char* vdi_ref, const char* vm_ref);

  std::u16string _host, _user_name;
  int32_t _port;
  bool _tls;
  xen_session_c _session;
  std::string _vm_uuid;
  bool _logged_in = false;
  bool _released = false;
};
