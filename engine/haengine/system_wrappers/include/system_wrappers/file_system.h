// Path tests and normalisation over the host's drive table: engine paths
// ("C:\Windows") are looked up where the table maps them.
#pragma once
#include <cstdint>
#include <string>

namespace win32::file_system {

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// What a directory search reports of the entry it found.
struct find_data_s {
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_*
  uint64_t size = 0;
  uint64_t last_write_time = 0;  // FILETIME units
  std::u16string name;           // the last component
};

// True when a search finds the path (one trailing '\' cut first); false for
// an empty path, a drive root and a name with wildcards.
bool path_exists(const std::u16string& path, find_data_s* found = nullptr);
// '/' becomes '\'; an existing directory gets one trailing '\'.
void normalize_path(std::u16string& path);
std::u16string make_normalized_path(const std::u16string& path);

}  // namespace win32::file_system
