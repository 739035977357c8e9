// The builder's wizard: the sheet with its eight pages in order, the shared
// buttons, the version label and Help, and the first page where the kit is
// chosen. A presenter over wizard_ui's control model: the current page's
// controls with the sheet's buttons after them. The pages after the kit page
// that are not built yet show their dialog and follow the page order.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mediabuilder/install_info.h"
#include "mediabuilder/settings.h"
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
  ui::control_model_c& Model() { return m_model; }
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

 private:
  void OnInitDialog();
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
