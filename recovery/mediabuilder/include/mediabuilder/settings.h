// The settings of one build: the platform, kit, family and language codes,
// the wizard's record and the two records the image generator takes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mediabuilder {

inline constexpr int PLATFORM_X86 = 1;
inline constexpr int PLATFORM_AMD64 = 2;
inline constexpr int PLATFORM_BOTH = 3;
inline constexpr int KIT_AIK = 1;
inline constexpr int KIT_ADK = 2;
inline constexpr int PRODUCT_Q5Q = 0;
inline constexpr int PRODUCT_TDX = 1;

struct language_s {
  uint32_t bit;
  const char16_t* tag;
  uint16_t langid;
  const char16_t* suffix;
  char letter;
};
inline constexpr language_s languages[] = {
    {1, u"en-US", 1033, u"ENU", 'E'},  {2, u"zh-CN", 2052, u"CHS", 'C'},   {4, u"zh-TW", 1028, u"CHT", 'T'},
    {8, u"fr-FR", 1036, u"FRN", 'F'},  {16, u"de-DE", 1031, u"GRM", 'G'},  {32, u"it-IT", 1040, u"ITA", 'I'},
    {64, u"ja-JP", 1041, u"JPN", 'J'}, {128, u"pt-BR", 1046, u"PRB", 'P'}, {256, u"es-ES", 3082, u"SPA", 'S'},
};

// The system's default language: the LANGID of the host's locale (LC_ALL,
// then LANG, as "fr_FR.UTF-8"); 1033 without one, 0 for a locale outside the table.
uint16_t system_default_langid();
// The row's bit (0 outside the table) and suffix ("ENU" outside it).
uint32_t local_language_bit(uint16_t langid);
const char16_t* language_suffix(uint16_t langid);

class CInstallInfo;

class WizardSettings {
 public:
  int GetUseLocalAIKPackagePath() const { return UseLocalAIKPackagePath; }
  void SetUseLocalAIKPackagePath(int v) { UseLocalAIKPackagePath = v; }
  int GetPlatform() const { return Platform; }
  void SetPlatform(int v) { Platform = v; }
  int GetLanguage() const { return Language; }
  void SetLanguage(int v) { Language = v; }
  int GetProduct() const { return Product; }
  // 0 and 1 only; another value leaves the field.
  void SetProduct(int v);
  bool IsQ5QProduct() const { return Product == PRODUCT_Q5Q; }
  int GetUseADKAIKVersion() const { return UseADKAIKVersion; }
  // 1 and 2 only.
  void SetUseADKAIKVersion(int v);
  std::u16string GetImgDstPath() const { return strImgDstPath; }
  void SetImgDstPath(std::u16string v) { strImgDstPath = std::move(v); }
  std::u16string GetImgName() const { return strImgName; }
  void SetImgName(std::u16string v) { strImgName = std::move(v); }
  std::u16string GetImgFullPath() const { return strImgFullPath; }
  void SetImgFullPath(std::u16string v) { strImgFullPath = std::move(v); }
  // Asked of the detection on first read; an empty answer is asked again.
  std::u16string GetADKRootPath();
  void SetADKRootPath(std::u16string v) { strADKRootPath = std::move(v); }
  std::u16string GetAIKRootPath();
  void SetAIKRootPath(std::u16string v) { strAIKRootPath = std::move(v); }
  std::u16string GetQ5QHomePath();
  void SetQ5QHomePath(std::u16string v) { Q5QHomePath = std::move(v); }
  std::u16string GetUSBDrive() const { return strUSBDrive; }
  void SetUSBDrive(std::u16string v) { strUSBDrive = std::move(v); }
  std::u16string GetAIKCDPath() const { return AIKCDPath; }
  void SetAIKCDPath(std::u16string v) { AIKCDPath = std::move(v); }
  std::vector<std::u16string> GetDriverCfgFileList() const { return vstrDriverCfgFileList; }
  void SetDriverCfgFileList(std::vector<std::u16string> v) { vstrDriverCfgFileList = std::move(v); }

 private:
  int UseLocalAIKPackagePath = 0;
  int Platform = 0;
  int Language = 0;
  int Product = 0;
  int UseADKAIKVersion = KIT_ADK;
  std::u16string strImgDstPath;
  std::u16string strImgName;
  std::u16string strImgFullPath;
  std::u16string strADKRootPath;
  std::u16string strAIKRootPath;
  std::u16string Q5QHomePath;
  std::u16string strUSBDrive;
  std::u16string AIKCDPath;
  std::vector<std::u16string> vstrDriverCfgFileList;
};

struct ImageInfo {
  int Platform = 0;
  int bUSBStick = 0;
  int Language = 0;
  std::u16string strImgDstPath;
  std::u16string strImgName;
  std::u16string strUSBDrive;
  std::u16string strBMRAutoCfgFile;
  std::u16string strCDLabel;
};

struct BuildEnvInfo {
  int Product = PRODUCT_TDX;
  int UseADKAIKVersion = KIT_ADK;
  int UseLocalAIKPackagePath = 0;
  std::u16string AIKCDPath;
  std::u16string CfgFile;
  std::u16string Q5QHomePath;
};

}  // namespace mediabuilder
