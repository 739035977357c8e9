// CInfParser: what a driver INF holds for the recovery tools, over the one
// INF reader (platform/inf.h): its model sections and those that apply to a
// target processor and Windows version, the install sections and ids that
// lead to each, the decorated section names to try, the OS versions it
// supports, its class and DriverVer; and what installing it brings: copied
// files with their destinations, the INF and its catalogs, included INFs'
// files, and the service a device's installation adds. Results are Windows
// error codes (0 success). File names an INF gives are refused when they are
// not plain names (a separator, a drive, "..", a UNC form): an INF is
// outside data.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devinject/device_info.h"
#include "devinject/dr_log.h"
#include "devinject/dr_types.h"
#include "platform/inf.h"

namespace devinject {

struct DEVINJECT_API OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 2;
};

struct DEVINJECT_API _OSVERSION {
  DWORD MajorVersion = 0;
  DWORD MinorVersion = 0;
  DWORD ProcessorArchitecture = 0;
};

struct DEVINJECT_API _DEV_SERVICE_INFO {
  std::u16string ServiceName;
  std::u16string BinaryName;  // without directories
};

using inf_id_map = std::map<std::u16string, std::set<std::u16string>>;

class DEVINJECT_API CInfParser {
 public:
  struct OS_VERSION {
    DWORD MajorVersion = 0;
    DWORD MinorVersion = 0;
    DWORD ProductType = 0;
    bool operator==(const OS_VERSION&) const = default;
  };
  static const char16_t* const CATALOGDIR;
  static const char16_t* const COPYFILES;
  static const char16_t* const DEFAULTDESTDIR;
  static const char16_t* const DESTINATION_DIRS;
  static const char16_t* const INFDIR;
  static const char16_t* const MANUFACTURER;
  static const char16_t* const VERSION;

  CInfParser();
  explicit CInfParser(CDRLog* log);
  ~CInfParser();
  // A copy shares the open INF and an owned log; the last one closes and frees them.
  CInfParser(const CInfParser&) = default;
  CInfParser& operator=(const CInfParser&) = default;

  DWORD OpenInfFile(const char16_t* inf, const char16_t* infClass);
  DWORD OpenInfFile(const char16_t* inf, const GUID* classGuid);
  DWORD OpenInfFile(const char16_t* inf, int closeFirst);
  void CloseInfFile();

  DWORD GetModelSectionName(std::vector<std::u16string>& out);
  DWORD GetModelSections(std::vector<std::u16string>& out);
  DWORD GetModelSections(std::vector<std::u16string>& out, const OSVERSIONINFOW& target, uint16_t arch);
  int GetMatchedModelSection(const std::vector<std::u16string>& candidates, std::vector<std::u16string>& out,
                             const OSVERSIONINFOW& target, uint16_t arch);
  DWORD GetInstallSectionsFromModel(const std::u16string& model, inf_id_map& out);
  DWORD GetInstallSections(const std::vector<std::u16string>& models, inf_id_map& out);
  DWORD GetHardwareIds(const char16_t* inf, inf_id_map& out);
  DWORD GetHardwareIds(const char16_t* inf, const GUID& classGuid, inf_id_map& out);
  DWORD SetSectionExt(const std::u16string& section, std::vector<std::u16string>& out);
  DWORD SetSectionExtFromTargetOs(const std::u16string& section, std::vector<std::u16string>& out,
                                  const OSVERSIONINFOW& target, uint16_t arch);
  DWORD GetSectionName(DWORD arch, DWORD major, DWORD minor, const std::vector<std::u16string>& hardwareIds,
                       const char16_t* suffix, std::vector<std::u16string>& out);
  void GetTargetOsVersion(const std::u16string& model, DWORD& major, DWORD& minor, DWORD& productType);
  DWORD GetSupportOsVersion(DWORD arch, std::vector<OS_VERSION>& out);
  DWORD IsSupportOnTargetOs(DWORD arch, DWORD major, DWORD minor, int& supported);
  DWORD IsSupportOnTargetOs(DWORD major, DWORD minor, int& supported);
  DWORD GetClassGuid(GUID& out);
  DWORD GetDriverFileVersion(const char16_t* inf, std::u16string& out);
  DWORD GetValFromContext(const plat::INFCONTEXT* ctx, std::vector<std::u16string>& out, DWORD first);
  static std::u16string GetCpuTypeName(DWORD arch);

  // Files, catalogs, destinations and services.
  DWORD GetCopyFiles(const std::u16string& section, DWORD arch, std::vector<_DRIVERFILE*>& files);
  DWORD GetFilesFromCopyFilesField(const plat::INFCONTEXT* ctx, std::vector<_DRIVERFILE*>& files);
  DWORD GetFileListSectionFiles(const std::u16string& section, std::vector<_DRIVERFILE*>& files);
  DWORD GetIncludeInfFiles(const char16_t* pInstallSec, std::vector<std::u16string>& includes,
                           std::vector<std::u16string>& needs);
  DWORD GetAllFileListSectionPath();
  int GetFileListSectionPath(const std::u16string& section, std::u16string& dir);
  int GetDefaultDir(std::u16string& dir);
  DWORD GetFileFullPath(const std::u16string& inf);
  DWORD GetInfFileFullPath(const std::u16string& inf, std::u16string& folder);
  void SetFileFullPath(const std::u16string& inf, std::u16string& file);
  void SetCatalogFilePath(const std::u16string& dir);
  void GetCatalogFilePath(std::u16string& dir);
  DWORD GetOriCataLogFileEx(DWORD arch, std::u16string& out);
  DWORD GetOemCataLogFile(std::u16string& out);
  DWORD AddInfFileToFileList(const std::u16string& inf, DWORD arch, std::vector<_DRIVERFILE*>& files);
  DWORD GetDriverFiles(const char16_t* pInf, std::vector<_DRIVERFILE*>& files);
  DWORD GetDriverFiles(_DRIVERINFO* pDevInfo, const GUID* classGuid);
  DWORD GetDriverFiles(const OSVERSIONINFOW& target, uint16_t arch, const char16_t* pInf,
                       std::vector<_DRIVERFILE*>& files);
  DWORD GetDriverFiles(const _OSVERSION& os, const std::vector<std::u16string>& hardwareIds, const char16_t* pInf,
                       std::vector<_DRIVERFILE*>& files);
  void ReleaseFileList(std::vector<_DRIVERFILE*>& files);
  DWORD GetServiceInfo(const std::u16string& section, _DEV_SERVICE_INFO& info);
  DWORD GetDeviceServiceInfo(const char16_t* inf, DWORD arch, DWORD major, DWORD minor,
                             const std::vector<std::u16string>& hardwareIds, _DEV_SERVICE_INFO& info);

  // INFs met on this road of includes: one met twice ends it.
  static constexpr size_t max_include_depth = 8;

 private:
  template <class... A>
  void log(int level, DWORD code, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }
  plat::HINF hinf() const { return m_hInf.get(); }
  DWORD open(const char16_t* inf, const char16_t* infClass);
  bool add_file(std::vector<_DRIVERFILE*>& files, const std::u16string& path, const std::u16string& package);
  DWORD install_files(const std::u16string& inf, DWORD arch, const std::vector<std::u16string>& models,
                      const OSVERSIONINFOW* target, std::vector<_DRIVERFILE*>& files);

  std::shared_ptr<plat::inf_handle_s> m_hInf;
  std::map<std::u16string, std::u16string> m_mapDir;
  std::u16string m_strInfFile;
  std::set<std::u16string> m_setFile;
  std::set<std::u16string>::iterator m_itFile;
  CDRLog* m_pLog = nullptr;
  std::shared_ptr<CDRLog> m_ownLog;
  BOOL m_bOwnLog = FALSE;
  std::vector<std::u16string> m_includeRoad;  // lower-case INF paths being read
};

}  // namespace devinject
