// The utility every Hyper-V management call builds for its run: the host's
// generation, a connection to its virtualization namespace, text
// conversion, the program-data folders of the first generation's definition
// links, such a link made with its target's security, a machine's definition
// file read as UTF-8 with its connection state, and whether a machine exists.
//
//   hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
//   if (!util.get_VM_object("4F1C0C6B-...")) ...;
//   std::unique_ptr<char[]> xml(hyperv_mng_util_c::load_VM_config_in_utf8("C:\\VMs\\x.xml"));
//
// The generation-specific operations (networks, adapters, media,
// registration) go to the implementation of the host's generation
// (hyperv_util_impl.h), chosen when the utility is built.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv.h"

class utl_stream_c;
class scenario_conf_c;

// A scenario's machine as one side of the scenario sees it: the definition
// file, snapshot folder and disks where the configuration records them (the
// source host's) or mapped onto the other host's root directories.
struct failover_vm_detail_s {
  std::string vm_guid;
  std::string definition_path;  // lower case, "\" separators
  std::string link_path;        // the first generation's link: VM folder "\" guid ".XML"
  std::string snapshot_folder;  // lower case, "\" separators
  std::vector<std::string> vhd_paths;        // on the side asked for
  std::vector<std::string> other_vhd_paths;  // on the other; one empty text when none mapped
};

// One switch an adapter of a machine is connected to: id the switch's Name,
// for a synthetic adapter "@@" its InstanceID and, when it has one, "@@" its
// address in upper case; name the switch's display name.
struct hyperv_vm_network_s {
  std::string id, name;
};

// The operations the two generations do differently.
class hyperv_mng_util_i {
 public:
  virtual ~hyperv_mng_util_i() = default;
  // The switches of the machine's adapters (wmi: the caller's connection,
  // read by the first generation only), each record put at the front.
  virtual void getNetworks(const std::u16string& vm_name, const hyperv_server& wmi,
                           std::vector<hyperv_vm_network_s>& out) = 0;
  virtual bool remove_physical_cd_dvd_disk(const char* vm_guid) = 0;
  // Every adapter removed, its address appended to macs first.
  virtual bool remove_VM_NIC(const char* vm_guid, std::vector<std::string>& macs) = 0;
  // The scenario's machine registered here from its replicated files and
  // prepared; on_replica: the assured-recovery test's own paths, adapters
  // left as they are.
  virtual bool register_vm(scenario_conf_c& conf, bool on_replica, uint64_t host) = 0;
  // An adapter on the from-network moved to the to-network.
  virtual bool modify_VM_NIC(const char* vm_guid, const char* from, const char* to) = 0;
};

class hyperv_mng_util_c {
 public:
  // Attempts to open a definition file, this far apart.
  static constexpr int32_t open_tries = 10;
  static constexpr int64_t open_pause_ms = 1000;
  // A definition file larger than this is not read (real ones are kilobytes).
  static constexpr uint64_t max_config_bytes = 64u << 20;

  // The implementation of the generation of os_version: codes 11 to 13 the
  // second, any other the first.
  hyperv_mng_util_c(hyperv_server server, int32_t os_version);
  ~hyperv_mng_util_c();
  hyperv_mng_util_c(const hyperv_mng_util_c&) = delete;
  hyperv_mng_util_c& operator=(const hyperv_mng_util_c&) = delete;

  // Forwarded to the implementation unchanged.
  void getNetworks(const std::u16string& vm_name, const hyperv_server& wmi, std::vector<hyperv_vm_network_s>& out) {
    impl->getNetworks(vm_name, wmi, out);
  }
  bool remove_physical_cd_dvd_disk(const char* vm_guid) { return impl->remove_physical_cd_dvd_disk(vm_guid); }
  bool remove_VM_NIC(const char* vm_guid, std::vector<std::string>& macs) { return impl->remove_VM_NIC(vm_guid, macs); }
  bool register_vm(scenario_conf_c& conf, bool on_replica, uint64_t host) {
    return impl->register_vm(conf, on_replica, host);
  }
  bool modify_VM_NIC(const char* vm_guid, const char* from, const char* to) {
    return impl->modify_VM_NIC(vm_guid, from, to);
  }

  // A fresh connection to the namespace of the host's generation; 0 when it
  // is made, else the connection's negative code and nothing to release.
  int32_t _initWMI(hyperv_server& out) const;
  static void _uninitWMI(hyperv_server& c) { c = hyperv_server(); }

  // UTF-8 to a new UTF-16 array (delete[]) in out; the units written with the
  // terminator, 0 (out null) for a null text.
  static int32_t convertToWidechar(const char* text, char16_t*& out);
  // Appended to folder: "ProgramData" then the first generation's folder of
  // links to machine or snapshot definitions; false when it is not set.
  static bool get_hyperv_vm_folder(utl_stream_c& folder);
  static bool get_hyperv_snapshot_folder(utl_stream_c& folder);
  // link made a symbolic link to the definition file target (one there
  // already replaced once), with target's security; true at once for the same
  // path in any case.
  static bool create_VM_link(const char* target, const char* link);
  // The UTF-16 definition file as new UTF-8 text (delete[]); null when it
  // cannot be opened within the tries, is empty, too large or unreadable.
  static char* load_VM_config_in_utf8(const char* path);
  // The definition's first "IsConnected" says "True" (any case); the first
  // "MacAddress" is appended to mac when there is one.
  static bool is_VM_connected(const char* path, utl_stream_c& mac);
  // A machine of that Name on this host, on a connection of its own; false
  // for a null or empty identifier without connecting.
  bool get_VM_object(const char* vm_guid) const;

  // The machine of the scenario on the master (on_replica false) or on the
  // chosen replica (host: the replica of an assured-recovery test of a
  // replication-only scenario). False only without the machine's identifier.
  // A path maps onto a root directory of the same id when it lies below the
  // source root at a component boundary and its remainder has no "..".
  static bool get_failover_vm_detail(scenario_conf_c& conf, failover_vm_detail_s& detail, uint64_t host,
                                     bool on_replica);
  // path below the root from (any case, either separator, at a component
  // boundary, no ".." after it) as the same names below onto, "\\" between.
  static bool map_to_root(const std::string& path, const std::string& from, const std::string& onto, std::string& out);
  // The path a disk gets: the first of vhd_paths with its file name (any
  // case), else the path unchanged.
  static bool _get_matching_VHD(const failover_vm_detail_s& detail, const std::string& vhd, std::string& out);
  // The snapshot data root of a snapshot folder: without a last "\Snapshots".
  static std::string snapshot_data_root(const std::string& folder);
  // Every disk of the registered first-generation machine (current settings
  // and snapshots) re-pointed, and its snapshot data root set; false when no
  // machine has vm_guid.
  bool fix_failover_vm_paths(const failover_vm_detail_s& detail);
  bool _get_vm_setting_instance_list(const std::string& vm_guid, std::vector<std::string>& ids);
  bool _update_VHD_path(const _bstr_t& vm_path, const failover_vm_detail_s& detail, const std::string& instance_id);
  // ModifyVirtualSystemResources / ModifyVirtualSystem: true when it answered
  // 0, or 4096 and its job completed.
  bool _modify_vm_resource(const _bstr_t& vm_path, const win32::wmi::obj_handle& setting);
  bool _modify_vm_global_setting(const _bstr_t& vm_path, const _bstr_t& setting_text);
  // A file's security descriptor (owner, group, DACL, SACL, label) and its
  // return; false, out empty, for a missing file.
  static bool _copy_file_ACL(const std::string& path, std::vector<uint8_t>& out);
  static bool _update_file_ACL(const std::string& path, const std::vector<uint8_t>& sd);

  // ---- the first generation's MAC range, ports, media and access grants
  static constexpr const char16_t* virtualization_key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization";
  static constexpr int32_t grant_tries = 10;
  static constexpr int64_t grant_pause_ms = 1000;
  // Hyper-V's dynamic MAC range made the 256 addresses sharing all but the
  // last byte of mac (2 x L hexadecimal digits, L the registry values'
  // length); any other text is refused and nothing is written.
  static void _update_macaddr_range(const char* mac, size_t length);
  // icacls, by argv, grants the machine's account ("NT VIRTUAL MACHINE\<id>")
  // full access to a link (tried up to ten times a second apart; false after)
  // or to a folder tree (once; true whatever it answers).
  static bool add_service_sid_full_access(const char* vm_guid, const char* path, bool link);
  bool _create_switch_port(const _bstr_t& switch_path, _bstr_t& port);
  // The synthetic, else emulated, adapter of that setting connected to
  // old_port, and its connection text with new_port in old_port's place.
  bool _find_nic_on_switch_port(win32::wmi::obj_handle& nic, const std::string& instance_id, const std::string& old_port,
                                const std::string& new_port, std::string& new_connection);
  // The machine's CD/DVD media whose image is not on this host removed;
  // false without the machine or at the first removal that fails.
  bool remove_physical_cd_dvd_disk_v1(const char* vm_guid);

  // ---- the first generation's network adapters
  // The switches of the machine's adapters, each record put at the front
  // (the emulated adapters' switches first in the end).
  static void getNetworks_v1(const std::u16string& vm_name, const hyperv_server& c,
                             std::vector<hyperv_vm_network_s>& out);
  // The switch name of a mapping text: its first piece between "@"s.
  static std::string switch_of_mapping(const std::string& mapping);
  bool _get_virtual_switch_path(const std::u16string& name, _bstr_t& path);
  // Every setting's adapter on the from-mapping's switch moved to a new port
  // of the to-mapping's switch, the MAC range widened around the first
  // adapter's address; false before any port is made when either is missing.
  bool modify_VM_NIC_v1(const char* vm_guid, const std::string& from, const std::string& to);
  // Every synthetic adapter removed, its address appended to macs first;
  // true when each removal answered 0 (or 4096 and its job completed).
  bool remove_VM_NIC_v1(const char* vm_guid, std::vector<std::string>& macs);

  hyperv_server server;
  int32_t os_version;
  // Released before the connection.
  std::unique_ptr<hyperv_mng_util_i> impl;
};
