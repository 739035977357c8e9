// An offline registry hive (SYSTEM, SOFTWARE, a BCD store) mounted under
// HKEY_LOCAL_MACHINE\<key name> for the object's life (platform/registry.h).
// A hive refused as corrupt (ERROR_BADDB) is repaired: its header's sequence
// numbers made equal and the checksum recomputed (from Windows 8 / 2012 on),
// or, for SYSTEM and SOFTWARE, the file replaced by its "RegBack" copy (the
// old file kept as "<file>.original"). The backup and restore privileges are
// the caller's to enable. Keys opened below the mount must be closed before
// the object goes: the unload is tried 20 times, 1 s apart (plat::sleep_ms).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry.h"

namespace win32 {

class hive_loader {
 public:
  // Without a file nothing is loaded and the status is 1.
  hive_loader(const std::u16string& key_name, const std::optional<std::u16string>& hive_file);
  ~hive_loader();
  hive_loader(const hive_loader&) = delete;
  hive_loader& operator=(const hive_loader&) = delete;

  // 0 when mounted; else the Windows error of the last load.
  int32_t status() const { return _status; }
  bool is_bad_db() const;
  const std::u16string& key_name() const { return _key_name; }

  // Rewrites a header whose sequence numbers differ; true when written. A
  // file shorter than the header or without the "regf" signature is left alone.
  static bool try_fix_hive_checksum(const std::u16string& hive_file);
  static bool load_key(const std::u16string& hive_file, const std::u16string& key_name);
  static bool unload_key(const std::u16string& key_name);

 private:
  void _load_hive();
  bool _recover_hive_file_from_regback();

  int32_t _status = 1;
  plat::hkey_t _root = plat::HKEY_LOCAL_MACHINE;
  std::u16string _key_name;
  std::u16string _hive_file;
};

}  // namespace win32
