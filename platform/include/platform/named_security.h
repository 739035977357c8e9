// SetNamedSecurityInfoW for files: the parts given, each in its system form
// (null for none), replace those named in info of the file's descriptor kept
// by platform/file_security.h. Returns a Windows error number (0 success).
#pragma once
#include <cstdint>
#include <string_view>

namespace plat {

inline constexpr uint32_t SE_FILE_OBJECT = 1;

uint32_t set_named_security_info(std::string_view path, uint32_t object_type, uint32_t info, const void* owner,
                                 const void* group, const void* dacl, const void* sacl);

}  // namespace plat
