// The system's open-file dialog as the wizard shows it: the subfolders and
// the files of one folder that meet the pattern of the initial name (without
// regard to case), a name field, OK and Cancel. OK with a subfolder's name or
// ".." enters it; with another name it ends with that name's path in the
// folder, the default extension added to a name without one. The file need
// not exist (the caller's own open reports it). Typed names are one plain
// component; anything else is refused and the dialog stays.
#pragma once
#include <string>
#include <vector>

#include "wizard_ui/control_model.h"

namespace wizard {

// The list and the name field of the system's dialog.
inline constexpr int ctl_open_list = 1120, ctl_open_name = 1152;

class COpenFileDlg final : public ui::presenter_i {
 public:
  // initial_name: "<folder>\<pattern>", as "X:\drivers\*.inf"; default_ext as "*.inf" or "inf".
  COpenFileDlg(std::u16string initial_name, std::u16string default_ext, std::u16string filter);
  void OnInitDialog();
  const std::u16string& GetPathName() const { return _path; }
  const std::u16string& folder() const { return _folder; }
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

  ui::control_model_c _model;
  std::u16string _caption, _initial, _ext, _folder, _pattern, _path;
  std::vector<bool> _is_folder;  // per list item
  int _result = 0;
};

}  // namespace wizard
