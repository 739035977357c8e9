// The full-system controller of a switch-over, an assured-recovery test or a
// start from a restore point: the replica machine made ready, a snapshot
// taken, its disks exposed here and its offline system fixed up, connected
// to its networks, configured, given its disks back and powered on; then
// watched until it answers, and an assured-recovery test undone. Each caller
// builds one on its own stack for one operation.
//
//   p2v_ha_controller c("7", 2, "C:/fs/7/", &settings, false);
//   vm_config_s config{2, 4096, "web01", mappings};
//   if (!c.do_switchover(config) || !c.check_vm_is_alive_after_sw_or_ar("", true, nullptr)) fail();
//
// Before the replica machine starts, the copy of
// the protected Windows on its exposed disks is fixed up offline to boot on
// virtual hardware: boot information, the IDE and SCSI controllers' rows and
// services in the SYSTEM hive, the platform's services, the HAL and kernel
// for the processor count, the platform's own update, and what the helper
// program needs inside the machine (its binaries, the disks information).
//
//   p2v_ha_controller c("7", 2, "C:/fs/7/", &settings, false);
//   if (!c._uni_do_operation_prepare(false, 2) || !c._copy_vq_p2v_binaries() ||
//       !c._copy_disk_config_file_for_vq_p2v()) return fail();
#pragma once
#include <cstdint>
#include <string>

#include <vector>

#include "full_system/p2v_controller.h"
#include "ha_core/vm_network_mapping.h"

class mtk_event_c;

// The replica machine as the caller wants it started.
struct vm_config_s {
  uint16_t cpu_count = 1;
  uint64_t memory_size = 0;  // MB
  std::string vm_name;
  // The networks its adapters join (switch-over or assured-recovery list); may be empty.
  std::vector<vm_network_mapping_s> network_mappings;
};

// What an assured-recovery test started, kept by its caller for the clean-up.
struct vm_snapshot_ex_s {
  p2v::snapshot_s snapshot;
  std::u16string vm_id;           // the machine started
  std::u16string ar_snapshot_id;  // the state to return to
  std::u16string text_3, text_4;
  uint32_t values[4] = {};
};

class p2v_ha_controller : public p2v_controller {
 public:
  using p2v_controller::p2v_controller;

  static constexpr const char16_t* internal_network_name = u"Keldrane TDX internal for AR";

  bool do_switchover(const vm_config_s& config);
  // record receives what the test did (stop may be null); an automatic test
  // that fails is cleaned up before the answer.
  bool do_ar(const vm_config_s& config, bool automatic, vm_snapshot_ex_s* record, mtk_event_c* stop);
  // restore_point: a restore point's id, the machine's own, or empty.
  bool start_vm(const vm_config_s& config, vm_snapshot_ex_s* record, const std::string& restore_point);
  // The machine off, reverted to the test's snapshot (that one deleted) and
  // unregistered, the disks exposed here again for replication. A second
  // call on the same controller is true at once.
  bool uni_do_ar_cleanup(const vm_snapshot_ex_s* record);
  // Up to "VMIsAliveTimeout" minutes; an assured-recovery test also ends,
  // true, when stop is set. The name is not used.
  bool check_vm_is_alive_after_sw_or_ar(const std::string& name, bool switchover, mtk_event_c* stop);

  // ar_test: an assured-recovery test (the engine's service stays off in the
  // machine, the disk configuration is not copied into the engine's folder).
  bool _uni_do_operation_prepare(bool ar_test, uint16_t processors);
  // The helper program and its libraries onto the replica's system volume
  // when the engine was installed on another one.
  bool _copy_vq_p2v_binaries();
  // The disks information as "vq_p2v_disk_config.dat" at the system drive's root.
  bool _copy_disk_config_file_for_vq_p2v();

  static constexpr const char16_t* engine_service = u"QVKeldraneTDXEngine";

 protected:
  // The main sequence. switchover false for a test or a start from a
  // restore point; full_run false only for the latter.
  bool _uni_do_operation(const vm_config_s& config, bool switchover, mtk_event_c* stop, bool automatic,
                         vm_snapshot_ex_s* record, bool full_run, const std::u16string* restore_point);
  // seconds: the whole wait; stopped: set when stop ended it.
  bool _uni_is_vm_alive(const vm_handle& vm, mtk_event_c* stop, bool& stopped, uint32_t seconds);
  bool _uni_create_snapshot_for_ar(const vm_handle& vm, std::u16string& ar_snapshot_id, std::u16string& vm_id);
  bool _uni_create_snapshot_for_switchover();
  bool _is_guest_os_supported();
  // The adapters' networks into the replica's offline system.
  virtual bool _write_network_mappings(const std::vector<vm_network_mapping_s>& mappings);
  // The offline fix-up, the helper's binaries and its disk file, in that order.
  virtual bool _fix_up_replica(bool ar_test, uint16_t processors);
  // The replica's platform type (0 Hyper-V, 1 ESX, 2 vCenter, 3 Xen, 4 EC2).
  int32_t _platform_type() const { return platform().get_platform_type(); }
  bool _apply_registry_patch(bool ar_test);
  // hive_key: the loaded hive's key below HKLM; control_set "ControlSetNNN".
  bool _update_driver(const std::u16string& hive_key, const std::u16string& control_set, int32_t platform,
                      int32_t os);
  // A key that refuses access taken over (owner and access) for this process's user.
  bool _check_and_make_registry_key_operable(const std::u16string& path);
  bool _check_and_install_ide_drive();
  // From the newest cabinet of the replica's driver cache that holds it;
  // callers test whether the file is there afterwards.
  void _update_sys_driver(const std::u16string& file, const std::u16string& folder,
                          const char16_t* new_name = nullptr);
  bool _update_hal(uint16_t processors);
  bool _special_vm_update();
  bool _copy_disk_config_file();
  // "<VM folder><key>.dat": the disks information as this host keeps it.
  std::u16string _disk_config_source() const;
  // The scenario's VM folder on this host (the working directory).
  const std::u16string& _vm_folder() const { return working_directory(); }

 private:
  bool _connect_networks(const vm_handle& vm, bool switchover, std::vector<vm_network_mapping_s>& mappings);
  void _configure_hardware(const vm_handle& vm, uint16_t cpu_count, uint64_t memory_mb);
  bool _stopped(mtk_event_c* stop) const;
  // Cleared by do_ar and start_vm, set when a clean-up ran to its end.
  bool _ar_cleaned_up = false;
};
