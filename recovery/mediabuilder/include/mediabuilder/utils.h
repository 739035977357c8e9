// The builder's file, folder and version utilities. Paths are Windows paths
// of this host ("C:\dir"), reached through its drive table.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace mediabuilder {

typedef uint32_t DWORD;

inline constexpr DWORD ERR_SUCCESS = 0;
inline constexpr DWORD ERR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERR_NO_MORE_ITEMS = 259;  // also a tool still running
inline constexpr DWORD ERR_MISSING_KEY = 999;
inline constexpr DWORD ERR_CIRCULAR_DEPENDENCY = 1059;
inline constexpr DWORD ERR_RESOURCE_TYPE_NOT_FOUND = 1813;

// The host path of a Windows path (a host path stays as it is); empty when
// no drive holds it.
std::string host_file(const std::u16string& path);
bool file_exists(const std::u16string& path);

// Nonzero on success; a read-only or hidden target is made writable first.
int CopyFileForce(const std::u16string& source, const std::u16string& target, bool failIfExists);

// The language resource library that start-up makes current (the program's
// part); none in this library.
class ResourceLibrary {
 public:
  virtual ~ResourceLibrary() = default;
  // The bytes of the resource of that type and number; false when none.
  virtual bool Find(const std::u16string& type, uint32_t number, std::string* bytes) const = 0;
};
DWORD ExtractResourceToFile(const ResourceLibrary* library, const std::u16string& type, uint32_t number,
                            const std::u16string& path);

int IsDirectoryExist(const std::u16string& path);
// Creates every missing folder of the path; a path without a backslash is one folder.
DWORD CreateDirectoryTree(const std::u16string& path);
// Removes the folder and everything below it without following a link; 87
// for an empty path, one that is not a folder, a drive's root or "/".
DWORD DeleteAllDirectory(const std::u16string& folder);
void TrimTrailingBackslash(std::u16string& text);

struct VersionInfo {
  std::u16string strProductName;
  std::u16string strFileVersion;
  std::u16string strProductVersion;
  uint16_t wLanguage = 0;
  uint16_t wCodePage = 0;
};
void ReadVersionInfo(const std::u16string& path, VersionInfo* info);

}  // namespace mediabuilder
