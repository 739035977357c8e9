// The builder's command line: switches ("/pf", "-d") and values paired by
// position once the last argument is seen, then checked and completed.
//
//   mediabuilder /pf 3 /d D:\iso\pe.iso /l EJ     both platforms, English and Japanese
//   mediabuilder /pf /d 3 D:\iso\pe.iso           the same platform and path
//   mediabuilder /?                               the help only
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mediabuilder/install_info.h"
#include "mediabuilder/settings.h"

namespace mediabuilder {

// Arguments past this many, or one longer than max_argument_chars, make the
// whole line take no effect (the check then rejects the platform).
inline constexpr size_t max_arguments = 64;
inline constexpr size_t max_argument_chars = 1024;

class CMBLDCmdLine {
 public:
  // One argument after the program's name; a switch without its leading "/" or "-".
  void ParseParam(const std::u16string& param, bool isSwitch, bool isLast);
  // The framework's walk over the arguments after the program's name.
  void Parse(const std::vector<std::u16string>& args);
  // 1 when the values are usable (and completed), else 0; each rejection logged.
  int CmdLineCheck(CInstallInfo& install);

  int bShowHelp = 0;
  int bUSBStick = 0;
  int Platform = 0;
  std::u16string strImgFullPath;
  std::u16string strImgName;
  std::u16string strImgDstPath;
  int Language = 0;
  int UseADKAIKVersion = KIT_ADK;
  std::u16string strBMRAutoCfgFile;
  std::u16string Q5QHomePath;
  std::u16string strUSBDrive;
  std::vector<std::u16string> switches;
  std::vector<std::u16string> values;

 private:
  bool m_refused = false;
};

// The command line as one text, for the log.
std::u16string joined_command_line(const std::vector<std::u16string>& args);

}  // namespace mediabuilder
