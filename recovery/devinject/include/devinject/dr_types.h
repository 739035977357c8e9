// The Windows shapes the recovery tools' classes speak: result codes,
// truth values and GUIDs. Wide text is UTF-16 (char16_t).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

// The classes and functions the library shows to the recovery programs.
#define DEVINJECT_API __attribute__((visibility("default")))

namespace devinject {

using DWORD = uint32_t;
using BOOL = int;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const GUID& o) const {
    return Data1 == o.Data1 && Data2 == o.Data2 && Data3 == o.Data3 && std::memcmp(Data4, o.Data4, 8) == 0;
  }
  bool is_zero() const { return *this == GUID{}; }
};

// Result codes the classes give.
inline constexpr DWORD ERR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERR_ACCESS_DENIED = 5;
inline constexpr DWORD ERR_INVALID_HANDLE = 6;
inline constexpr DWORD ERR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERR_GEN_FAILURE = 10;
inline constexpr DWORD ERR_INVALID_DATA = 13;
inline constexpr DWORD ERR_FILE_EXISTS = 80;
inline constexpr DWORD ERR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERR_NOT_FOUND = 1168;

// The fixed path buffers of the system: 259 characters and the terminator.
inline constexpr size_t max_path = 260;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 characters, either case); false otherwise.
bool parse_guid36(std::u16string_view text, GUID* out);
// The 36-character form in lower case, without braces.
std::u16string guid36(const GUID& g);

}  // namespace devinject
