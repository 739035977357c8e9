// The AIK CD page: the CD/DVD drives and browsed folders that may hold the
// AIK installation DVD, checked with IsValidAIKCD.
#include "mediabuilder/pages.h"
#include "mediabuilder/sp_logger.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "wizard_ui/message_box.h"

namespace mediabuilder {

int CPageAIKCD::OnInitDialog() {
  Layout(IDD);
  m_model.add(IDC_NOTE, ui::control_kind_e::static_text);
  m_model.set_text(IDC_NOTE, Str(1902));
  m_model.add(IDC_ROOTS, ui::control_kind_e::combo);
  m_model.add(IDC_BROWSE, ui::control_kind_e::button);
  Fill();
  return 1;
}

void CPageAIKCD::Show() {
  std::vector<std::u16string> texts;
  for (const item_s& i : m_items) texts.push_back(i.text);
  const int sel = m_model.selection(IDC_ROOTS);
  m_model.set_items(IDC_ROOTS, std::move(texts));
  m_model.select(IDC_ROOTS, sel < int(m_items.size()) ? sel : -1);
}

void CPageAIKCD::Fill() {
  std::vector<std::string> roots;
  if (!plat::get_logical_drive_strings(&roots)) return;
  m_items.clear();
  for (const std::string& root : roots) {
    if (plat::get_drive_type(root) != plat::DRIVE_CDROM) continue;
    std::u16string drive = plat::utf8_to_utf16(root);
    if (!drive.empty() && drive.back() == u'\\') drive.pop_back();
    // The volume information, and so the label, is readable only with a disc in.
    std::u16string label;
    if (plat::get_volume_information(root, nullptr, nullptr))
      label = plat::utf8_to_utf16(plat::volume_fact(root, "label"));
    if (label.size() > 127) label.resize(127);
    m_items.push_back({ITEM_DRIVE, label.empty() ? drive : label + u" (" + drive + u")"});
  }
  m_model.set_items(IDC_ROOTS, {});
  Show();
  if (!m_items.empty()) {
    m_model.select(IDC_ROOTS, 0);
    OnSelection();
  }
}

std::u16string CPageAIKCD::ItemPath(const std::u16string& text) {
  if (text.find(u'\\') != std::u16string::npos) return text;
  const size_t close = text.rfind(u')'), open = text.rfind(u'(');
  if (close != std::u16string::npos && close > 0 && open != std::u16string::npos && open < close)
    return text.substr(open + 1, close - open - 1);
  return text;
}

void CPageAIKCD::OnSelection() {
  const int sel = m_model.selection(IDC_ROOTS);
  strAIKCDPath = sel >= 0 && size_t(sel) < m_items.size() ? ItemPath(m_items[size_t(sel)].text) : std::u16string();
}

int CPageAIKCD::OnDeviceChange(uint32_t event, uint32_t devtype, uint32_t unitmask, uint32_t flags) {
  if ((event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) || devtype != DBT_DEVTYP_VOLUME ||
      !(flags & DBTF_MEDIA) || !unitmask)
    return 0;
  int bit = 0;
  while (!(unitmask & (1u << bit))) ++bit;
  const std::string root = std::string(1, char('A' + bit)) + ":\\";
  if (plat::get_drive_type(root) == plat::DRIVE_CDROM) Fill();
  return 0;
}

void CPageAIKCD::OnBrowse() {
  std::u16string start = IsDirectoryExist(strAIKCDPath) ? strAIKCDPath : u"C:\\";
  std::u16string folder;
  if (!m_env.browse_folder || !m_env.browse_folder(start, &folder)) return;
  if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  if (!m_env.install->IsValidAIKCD(folder)) {
    Box(page_format(Str(1900), folder), 210, ui::MB_OK | ui::MB_ICONERROR);
    return;
  }
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (!page_same_text(ItemPath(m_items[i].text), folder)) continue;
    m_model.select(IDC_ROOTS, int(i));
    OnSelection();
    return;
  }
  // Browsed folders stay until the next Fill.
  m_items.push_back({ITEM_FOLDER, folder});
  Show();
  m_model.select(IDC_ROOTS, int(m_items.size() - 1));
  OnSelection();
}

int CPageAIKCD::OnWizardNext() {
  if (strAIKCDPath.empty()) {
    Box(page_format(Str(1901), strAIKCDPath), 210, ui::MB_OK | ui::MB_ICONERROR);
    return -1;
  }
  if (!m_env.install->IsValidAIKCD(strAIKCDPath)) {
    Box(page_format(Str(1900), strAIKCDPath), 210, ui::MB_OK | ui::MB_ICONERROR);
    return -1;
  }
  std::u16string path = strAIKCDPath;
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  S().SetAIKCDPath(path);
  return 2007;
}

}  // namespace mediabuilder
