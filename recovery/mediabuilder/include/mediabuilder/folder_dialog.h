// The folder chooser of the builder's pages: a list of the folders in view,
// an edit box (4102) that shows the folder in view or the item selected, and
// OK that accepts a folder. The item last selected wins over a typed path;
// a typed path or the folder in view counts only when nothing was selected,
// and then ends with one backslash.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "wizard_ui/control_model.h"
#include "wizard_ui/resources.h"

namespace mediabuilder {

class CFolderDialog : public ui::presenter_i {
 public:
  static constexpr int IDC_LIST = 1120, IDC_LOOK_IN = 1137, IDC_LABEL = 1090, IDC_PATH = 4102;
  static constexpr int IDC_FILE_TYPE_LABEL = 1089, IDC_FILE_TYPE = 1136;
  static constexpr int IDOK = 1, IDCANCEL = 2;

  // Both callers pass OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, no filter and 0.
  CFolderDialog(const ui::resources_c* res, std::u16string start, uint32_t flags = 0, std::u16string filter = {},
                int showFilter = 0);

  void OnInitDone();
  // The user opened another folder: its path (empty for a virtual folder such
  // as Computer) and the names the list shows in it.
  void OnFolderChange(std::u16string folderPath, std::vector<std::u16string> items, std::u16string lookIn = {});
  // The list's selection changed (-1: none).
  void OnFileNameChange(int item);
  // OK: true when the dialog ended with IDOK; false when it stays (string 230 shown).
  bool OnOK();
  const std::u16string& GetSelectedFolder() const { return m_selected; }
  const std::u16string& AcceptedPath() const { return m_accepted; }
  const std::u16string& InitialFileName() const { return m_fileName; }
  int Result() const { return m_result; }

  ui::control_model_c& model() override { return m_model; }
  std::u16string caption() override { return m_title; }
  void on_command(int id) override;
  void on_changed(int id) override;
  bool ended() const override { return m_result != 0; }

 private:
  std::u16string Str(int id) const;
  const ui::resources_c* m_res;
  ui::control_model_c m_model;
  std::u16string m_start, m_filter, m_fileName, m_title, m_accepted, m_selected, m_folder, m_lookIn;
  std::vector<std::u16string> m_items;
  int m_showFilter;
  int m_result = 0;
};

// The folder dialog run by a front end: the chosen folder, or false when cancelled.
using folder_browser_t = std::function<bool(const std::u16string& start, std::u16string* chosen)>;

}  // namespace mediabuilder
