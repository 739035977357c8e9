// The builder's wizard pages between the kit page and the driver page: the
// welcome page (is the kit ready, its download links), the entry page (ISO
// file or USB stick), the platform page (platforms and the target, with its
// checks), the language page and the AIK CD page. Presenters over the window
// model (wizard_ui); the frame hands them what they need through page_env_s.
// The navigation handlers return the next page's dialog number, -1 to stay.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mediabuilder/folder_dialog.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/rich_text.h"
#include "mediabuilder/settings.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/resources.h"

namespace mediabuilder {

struct page_env_s {
  WizardSettings* settings = nullptr;
  const ui::resources_c* res = nullptr;
  CInstallInfo* install = nullptr;
  int* usb_stick = nullptr;  // the sheet's bUSBStick
  std::u16string version;    // the sheet's version text
  uint16_t langid = 0;       // the system's default language; 0: asked of the host
  std::u16string cfg_file;   // "MBLDFileList.ini" as start-up found it; empty: asked again
  folder_browser_t browse_folder;
  // The shell's folder browser of the USB page: the chosen path, false when cancelled.
  std::function<bool(std::u16string*)> browse_usb;
};

class builder_page_c : public ui::presenter_i {
 public:
  explicit builder_page_c(page_env_s env) : m_env(std::move(env)) {}
  ui::control_model_c& model() override { return m_model; }
  std::u16string caption() override { return Str(200); }
  void on_command(int) override {}
  bool ended() const override { return false; }

 protected:
  std::u16string Str(int id) const { return m_env.res ? m_env.res->string(id) : std::u16string(); }
  // The page's dialog from the language library, when it has one.
  void Layout(int idd) {
    if (m_env.res && m_env.res->dialog(idd)) m_model = m_env.res->dialog_model(idd);
  }
  int Box(const std::u16string& text, int caption, uint32_t style);
  uint16_t LangId() const;
  WizardSettings& S() { return *m_env.settings; }
  page_env_s m_env;
  ui::control_model_c m_model;
};

// The format's first "%s" filled with the text.
std::u16string page_format(const std::u16string& format, const std::u16string& text);
bool page_same_text(const std::u16string& a, const std::u16string& b);

class CPageEntry final : public builder_page_c {
 public:
  static constexpr int IDD = 2014, IDC_IMAGE = 2033, IDC_USB = 2034, IDC_NOTE = 2002;
  using builder_page_c::builder_page_c;
  int OnInitDialog();
  // The two radios are one group.
  void on_changed(int id) override {
    if ((id == IDC_IMAGE || id == IDC_USB) && m_model.check(id)) m_model.set_check(id == IDC_IMAGE ? IDC_USB : IDC_IMAGE, 0);
  }
  int OnWizardBack() { return 2006; }
  int OnWizardNext();
};

class CPageLanguage final : public builder_page_c {
 public:
  static constexpr int IDD = 2010, IDC_FIRST = 2022, IDC_ALL = 2032, IDC_NOTE = 2031;
  using builder_page_c::builder_page_c;
  int OnInitDialog();
  int OnWizardBack() { return 2005; }
  int OnWizardNext();
  void OnAllLanguages();
  const std::u16string& LocalLanguage() const { return strLocalLanguage; }
  uint32_t LocalBit() const { return nLocalLanguage; }
  void on_changed(int id) override {
    if (id == IDC_ALL) OnAllLanguages();
  }

 private:
  std::u16string strLocalLanguage;
  uint32_t nLocalLanguage = 0;
};

// The kit links with the system's language in place of "/en-US" (the first
// one), lower-cased; only http and https links are ever opened.
std::u16string LocaliseKitLink(const std::u16string& link, uint16_t langid);
bool KitLinkOpenable(const std::u16string& link);

// Opens a link in the user's browser: xdg-open from an argument vector; a
// test installs a recording one.
class link_opener_i {
 public:
  virtual ~link_opener_i() = default;
  virtual bool open(const std::u16string& link) = 0;
};
link_opener_i& current_link_opener();
class link_opener_scope_c {
 public:
  explicit link_opener_scope_c(link_opener_i& o);
  ~link_opener_scope_c();
  link_opener_scope_c(const link_opener_scope_c&) = delete;
  link_opener_scope_c& operator=(const link_opener_scope_c&) = delete;

 private:
  link_opener_i* _previous;
};

class CPageWelcome final : public builder_page_c {
 public:
  static constexpr int IDD = 2000, IDC_TEXT = 2000;
  static constexpr int CMD_ADK = 1000, CMD_INSTALL = 1001, CMD_AIK = 1003, CMD_ADK81 = 1004;
  explicit CPageWelcome(page_env_s env) : builder_page_c(std::move(env)), m_text(m_model, IDC_TEXT) {}
  int OnInitDialog();
  int OnSetActive();
  void LoadKitLinks();
  void FillWelcomeText();
  int OnWizardBack() { return 2006; }
  int OnWizardNext();
  // True when the command named a link and it was handed to the opener.
  bool OnRichTextCmd(int command);
  CDRRichEdit& Text() { return m_text; }
  const std::u16string& Link(int command) const;

 private:
  CDRRichEdit m_text;
  std::u16string m_adk, m_adk81, m_install, m_aik, m_none;
};

// The default ISO name: {Q5Q|TDX}_BMR_{x86_|x64_|x86x64_|none_}{w8_|w7_}{version}.ISO.
std::u16string DefaultImageName(int product, int index, int kit, const std::u16string& version);
// The name as stored: ".ISO" appended unless it ends so (without case) and is over four characters.
std::u16string IsoFileName(std::u16string name);

class CPagePlatform final : public builder_page_c {
 public:
  static constexpr int IDD = 2005, IDC_X86 = 2004, IDC_AMD64 = 2005, IDC_NOTE = 2006, IDC_DEST = 2007,
                       IDC_DEST_BROWSE = 2008, IDC_NAME = 2009, IDC_NAME_LABEL = 2010, IDC_USB = 2037,
                       IDC_USB_BROWSE = 2038, IDC_USB_LABEL = 2042, IDC_TARGET_NOTE = 2041;
  static constexpr uint64_t one_gib = 1073741824ull, three_gib = 3221225472ull;
  using builder_page_c::builder_page_c;
  int OnInitDialog();
  int OnSetActive();
  int OnWizardBack();
  int OnWizardNext();
  void BuildDefaultImageNames();
  void OnBnClickedCheck();
  void OnBnClickedBtnImageDestBrowse();
  void OnBnClickedBtnUSBVolumeBrowse();
  bool SaveWinPEImageNextOptionItems();
  bool SaveUSBNextOptionItems();
  int CheckKeyComponents(int platform, int kit);
  const std::u16string& DefaultName(int i) const { return m_default[i]; }
  void on_command(int id) override;
  void on_changed(int id) override {
    if (id == IDC_X86 || id == IDC_AMD64) OnBnClickedCheck();
  }

 private:
  bool PlatformChoice(const char16_t* me);
  std::u16string m_default[4];
  int m_lastKit = 0;
};

class CPageAIKCD final : public builder_page_c {
 public:
  static constexpr int IDD = 2009, IDC_ROOTS = 2009, IDC_BROWSE = 2007, IDC_NOTE = 2005;
  static constexpr int ITEM_DRIVE = 5, ITEM_FOLDER = 3;
  static constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000, DBT_DEVICEREMOVECOMPLETE = 0x8004, DBT_DEVTYP_VOLUME = 2,
                            DBTF_MEDIA = 1;
  using builder_page_c::builder_page_c;
  int OnInitDialog();
  int OnWizardBack() { return 2010; }
  int OnWizardNext();
  void Fill();
  void OnSelection();
  int OnDeviceChange(uint32_t event, uint32_t devtype, uint32_t unitmask, uint32_t flags);
  void OnBrowse();
  const std::u16string& AIKCDPath() const { return strAIKCDPath; }
  struct item_s {
    int data;
    std::u16string text;
  };
  const std::vector<item_s>& Items() const { return m_items; }
  void on_command(int id) override {
    if (id == IDC_BROWSE) OnBrowse();
  }
  void on_changed(int id) override {
    if (id == IDC_ROOTS) OnSelection();
  }

 private:
  static std::u16string ItemPath(const std::u16string& text);
  void Show();
  std::vector<item_s> m_items;
  std::u16string strAIKCDPath;
};

}  // namespace mediabuilder
