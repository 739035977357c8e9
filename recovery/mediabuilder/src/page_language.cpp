// The pages' shared helpers, the entry page and the language page.
#include "mediabuilder/pages.h"
#include "mediabuilder/sp_logger.h"
#include "mediabuilder/utils.h"
#include "wizard_ui/message_box.h"

namespace mediabuilder {

std::u16string page_format(const std::u16string& format, const std::u16string& text) {
  const size_t at = format.find(u"%s");
  return at == std::u16string::npos ? format : format.substr(0, at) + text + format.substr(at + 2);
}

bool page_same_text(const std::u16string& a, const std::u16string& b) {
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

int builder_page_c::Box(const std::u16string& text, int caption, uint32_t style) {
  ui::box_s b;
  b.caption = Str(caption);
  b.text = text;
  b.style = style;
  return ui::show_box(b);
}

uint16_t builder_page_c::LangId() const { return m_env.langid ? m_env.langid : system_default_langid(); }

int CPageEntry::OnInitDialog() {
  Layout(IDD);
  m_model.add(IDC_IMAGE, ui::control_kind_e::radio).check = 1;
  m_model.add(IDC_USB, ui::control_kind_e::radio).check = 0;
  m_model.add(IDC_NOTE, ui::control_kind_e::static_text);
  m_model.set_text(IDC_NOTE, Str(1700));
  return 1;
}

int CPageEntry::OnWizardNext() {
  const bool image = m_model.check(IDC_IMAGE) != 0;
  if (m_env.usb_stick) *m_env.usb_stick = image ? 0 : 1;
  SPLogger::Instance().LogInfo(image ? u"CPageEntry -- User select to Create Bootable Image to local option!"
                                     : u"CPageEntry -- User select to Create Bootable USB stick option!");
  return 2005;
}

namespace {
struct local_row_s {
  uint16_t langid;
  const char16_t* log;
};
constexpr local_row_s local_rows[] = {
    {1033, u"CPageLanguage -- Init -- Current system is EN-US language(0x%04x), select it again."},
    {2052, u"CPageLanguage -- Init -- Current system is ZH-CN language(0x%04x), so matching option selected."},
    {1028, u"CPageLanguage -- Init -- Current system is ZH_TW language(0x%04x), so matching option selected."},
    {1036, u"CPageLanguage -- Init -- Current system is FRANCH language(0x%04x), so matching option selected."},
    {1031, u"CPageLanguage -- Init -- Current system is GERMAN language(0x%04x), so matching option selected."},
    {1040, u"CPageLanguage -- Init -- Current system is ITALIA language(0x%04x), so matching option selected."},
    {1041, u"CPageLanguage -- Init -- Current system is Japan language(0x%04x), so matching option selected."},
    {1046, u"CPageLanguage -- Init -- Current system is Portugal language(0x%04x), so matching option selected."},
    {3082, u"CPageLanguage -- Init -- Current system is Spain language(0x%04x), so matching option selected."},
};
constexpr const char16_t* language_names[] = {u"English", u"Chinese(Simplified)", u"Chinese(Traditional)",
                                              u"French",  u"Germany",             u"Italian",
                                              u"Japanese", u"Portuguese",         u"Spanish"};
}  // namespace

int CPageLanguage::OnInitDialog() {
  SPLogger& log = SPLogger::Instance();
  Layout(IDD);
  for (int i = 0; i < 9; ++i)
    if (!m_model.find(IDC_FIRST + i)) m_model.add(IDC_FIRST + i, ui::control_kind_e::check, languages[i].tag);
  m_model.add(IDC_ALL, ui::control_kind_e::check);
  m_model.add(IDC_NOTE, ui::control_kind_e::static_text);
  m_model.set_text(IDC_NOTE, Str(1300));
  m_model.set_check(IDC_FIRST, 1);
  log.LogInfo(u"CPageLanguage -- Init -- English language(0x%04x) is selected by default. ", 1033);
  const uint16_t id = LangId();
  strLocalLanguage.clear();
  nLocalLanguage = 0;
  for (int i = 0; i < 9; ++i) {
    if (local_rows[i].langid != id) continue;
    m_model.set_check(IDC_FIRST + i, 1);
    strLocalLanguage = languages[i].tag;
    nLocalLanguage = languages[i].bit;
    log.LogInfo(local_rows[i].log, int(id));
    return 1;
  }
  log.LogInfo(u"CPageLanguage -- Init -- Current system code page is(0x%04x), not belong to given 9 languages. So only "
              u"select English. ",
              int(id));
  return 1;
}

void CPageLanguage::OnAllLanguages() {
  const int all = m_model.check(IDC_ALL) ? 1 : 0;
  for (int i = 0; i < 9; ++i) m_model.set_check(IDC_FIRST + i, all);
}

int CPageLanguage::OnWizardNext() {
  SPLogger& log = SPLogger::Instance();
  uint32_t mask = 0;
  for (int i = 0; i < 9; ++i) {
    if (!m_model.check(IDC_FIRST + i)) continue;
    mask |= languages[i].bit;
    log.LogInfo(u"CPageLanguage -- Click Next when %s language is selected to integrated into image.", language_names[i]);
  }
  if (!mask) {
    log.LogError(u"CPageLanguage -- Click Next when No Language is select for the image, ERROR! ");
    Box(Str(1301), 210, ui::MB_OK | ui::MB_ICONERROR);
    return -1;
  }
  WizardSettings& s = S();
  s.SetLanguage(int(mask));
  if (s.GetUseADKAIKVersion() == KIT_ADK) return 2007;
  int sp1 = 0;
  if (const DWORD rc = m_env.install->CheckAIKSP1(&sp1); rc != 0) {
    // No answer about SP1: the packages are taken as those of an AIK without it.
    log.LogInfo(u"CPageLanguage -- Check AIK SP1 fail[%d], take the AIK as without SP1. ", int(rc));
    sp1 = 0;
  }
  s.SetAIKCDPath({});
  if (sp1) {
    log.LogInfo(u"CPageLanguage -- Windows AIK has SP1, do not need installation DVD!!! ");
    s.SetUseLocalAIKPackagePath(1);
    return 2007;
  }
  if (mask != nLocalLanguage) {
    log.LogInfo(u"CPageLanguage -- AIK NO SP1, local language is (%d), but selected (%d), need AIK CD support. ",
                int(nLocalLanguage), int(mask));
    s.SetUseLocalAIKPackagePath(0);
    return 2009;
  }
  char16_t root[520] = {};
  m_env.install->GetAIKRootPath(root, 520);
  const std::u16string folder = std::u16string(root) + u"\\Tools\\PETools\\AMD64\\WinPE_FPs\\" + strLocalLanguage;
  if (!IsDirectoryExist(folder)) {
    log.LogInfo(u"CPageLanguage -- AIK NO SP1, locale language(%s), but found folder(%s) not exist, NEED AIK CD "
                u"support. ",
                strLocalLanguage, folder);
    s.SetUseLocalAIKPackagePath(0);
    return 2009;
  }
  log.LogInfo(u"CPageLanguage -- AIK NO SP1, only select locale language(%s), and found folder(%s) exist, So NOT NEED "
              u"AIK CD support. ",
              strLocalLanguage, folder);
  s.SetUseLocalAIKPackagePath(1);
  return 2007;
}

}  // namespace mediabuilder
