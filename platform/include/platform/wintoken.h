// Access tokens: the process token, thread impersonation, privileges and the
// access check of a security descriptor.
//
// A token is {user SID, groups with attributes, privileges held with their
// enabled state}. SIDs are byte strings in the Windows binary layout (see
// platform/accounts.h). The process token is read once per process from
// "security/process_token.conf" under the host root; absent, it is LocalSystem
// (S-1-5-18) in BUILTIN\Administrators, Everyone and Authenticated Users with a
// logon SID, holding the nine privileges SeTakeOwnership, SeBackup, SeRestore,
// SeSecurity, SeShutdown, SeCreateSymbolicLink, SeIncreaseQuota,
// SeAssignPrimaryToken and SeLoadDriver, all disabled. The file's lines (# starts a comment):
//   user S-1-5-21-1-2-3-1001
//   group S-1-5-32-544 0xF            SID and attributes (decimal or 0x)
//   privilege SeBackupPrivilege 0     name and attributes
// Handles of one token share its state: a privilege enabled through one is
// enabled for all. Each thread has its own impersonation token.
//
// Functions return bool and set the thread's last error (platform/last_error.h)
// on failure, like the system calls they stand for.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts.h"
#include "platform/win_error.h"

namespace plat {

// Token access rights.
inline constexpr uint32_t TOKEN_DUPLICATE = 0x0002;
inline constexpr uint32_t TOKEN_IMPERSONATE = 0x0004;
inline constexpr uint32_t TOKEN_QUERY = 0x0008;
inline constexpr uint32_t TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr uint32_t TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr uint32_t TOKEN_ALL_ACCESS = 0x000F01FF;

// Group attributes.
inline constexpr uint32_t SE_GROUP_MANDATORY = 0x1;
inline constexpr uint32_t SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
inline constexpr uint32_t SE_GROUP_ENABLED = 0x4;
inline constexpr uint32_t SE_GROUP_OWNER = 0x8;
inline constexpr uint32_t SE_GROUP_USE_FOR_DENY_ONLY = 0x10;
inline constexpr uint32_t SE_GROUP_LOGON_ID = 0xC0000000u;
// The attributes of a group a token made on this host counts in.
inline constexpr uint32_t enabled_group_attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Privilege attributes.
inline constexpr uint32_t SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x1;
inline constexpr uint32_t SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr uint32_t SE_PRIVILEGE_REMOVED = 0x4;
inline constexpr uint32_t SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000u;
inline constexpr uint32_t PRIVILEGE_SET_ALL_NECESSARY = 1;

// Access masks.
inline constexpr uint32_t DELETE_ACCESS = 0x00010000;
inline constexpr uint32_t READ_CONTROL = 0x00020000;
inline constexpr uint32_t WRITE_DAC = 0x00040000;
inline constexpr uint32_t WRITE_OWNER = 0x00080000;
inline constexpr uint32_t SYNCHRONIZE_ACCESS = 0x00100000;
inline constexpr uint32_t STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr uint32_t SPECIFIC_RIGHTS_ALL = 0x0000FFFF;
inline constexpr uint32_t ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t FILE_READ_DATA = 0x0001;
// Of a directory, the same bit.
inline constexpr uint32_t FILE_LIST_DIRECTORY = FILE_READ_DATA;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr uint32_t FILE_APPEND_DATA = 0x0004;
inline constexpr uint32_t FILE_READ_EA = 0x0008;
inline constexpr uint32_t FILE_WRITE_EA = 0x0010;
inline constexpr uint32_t FILE_EXECUTE = 0x0020;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr uint32_t FILE_GENERIC_READ = 0x00120089;
inline constexpr uint32_t FILE_GENERIC_WRITE = 0x00120116;
inline constexpr uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;
inline constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;

// Descriptor layout read by access_check (self-relative, little-endian):
// revision 1, a pad byte, control (16 bits), then the offsets of owner, group,
// SACL and DACL (32 bits each, 0 for absent). An ACL: revision, pad, size (16),
// entry count (16), pad (16), then entries of type, flags, size (16), mask (32)
// and the SID.
inline constexpr uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr uint16_t SE_SELF_RELATIVE = 0x8000;
inline constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr uint8_t INHERIT_ONLY_ACE = 0x08;

struct generic_mapping_s {
  uint32_t generic_read = 0;
  uint32_t generic_write = 0;
  uint32_t generic_execute = 0;
  uint32_t generic_all = 0;
};
inline constexpr generic_mapping_s file_generic_mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                                        FILE_ALL_ACCESS};

// MapGenericMask: replaces the generic bits of mask by the mapping's rights.
void map_generic_mask(uint32_t* mask, const generic_mapping_s& mapping);

// A locally unique identifier of a privilege (the system's numbering:
// SeTakeOwnership 9, SeBackup 17, ...).
typedef uint64_t luid_t;

struct sid_and_attributes_s {
  std::string sid;  // binary layout
  uint32_t attributes = 0;
};
struct luid_and_attributes_s {
  luid_t luid = 0;
  uint32_t attributes = 0;
};

enum token_type_t : uint32_t { TokenPrimary = 1, TokenImpersonation = 2 };
enum security_impersonation_level_t : uint32_t {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

// ---- Privilege names ------------------------------------------------------------
// LookupPrivilegeValueW / LookupPrivilegeNameW (system name null: the local
// system). ERROR_NO_SUCH_PRIVILEGE for an unknown name or value.
bool lookup_privilege_value(const char16_t* system, const char16_t* name, luid_t* luid);
bool lookup_privilege_name(const char16_t* system, luid_t luid, std::u16string* name);

// ---- Opening and closing ----------------------------------------------------------
// OpenProcessToken of the current process with the desired access.
bool open_process_token(uint32_t desired_access, token_t* token);
// OpenThreadToken of the calling thread; ERROR_NO_TOKEN when it impersonates no one.
bool open_thread_token(uint32_t desired_access, bool open_as_self, token_t* token);
// DuplicateTokenEx: a new token with a copy of the state.
bool duplicate_token(token_t token, uint32_t desired_access, security_impersonation_level_t level, token_type_t type,
                     token_t* out);
// CloseHandle of a token; null is refused with ERROR_INVALID_HANDLE.
bool close_token(token_t token);

// ---- Impersonation (per thread) ---------------------------------------------------
// ImpersonateSelf: the thread impersonates a copy of the process token.
bool impersonate_self(security_impersonation_level_t level);
// ImpersonateLoggedOnUser: a primary token is copied, an impersonation token shared.
bool impersonate_logged_on_user(token_t token);
// RevertToSelf: ends the thread's impersonation (true when there is none).
bool revert_to_self();

// ---- Information -------------------------------------------------------------------
// Each needs TOKEN_QUERY on the handle (ERROR_ACCESS_DENIED otherwise).
bool get_token_user(token_t token, sid_and_attributes_s* user);
bool get_token_groups(token_t token, std::vector<sid_and_attributes_s>* groups);
bool get_token_privileges(token_t token, std::vector<luid_and_attributes_s>* privileges);
bool get_token_type(token_t token, token_type_t* type);

// AdjustTokenPrivileges (not disable-all): sets or clears SE_PRIVILEGE_ENABLED
// of each listed privilege the token holds. Needs TOKEN_ADJUST_PRIVILEGES. On
// success the last error is 0, or ERROR_NOT_ALL_ASSIGNED when the token lacks
// one of them.
bool adjust_token_privileges(token_t token, bool disable_all, const std::vector<luid_and_attributes_s>& changes);
// PrivilegeCheck: *result is whether the listed privileges are enabled (all of
// them with PRIVILEGE_SET_ALL_NECESSARY, any otherwise).
bool privilege_check(token_t token, const std::vector<luid_t>& privileges, uint32_t control, bool* result);
// CheckTokenMembership: whether sid is the user or an enabled group (deny-only
// ones do not count). A null token means the thread's impersonation token, or
// a copy of the process token when the thread impersonates no one. A primary
// token is refused with ERROR_NO_IMPERSONATION_TOKEN.
bool check_token_membership(token_t token, std::string_view sid, bool* is_member);

// AccessCheck of a self-relative descriptor for an impersonation token
// (ERROR_NO_IMPERSONATION_TOKEN for a primary one). The desired mask is mapped
// with the mapping first. Entries are taken in order: inherit-only ones are
// skipped; a deny entry refuses the bits not granted before it to a matching
// user, enabled group or deny-only group; an allow entry grants the bits not
// refused before it to the user or an enabled group. No DACL grants everything
// asked, an empty one nothing. The owner (the user or an enabled group) gets
// READ_CONTROL and WRITE_DAC before the entries are read, unless an entry
// names the owner-rights SID (S-1-3-4): then those entries alone give and
// refuse the owner's rights. MAXIMUM_ALLOWED asks every bit the entries allow.
// ACCESS_SYSTEM_SECURITY needs the security privilege enabled; WRITE_OWNER is
// granted by the take-ownership privilege when enabled. Returns false
// only for bad arguments (ERROR_INVALID_SECURITY_DESCR, ERROR_INVALID_PARAMETER);
// otherwise *status says whether access is granted, *granted holds it (0 when
// not) and the last error is ERROR_ACCESS_DENIED or ERROR_PRIVILEGE_NOT_HELD
// when refused.
bool access_check(std::string_view descriptor, token_t token, uint32_t desired, const generic_mapping_s& mapping,
                  uint32_t* granted, bool* status);

// ---- Files ----------------------------------------------------------------------
// The access granted to an open host file descriptor, from its open mode
// (read: FILE_GENERIC_READ, write: FILE_GENERIC_WRITE, both: both; in append
// mode the write part lacks FILE_WRITE_DATA). ERROR_INVALID_HANDLE for a
// closed descriptor.
bool query_file_access(int fd, uint32_t* granted);

// ---- Process token file and test seams -------------------------------------------
// Parses the process token file's text (exposed for the fuzz target and tests).
bool parse_process_token(std::string_view text, sid_and_attributes_s* user, std::vector<sid_and_attributes_s>* groups,
                         std::vector<luid_and_attributes_s>* privileges);
// Forgets the process token: the next open_process_token reads the host's file
// again. Handles already open keep the old token.
void reset_process_token();
// How many adjust_token_privileges calls reached a token in this process.
uint64_t token_adjust_calls();
// The next adjust_token_privileges call fails with this error (0 cancels).
void fail_next_token_adjust(uint32_t error);

}  // namespace plat
