// Security of processes: a per-host table of process descriptors, checked
// when a process is opened, with the handle calls that read and change them.
//
// A process's descriptor is kept self-relative in
//   <host root>/security/processes/<pid>-<start time>
// (the start time in clock ticks after boot, so a reused pid starts afresh).
// A process without one has the default: owner and group LocalSystem, a DACL
// granting LocalSystem and BUILTIN\Administrators PROCESS_ALL_ACCESS.
//
// Opening asks the DACL for the calling thread's token (its impersonation
// token, else the process token), with the owner's implicit rights of
// access_check, and WRITE_OWNER is granted to a token with the
// take-ownership privilege enabled.
// Functions return bool and set the thread's last error.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/wintoken.h"

namespace plat {

inline constexpr uint32_t PROCESS_TERMINATE = 0x0001;
inline constexpr uint32_t PROCESS_VM_READ = 0x0010;
inline constexpr uint32_t PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr uint32_t PROCESS_ALL_ACCESS = 0x001FFFFF;
inline constexpr uint32_t DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr generic_mapping_s process_generic_mapping{0x00020410, 0x00020BEA, 0x00120000, PROCESS_ALL_ACCESS};

struct process_handle_s;
typedef process_handle_s* process_handle_t;

// OpenProcess: ERROR_INVALID_PARAMETER for no such process, ERROR_ACCESS_DENIED.
process_handle_t open_process(uint32_t desired_access, bool inherit, uint32_t pid);
bool close_process_handle(process_handle_t handle);
// The access the handle was granted (0 for a null handle).
uint32_t process_handle_access(process_handle_t handle);

// GetKernelObjectSecurity (needs READ_CONTROL) and SetKernelObjectSecurity
// (WRITE_DAC for the DACL, WRITE_OWNER for owner and group).
bool get_process_security(process_handle_t handle, uint32_t info, std::vector<uint8_t>* sd);
bool set_process_security(process_handle_t handle, uint32_t info, const void* sd, size_t length);
// SetSecurityInfo with the owner only; a Windows error number (0 success).
uint32_t set_process_owner(process_handle_t handle, const void* owner_sid);
// DuplicateHandle within the current process; more access than the source
// has is asked of the descriptor again. DUPLICATE_CLOSE_SOURCE closes the
// source whatever the result.
bool duplicate_process_handle(process_handle_t source, uint32_t desired_access, uint32_t options,
                              process_handle_t* out);

// The calling thread's token for an access check: its impersonation token,
// else an impersonation copy of the process token. The caller closes it.
bool caller_check_token(token_t* token);

}  // namespace plat
