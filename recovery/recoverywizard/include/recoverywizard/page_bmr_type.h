// The recovery-type page: four types in a box; the third needs the module
// files of the virtual-disk kit, looked for in the recovery image's DR
// folder, beside the launcher's volume and in the image's kit folder, and the
// folder found is added to "PATH" for the programs the wizard starts later.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "recoverywizard/page_flow.h"

namespace wizard {

inline constexpr int ctl_recovery_type = 30085, ctl_type_text = 30082, ctl_hint_icon = 20055, ctl_hint_text = 20053,
                     ctl_hint_extra = 20060, ctl_hint_button = 20090, ctl_page_font_static = 65535;
inline constexpr char16_t dr_search_folder[] = u"x:\\windows\\system32\\dr\\";
inline constexpr char16_t image_kit_folder[] = u"x:\\windows\\system32\\dr\\vddk\\";
inline constexpr char16_t launcher_kit_folder[] = u"DRProgram\\VDDK\\";
inline constexpr char16_t module_list_folder[] = u"X:\\windows\\system32\\dr";
inline constexpr char16_t kit_group[] = u"<VDDK>";
inline constexpr size_t path_chars = 2048;

class CPageBMRType : public CWizardPage {
 public:
  CPageBMRType() : CWizardPage(dialog_recovery_type_page) {}
  void OnInitDialog() override;
  void OnEnter() override;
  int CanGoNext() override;
  int SkipOnNext() override;
  void GetDescription(std::vector<TextSection>& sections) override;
  void on_changed(int id) override;

  void OnSelchangeRecoveryType();
  void CheckVddkFiles();
  // 1 when the launcher runs from the recovery image's volume ("x:\").
  int IsStartFromPE();
  // The volume root ("X:\") of the program that started the wizard.
  virtual uint32_t GetPelauncherPath(std::u16string& path);
  uint32_t GetModuleFiles(std::vector<std::u16string>& files);
  // 0 when every module file is in the folder (ending in "\").
  int IsNeedInputModuleFiles(const std::u16string& folder);
  // ";" and the folder appended to "PATH"; a value that would pass 2,048
  // characters is not set (122).
  uint32_t AddToPath(const std::u16string& folder);
  void ShowFileHint(int hide);

  bool files_found() const { return _found != 0; }
  // The paint hook's frame colour: the panel's when the kit is missing.
  bool frame_warns() const { return _model.selection(ctl_recovery_type) == 2 && !_found; }
  // The executable's log unless another is given (not owned).
  void set_log(devinject::CDRLog* log) { _log = log; }

 private:
  template <class... A>
  void _line(uint32_t code, int level, const char16_t* format, const A&... a);
  std::unique_ptr<devinject::CDRLog> _own_log = std::make_unique<devinject::CDRLog>();
  devinject::CDRLog* _log = _own_log.get();
  std::vector<std::u16string> _module_files;
  int _found = 0;
};

}  // namespace wizard
