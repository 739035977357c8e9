// The image generator's tool environment and command runner: the kit's
// folders on the tools' "Path", every kit tool started from an argument
// vector (never through a shell), its output read by pipe into the log, its
// time bounded.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mediabuilder/build_state.h"
#include "mediabuilder/packages.h"
#include "mediabuilder/recovery_files.h"
#include "mediabuilder/settings.h"
#include "mediabuilder/utils.h"

namespace mediabuilder {

inline constexpr size_t max_path_value = 4096;
inline constexpr size_t max_arch_value = 128;
inline constexpr size_t max_command_line = 1024;
inline constexpr uint32_t tool_time_limit_ms = 600000;

// Captured output as the log lines it gives: split at LF, a CR before it
// dropped, a last line without LF kept; bytes read as UTF-8, others one by one.
std::vector<std::u16string> captured_lines(std::string_view bytes);

class CMediaBuilderGenerator {
 public:
  CMediaBuilderGenerator() = default;
  ~CMediaBuilderGenerator();
  CMediaBuilderGenerator(const CMediaBuilderGenerator&) = delete;
  CMediaBuilderGenerator& operator=(const CMediaBuilderGenerator&) = delete;

  // The program's build state (else one of the generator's own).
  void SetBuildState(BuildState* state) { m_state = state ? state : &m_own_state; }
  // The pauses after steps 101 to 106 and 107 to 109.
  void SetStepPauses(uint32_t long_ms, uint32_t short_ms) {
    m_pause_long_ms = long_ms;
    m_pause_short_ms = short_ms;
  }
  // Step 100: <Temp>\mbld\mbld.pedr.<x86|x64|x86x64>.<0..8>, the builds' own
  // 0700 folder below the temporary one; a leftover is unmounted without
  // saving and deleted (links not followed), a name another build holds is
  // passed over. The name is held (a lock file) until the generator goes; 3
  // when none of the nine is usable.
  DWORD GetTempDstPath(int platform, std::u16string* name);
  // One platform's boot.wim in peFolder (which copype makes): 0, 9999 when
  // cancelled at a gate, 9998 when the commit ran past the bound, else the
  // code of the failing step (106 only for packages in a dependency cycle).
  // The whole build: 100, the image(s), 111 (ISO, copied to
  // strImgDstPath\strImgName) or 112 (the medium onto strUSBDrive), 113; the results of
  // CreateSingleWinPEImage. The boot stores of two platforms come from the
  // resource library's "BootF" 2002 (TDX), 2011 (Q5Q) and 2003 (UEFI).
  int CreateBootableISO(const ImageInfo& image, const BuildEnvInfo& env, const std::vector<std::u16string>* drivers,
                        BuildStepSink* page);
  // \AMD64\Sources and \X86\Sources in the AMD64 medium, no \Sources, and
  // the two boot stores.
  DWORD PrepareBootISOForX86AMD64Platform(int product, int kit, const std::u16string& root,
                                          const std::u16string& amd64, const std::u16string& x86);
  void SetResourceLibrary(const ResourceLibrary* library) { m_resources = library; }
  int CreateSingleWinPEImage(const ImageInfo& image, const std::u16string& peFolder, const BuildEnvInfo& env,
                             const std::vector<std::u16string>* drivers, BuildStepSink* page);

  DWORD SetWinADKPreENV(const std::u16string& adkRoot);
  DWORD SetWinAIKPreENV(const std::u16string& aikRoot);
  // argv[0] is the tool: found on "Path" unless it holds a backslash. The
  // tool's exit code; 259 when it still ran after the time limit (its
  // process group is ended); 87 for no command, 2 for a tool not found, 206
  // for a command line over 1024 characters.
  DWORD ExecuteCommand(const std::vector<std::u16string>& argv);
  DWORD DiscardMountImage(bool unmount, bool removeFolder, const std::u16string& workFolder);

  // Step 103: the DR folder tree of the image below {PE}\mount, the items of
  // the configuration's file-list sections (copying goes on past a failing
  // item), the automatic configuration file and product.ini (Q5Q family).
  // Fails only when the DR tree cannot be made.
  DWORD CopyBMRFilesToWinPE(int platform, const std::u16string& peFolder, const BuildEnvInfo& env,
                            const std::u16string& autoCfgFile);
  DWORD CreatePEBMRFolder(const std::u16string& mount);
  // Every item of the section; the first failing item's code (its line logged).
  DWORD CopyFileListSection(const std::u16string& cfg, const std::u16string& section, const folder_lists_s& folders);
  // 87 for fewer than five fields, a name that is not one component, or a
  // source or destination number without a folder.
  DWORD CopySingleFileOrFolderItem(const std::u16string& cfg, const std::u16string& section, const std::u16string& key,
                                   const folder_lists_s& folders);
  // The content of source into destination; links are not followed.
  DWORD CopyBMRDirectory(const std::u16string& source, const std::u16string& destination, bool subFolders,
                         bool expand, bool deleteCompressed);
  // product.ini: UTF-16LE without a mark, "[BuildNumber]" LF "CurrentVer=M.m.b".
  DWORD NewProductInfo(const std::u16string& mount);
  // Step 105 for one driver: dism /Add-Driver, unless the INF's decorations
  // do not fit the image's platform (then 0 without a call).
  DWORD InstallDrivers(int platform, const std::u16string& peFolder, const std::u16string& inf);

  // Step 105's copy of one driver into {PE}\mount\QVOEMDrivers\Driver%03d
  // (the first free one): its files flat, from the system's folders when it
  // is a driver this machine has installed. 0 or the last failed copy's
  // error, the new INF path set; 87 for an INF that is not there; 183 when
  // all 999 folders are taken; 1 for an INF path without a folder.
  DWORD CopyOEMDrivers(const std::u16string& peFolder, const std::u16string& inf, std::u16string* newInf);

  // Step 104: the language pack of each language of the mask, lowest bit
  // first, then the font packages of zh-CN, zh-TW and ja-JP; the first
  // failing dism call's code. kit: 1 AIK, 2 ADK; localAik 0: the AIK DVD.
  DWORD AddMulLanguagePackage(int platform, const std::u16string& peFolder, int mask, int kit, int localAik,
                              const std::u16string& aikCd);
  // Step 106: the "Applied" packages of the configuration file, each after
  // its dependencies; 2 for no configuration or no applied number, 1059 for
  // dependencies in a cycle (nothing added). A failing package does not stop
  // the others.
  DWORD IntegrateFunctionalityPackageIntoPESystem(int platform, const std::u16string& peFolder, int mask,
                                                  const BuildEnvInfo& env);
  DWORD AnalyzeDependentAndImportPackage(int platform, const std::u16string& peFolder, const BuildEnvInfo& env,
                                         int mask, const PackageEntry& entry, const std::vector<PackageEntry>& list);
  // The language-neutral cab from the kit, then one per language.
  DWORD AddSingleFunctionalityPackage(int platform, const std::u16string& peFolder, const std::u16string& name,
                                      int mask, int kit, int localAik, const std::u16string& aikCd);
  static constexpr int max_package_adds = 1000;

  // The environment the tools get: the process's, with what the routines
  // above set over it (names without regard to case).
  std::u16string GetEnv(std::u16string_view name) const;
  void SetEnv(std::u16string_view name, std::u16string value);
  void SetToolTimeLimit(uint32_t ms) { m_time_limit_ms = ms; }

 private:
  struct name_less {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
  };
  std::string find_tool(const std::u16string& tool) const;
  DWORD add_package(const char16_t* me, const std::u16string& pe, const std::u16string& cab, const char16_t* begin,
                    const char16_t* fail, const char16_t* finish);
  int m_package_adds = 0;
  bool gate(uint32_t step, const int* platform, BuildStepSink* page, const char16_t* me, const char16_t* cancelText);
  void pause_after(uint32_t step);
  bool hold_build_name(const std::u16string& name);
  BuildState m_own_state;
  BuildState* m_state = &m_own_state;
  int m_build_lock = -1;
  const ResourceLibrary* m_resources = nullptr;
  uint32_t m_pause_long_ms = 1000, m_pause_short_ms = 500;
  std::map<std::u16string, std::u16string, name_less> m_env;
  uint32_t m_time_limit_ms = tool_time_limit_ms;
};

}  // namespace mediabuilder
