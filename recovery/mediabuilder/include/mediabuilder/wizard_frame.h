// The builder's wizard: the sheet with its eight pages in order, the shared
// buttons, the version label and Help, and the first page where the kit is
// chosen. A presenter over wizard_ui's control model: the current page's
// controls with the sheet's buttons after them. The other pages are the
// presenters of pages.h, page_driver.h and page_working.h.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mediabuilder/build_state.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/settings.h"
#include "mediabuilder/utils.h"
#include "wizard_ui/message_queue.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/resources.h"

namespace mediabuilder {

inline constexpr int ID_OK = 1, ID_CANCEL = 2, ID_HELP = 9, ID_WIZBACK = 12323, ID_WIZNEXT = 12324,
                     ID_WIZFINISH = 12325, ID_VERSION_LABEL = 336;
inline constexpr int PAGE_KIT = 2006, PAGE_WELCOME = 2000, PAGE_ENTRY = 2014, PAGE_PLATFORM = 2005,
                     PAGE_LANGUAGE = 2010, PAGE_AIKCD = 2009, PAGE_DRIVER = 2007, PAGE_WORKING = 2008;
inline constexpr int IDC_KIT_ADK = 2002, IDC_KIT_AIK = 2003;

class CMediaBuilderPropertySheet;

class CMediaBuilderWizPage {
 public:
  CMediaBuilderWizPage(int dialog, int title) : m_dialog(dialog), m_title(title) {}
  virtual ~CMediaBuilderWizPage() = default;
  int Dialog() const { return m_dialog; }
  int Title() const { return m_title; }
  virtual ui::control_model_c& Model() { return m_model; }
  // A control's command or change that is not the sheet's own.
  virtual void OnCommand(int /*id*/) {}
  virtual void OnChanged(int /*id*/) {}
  // Cancel, Esc or the close box: true when the wizard may close.
  virtual bool OnQueryCancel() { return true; }
  // The page's dialog from the language library, the sheet's buttons after it.
  virtual void OnInitDialog(CMediaBuilderPropertySheet& sheet);
  // The sheet's button captions from the language library.
  virtual void OnSetActive(CMediaBuilderPropertySheet& sheet);
  // The page to show next (by dialog number); 0 to stay.
  virtual int OnWizardNext(CMediaBuilderPropertySheet& sheet);
  virtual int OnWizardBack(CMediaBuilderPropertySheet& sheet);
  bool Initialised() const { return m_initialised; }

 protected:
  ui::control_model_c m_model;
  bool m_initialised = false;

 private:
  int m_dialog, m_title;
};

class CPageSelADKAIK final : public CMediaBuilderWizPage {
 public:
  CPageSelADKAIK() : CMediaBuilderWizPage(PAGE_KIT, 213) {}
  void OnInitDialog(CMediaBuilderPropertySheet& sheet) override;
  void OnSetActive(CMediaBuilderPropertySheet& sheet) override;
  int OnWizardNext(CMediaBuilderPropertySheet& sheet) override;
};

class CMediaBuilderPropertySheet final : public ui::presenter_i {
 public:
  // The pages and the settings; the kit page is shown first.
  CMediaBuilderPropertySheet(int captionId, const ProductInfo& product, CInstallInfo& install);

  ui::control_model_c& model() override { return Current().Model(); }
  std::u16string caption() override;
  void on_command(int id) override;
  void on_changed(int id) override;
  bool ended() const override { return m_ended; }

  CMediaBuilderWizPage& Current() { return *m_pages[m_current]; }
  bool SetActivePage(int dialog);
  WizardSettings& Settings() { return m_settings; }
  CInstallInfo& Install() { return m_install; }
  const ProductInfo& Product() const { return m_product; }
  const std::u16string& VersionText() const { return m_version; }
  const std::u16string& HelpLink() const { return m_help; }
  std::u16string String(int id) const;
  // The six buttons' built-in captions, on the current page.
  void SetButtonCaptions();
  int bUSBStick = 0;

  // What the working page builds with: the window thread's queue (the front
  // end pumps it), the build state and the language library.
  void SetBuildContext(ui::message_queue_c* queue, BuildState* state, const ResourceLibrary* library) {
    m_queue = queue;
    m_state = state;
    m_library = library;
  }
  // Runs a dialog (the folder chooser) through the program's front end; false when none.
  std::function<bool(ui::presenter_i&)> run_dialog;
  // The builder's own folder (host path), where the collector library is.
  std::string library_folder;
  // The folder dialog over the host's folders: the chosen folder, false when cancelled.
  bool BrowseFolder(const std::u16string& start, std::u16string* chosen);

 private:
  void OnInitDialog();
  ui::message_queue_c* m_queue = nullptr;
  BuildState* m_state = nullptr;
  BuildState m_own_state;
  const ResourceLibrary* m_library = nullptr;
  std::u16string m_caption;
  ProductInfo m_product;
  CInstallInfo& m_install;
  std::vector<std::unique_ptr<CMediaBuilderWizPage>> m_pages;
  size_t m_current = 0;
  WizardSettings m_settings;
  std::u16string m_version, m_help, m_label;
  bool m_ended = false;
};

}  // namespace mediabuilder
