// The boot-media builder's CInfParser: what a driver package's INF holds for
// an image, over the one INF reader (platform/inf.h). Models and install
// sections for a target version and processor, the hardware ids behind each,
// the decorated section names to try, the OS versions the INF declares; then
// the files that make up the driver (the INF, its catalogs, every file the
// applicable install sections copy, included INFs' files) with the folder
// each is taken from, the service a device's install section adds, and a
// file list re-pointed to the running system's folders (SetDrvPath).
//
// Its rules differ in details from the recovery tools' parser
// (devinject/infparser.h): a field is at most 511 characters, a decorated
// name at most 127 and a candidate name or id at most 259 (longer ones are
// refused with a log line, not cut), and it is not copyable. A file name an
// INF gives becomes a destination only as one path component (no separator,
// drive or ".."); others are skipped with a log line. Results are Windows
// error codes (0 success).
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devinject/device_info.h"
#include "devinject/dr_log.h"
#include "devinject/dr_types.h"
#include "devinject/infparser.h"
#include "platform/inf.h"

namespace devinject::builder {

using devinject::_DEV_SERVICE_INFO;
using devinject::_DRIVERFILE;
using devinject::_DRIVERINFO;
using devinject::_OSVERSION;
using devinject::inf_id_map;
using devinject::OSVERSIONINFOW;

class DEVINJECT_API CInfParser {
 public:
  struct OS_VERSION {
    DWORD dwMajor = 0;
    DWORD dwMinor = 0;
    DWORD dwProductType = 0;
    bool operator==(const OS_VERSION&) const = default;
  };
  // The build buffers: longer names and ids are refused.
  static constexpr size_t max_field = 511, max_decorated = 127, max_candidate = 259;

  CInfParser();
  explicit CInfParser(CDRLog* log);
  ~CInfParser();
  CInfParser(const CInfParser&) = delete;
  CInfParser& operator=(const CInfParser&) = delete;

  // closeFirst 0 replaces an open handle without closing it: the caller
  // keeps it and puts it back (included INFs).
  DWORD OpenInfFile(const char16_t* inf, BOOL closeFirst);
  DWORD OpenInfFile(const char16_t* inf, const char16_t* infClass);
  DWORD OpenInfFile(const char16_t* inf, const GUID* classGuid);
  void CloseInfFile();

  DWORD GetHardwareIds(const char16_t* pInf, inf_id_map& out);
  DWORD GetHardwareIds(const char16_t* pInf, const GUID& classGuid, inf_id_map& out);
  DWORD GetSupportOsVersion(DWORD arch, std::vector<OS_VERSION>& out);
  DWORD IsSupportOnTargetOs(DWORD arch, DWORD major, DWORD minor, int& supported);
  DWORD IsSupportOnTargetOs(DWORD major, DWORD minor, int& supported);

  DWORD GetDriverFiles(const char16_t* pInf, std::vector<_DRIVERFILE*>& files);
  DWORD GetDriverFiles(const OSVERSIONINFOW& target, uint16_t arch, const char16_t* pInf,
                       std::vector<_DRIVERFILE*>& files);
  DWORD GetDriverFiles(const _OSVERSION& os, const std::vector<std::u16string>& hardwareIds, const std::u16string& inf,
                       std::vector<_DRIVERFILE*>& files);
  DWORD GetDriverFiles(_DRIVERINFO* pDevInfo, const GUID* classGuid);
  DWORD GetDeviceServiceInfo(const std::u16string& inf, DWORD arch, DWORD major, DWORD minor,
                             const std::vector<std::u16string>& hardwareIds, _DEV_SERVICE_INFO& info);
  void SetDrvPath(std::vector<_DRIVERFILE*>& files);
  void ReleaseFileList(std::vector<_DRIVERFILE*>& files);

  // Section operations, public for their callers outside the builder too.
  DWORD GetValFromContext(const plat::INFCONTEXT* pIc, std::vector<std::u16string>& values, DWORD first);
  DWORD GetModelSectionName(std::vector<std::u16string>& models);
  DWORD GetModelSections(std::vector<std::u16string>& models);
  DWORD GetModelSections(std::vector<std::u16string>& models, const OSVERSIONINFOW& target, uint16_t arch);
  int GetMatchedModelSection(const std::vector<std::u16string>& candidates, std::vector<std::u16string>& models,
                             const OSVERSIONINFOW& target, uint16_t arch);
  DWORD GetInstallSectionsFromModel(const std::u16string& model, inf_id_map& out);
  DWORD GetInstallSections(const std::vector<std::u16string>& models, inf_id_map& out);
  DWORD SetSectionExt(const std::u16string& section, std::vector<std::u16string>& names);
  DWORD SetSectionExtFromTargetOs(const std::u16string& section, std::vector<std::u16string>& names,
                                  const OSVERSIONINFOW& target, uint16_t arch);
  DWORD GetSectionName(DWORD arch, DWORD major, DWORD minor, const std::vector<std::u16string>& hardwareIds,
                       const char16_t* suffix, std::vector<std::u16string>& names);
  void GetTargetOsVersion(const std::u16string& model, DWORD& major, DWORD& minor, DWORD& productType);
  static const char16_t* GetCpuTypeName(DWORD arch);

  // Files, catalogs and services.
  DWORD GetCopyFiles(const std::u16string& section, DWORD arch, std::vector<_DRIVERFILE*>& files);
  DWORD GetFilesFromCopyFilesField(const plat::INFCONTEXT* ctx, std::vector<_DRIVERFILE*>& files);
  DWORD GetFileListSectionFiles(const std::u16string& section, std::vector<_DRIVERFILE*>& files);
  DWORD GetAllFileListSectionPath();
  int GetFileListSectionPath(const std::u16string& section, std::u16string& dir);
  int GetDefaultDir(std::u16string& dir);
  DWORD GetFileFullPath(const std::u16string& path);
  DWORD GetInfFileFullPath(const std::u16string& path, std::u16string& dir);
  void SetCatalogFilePath(const std::u16string& dir);
  void GetCatalogFilePath(std::u16string& dir);
  DWORD GetIncludeInfFiles(const char16_t* pInstallSec, std::vector<std::u16string>& includes,
                           std::vector<std::u16string>& needs);
  DWORD GetOriCataLogFileEx(DWORD arch, std::u16string& name);
  DWORD AddInfFileToFileList(const std::u16string& inf, DWORD arch, std::vector<_DRIVERFILE*>& files);
  DWORD GetServiceInfo(const std::u16string& section, _DEV_SERVICE_INFO& info);
  DWORD GetWinDriverFilePath(std::u16string& path);
  DWORD GetWinCatalogFilePath(std::u16string& path);

  // Included INFs on this road: one met again, or a road over 8, ends it.
  static constexpr size_t max_include_depth = 8;

 private:
  template <class... A>
  void log(int level, DWORD code, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }
  // Field n of a line, at most 511 characters; false with the last error.
  bool field(const plat::INFCONTEXT* ctx, uint32_t n, std::u16string* out);
  bool add_record(std::vector<_DRIVERFILE*>& files, const std::u16string& path, const std::u16string& ori);
  bool plain(const std::u16string& name, const char16_t* where);
  DWORD package_files(DWORD arch, const std::vector<std::u16string>& models,
                      const OSVERSIONINFOW* target, std::vector<_DRIVERFILE*>& files);

  plat::HINF m_hInf = nullptr;
  std::map<std::u16string, std::u16string> m_mapDestDirs;
  std::u16string m_strInfFile;
  std::set<std::u16string> m_setFileNames;
  std::set<std::u16string>::iterator m_itFileName;
  CDRLog* m_pLog = nullptr;
  BOOL m_bOwnLog = FALSE;
  std::vector<std::u16string> m_includeRoad;  // lower-case paths of the INFs being read
};

}  // namespace devinject::builder
