/*
 * Keeps the state of a folder chooser in a control model, apart from whatever draws it and lists
 * the folders. OnInitDone creates the controls, and OnFolderChange then supplies a folder and its
 * items, which OnFileNameChange reads back by index when the list selection changes. Picking an
 * item fills the path field, and OnOK turns that field into the accepted folder. A result is set
 * only by a successful OnOK or by cancel, so an empty path leaves the dialog open.
 */
#include "mediabuilder/folder_dialog.h"

#include "wizard_ui/message_box.h"

namespace mediabuilder {

CFolderDialog::CFolderDialog(const ui::resources_c* res, std::u16string start, uint32_t, std::u16string filter,
                             int showFilter)
    : m_res(res), m_start(std::move(start)), m_filter(std::move(filter)), m_showFilter(showFilter) {
  // A pattern that matches no file keeps the list to folders.
  if (showFilter == 0) m_fileName = u"*..*";
  else if (m_filter.empty()) m_fileName = u"*.*";
  m_title = Str(212);
  m_folder = m_start;
}

std::u16string CFolderDialog::Str(int id) const { return m_res ? m_res->string(id) : std::u16string(); }

void CFolderDialog::OnInitDone() {
  m_model.add(IDC_LOOK_IN, ui::control_kind_e::static_text, m_folder);
  m_model.add(IDC_LIST, ui::control_kind_e::list);
  m_model.add(IDC_LABEL, ui::control_kind_e::static_text, Str(234));
  m_model.add(IDC_PATH, ui::control_kind_e::edit, m_start);
  m_model.add(IDC_FILE_TYPE_LABEL, ui::control_kind_e::static_text);
  m_model.add(IDC_FILE_TYPE, ui::control_kind_e::combo);
  m_model.add(IDOK, ui::control_kind_e::button, Str(232));
  m_model.add(IDCANCEL, ui::control_kind_e::button, Str(233));
  if (m_showFilter == 0 || m_filter.empty()) {
    m_model.show(IDC_FILE_TYPE_LABEL, false);
    m_model.show(IDC_FILE_TYPE, false);
  }
}

void CFolderDialog::OnFolderChange(std::u16string folderPath, std::vector<std::u16string> items, std::u16string lookIn) {
  m_folder = std::move(folderPath);
  // Taken from m_folder, since folderPath has already been moved from.
  m_lookIn = lookIn.empty() ? m_folder : std::move(lookIn);
  m_items = std::move(items);
  m_model.set_text(IDC_LOOK_IN, m_lookIn);
  m_model.set_items(IDC_LIST, m_items);
  // An index kept from the old list would point at an unrelated item of the new one.
  m_model.select(IDC_LIST, -1);
  // A virtual folder has no path of its own, so the field keeps its earlier text.
  if (!m_folder.empty()) m_model.set_text(IDC_PATH, m_folder);
}

void CFolderDialog::OnFileNameChange(int item) {
  // Also takes in the -1 of a cleared selection.
  if (item < 0 || size_t(item) >= m_items.size()) return;
  const std::u16string& text = m_items[size_t(item)];
  std::u16string candidate = m_folder;
  if (!candidate.empty() && candidate.back() != u'\\') candidate += u'\\';
  candidate += text;
  if (!m_folder.empty()) {
    m_selected = candidate;
  } else {
    // A virtual folder: a drive shown as "Label (C:)" gives "C:", a server's share "\\server\share".
    std::u16string s = text;
    // "Data (D:)" has '(' at 5 and ')' at 8, which leaves the two characters "D:".
    const size_t close = s.rfind(u')'), open = s.rfind(u'(');
    if (close != std::u16string::npos && close > 0 && open != std::u16string::npos && open < close)
      s = s.substr(open + 1, close - open - 1);
    // What does not end in a colon is taken as a share: "docs" looked at in "srv" becomes
    // "\\srv\docs".
    if (s.empty() || s.back() != u':') s = u"\\\\" + m_lookIn + u"\\" + s;
    m_selected = s;
  }
  if (!candidate.empty()) m_model.set_text(IDC_PATH, candidate);
}

bool CFolderDialog::OnOK() {
  std::u16string path = m_model.text(IDC_PATH);
  if (path.empty()) path = m_folder;
  if (path.empty()) {
    ui::box_s b;
    b.caption = Str(200);
    b.text = Str(230);
    b.style = ui::MB_OK | ui::MB_ICONERROR;
    ui::show_box(b);
    return false;
  }
  if (path.back() == u'\\') path.pop_back();
  path += u'\\';
  m_accepted = path;
  if (m_selected.empty()) m_selected = m_accepted;
  m_result = IDOK;
  return true;
}

void CFolderDialog::on_command(int id) {
  if (id == IDOK) OnOK();
  else if (id == IDCANCEL) m_result = IDCANCEL;
}

void CFolderDialog::on_changed(int id) {
  if (id == IDC_LIST) OnFileNameChange(m_model.selection(IDC_LIST));
}

}  // namespace mediabuilder
