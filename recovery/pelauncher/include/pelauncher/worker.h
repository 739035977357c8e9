// The launcher's worker: the DR folders of the RAM disk, the default-language
// switch of its command line and the search path the wizard needs. It logs
// through itself.
//
//   pelauncher::CDRWorker w(u"X:\\windows\\system32", 9);
//   w.ParseDefLanguage(cmdline);
//   if (w.CreateDRFolders() != 0) ...;
#pragma once
#include <string>

#include "pelauncher/launcher_log.h"

namespace pelauncher {

inline constexpr uint16_t arch_amd64 = 9;

class CDRWorker : public CLauncherLog {
 public:
  // Makes {system}\DR\ and {system}\DR\Log\ (failures ignored) and opens
  // the log there.
  CDRWorker(std::u16string systemFolder, uint16_t processorArchitecture);

  void ParseDefLanguage(std::u16string_view commandLine);
  DWORD CreateDRFolders();
  // The in-image search path: the two Java folders after the current PATH.
  void AppendJavaPath();

  bool default_language() const { return def_language_; }
  const std::u16string& dr_folder() const { return dr_folder_; }
  const std::u16string& system_folder() const { return system_; }

 private:
  std::u16string system_;
  std::u16string dr_folder_;
  bool def_language_ = false;
  uint16_t arch_;
};

}  // namespace pelauncher
