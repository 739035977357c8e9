// The welcome page: the chosen kit's text with its download links, the
// readiness test on Next.
#include <atomic>

#include "mediabuilder/pages.h"
#include "mediabuilder/sp_logger.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "wizard_ui/message_box.h"

namespace mediabuilder {
namespace {

std::u16string welcome_lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return s;
}

class xdg_open_c final : public link_opener_i {
 public:
  bool open(const std::u16string& link) override {
    plat::process_c p;
    // One argument, never a shell: the link cannot become a command.
    if (!p.start({"/usr/bin/xdg-open", plat::utf16_to_utf8(link)}, {})) return false;
    p.close();
    return true;
  }
};
xdg_open_c g_xdg_open;
std::atomic<link_opener_i*> g_opener{&g_xdg_open};

}  // namespace

link_opener_i& current_link_opener() { return *g_opener.load(); }
link_opener_scope_c::link_opener_scope_c(link_opener_i& o) : _previous(g_opener.exchange(&o)) {}
link_opener_scope_c::~link_opener_scope_c() { g_opener.store(_previous); }

std::u16string LocaliseKitLink(const std::u16string& link, uint16_t langid) {
  const char16_t* tag = u"en-US";
  for (const language_s& l : languages)
    if (l.langid == langid) tag = l.tag;
  const std::u16string marker = u"/en-us", with = welcome_lower(std::u16string(u"/") + tag);
  std::u16string out = welcome_lower(link);
  if (const size_t at = out.find(marker); at != std::u16string::npos) out.replace(at, marker.size(), with);
  return out;
}

bool KitLinkOpenable(const std::u16string& link) {
  const std::u16string l = welcome_lower(link);
  const bool scheme = l.rfind(u"http://", 0) == 0 || l.rfind(u"https://", 0) == 0;
  if (!scheme || l.size() > 1024) return false;
  for (char16_t c : l)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

int CPageWelcome::OnInitDialog() {
  Layout(IDD);
  m_model.add(IDC_TEXT, ui::control_kind_e::rich_text);
  LoadKitLinks();
  return 1;
}

int CPageWelcome::OnSetActive() {
  FillWelcomeText();
  return 1;
}

void CPageWelcome::LoadKitLinks() {
  SPLogger& log = SPLogger::Instance();
  m_adk.clear();
  m_adk81.clear();
  m_install.clear();
  m_aik.clear();
  std::u16string ini = m_env.cfg_file;
  if (ini.empty() && m_env.install) m_env.install->GetFileListIniPath(&ini);
  if (ini.size() > 511) ini.resize(511);
  log.LogInfo(u"CPageWelcome -- Get ADK/AIK URL, INIFILE: [%s].", ini);
  GetKitLinks(ini, &m_adk, &m_adk81, &m_install, &m_aik);
  for (std::u16string* l : {&m_adk, &m_adk81, &m_install, &m_aik})
    if (l->size() > 1023) l->resize(1023);
  log.LogInfo(u"CPageWelcome -- ADK DOWNLOAD URL: [%s].", m_adk);
  log.LogInfo(u"CPageWelcome -- ADK DOWNLOAD URL: [%s].", m_adk81);
  log.LogInfo(u"CPageWelcome -- ADK install URL: [%s].", m_install);
  log.LogInfo(u"CPageWelcome -- AIK DOWNLOAD URL: [%s].", m_aik);
  const uint16_t id = LangId();
  for (std::u16string* l : {&m_adk, &m_adk81, &m_install, &m_aik}) *l = LocaliseKitLink(*l, id);
}

const std::u16string& CPageWelcome::Link(int command) const {
  switch (command) {
    case CMD_ADK: return m_adk;
    case CMD_ADK81: return m_adk81;
    case CMD_INSTALL: return m_install;
    case CMD_AIK: return m_aik;
    default: return m_none;
  }
}

void CPageWelcome::FillWelcomeText() {
  std::vector<TextSection> list;
  auto plain = [&](std::u16string t, int bold = 0) {
    TextSection s;
    s.text = std::move(t);
    s.bold = bold;
    list.push_back(s);
  };
  auto breaks = [&](int n) {
    while (n--) plain(u"\n");
  };
  auto link = [&](int command, int text) {
    TextSection s;
    s.text = Str(109);
    s.link = 1;
    s.command = command;
    list.push_back(s);
    plain(u" " + Str(text));
  };
  if (S().GetUseADKAIKVersion() == KIT_ADK) {
    plain(Str(1000)), breaks(2);
    plain(Str(1005), 1), breaks(2);
    link(CMD_ADK, 1002), breaks(2);
    link(CMD_ADK81, 2048), breaks(2);
    link(CMD_INSTALL, 1003), breaks(1);
  } else {
    plain(Str(1006)), breaks(2);
    plain(Str(1007), 1), breaks(2);
    link(CMD_AIK, 1008), breaks(2);
  }
  m_text.SetTextSections(list);
}

int CPageWelcome::OnWizardNext() {
  SPLogger& log = SPLogger::Instance();
  const int kit = S().GetUseADKAIKVersion();
  if (kit == KIT_ADK && !m_env.install->IsADKInstalled()) {
    log.LogInfo(u"CPageWelcome -- Click next button when Windows ADK for Win8 is not ready. block!!");
    Box(Str(1004), 56, ui::MB_OK | ui::MB_ICONERROR);
    return -1;
  }
  if (kit == KIT_AIK && !m_env.install->IsAIKInstalled()) {
    log.LogInfo(u"CPageWelcome -- Click next button when Windows AIK for Win7 is not ready. block!!");
    Box(Str(1009), 56, ui::MB_OK | ui::MB_ICONERROR);
    return -1;
  }
  log.LogInfo(u"CPageWelcome -- Found matching ADK or AIK has installed, to Entry page...");
  return 2014;
}

bool CPageWelcome::OnRichTextCmd(int command) {
  if (command != CMD_ADK && command != CMD_ADK81 && command != CMD_INSTALL && command != CMD_AIK) return false;
  const std::u16string& l = Link(command);
  // The configuration file is outside input: only a web page is opened.
  if (!KitLinkOpenable(l)) {
    SPLogger::Instance().LogInfo(u"CPageWelcome -- link [%s] is not a http or https address, not opened.", l);
    return false;
  }
  return current_link_opener().open(l);
}

}  // namespace mediabuilder
