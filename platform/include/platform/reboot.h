// Deletion at the next start, the stand-in for MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT: the host paths wait in the list
// <host root>/reboot/pending_deletes (one a line) and the engine carries them
// out once when it starts, before anything opens them.
//
//   if (plat::schedule_delete("C:/Windows/x.sys")) ...;   // at the next start
#pragma once
#include <string>

namespace plat {

// <host root>/reboot/pending_deletes
std::string pending_deletes_file();
// Appends the path (an engine or host path) to the list, durably. False with
// the last error set: a path that cannot be mapped or holds a line end
// (ERROR_INVALID_NAME), or a failed write.
bool schedule_delete(const std::string& path);
// Removes each listed file or empty directory (one that is gone counts as
// removed), then the list; the number removed.
size_t run_scheduled_deletes();

}  // namespace plat
