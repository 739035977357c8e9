// The full-system record of the host HA information, "P2V_root": the
// machine's processors, memory, adapters, volumes, disks, Windows version and
// boot mode, what the replica platform offers, services that would stop a
// switch-over and an error with its message. The full-system controller
// fills it; it is reached through a narrow interface that the program does
// not have yet, so init there reports the controller's absence in the
// record's error and leaves the rest at its defaults.
//
//   p2v_ha_info_c record;
//   record.init(41, 1, false, false, false, platform, true, "");
//   record.save_to_xml(root);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application_services/ha_records.h"

struct p2v_platform_info_s;

namespace p2v {

// A network adapter of the machine (texts UTF-16); the full-system records'
// network mapping file writes the same record.
struct adapter_info {
  bool use_dhcp = false;
  bool dns_use_dhcp = false;
  std::u16string adapter_id, adapter_name, mac_address;
  std::vector<std::u16string> gateways, ip_addresses, subnet_masks, dns_servers;
  std::u16string wins_primary, wins_secondary;
  // The replica keeps the master's IP settings.
  bool same_ip_as_master = false;
  bool operator==(const adapter_info&) const = default;
};

struct volume_info {
  std::u16string name, drive_letter, label;
  uint64_t total_size = 0, used_size = 0, cluster_size = 0;
  int32_t fs_type = 0;
  bool is_boot = false, is_system = false, is_lvm = false;
  std::vector<uint64_t> disk_indexes;
  bool has_dedup_metadata = false;
  // What the host's list of volumes that could be protected tells beside.
  std::u16string device_name, guid, fs_name;
  std::vector<std::u16string> mount_paths, mount_points_on;
  bool is_pagefile = false, is_fs_supported = false;
  bool operator==(const volume_info&) const = default;
};

struct disk_info {
  uint64_t index = 0, size = 0;
  std::string signature;
  bool operator==(const disk_info&) const = default;
};

// What the controller reports of a machine.
struct host_ha_info_s {
  bool is_first_run = true;
  int32_t cpu_number = 0;
  int64_t total_memory_size = 0, memory_size = 0;
  uint32_t free_disks_num = 0;
  int64_t free_storage_size = 0, existed_size = 0;
  int64_t max_file_size = INT64_MAX;
  bool is_appliance_in_server = false;
  int32_t switchover_vm_state = 0;
  bool x64os_support_available = false;
  std::vector<adapter_info> adapters;
  std::vector<volume_info> volumes;
  int32_t platform = 5;  // the platform type of p2v_platform_info_s
  std::string platform_version;
  int32_t sys_os_version = 0;
  bool is_64bit_os = false, is_uefi_supported = false, is_uefi_boot = false;
  int32_t hal = 0;
  std::string hal_desc, os_version, smss_version, vm_default_folder, virtualmachine_setting;
  std::vector<disk_info> disks;
  bool is_service_good = true, is_remote_desktop_enabled = false, is_dedup_supported = false,
       is_vm_os_uefi_boot = false, is_dotnet35_or_above_installed = true, is_kb3071740_installed = false;
  std::vector<std::string> error_services;
  bool prefer_name_vm_exist = false;
  std::string prefer_name_vm_identity;
  int32_t error_code = 0;
  std::string error_message;
  bool operator==(const host_ha_info_s&) const = default;
};

}  // namespace p2v

// The full-system controller as the record calls it.
class p2v_controller_i {
 public:
  virtual ~p2v_controller_i() = default;
  virtual bool is_initialized() = 0;
  virtual int32_t get_last_error() = 0;
  virtual std::string get_last_error_message() = 0;
  // UTF-8.
  virtual std::string get_platform_name() = 0;
  // local: this machine, else through the platform.
  virtual bool uni_host_ha_info(bool local, p2v::host_ha_info_s& info) = 0;
  // The restore information of a snapshot.
  virtual bool uni_host_restore_info(const std::string& snapshot, p2v::host_ha_info_s& info, bool bmr_restore) = 0;
};

// Makes controllers; the program has none yet.
class p2v_controllers_i {
 public:
  virtual ~p2v_controllers_i() = default;
  // bare: initialised at once, without folder and platform (both null then).
  virtual std::unique_ptr<p2v_controller_i> new_controller(const std::string& scenario, uint64_t host_index,
                                                           const std::string* vm_folder,
                                                           const p2v_platform_info_s* platform, bool bare) = 0;
  // The restore controller, from the folder and the platform.
  virtual std::unique_ptr<p2v_controller_i> new_dr_controller(const std::string& scenario, uint64_t host_index,
                                                              const std::string& vm_folder,
                                                              const p2v_platform_info_s& platform) = 0;
};

class p2v_ha_info_c : public ha_element_record_c {
 public:
  // The error number and text of a host without a full-system controller
  // (ERROR_NOT_SUPPORTED).
  static constexpr int32_t no_controller_error = 50;
  static constexpr const char* no_controller_text = "The full-system controller is not available on this host.";

  p2v_ha_info_c() : ha_element_record_c("P2V_root") {}
  // Not owned; none: the program's (absent). Set before init.
  void set_controllers(p2v_controllers_i* controllers) { _controllers = controllers; }
  // Failures end in the record's error code (and the trace); true when the
  // controller filled the record.
  bool init(uint32_t scenario_id, uint64_t host_index, bool check_for_restore, bool bmr_restore,
            bool bmr_reverse_replication, const p2v_platform_info_s& platform, bool source_side,
            const std::string& recovery_instance_id);
  // Empties the lists; CPU number, memory size and error code to 0.
  void clear();
  std::string status_text() const override;

  // One text list: list element, item element, value attribute. The reader
  // is false when the list element is absent below start.
  static void write_text_list(xml_item_c* parent, const std::vector<std::u16string>& list, const char* list_name,
                              const char* item_name, const char* value_name);
  static bool read_text_list(xml_item_c* start, std::vector<std::u16string>& list, const char* list_name,
                             const char* item_name, const char* value_name);

  p2v::host_ha_info_s info;

 protected:
  bool _write(xml_item_c* root) override;
  // False at the first missing part; what was read before it stays.
  bool _read(xml_item_c* root) override;

 private:
  p2v_controllers_i* _controllers = nullptr;
};
