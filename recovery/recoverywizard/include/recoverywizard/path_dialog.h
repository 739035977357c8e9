// The wizard's own folder picker: local drives by type and the folders
// visited in the places box, the subfolders (or a server's shares) in the
// list, shares connected with the credential prompt when the server refuses
// the current credentials, and, when the owner allows it, new folders and
// renames. Folder names the user types are one plain component.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

inline constexpr int dialog_path = 30033;
inline constexpr int ctl_path_hidden_box = 20139, ctl_path_field = 20140, ctl_path_places = 20142,
                     ctl_path_list = 20143, ctl_path_go = 20089, ctl_path_up = 20000, ctl_path_new = 20001,
                     ctl_path_ok = 20132, ctl_path_label = 20137, ctl_path_hidden = 20135;
// A server's shares are listed from one enumeration call of this many bytes.
inline constexpr size_t share_listing_bytes = 16384;

// The path routines (backslash paths; a UNC prefix "\\" stays).
std::u16string CollapseBackslashes(std::u16string path);
bool IsUncPath(const std::u16string& path);
bool IsRootPath(const std::u16string& path);
void ListSubfolders(const std::u16string& folder, std::vector<std::u16string>& names);
bool CreateFolderIfMissing(const std::u16string& path);
std::u16string LastPathElement(const std::u16string& path);
// A name the user typed for a folder: one component, none of \ / : * ? " < > |,
// not "." or "..".
bool IsPlainFolderName(const std::u16string& name);

class CDRPathDialog final : public ui::presenter_i {
 public:
  using folder_check_f = int (*)(const wchar_t* folder);
  // run_dialog runs the credential prompt modally (none: the prompt is cancelled).
  CDRPathDialog(std::u16string start, ui::window_t parent, std::function<void(ui::presenter_i&)> run_dialog);
  void SetFolderCheck(folder_check_f f) { _check = f; }
  void SetEditable(int on) { _editable = on; }
  const std::u16string& GetPath() const { return _result; }
  const std::u16string& current_folder() const { return _current; }

  void OnInitDialog();
  void EnterIntoDir(const std::u16string& path);
  // The list's item opened (double click, Enter).
  void OpenItem(int index);
  void OnButtonUp();
  void OnButtonBrowse();
  void OnButtonNew();
  // The label edit of item index ended with text; false: cancelled.
  bool OnEndLabelEdit(int index, const std::u16string& text);
  bool CanEditLabel(int index) const;
  int editing() const { return _editing; }

  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  void on_changed(int id) override;
  bool ended() const override { return _ended != 0; }
  int result() const { return _ended; }

 private:
  std::u16string ItemPath(int index) const;
  bool ConnectShare(const std::u16string& path);
  bool AskCredentials(const std::u16string& path, std::u16string* user, std::u16string* password);
  void EnumShares(const std::u16string& server);
  void ListFolder();
  void SelectOrAddPlace(const std::u16string& path);
  void ShowNetError(int code, const std::u16string& path);
  void AskCheck(const std::u16string& folder);

  ui::control_model_c _model;
  std::u16string _caption;
  int _editable = 0;
  std::u16string _result, _start, _current;
  folder_check_f _check = nullptr;
  ui::window_t _parent = 0;
  std::function<void(ui::presenter_i&)> _run_dialog;
  int _editing = -1;
  int _ended = 0;
};

}  // namespace wizard
