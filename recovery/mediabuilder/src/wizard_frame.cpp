// The wizard's sheet, its page order and the kit page.
#include "mediabuilder/wizard_frame.h"

#include "mediabuilder/sp_logger.h"
#include "wizard_ui/message_box.h"

namespace mediabuilder {
namespace {

struct button_s {
  int id;
  const char16_t* caption;
};
constexpr button_s sheet_buttons[] = {{ID_WIZBACK, u"< &Back"}, {ID_WIZNEXT, u"&Next >"}, {ID_WIZFINISH, u"&Finish"},
                                      {ID_CANCEL, u"&Cancel"},  {ID_HELP, u"&Help"}};

}  // namespace

void CMediaBuilderWizPage::OnInitDialog(CMediaBuilderPropertySheet& sheet) {
  if (const ui::resources_c* r = ui::current_resources()) m_model = r->dialog_model(m_dialog);
  m_model.add(ID_VERSION_LABEL, ui::control_kind_e::static_text, u"InitButton");
  for (const button_s& b : sheet_buttons) m_model.add(b.id, ui::control_kind_e::button, b.caption);
  m_model.show(ID_WIZFINISH, false);
  m_initialised = true;
  if (m_dialog != PAGE_PLATFORM) sheet.SetButtonCaptions();
}

void CMediaBuilderWizPage::OnSetActive(CMediaBuilderPropertySheet& sheet) {
  const std::pair<int, int> captions[] = {{ID_WIZNEXT, 102}, {ID_WIZBACK, 103}, {ID_CANCEL, 100},
                                          {ID_WIZFINISH, 104}, {ID_HELP, 106}};
  const ui::resources_c* r = ui::current_resources();
  for (const auto& [id, string] : captions)
    if (r && r->has_string(string)) m_model.set_text(id, r->string(string));
}

int CMediaBuilderWizPage::OnWizardNext(CMediaBuilderPropertySheet& sheet) {
  WizardSettings& s = sheet.Settings();
  switch (m_dialog) {
    case PAGE_WELCOME: {
      const bool installed =
          s.GetUseADKAIKVersion() == KIT_ADK ? sheet.Install().IsADKInstalled() : sheet.Install().IsAIKInstalled();
      if (installed) return PAGE_ENTRY;
      ui::box_s box;
      box.caption = sheet.caption();
      box.text = u"The chosen kit is not installed.";
      box.style = ui::MB_ICONWARNING;
      ui::show_box(box);
      return 0;
    }
    case PAGE_ENTRY: return PAGE_PLATFORM;
    case PAGE_PLATFORM: return PAGE_LANGUAGE;
    case PAGE_LANGUAGE:
      return s.GetUseADKAIKVersion() == KIT_AIK && s.GetUseLocalAIKPackagePath() == 0 ? PAGE_AIKCD : PAGE_DRIVER;
    case PAGE_AIKCD: return PAGE_DRIVER;
    case PAGE_DRIVER: return PAGE_WORKING;
    default: return 0;
  }
}

int CMediaBuilderWizPage::OnWizardBack(CMediaBuilderPropertySheet& sheet) {
  WizardSettings& s = sheet.Settings();
  switch (m_dialog) {
    case PAGE_WELCOME:
    case PAGE_ENTRY: return PAGE_KIT;
    case PAGE_PLATFORM: return PAGE_ENTRY;
    case PAGE_LANGUAGE: return PAGE_PLATFORM;
    case PAGE_AIKCD: return PAGE_LANGUAGE;
    case PAGE_DRIVER:
      return s.GetUseADKAIKVersion() == KIT_ADK || s.GetUseLocalAIKPackagePath() == 1 ? PAGE_LANGUAGE : PAGE_AIKCD;
    case PAGE_WORKING: return PAGE_DRIVER;
    default: return 0;
  }
}

void CPageSelADKAIK::OnInitDialog(CMediaBuilderPropertySheet& sheet) {
  CMediaBuilderWizPage::OnInitDialog(sheet);
  m_model.show(ID_WIZBACK, false);
  m_model.set_check(IDC_KIT_ADK, 1);
  m_model.set_check(IDC_KIT_AIK, 0);
  m_model.set_text(2004, sheet.String(1800));
  m_model.set_text(2005, sheet.String(1801));
}

void CPageSelADKAIK::OnSetActive(CMediaBuilderPropertySheet& sheet) {
  m_model.show(ID_CANCEL, true);
  m_model.enable(ID_WIZNEXT, true);
  m_model.show(ID_WIZBACK, false);
  m_model.show(ID_WIZFINISH, false);
  CMediaBuilderWizPage::OnSetActive(sheet);
}

int CPageSelADKAIK::OnWizardNext(CMediaBuilderPropertySheet& sheet) {
  SPLogger& log = SPLogger::Instance();
  int kit = KIT_AIK;
  if (m_model.check(IDC_KIT_ADK)) {
    log.LogInfo(u"CPageSelADKAIK -- Select Windows ADK for Windows 8 option.");
    kit = KIT_ADK;
  } else {
    log.LogInfo(u"CPageSelADKAIK -- Select Windows AIK for Windows 7 option.");
  }
  sheet.Settings().SetUseADKAIKVersion(kit);
  if (kit == KIT_ADK && !sheet.Install().IsADKInstalled()) {
    log.LogInfo(u"CPageSelADKAIK -- Windows ADK option is selected, but ADK is not installed, show welcome page.");
    return PAGE_WELCOME;
  }
  if (kit == KIT_AIK && !sheet.Install().IsAIKInstalled()) {
    log.LogInfo(u"CPageSelADKAIK -- Windows AIK option is selected, but AIK is not installed, show welcome page.");
    return PAGE_WELCOME;
  }
  log.LogInfo(
      u"CPageSelADKAIK -- Found matching ADK or AIK installed, SO do not show welcome page and to entry page directly.");
  return PAGE_ENTRY;
}

CMediaBuilderPropertySheet::CMediaBuilderPropertySheet(int captionId, const ProductInfo& product,
                                                       CInstallInfo& install)
    : m_product(product), m_install(install) {
  m_caption = String(captionId);
  m_pages.push_back(std::make_unique<CPageSelADKAIK>());
  const std::pair<int, int> rest[] = {{PAGE_WELCOME, 202}, {PAGE_ENTRY, 201},  {PAGE_PLATFORM, 203}, {PAGE_LANGUAGE, 204},
                                      {PAGE_AIKCD, 214},   {PAGE_DRIVER, 206}, {PAGE_WORKING, 207}};
  for (const auto& [dialog, title] : rest) m_pages.push_back(std::make_unique<CMediaBuilderWizPage>(dialog, title));
  OnInitDialog();
}

void CMediaBuilderPropertySheet::OnInitDialog() {
  m_settings.SetProduct(m_product.Product);
  m_help.clear();
  if (m_product.Product == PRODUCT_Q5Q) {
    m_install.GetQ5QVersionText(&m_version);
    m_install.GetHelpLink(m_product.CfgFile, &m_help, 1);
    m_label = m_product.strProductFamily + u" --- " + m_version;
  } else {
    m_install.GetOwnFileVersion(&m_version);
    m_install.GetHelpLink(m_product.CfgFile, &m_help, 0);
    m_label = m_product.strProductFamily;
  }
  SPLogger::Instance().LogInfo(u"Utility Version: %s", m_version);
  SetActivePage(PAGE_KIT);
}

std::u16string CMediaBuilderPropertySheet::String(int id) const {
  const ui::resources_c* r = ui::current_resources();
  return r ? r->string(id) : std::u16string();
}

std::u16string CMediaBuilderPropertySheet::caption() {
  const std::u16string title = String(m_pages[m_current]->Title());
  return title.empty() ? m_caption : m_caption + u" - " + title;
}

bool CMediaBuilderPropertySheet::SetActivePage(int dialog) {
  for (size_t i = 0; i < m_pages.size(); ++i) {
    if (m_pages[i]->Dialog() != dialog) continue;
    m_current = i;
    CMediaBuilderWizPage& p = *m_pages[i];
    if (!p.Initialised()) p.OnInitDialog(*this);
    p.Model().set_text(ID_VERSION_LABEL, m_label);
    p.OnSetActive(*this);
    return true;
  }
  return false;
}

void CMediaBuilderPropertySheet::SetButtonCaptions() {
  for (const button_s& b : sheet_buttons) Current().Model().set_text(b.id, b.caption);
}

void CMediaBuilderPropertySheet::on_command(int id) {
  CMediaBuilderWizPage& p = Current();
  if (const ui::control_s* c = p.Model().find(id); c && (!c->visible || !c->enabled)) return;
  if (id == ID_WIZNEXT) {
    if (const int next = p.OnWizardNext(*this)) SetActivePage(next);
  } else if (id == ID_WIZBACK) {
    if (const int back = p.OnWizardBack(*this)) SetActivePage(back);
  } else if (id == ID_CANCEL || id == ID_WIZFINISH || id == ID_OK) {
    m_ended = true;
  } else if (id == ID_HELP && !m_help.empty()) {
    // No shell to open the link in a terminal: it is shown to be opened elsewhere.
    ui::box_s box;
    box.caption = m_caption;
    box.text = m_help;
    box.style = ui::MB_ICONINFORMATION;
    ui::show_box(box);
  }
}

void CMediaBuilderPropertySheet::on_changed(int id) {
  // Radios of the kit page are one group.
  ui::control_model_c& m = Current().Model();
  if (Current().Dialog() == PAGE_KIT && (id == IDC_KIT_ADK || id == IDC_KIT_AIK) && m.check(id))
    m.set_check(id == IDC_KIT_ADK ? IDC_KIT_AIK : IDC_KIT_ADK, 0);
}

}  // namespace mediabuilder
