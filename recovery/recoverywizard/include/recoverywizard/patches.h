// Patches applied while the wizard runs: the patches of a chosen folder's
// "Patch.BMR" for this processor are copied (cabinets unpacked) flat into
// "{system}\DR\Patch\", their names recorded in "AppliedPatch.BMR" there,
// and the wizard ends with -1000 so that the launcher moves the files into
// the program folder and starts it again.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "recoverywizard/wait_dialogs.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

class CBDRWizard;

inline constexpr int text_patch_copying = 419, text_patch_folder_missing = 420, text_patch_none = 421,
                     text_patch_failed = 422, text_patches_staged = 423, text_patch_restart = 424;
inline constexpr const char16_t* patch_file_name = u"Patch.BMR";
inline constexpr const char16_t* applied_patch_file_name = u"AppliedPatch.BMR";

// "{system}\DR\Patch\".
std::u16string patch_staging_folder();
// "Patch.AMD64" for x64 (9), else "Patch.X86".
const char16_t* patch_section(uint16_t architecture);
uint16_t patch_architecture();

// True when the folder holds a readable "Patch.BMR".
bool HasPatchFile(const std::u16string& folder);
// The names recorded, in key order up to the first gap.
void ReadAppliedPatches(std::vector<std::u16string>& out);
// Records the name under the first free "Patch_%d".
void AddAppliedPatch(devinject::CDRLog& log, const std::u16string& name);
// The folder of a patch: the description file's folder followed by the
// patch's value; empty without one. The value must name one folder below
// the description's (a "\name"), else the result is empty.
std::u16string GetPatchFolder(const std::u16string& patch_file, const std::u16string& name,
                              uint16_t architecture = patch_architecture());

// The copy behind a moving progress bar; a running copy cannot be cancelled.
class CBMRPatchDlg : public CWaitingDlg {
 public:
  CBMRPatchDlg(ui::message_queue_c& queue, ui::window_t parent, devinject::CDRLog& log)
      : CWaitingDlg(queue, parent), _log(log) {}
  int Work() override { return Run(); }
  int Run();
  void SetPatchFolders(const std::vector<std::u16string>& folders) { _folders = folders; }
  void GetFailedFiles(std::vector<std::u16string>& out) const { out = _failed; }

 private:
  devinject::CDRLog& _log;
  std::vector<std::u16string> _folders, _failed;
};

// What ApplyPatches opens: the folder dialog (true with a folder that
// passed the check when the user chose OK).
struct patch_dialogs_s {
  std::function<bool(const std::function<bool(const std::u16string&)>& check, std::u16string* chosen)> choose_folder;
  uint16_t architecture = patch_architecture();
};

// The frame's command 11029 and context event 6.
void ApplyPatches(CBDRWizard& frame, ui::message_queue_c& queue, devinject::CDRLog& log,
                  const patch_dialogs_s& dialogs);

}  // namespace wizard
