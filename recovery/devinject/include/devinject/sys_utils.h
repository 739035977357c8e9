// The system, registry and process utilities of the recovery tools. Paths are
// Windows paths of this host ("C:\dir", "X:\Windows\System32\DR"), reached
// through its drive table; registry keys are the host's registry.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "devinject/dr_types.h"
#include "platform/host_facts.h"
#include "platform/registry.h"

namespace devinject {

inline constexpr const char16_t* product_key = u"SOFTWARE\\QV\\Keldrane TDX";

// The running system's version record; ok() when it could be read.
class DEVINJECT_API CWinVer {
 public:
  CWinVer();
  virtual ~CWinVer();
  bool ok() const { return m_ok != 0; }
  plat::os_version_record_s info;

 private:
  int m_ok = 0;
};

// The native system's processor facts.
class DEVINJECT_API CSysInfo {
 public:
  CSysInfo() = default;
  virtual ~CSysInfo() = default;
  BOOL Load();
  uint16_t wProcessorArchitecture = 0;  // 0 x86, 6 IA-64, 9 x64
  uint32_t dwNumberOfProcessors = 0;
  uint32_t dwPageSize = 0;
};

// "X86", "IA64", "X64" or "Unknown".
const char16_t* architecture_name(uint16_t arch);

class DEVINJECT_API CRegistry {
 public:
  CRegistry() = default;
  virtual ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // Opens the key when none is held; the open's result.
  DWORD Open(plat::hkey_t root, const char16_t* subKey, DWORD access);
  plat::hkey_t key() const { return m_key; }
  // Any value's data as UTF-16 text (always ended); 87 without a key.
  DWORD QueryString(const char16_t* name, std::u16string& out);
  DWORD QueryDword(const char16_t* name, DWORD* out, DWORD* type);
  DWORD QueryMultiString(const char16_t* name, std::vector<std::u16string>& out);
  DWORD SetString(const char16_t* name, const std::u16string& value);
  DWORD SetDword(const char16_t* name, DWORD value);
  DWORD EnumKeyNames(std::vector<std::u16string>& out);
  DWORD EnumValueNames(std::vector<std::u16string>& out);
  // Every value to dest with its name, type and data: 0 with none to copy or
  // at least one copied, -1 when none could be written.
  DWORD CopyKeyValues(plat::hkey_t dest);
  // The values and every subkey below, made under dest as they are here.
  DWORD CopyKey(plat::hkey_t dest);

 private:
  plat::hkey_t m_key = nullptr;
};

// Mounts a hive file (Windows path) as HKLM\subKey, with the backup and
// restore privileges enabled first; UnloadRegistryHive writes it back.
DWORD LoadRegistryHive(const char16_t* subKey, const char16_t* hiveFile);
DWORD UnloadRegistryHive(const char16_t* subKey);
BOOL EnablePrivilege(const char16_t* name);
BOOL SetTokenPrivilege(plat::token_t token, const char16_t* name);

// Runs a one-line command (split by the Windows argument rules, started
// without a shell) and appends its standard output lines; 1 when started.
BOOL RunCmd(const std::u16string& command, std::vector<std::u16string>& lines);
// The argument vector of a command line by the rules of CommandLineToArgvW.
std::vector<std::u16string> split_command_line(std::u16string_view line);

BOOL GetFileVersionString(const std::u16string& file, const std::u16string& name, std::u16string& out);
BOOL IsWinPE();
// The product's install path; 1168 when empty, 206 when it does not fit 260 characters.
DWORD QueryInstallPath(std::u16string& out);
// The log folder: "<install path>\Logs" outside Windows PE, else
// "<module folder>\Log"; 206 when it would not fit 260 characters.
DWORD GetLogFolder(std::u16string& out, const std::u16string& moduleName);
void RemoveTrailingSlash(std::u16string& path);
BOOL IsFolder(const std::u16string& path);
BOOL CreateFolderTree(const std::u16string& path);
BOOL DeleteFolder(const std::u16string& path, BOOL recursive);
BOOL CopyFileNoOverwrite(const std::u16string& source, const std::u16string& target);
DWORD GetFileSizeByName(const std::u16string& path);
DWORD SetNtfsCompression(const std::u16string& path);
GUID StringToGuid(const std::u16string& text);
std::u16string FormatLocalTime();
void BuildCrc32Table(uint32_t table[256]);

// The loaded module of that name (the executable when empty or not loaded):
// its Windows file path and its host file; false when it cannot be told.
bool module_file(const std::u16string& moduleName, std::u16string* windows_path, std::string* host_file);
// The host path of a Windows path (a host path as it is); false with 3.
bool host_path_of(const std::u16string& path, std::string* out);
// Upper case of ASCII letters only, as the comparisons of the tools use.
std::u16string ascii_upper(std::u16string s);
bool iequals(std::u16string_view a, std::u16string_view b);

}  // namespace devinject
