// The wizard's sheet, its page order and the kit page.
#include "mediabuilder/wizard_frame.h"

#include <dirent.h>

#include <algorithm>

#include "mediabuilder/folder_dialog.h"
#include "mediabuilder/page_driver.h"
#include "mediabuilder/page_working.h"
#include "mediabuilder/pages.h"
#include "mediabuilder/sp_logger.h"
#include "platform/utf.h"
#include "wizard_ui/message_box.h"

namespace mediabuilder {
namespace {

// One button of the sheet. The sheet has no controls of its own: each page carries a copy of all
// five in its model, which is why page changes also have to deal with button state.
struct button_s {
  int id;
  const char16_t* caption;
};
// The one list behind both the adding of the buttons to a page and SetButtonCaptions, so a button
// added here reaches every page. The ampersand marks the access key.
constexpr button_s sheet_buttons[] = {{ID_WIZBACK, u"< &Back"}, {ID_WIZNEXT, u"&Next >"}, {ID_WIZFINISH, u"&Finish"},
                                      {ID_CANCEL, u"&Cancel"},  {ID_HELP, u"&Help"}};

// A page presenter in the sheet: made when the page is first shown, with the
// sheet's buttons after its controls.
template <class P>
class frame_page_ct final : public CMediaBuilderWizPage {
 public:
  using make_t = std::function<std::unique_ptr<P>()>;
  // The title is a string id, looked up by caption(). The presenter is not made here, so whatever
  // the make function reads may still be set after the sheet is built.
  frame_page_ct(int dialog, int title, make_t make) : CMediaBuilderWizPage(dialog, title), m_make(std::move(make)) {}
  // Until the first OnInitDialog this is the base class's own model, afterwards the presenter's. A
  // reference taken before that call does not see the presenter's controls, so SetActivePage asks
  // for the model only after it.
  ui::control_model_c& Model() override { return m_page ? m_page->model() : m_model; }
  // Replaces the base version instead of calling it, since the controls belong in the presenter's
  // model. The presenter fills its model first, and the buttons follow.
  void OnInitDialog(CMediaBuilderPropertySheet& sheet) override {
    m_page = m_make();
    m_page->OnInitDialog();
    ui::control_model_c& m = m_page->model();
    m.add(ID_VERSION_LABEL, ui::control_kind_e::static_text, u"InitButton");
    for (const button_s& b : sheet_buttons) m.add(b.id, ui::control_kind_e::button, b.caption);
    if (Dialog() != PAGE_WORKING) m.show(ID_WIZFINISH, false);
    // Set so that SetActivePage does not come here again: a second pass would make a new presenter
    // and lose what the user entered.
    m_initialised = true;
    // SetButtonCaptions writes to the current page, which is already this one because
    // SetActivePage moves m_current first.
    if (Dialog() != PAGE_PLATFORM) sheet.SetButtonCaptions();
  }
  void OnSetActive(CMediaBuilderPropertySheet& sheet) override {
    // The requires test is settled at compile time, so a presenter without this hook still
    // compiles and the call is left out.
    if constexpr (requires(P& p) { p.OnSetActive(); }) m_page->OnSetActive();
    CMediaBuilderWizPage::OnSetActive(sheet);
    // Done at each activation. While Back is disabled, on_command drops its clicks.
    if (Dialog() == PAGE_WORKING) m_page->model().enable(ID_WIZBACK, false);
  }
  int OnWizardNext(CMediaBuilderPropertySheet&) override {
    if constexpr (requires(P& p) { p.OnWizardNext(); }) {
      const int next = m_page->OnWizardNext();
      // A presenter may answer with a negative number to stay. The sheet knows only 0 for that, so
      // -1 becomes 0, while a page id passes unchanged.
      return next < 0 ? 0 : next;
    }
    return 0;
  }
  int OnWizardBack(CMediaBuilderPropertySheet&) override { return m_page->OnWizardBack(); }
  void OnCommand(int id) override { m_page->on_command(id); }
  void OnChanged(int id) override { m_page->on_changed(id); }
  // A presenter without the hook lets the cancel through; one that has it can return false and
  // keep the wizard open.
  bool OnQueryCancel() override {
    if constexpr (requires(P& p) { p.OnQueryCancel(); }) return m_page->OnQueryCancel();
    return true;
  }
  P* Page() { return m_page.get(); }

 private:
  make_t m_make;
  std::unique_ptr<P> m_page;
};

// The folder names below a host folder, sorted.
std::vector<std::u16string> frame_subfolders(const std::u16string& folder) {
  std::vector<std::u16string> out;
  const std::string dir = host_file(folder);
  // An empty host path or a folder that cannot be opened gives an empty list, not an error, so the
  // folder dialog still opens.
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || e->d_type != DT_DIR) continue;
    out.push_back(plat::utf8_to_utf16(n));
  }
  ::closedir(d);
  // readdir promises no order. The comparison is by code unit, so "B" comes before "a".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void CMediaBuilderWizPage::OnInitDialog(CMediaBuilderPropertySheet& sheet) {
  // The assignment replaces the whole model, so derived pages must call this before they change a
  // control. Without resources the model stays as it was and still gets the buttons.
  if (const ui::resources_c* r = ui::current_resources()) m_model = r->dialog_model(m_dialog);
  m_model.add(ID_VERSION_LABEL, ui::control_kind_e::static_text, u"InitButton");
  for (const button_s& b : sheet_buttons) m_model.add(b.id, ui::control_kind_e::button, b.caption);
  m_model.show(ID_WIZFINISH, false);
  m_initialised = true;
  if (m_dialog != PAGE_PLATFORM) sheet.SetButtonCaptions();
}

void CMediaBuilderWizPage::OnSetActive(CMediaBuilderPropertySheet& sheet) {
  // Pairs of button id and string id. A string the resources lack leaves that caption alone.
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
      // Asked again at each Next, so a kit installed while the page is open can let the user go
      // on.
      const bool installed =
          s.GetUseADKAIKVersion() == KIT_ADK ? sheet.Install().IsADKInstalled() : sheet.Install().IsAIKInstalled();
      if (installed) return PAGE_ENTRY;
      ui::box_s box;
      box.caption = sheet.caption();
      box.text = u"The chosen kit is not installed.";
      box.style = ui::MB_ICONWARNING;
      ui::show_box(box);
      // 0 is not a page: on_command then stays where it is.
      return 0;
    }
    case PAGE_ENTRY: return PAGE_PLATFORM;
    case PAGE_PLATFORM: return PAGE_LANGUAGE;
    case PAGE_LANGUAGE:
      // The AIK without local packages needs one page more: KIT_AIK with 0 goes to PAGE_AIKCD,
      // KIT_AIK with 1 or KIT_ADK goes straight to PAGE_DRIVER.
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
      // The way back from the step that OnWizardNext chooses after the language page. For KIT_AIK
      // with 0 it passes PAGE_AIKCD again, with 1 it skips it. Change both conditions together.
      return s.GetUseADKAIKVersion() == KIT_ADK || s.GetUseLocalAIKPackagePath() == 1 ? PAGE_LANGUAGE : PAGE_AIKCD;
    case PAGE_WORKING: return PAGE_DRIVER;
    default: return 0;
  }
}

void CPageSelADKAIK::OnInitDialog(CMediaBuilderPropertySheet& sheet) {
  // Must come first: the base call replaces the model, and settings made before it would be lost.
  CMediaBuilderWizPage::OnInitDialog(sheet);
  m_model.show(ID_WIZBACK, false);
  // The ADK is the choice if the user just presses Next. Exactly one of the two starts checked,
  // which on_changed then maintains.
  m_model.set_check(IDC_KIT_ADK, 1);
  m_model.set_check(IDC_KIT_AIK, 0);
  m_model.set_text(2004, sheet.String(1800));
  m_model.set_text(2005, sheet.String(1801));
}

// Runs at every return to the page, while OnInitDialog runs once, so the button state is set here
// again. The base call changes only captions and leaves visibility as set.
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
  // Stored before the installation is checked, because the pages that follow work from this
  // setting even when the kit is missing.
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

// The pages are listed first and OnInitDialog runs last, since it activates the kit page by
// searching that list. The page functions capture this, so the sheet must stay at its address, and
// install is used through later pages and must outlive it.
CMediaBuilderPropertySheet::CMediaBuilderPropertySheet(int captionId, const ProductInfo& product,
                                                       CInstallInfo& install)
    : m_product(product), m_install(install) {
  m_caption = String(captionId);
  m_state = &m_own_state;
  // Called when a page is first shown, not here. By then OnInitDialog has filled m_version, which
  // is still empty while this lambda is being written into the pages.
  auto env = [this] {
    page_env_s e;
    e.settings = &m_settings;
    e.res = ui::current_resources();
    e.install = &m_install;
    e.usb_stick = &bUSBStick;
    e.version = m_version;
    e.cfg_file = m_product.CfgFile;
    e.browse_folder = [this](const std::u16string& start, std::u16string* chosen) { return BrowseFolder(start, chosen); };
    e.browse_usb = [this](std::u16string* chosen) { return BrowseFolder(u"C:\\", chosen); };
    return e;
  };
  auto add = [this](auto page) { m_pages.push_back(std::move(page)); };
  add(std::make_unique<CPageSelADKAIK>());
  add(std::make_unique<frame_page_ct<CPageWelcome>>(PAGE_WELCOME, 202, [env] { return std::make_unique<CPageWelcome>(env()); }));
  add(std::make_unique<frame_page_ct<CPageEntry>>(PAGE_ENTRY, 201, [env] { return std::make_unique<CPageEntry>(env()); }));
  add(std::make_unique<frame_page_ct<CPagePlatform>>(PAGE_PLATFORM, 203,
                                                      [env] { return std::make_unique<CPagePlatform>(env()); }));
  add(std::make_unique<frame_page_ct<CPageLanguage>>(PAGE_LANGUAGE, 204,
                                                      [env] { return std::make_unique<CPageLanguage>(env()); }));
  add(std::make_unique<frame_page_ct<CPageAIKCD>>(PAGE_AIKCD, 214, [env] { return std::make_unique<CPageAIKCD>(env()); }));
  // library_folder is read at the page's first showing, so it can be set on the finished sheet,
  // but has to be set before that moment.
  add(std::make_unique<frame_page_ct<CPageDriver>>(PAGE_DRIVER, 206, [this] {
    page_driver_env_s e;
    e.settings = &m_settings;
    e.res = ui::current_resources();
    e.library_folder = library_folder;
    return std::make_unique<CPageDriver>(e);
  }));
  // The same holds for m_state, m_library and m_queue. m_state points to the sheet's own state
  // unless it was replaced before this page is first shown.
  add(std::make_unique<frame_page_ct<CPageWorking>>(PAGE_WORKING, 207, [this] {
    page_working_env_s e;
    e.settings = &m_settings;
    e.res = ui::current_resources();
    e.product = &m_product;
    e.usb_stick = &bUSBStick;
    e.state = m_state;
    e.library = m_library;
    e.queue = m_queue;
    return std::make_unique<CPageWorking>(e);
  }));
  OnInitDialog();
}

// Returns false without a run_dialog function or when the user does not confirm, and leaves
// *chosen untouched in both cases. The dialog gets the listing of the start folder before it runs.
bool CMediaBuilderPropertySheet::BrowseFolder(const std::u16string& start, std::u16string* chosen) {
  if (!run_dialog) return false;
  CFolderDialog d(ui::current_resources(), start);
  d.OnInitDone();
  d.OnFolderChange(start, frame_subfolders(start));
  if (!run_dialog(d) || d.Result() != CFolderDialog::IDOK) return false;
  *chosen = d.GetSelectedFolder();
  return true;
}

// Ends with the activation because SetActivePage copies m_label into the page, so version and
// label must be complete. For Q5Q, family "F" and version "1.0" give "F --- 1.0"; otherwise the
// label is "F".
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

// Follows the current page: "Builder" with the page title "Language" gives "Builder - Language". A
// page without a title string leaves the plain caption.
std::u16string CMediaBuilderPropertySheet::caption() {
  const std::u16string title = String(m_pages[m_current]->Title());
  return title.empty() ? m_caption : m_caption + u" - " + title;
}

// An unknown id returns false and leaves the current page in place.
bool CMediaBuilderPropertySheet::SetActivePage(int dialog) {
  for (size_t i = 0; i < m_pages.size(); ++i) {
    if (m_pages[i]->Dialog() != dialog) continue;
    // Moved before OnInitDialog, which reaches this page through Current() when it sets the
    // captions.
    m_current = i;
    CMediaBuilderWizPage& p = *m_pages[i];
    if (!p.Initialised()) p.OnInitDialog(*this);
    // Only now does the model surely hold the label control, which OnInitDialog adds.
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
  // A command can arrive for a button the user cannot press, and is dropped. An id the model does
  // not hold passes on.
  if (const ui::control_s* c = p.Model().find(id); c && (!c->visible || !c->enabled)) return;
  if (id == ID_WIZNEXT) {
    if (const int next = p.OnWizardNext(*this)) SetActivePage(next);
  } else if (id == ID_WIZBACK) {
    if (const int back = p.OnWizardBack(*this)) SetActivePage(back);
  } else if (id == ID_CANCEL) {
    // The page decides: false keeps the wizard running.
    m_ended = p.OnQueryCancel();
  } else if (id == ID_WIZFINISH || id == ID_OK) {
    m_ended = true;
  } else if (id == ID_HELP && !m_help.empty()) {
    // No shell to open the link in a terminal: it is shown to be opened elsewhere.
    ui::box_s box;
    box.caption = m_caption;
    box.text = m_help;
    box.style = ui::MB_ICONINFORMATION;
    ui::show_box(box);
  } else {
    // Also takes Help when there is no help link.
    p.OnCommand(id);
  }
}

void CMediaBuilderPropertySheet::on_changed(int id) {
  // Radios of the kit page are one group.
  ui::control_model_c& m = Current().Model();
  // Only checking one radio clears the other. Checking IDC_KIT_AIK sets IDC_KIT_ADK to 0; a change
  // that leaves a radio unchecked goes to the page like any other change.
  if (Current().Dialog() == PAGE_KIT && (id == IDC_KIT_ADK || id == IDC_KIT_AIK) && m.check(id))
    m.set_check(id == IDC_KIT_ADK ? IDC_KIT_AIK : IDC_KIT_ADK, 0);
  else
    Current().OnChanged(id);
}

}  // namespace mediabuilder
