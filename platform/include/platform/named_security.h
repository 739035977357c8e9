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

}  // namespace plat
