// boot.ini of a copied system that boots through it: the default entry is
// moved to the ARC path of the new boot disk and partition, with the boot
// log switch. The old ARC path comes from the copy's SYSTEM hive (read only,
// mounted under HKLM by a fresh name while it is read, with full access for
// the process's user). The file is edited through the profile calls
// (platform/profile.h): the new key is written before the old one goes, and
// a read-only file is made writable for the edit and read-only again after.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"

class boot_ini_c {
 public:
  struct entry_s {
    std::u16string key;
    std::u16string value;
  };

  boot_ini_c() = default;
  ~boot_ini_c() { _unload_system_hive(); }
  boot_ini_c(const boot_ini_c&) = delete;
  boot_ini_c& operator=(const boot_ini_c&) = delete;

  // windows_dir ends in '\\' (D:\\WINDOWS\\); the entry ends in its name.
  static bool update_entry_in_registry(const std::u16string& system_hive, const std::u16string& boot_ini,
                                       const std::u16string& windows_dir, uint32_t disk_signature,
                                       uint32_t disk_index, uint32_t partition, bool same_disk);
  bool get_old_boot_entry_from_registry(const std::u16string& system_hive, std::u16string& entry);
  static bool build_boot_entry(uint32_t disk_index, uint32_t disk_signature, uint32_t partition, bool same_disk,
                               const std::u16string& old_entry, std::u16string& new_entry);
  static bool update_entry_in_inifile(const std::u16string& boot_ini, const std::u16string& old_entry,
                                      const std::u16string& new_entry);

 private:
  bool _load_system_hive(const std::u16string& file);
  void _unload_system_hive();
  static bool _update_key(const std::u16string& boot_ini, const std::u16string& old_entry,
                          const std::u16string& new_entry);
  static void _enable_boot_log(std::u16string& value);
  static bool _update_value(const std::u16string& boot_ini, const std::u16string& old_entry,
                            const std::u16string& new_entry);
  static bool _get_entries(const std::u16string& boot_ini, std::vector<entry_s>& entries);
  static bool _read_value(const std::u16string& boot_ini, std::vector<entry_s>& entries);

  std::unique_ptr<win32::hive_loader> _hive;
  std::unique_ptr<win32::privilege::registry_access_guard> _guard;
};
