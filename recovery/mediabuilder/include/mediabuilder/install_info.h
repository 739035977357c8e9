// Which deployment kit is installed and where (the ADK for Windows 8 and 8.1,
// the AIK for Windows 7 with its SP1 check), the Q5Q product, and the
// builder's configuration file "MBLDFileList.ini" beside the program.
#pragma once
#include <cstdint>
#include <string>

#include "mediabuilder/recovery_files.h"
#include "mediabuilder/utils.h"

namespace mediabuilder {

inline constexpr const char16_t* aik_product_code = u"{31E8F586-4EF7-4500-844D-BA8756474FF1}";
inline constexpr const char16_t* q5q_key = u"SOFTWARE\\QV\\QV Keldrane Q5Q";

struct ProductInfo {
  std::u16string strProductFamily;
  std::u16string strVersion;
  std::u16string strBuild;
  int Product = 1;  // 0 the Q5Q family, 1 the TDX family
  std::u16string CfgFile;
  std::u16string strCDLabel;
};

// A volume label the ISO tools take as one argument: [A-Z0-9_]{1,32}.
bool cd_label_allowed(std::u16string_view label);

class CInstallInfo {
 public:
  // The configuration file's path and contents.
  DWORD GetFileListIniPath(std::u16string* path);
  DWORD AnalyzeCfgIniFile(const std::u16string& path, ProductInfo* info);
  DWORD GetHelpLink(const std::u16string& file, std::u16string* link, int isQ5Q);

  DWORD GetAIKRootPath(char16_t* buffer, uint32_t size);
  DWORD QueryAIKProduct(int* found, DWORD* major, DWORD* minor);
  int IsAIKInstalled();
  DWORD QueryKitProduct(const std::u16string& name, int* found, DWORD* major, DWORD* minor);
  int GetADKGeneration();
  int IsADKInstalled();
  DWORD GetKitsRoot(char16_t* buffer, uint32_t size);
  int CheckKitFile(const std::u16string& base, const std::u16string& platform, const std::u16string& file);
  int CheckAIKFiles(int platform, const std::u16string& aikRoot);
  int CheckADKFiles(int platform, const std::u16string& kitRoot);
  DWORD CheckAIKSP1(int* sp1);
  DWORD GetOwnFileVersion(std::u16string* version);
  DWORD GetQ5QVersion(std::u16string* major, std::u16string* minor, std::u16string* build);
  DWORD GetQ5QUpdateVersion(std::u16string* update);
  DWORD GetQ5QVersionText(std::u16string* text);
  DWORD GetQ5QInstallPath(std::u16string* path);
  DWORD GetQ5QInstallPathA(std::string* path);
  // Class, models, DriverVer, decorations, name, path and size of a driver
  // INF; the error of opening it for its size.
  DWORD ReadInfSummary(const std::u16string& inf, DriverInfSummary* out);
  // 1 when the folder is an AIK installation DVD: both platforms' en-us and
  // ja-jp lp.cab and startcd.exe.
  int IsValidAIKCD(const std::u16string& folder);
};

// The four links of "WADKAIKINFO"; 999 at the first missing key.
DWORD GetKitLinks(const std::u16string& file, std::u16string* adk, std::u16string* adk81, std::u16string* install,
                  std::u16string* aik);
// Where the builder logs: the temporary folder when run from a CD-ROM, its
// own folder for the TDX family, the Q5Q install folder's "Logs" for Q5Q.
DWORD GetBuilderLogFolder(int product, std::u16string* folder);

}  // namespace mediabuilder
