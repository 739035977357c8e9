// Path tests and normalisation over the host's drive table: engine paths
// ("C:\Windows") are looked up where the table maps them.
#pragma once
#include <cstdint>
#include <string>

namespace win32::file_system {

// What a directory search reports of the entry it found.
struct find_data_s {
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_* (0x10 directory, 0x80 normal, 0x400 reparse point)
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
