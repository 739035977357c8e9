#include "mediabuilder/page_driver.h"

#include "devcollect/critical_device.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/sp_logger.h"
#include "platform/dynlib.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "wizard_ui/message_box.h"

namespace mediabuilder {
namespace {

char16_t page_up(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

bool page_same(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (page_up(a[i]) != page_up(b[i])) return false;
  return true;
}

std::u16string page_cut(std::u16string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

// The format's first "%s" filled with the text.
std::u16string page_fill(const std::u16string& format, const std::u16string& text) {
  const size_t at = format.find(u"%s");
  return at == std::u16string::npos ? format : format.substr(0, at) + text + format.substr(at + 2);
}

}  // namespace

CPageDriver::CPageDriver(page_driver_env_s env) : m_env(std::move(env)) {}

std::u16string CPageDriver::Str(int id) const { return m_env.res ? m_env.res->string(id) : std::u16string(); }

std::u16string CPageDriver::caption() { return Str(caption_id); }

int CPageDriver::Box(int text_id, const std::u16string& text, int caption, uint32_t style) {
  ui::box_s b;
  b.caption = Str(caption);
  b.text = text_id ? Str(text_id) : text;
  b.style = style;
  return ui::show_box(b);
}

int CPageDriver::OnInitDialog() {
  m_model.add(IDC_NOTE, ui::control_kind_e::static_text, Str(1200));
  // The columns' headers as the list's first line, as the terminal draws it.
  m_model.add(IDC_LIST, ui::control_kind_e::list);
  m_model.add(IDC_ADD, ui::control_kind_e::button, Str(IDC_ADD));
  m_model.add(IDC_REMOVE, ui::control_kind_e::button, Str(IDC_REMOVE));
  m_model.add(IDC_LOCAL, ui::control_kind_e::button, Str(IDC_LOCAL));
  for (int id : {IDC_LIST, IDC_ADD, IDC_REMOVE}) m_model.enable(id, true);
  m_model.show(IDC_LOCAL, true);
  Refresh();
  return 1;
}

int CPageDriver::OnSetActive() {
  m_nextText = Str(105);
  return 1;
}

int CPageDriver::OnWizardBack() {
  const WizardSettings* s = m_env.settings;
  return s && (s->GetUseADKAIKVersion() == 2 || s->GetUseLocalAIKPackagePath()) ? page_language : page_aik_cd;
}

int CPageDriver::OnWizardNext() {
  SPLogger& log = SPLogger::Instance();
  std::vector<std::u16string> infs;
  for (const row_s& r : m_rows) {
    const std::u16string type = page_cut(r.cols[0], 255), platform = page_cut(r.cols[3], 127), file = page_cut(r.cols[4], 259);
    infs.push_back(file);
    log.LogInfo(u"Driver -- Driver INFO: Type[%s], Platform[%s], File[%s].", type, platform, file);
  }
  if (infs.empty()) log.LogInfo(u"CPageDriver -- There is no any driver selected, No Driver inject.");
  if (m_env.settings) m_env.settings->SetDriverCfgFileList(std::move(infs));
  return page_working;
}

bool CPageDriver::FilterDriver(const DriverInfSummary& s) {
  for (const row_s& r : m_rows) {
    if (page_same(r.cols[0], s.strClass) && page_same(r.cols[1], s.strManufacturer) && page_same(r.cols[2], s.strDriverVer) &&
        r.cols[4] == s.strInfPath) {  // this host's paths are case-sensitive: two spellings, two files
      SPLogger::Instance().LogInfo(u"CPEDRDriver -- FilterDriver: New Driver Info Exist[%s][%s][%s][%s] with [%s].",
                                   s.strInfPath, s.strClass, s.strManufacturer, s.strDriverVer, r.cols[4]);
      return true;
    }
  }
  return false;
}

void CPageDriver::AddRow(const DriverInfSummary& s, const std::u16string& path) {
  m_rows.push_back({{s.strClass, s.strManufacturer, s.strDriverVer, s.strPlatform, path}});
  SPLogger::Instance().LogInfo(u"CPEDRDriver -- GUI AddDrivers[%s][%s][%s][%s][%s].", s.strClass, s.strManufacturer,
                               s.strDriverVer, s.strPlatform, path);
  Refresh();
}

void CPageDriver::OnAddInf() {
  std::u16string path;
  if (!m_env.open_inf || !m_env.open_inf(&path)) return;
  path = page_cut(path, 259);
  DriverInfSummary s;
  CInstallInfo().ReadInfSummary(path, &s);  // an INF that does not open still gets its row
  // The path is compared as chosen, so that the same file twice is caught.
  s.strInfPath = path;
  if (FilterDriver(s)) {
    Box(0, page_fill(Str(1210), path), 210, ui::MB_OK | ui::MB_ICONERROR);
    return;
  }
  AddRow(s, path);
}

void CPageDriver::OnRemove() {
  const int sel = m_model.selection(IDC_LIST);
  if (sel < 0 || size_t(sel) >= m_rows.size()) {
    Box(1211, {}, 210, ui::MB_OK | ui::MB_ICONERROR);
    return;
  }
  m_rows.erase(m_rows.begin() + sel);
  Refresh();
}

void CPageDriver::LoadLocalDevice() {
  const char16_t* self = u"CPageDriver::LoadLocalDevice";
  SPLogger& log = SPLogger::Instance();
  const bool q5q = m_env.settings && m_env.settings->GetProduct() == 0;
  const char* name = q5q ? "devcensus.DLL" : "devcollect.DLL";
  const std::u16string wname = plat::utf8_to_utf16(name);
  // Only the builder's own folder: never a library the search order would find elsewhere.
  void* lib = m_env.library_folder.empty()
                  ? nullptr
                  : plat::load_library_file(m_env.library_folder + "/" + plat::shared_object_name(name));
  if (!lib) {
    log.LogInfo(u"%s -- Fail to load %s[%d]...", self, wname, plat::last_error());
    Box(1214, {}, 210, ui::MB_OK | ui::MB_ICONWARNING);
    return;
  }
  log.LogInfo(u"%s -- Load %s successfully...", self, wname);
  auto* collect = reinterpret_cast<ZrvCollectDeviceInfoW_t*>(plat::get_proc_address(lib, "ZrvCollectDeviceInfoW"));
  if (!collect) {
    log.LogInfo(u"%s -- GetProcAddress ZrvCollectDeviceInfoW from %s fail[%d]...", self, wname, plat::last_error());
    plat::free_library(lib);
    Box(1214, {}, 210, ui::MB_OK | ui::MB_ICONWARNING);
    return;
  }
  log.LogInfo(u"%s -- GetProcAddress ZrvCollectDeviceInfoW from %s successfully...", self, wname);
  std::vector<CriticalDevice> devices;
  const uint32_t code = collect(devices);
  log.LogInfo(u"%s -- collect critical device drivers finish, return error code [%d].", self, code);
  plat::free_library(lib);
  if (devices.empty()) {
    Box(1215, {}, 211, ui::MB_OK | ui::MB_ICONINFORMATION);
    return;
  }
  for (const CriticalDevice& d : devices) {
    log.LogInfo(u"%s -- Critical Device Detected: ClassName[%s], Description[%s], HardwareID[%s], InstanceID[%s] .",
                self, d.ClassName, d.Description, d.HardwareId, d.InstanceId);
    for (const DriverFileEntry& f : d.Files) AddOneFile(f.Path);
  }
  FreeCriticalDevices(devices);
}

void CPageDriver::AddOneFile(const std::u16string& path) {
  const size_t sep = path.rfind(u'\\');
  const std::u16string name = sep == std::u16string::npos ? path : path.substr(sep + 1);
  const size_t dot = name.rfind(u'.');
  if (name.size() <= 3 || dot == std::u16string::npos || dot == 0 || !page_same(name.substr(dot + 1), u"inf")) return;
  DriverInfSummary s;
  CInstallInfo().ReadInfSummary(path, &s);
  if (s.strInfPath.empty()) s.strInfPath = path;
  if (FilterDriver(s)) return;
  AddRow(s, s.strInfPath);
}

bool CPageDriver::OnTooltip(int control, std::u16string* text) {
  if (control != IDC_LOCAL) return false;
  m_tooltip = page_cut(Str(1213), 1023);
  if (text) *text = m_tooltip;
  return true;
}

void CPageDriver::on_command(int id) {
  if (id == IDC_ADD) OnAddInf();
  else if (id == IDC_REMOVE) OnRemove();
  else if (id == IDC_LOCAL) LoadLocalDevice();
}

void CPageDriver::Refresh() {
  std::vector<std::u16string> items;
  for (const row_s& r : m_rows) {
    std::u16string line;
    for (int c = 0; c < 5; ++c) line += (c ? u"\t" : u"") + r.cols[c];
    items.push_back(line);
  }
  const int sel = m_model.selection(IDC_LIST);
  m_model.set_items(IDC_LIST, std::move(items));
  m_model.select(IDC_LIST, sel < int(m_rows.size()) ? sel : -1);
}

}  // namespace mediabuilder
