// The volume functions of change capture: a handle on a volume opened by its
// GUID name, the drive and GUID names of a path, the drive-path test and the
// privilege switch used to load and unload the driver.
//
//   std::string drive, guid;
//   if (get_volume_names("C:/data", &drive, &guid)) ...;   // "C:/", "\\?\Volume{...}\"
#pragma once
#include <cstdint>
#include <string>

#include "platform/accounts.h"

class volume_c {
 public:
  // A GUID path ("\\?\Volume{...}" with or without its closing '\'); other
  // names are refused and the handle stays invalid.
  explicit volume_c(const char* guid_path);
  virtual ~volume_c();
  volume_c(const volume_c&) = delete;
  volume_c& operator=(const volume_c&) = delete;

  bool is_valid() const { return _fd >= 0; }
  // FSCTL_IS_VOLUME_MOUNTED.
  bool is_mounted() const;

 private:
  int _fd = -1;
};

// The path's drive ("C:/", empty when it has none) and volume GUID path
// ("\\?\Volume{...}\"); a UNC path is its own GUID output. At least one
// output; paths of 1024 characters or more are refused.
bool get_volume_names(const char* path, std::string* drive, std::string* guid);
// A letter, ':' and a separator, then more.
bool is_drive_path(const char* path);
// Enables one privilege of the token; false also when the token lacks it.
bool enable_privilege(plat::token_t token, uint64_t privilege_luid);
