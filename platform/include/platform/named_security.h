// GetNamedSecurityInfoW and SetNamedSecurityInfoW for files and registry keys.
// A file is named by its path (descriptor kept by platform/file_security.h); a
// key by its root's object name and the path below it: "MACHINE\SYSTEM\x",
// "USERS\...", "CURRENT_USER\...", "CLASSES_ROOT\..." (platform/registry.h),
// opened with the rights the parts need (READ_CONTROL, WRITE_OWNER,
// WRITE_DAC, ACCESS_SYSTEM_SECURITY). The set call's parts, each in its
// system form (null for none), replace those named in info. Returns a Windows
// error number (0 success).
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr uint32_t SE_FILE_OBJECT = 1;
inline constexpr uint32_t SE_REGISTRY_KEY = 4;

// The parts named in info of the object's descriptor, self-relative.
uint32_t get_named_security_info(std::string_view name, uint32_t object_type, uint32_t info, std::vector<uint8_t>* sd);
uint32_t set_named_security_info(std::string_view path, uint32_t object_type, uint32_t info, const void* owner,
                                 const void* group, const void* dacl, const void* sacl);

// SetEntriesInAclW for entries naming a trustee by SID.
inline constexpr uint32_t GRANT_ACCESS = 1;   // adds to what the trustee's allow entries give
inline constexpr uint32_t SET_ACCESS = 2;     // replaces the trustee's explicit entries
inline constexpr uint32_t DENY_ACCESS = 3;
inline constexpr uint32_t REVOKE_ACCESS = 4;  // drops the trustee's explicit allow entries
inline constexpr uint32_t SUB_CONTAINERS_AND_OBJECTS_INHERIT = 3;
struct explicit_access_s {
  uint32_t permissions = 0;
  uint32_t mode = 0;
  uint32_t inheritance = 0;  // entry flags (OBJECT_INHERIT 1, CONTAINER_INHERIT 2, ...)
  std::string_view sid;      // binary layout
};
// The new ACL (revision 2): the explicit deny entries, then the explicit
// allow entries, then the inherited ones, each group in the old order with
// the new entries first. old may be null (no entries); 87 for a bad one.
uint32_t set_entries_in_acl(const std::vector<explicit_access_s>& entries, const void* old_acl,
                            std::vector<uint8_t>* acl);

}  // namespace plat
