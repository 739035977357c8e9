// Deletion at the next start, the stand-in for MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT: the host paths wait in the list
// <host root>/reboot/pending_deletes (one a line) and the engine carries them
// out once when it starts, before anything opens them.
//
//   if (plat::schedule_delete("C:/Windows/x.sys")) ...;   // at the next start
//
// A replacement at the next start (MOVEFILE_DELAY_UNTIL_REBOOT with
// MOVEFILE_REPLACE_EXISTING) waits likewise in <host root>/reboot/pending_moves,
// the source's and the target's host paths a line, separated by a tab.
//
// Shutdown requests, the stand-in for InitiateSystemShutdownW, its extended
// form and SetProcessShutdownParameters: nothing ever acts on the machine.
// Each request is appended as one line to <host root>/reboot/shutdown_requests
//   InitiateSystemShutdownEx machine=. timeout=0 force=1 reboot=1 reason=0x80020004 message=
//   SetProcessShutdownParameters level=0x280 flags=0x1
// and answered from <host root>/reboot/shutdown_script, one Windows error a
// line ("21" ERROR_NOT_READY, "1115" ERROR_SHUTDOWN_IN_PROGRESS, ...): each
// request takes and removes the first; no line left answers success.
#pragma once
#include <cstdint>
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

// <host root>/reboot/pending_moves
std::string pending_moves_file();
// Appends the move (engine or host paths) to the list, durably; false with
// the last error set as schedule_delete's (a tab is no name either).
bool schedule_move(const std::string& from, const std::string& to);

// Reasons of the extended request.
inline constexpr uint32_t SHTDN_REASON_FLAG_PLANNED = 0x80000000u;
inline constexpr uint32_t SHTDN_REASON_MAJOR_OPERATINGSYSTEM = 0x00020000u;
inline constexpr uint32_t SHTDN_REASON_MINOR_RECONFIG = 0x00000004u;

std::string shutdown_requests_file();
std::string shutdown_script_file();
// Machine null or empty: this host. Needs SeShutdownPrivilege enabled in the
// process token (ERROR_PRIVILEGE_NOT_HELD); false with the script's error.
bool initiate_system_shutdown(const char16_t* machine, const char16_t* message, uint32_t timeout, bool force,
                              bool reboot);
bool initiate_system_shutdown_ex(const char16_t* machine, const char16_t* message, uint32_t timeout, bool force,
                                 bool reboot, uint32_t reason);
bool set_process_shutdown_parameters(uint32_t level, uint32_t flags);

}  // namespace plat
