// The system's open-file dialog as the wizard shows it: the subfolders and
// the files of one folder that meet the pattern of the initial name, or of
// the file type chosen in the type list (the filter's "description|patterns"
// pairs, patterns separated by ';', all without regard to case), a name
// field, OK and Cancel. OK with a subfolder's name or ".." enters it; with
// another name it ends with that name's path in the folder, the default
// extension added to a name without one, and, as the system's dialog does,
// that folder becomes the current directory (callers that need theirs keep
// it). The file need not exist (the caller's own open reports it). Typed
// names are one plain component; anything else is refused and the dialog
// stays.
#pragma once
#include <string>
#include <vector>

#include "wizard_ui/control_model.h"

namespace wizard {

// The list, the name field and the type list of the system's dialog.
inline constexpr int ctl_open_list = 1120, ctl_open_name = 1152, ctl_open_types = 1136;

class COpenFileDlg final : public ui::presenter_i {
 public:
  // initial_name: "<folder>\<pattern>", as "X:\drivers\*.inf", or "<folder>\<file>";
  // default_ext as "*.inf" or "inf"; filter as "Drivers (*.inf)|*.inf|All (*.*)|*.*||".
  COpenFileDlg(std::u16string initial_name, std::u16string default_ext, std::u16string filter);
  void OnInitDialog();
  const std::u16string& GetPathName() const { return _path; }
  const std::u16string& folder() const { return _folder; }
  // The patterns the list meets, separated by ';'.
  const std::u16string& pattern() const { return _pattern; }

  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  void on_changed(int id) override;
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }

 private:
  void Enter(const std::u16string& folder);
  void OnOK();
  void OnType();

  ui::control_model_c _model;
  std::u16string _caption = u"Open", _initial, _ext, _folder, _pattern, _path;
  std::vector<std::u16string> _type_patterns;  // per entry of the type list
  std::vector<bool> _is_folder;  // per list item
  int _result = 0;
};

}  // namespace wizard
