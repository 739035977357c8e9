// The two generations' ways of the operations Hyper-V's two management
// namespaces do differently: the first generation's over the utility's own
// routines and definition links, the second's over the V2 classes, a host
// session and a planned system.
//
//   hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
//   if (!util.register_vm(conf, false, 0)) ...;   // the host's generation chosen by os
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv_mng_util.h"
#include "hyperv_mng/hyperv_vm_reg_util.h"

class hyperv_util_v1_impl : public hyperv_mng_util_i {
 public:
  // Checks, a second apart, that Hyper-V sees a machine whose links were made.
  static constexpr int32_t defined_checks = 60;
  static constexpr int64_t defined_pause_ms = 1000;

  hyperv_util_v1_impl(hyperv_server server, hyperv_mng_util_c* owner) : server(std::move(server)), owner(owner) {}

  void getNetworks(const std::u16string& vm_name, const hyperv_server& wmi,
                   std::vector<hyperv_vm_network_s>& out) override;
  bool remove_physical_cd_dvd_disk(const char* vm_guid) override;
  bool remove_VM_NIC(const char* vm_guid, std::vector<std::string>& macs) override;
  // Links to the definition and its snapshots in Hyper-V's folders, the
  // machine waited for, its account granted its files, its adapters moved,
  // media not on this host removed and its disks re-pointed.
  bool register_vm(scenario_conf_c& conf, bool on_replica, uint64_t host) override;
  bool modify_VM_NIC(const char* vm_guid, const char* from, const char* to) override;

  // The machine's folder: the definition path without its file and folder
  // ("D:\VMs\web\Virtual Machines\A1.xml" -> "D:\VMs\web"), empty parts dropped.
  static std::string vm_folder_of(const std::string& definition_path);

  hyperv_server server;
  hyperv_mng_util_c* owner;
};

class hyperv_util_v2_impl : public hyperv_mng_util_i {
 public:
  hyperv_util_v2_impl(int32_t os_version, hyperv_server server, hyperv_mng_util_c* owner)
      : os_version(os_version), server(std::move(server)), owner(owner) {}

  // The switches the machine's port allocations reach: id the switch's Name,
  // "@@" the adapter's InstanceID, "@@" its address in upper case (empty
  // while it reads as 0); wmi is not read.
  void getNetworks(const std::u16string& vm_name, const hyperv_server& wmi,
                   std::vector<hyperv_vm_network_s>& out) override;
  // Every CD/DVD drive of the machine removed; false for a machine the host
  // does not have.
  bool remove_physical_cd_dvd_disk(const char* vm_guid) override;
  // Every synthetic adapter removed, going on past a failed one.
  bool remove_VM_NIC(const char* vm_guid, std::vector<std::string>& macs) override;
  // Imported through a planned system with the image paths moved between
  // the scenario's roots, then its adapters moved and media removed.
  bool register_vm(scenario_conf_c& conf, bool on_replica, uint64_t host) override;
  // The adapter the key of to (switch@@key[@@mac]), else of from, names
  // connected to to's switch and given the address when there is one.
  bool modify_VM_NIC(const char* vm_guid, const char* from, const char* to) override;

  // The roots whose paths differ (case aside) between the hosts the
  // registration moves between: the master's to the replica's, reversed
  // for an assured-recovery test or a recovery scenario.
  static std::vector<root_dir_pair_s> root_pairs(scenario_conf_c& conf, bool on_replica, uint64_t host);
  // A network text split at every "@", empty parts dropped.
  static std::vector<std::string> network_parts(const std::string& text);

  int32_t os_version;
  hyperv_server server;
  hyperv_mng_util_c* owner;
};
