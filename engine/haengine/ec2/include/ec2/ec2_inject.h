// The paravirtual drivers an EC2 replica needs before its first start: saved
// from a fresh recovery instance's system volume into the driver folder, then
// copied onto the replica's system volume with an install script for its
// Windows version, the old setup and boot logs set aside, and the replica's
// offline SYSTEM (and, for 2003, SOFTWARE) hive edited. Static operations
// without state; paths are the engine's wide paths ("Y:\Windows\").
//
//   if (ec2_inject_c::save_PV_drv_and_cert_files(u"F:", u"C:\\w\\DMPS\\VM_INIT\\\\ec2", 11)) ...
//   ec2_inject_c::inject_drivers(u"C:\\w\\DMPS\\VM_INIT\\ec2", u"Y:\\Windows\\", 1000);
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

class ec2_inject_c {
 public:
  // The driver set codes (by adjusted OS type and bitness).
  static bool is_2003_family(int32_t code) { return code < 12 || (code >= 17 && (code < 1000 || code > 1099)); }
  static bool is_citrix_family(int32_t code) { return code < 15 || (code >= 17 && (code < 1000 || code > 1099)); }
  // 0 for a system without a set.
  static int32_t driver_set_code(int32_t adjusted_os, bool is_x86);

  static bool save_PV_drv_and_cert_files(const std::u16string& volume, const std::u16string& target, int32_t os);
  static bool inject_drivers(const std::u16string& source, const std::u16string& system_root, int32_t code);
  static bool _copy_PV_drv_and_cert_files(const std::u16string& source, const std::u16string& system_root);
  static bool _update_inst_pv_drv_script(const std::u16string& system_root, int32_t code);
  static bool _write_inst_pv_drv_script(FILE* script, const std::u16string& system_root, int32_t code);
  static void _update_OS_system_registry(const std::u16string& system_root);
  static void _disable_winlogon_notify_for_VMUpgradeAtShutdown(const std::u16string& system_root);
  static void _set_bios_realtime_to_UTC(const std::u16string& mount_key, const std::u16string& control_set);
  static bool _find_subkey_with_value(const std::u16string& key_path, std::u16string* subkey);
  // "Y:\Windows\" -> "Y:\".
  static std::u16string parent_of_root(const std::u16string& system_root);
  // An "InfPath" taken from a replica's hive: letters, digits, '.', '-', '_'.
  static bool is_plain_inf_name(const std::u16string& name);
};
