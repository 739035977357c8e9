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

  std::u16string _host, _user_name;
  int32_t _port;
  bool _tls;
  xen_session_c _session;
  std::string _vm_uuid;
  bool _logged_in = false;
};
