// GetPrivateProfileStringW and WritePrivateProfileStringW over INI files
// (boot.ini): "[section]" lines, "key=value" lines, ';' comments; section
// and key names compared without regard to case, names and values trimmed of
// blanks, a value wholly in matching quotes given without them. A file in
// UTF-16 (with its byte-order mark) stays UTF-16, another is read and written
// as UTF-8 (bytes that are not become Latin-1). Each write rewrites the
// whole file into a temporary file that replaces it (mode kept), so a crash
// leaves the old or the new text; a read-only file is refused (5). Paths are
// engine paths (platform/volumes.h). The last error is set as Windows does.
#pragma once
#include <cstdint>

namespace plat {

// Section null: the file's section names, each NUL-terminated, then one more
// NUL. Key null: the section's key names, each NUL-terminated, then one more NUL.
// A key that is not there gives def (its trailing blanks cut). The answer is
// the characters copied without the final NUL; a short buffer truncates
// (size - 1 for a value, size - 2 for the name list).
uint32_t get_private_profile_string(const char16_t* section, const char16_t* key, const char16_t* def,
                                    char16_t* buffer, uint32_t size, const char16_t* file);
// Value null deletes the key, key null the section; a missing section or
// file is made.
bool write_private_profile_string(const char16_t* section, const char16_t* key, const char16_t* value,
                                  const char16_t* file);

// Files larger than this are refused (ERROR_NOT_ENOUGH_MEMORY).
inline constexpr uint64_t max_profile_bytes = 1u << 24;

}  // namespace plat
