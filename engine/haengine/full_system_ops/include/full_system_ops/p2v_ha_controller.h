// The full-system controller of a switch-over, an assured-recovery test or a
// start from a restore point. Before the replica machine starts, the copy of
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

#include "full_system/p2v_controller.h"

class p2v_ha_controller : public p2v_controller {
 public:
  using p2v_controller::p2v_controller;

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
};
