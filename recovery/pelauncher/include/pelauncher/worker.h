// The launcher's worker: the DR folders of the RAM disk, the default-language
// switch of its command line and the search path the wizard needs. It logs
// through itself.
//
//   pelauncher::CDRWorker w(u"X:\\windows\\system32", 9);
//   w.ParseDefLanguage(cmdline);
//   if (w.CreateDRFolders() != 0) ...;
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "pelauncher/launcher_log.h"

namespace pelauncher {

inline constexpr uint16_t arch_amd64 = 9;
inline constexpr DWORD wizard_patches_staged = DWORD(-1000);
// What a wizard's exit(-1000) leaves of its status: its low byte.
inline constexpr uint32_t wizard_patches_exit_status = uint32_t(wizard_patches_staged) & 0xFF;
inline constexpr int patch_passes_max = 16;
inline constexpr uint64_t app_paths_bytes_max = 64u << 10;
inline constexpr char wizard_finish_event[] = "Global\\recoverywizardFinish";

class CDRWorker : public CLauncherLog {
 public:
  // Makes {system}\DR\ and {system}\DR\Log\ (failures ignored) and opens
  // the log there.
  CDRWorker(std::u16string systemFolder, uint16_t processorArchitecture);

  // The whole start: wpeinit, the folders, the recovery files and search
  // path, the wizard's language run and main run, patches, the command prompt
  // on failure.
  DWORD StartDr(const std::u16string& commandLine);
  BOOL IsStartFromPEImage();
  DWORD GetDRProgam(std::u16string& folder);
  DWORD CopyFiles(const std::u16string& drProgram);
  DWORD SetPath(const std::u16string& drProgram);

  // The launcher's own file as Windows names it (empty: the running program's).
  std::u16string program_path;
  // The "Insert DR Image" box: true for OK. None: Cancel.
  std::function<bool()> ask_for_medium;

  void ParseDefLanguage(std::u16string_view commandLine);
  DWORD CreateDRFolders();
  // The in-image search path: the two Java folders after the current PATH.
  void AppendJavaPath();

  // The wizard {DR}\recoverywizard.exe with its arguments, waited for, then
  // its finish event for 5 s: -1000 for staged patches, else the event's
  // wait result (0 when the wizard set it).
  DWORD StartRecoverywizardAndWait(const std::u16string& arguments);
  // The terminal's shell ($SHELL, else /bin/sh) in the foreground: its exit code.
  DWORD ErrorHandler();
  // One command line started from its words (no shell) and waited for.
  DWORD _ExeCmd(const std::u16string& commandLine);

  // The patches the wizard staged in {DR}\Patch\: its files over the DR
  // folder (an older launcher moved to pelauncherN.exe), the staging folder
  // removed, then the commands of its pelauncher.ini or the wizard again; at
  // most patch_passes_max passes.
  DWORD ApplyPatches();
  // "AppPaths" App1, App2, ... up to the first missing or empty key.
  void ReadAppPaths(const std::u16string& ini, std::vector<std::u16string>& commands);
  // Removes a folder tree (path with its trailing backslash); links are
  // removed, never followed.
  void DeleteFolder(const std::u16string& path);

  // No started program is waited for longer than this; one that outlives it
  // is ended and its run fails with 1460.
  uint32_t run_limit_ms = 24u * 3600 * 1000;
  // How long the finish event may follow the wizard's end (it sets the event
  // before it ends, so 0 only drops a late setter).
  uint32_t finish_wait_ms = 5000;

  bool default_language() const { return def_language_; }
  const std::u16string& dr_folder() const { return dr_folder_; }
  const std::u16string& system_folder() const { return system_; }

 private:
  DWORD run(const std::vector<std::u16string>& words, const char16_t* fn, DWORD* exit_code);

  std::u16string system_;
  std::u16string dr_folder_;
  bool def_language_ = false;
  uint16_t arch_;
};

}  // namespace pelauncher
