#include "sync/sync_file_reader.h"

#include <string>

#include "notifier/notif_mode.h"
#include "platform/win_error.h"

bool sync_file_reader_c::open(const char* path, const char* mode, void* transaction, uint32_t flags) {
  if (!path) return FILE_c::open(path, mode, transaction, flags);
  // A rename recorded between the look-up and the open moves the file again:
  // look once more, a few times at most.
  std::string tried;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string now = notif_mode_n::find_new_name(scenario_id, host_index, path).name();
    if (now.empty()) {  // removed since the snapshot
      set_last_error(plat::ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (now == tried) return false;
    if (FILE_c::open(now.c_str(), mode, transaction, flags)) return true;
    const uint32_t error = last_error();
    if (error != 0 && error != plat::ERROR_FILE_NOT_FOUND && error != plat::ERROR_PATH_NOT_FOUND) return false;
    tried = std::move(now);
  }
  return false;
}
