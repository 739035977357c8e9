#include "recoverywizard/page_reboot.h"

#include <string.h>
#include <sys/stat.h>

#include <cstdio>

#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/net_use.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "recoverywizard/activity_log.h"
#include "recoverywizard/context.h"
#include "recoverywizard/routines.h"
#include "recoverywizard/unattended.h"

namespace wizard {

namespace {
constexpr char16_t reboot_log_folder[] = u"$$BMR_LOG$$";
}

bool is_network_log_folder(const std::u16string& folder) {
  if (folder.size() < 2 || folder.compare(0, 2, u"\\\\") != 0) return false;
  return !(folder.size() >= 49 && folder.compare(0, 4, u"\\\\?\\") == 0);
}

std::u16string log_output_folder(const std::u16string& configured) {
  std::u16string folder = configured;
  if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  if (!is_network_log_folder(folder) && folder.size() >= 2 && (folder[0] == u'R' || folder[0] == u'r') &&
      (folder[1] == u'M' || folder[1] == u'm')) {
    std::u16string root;
    for (char16_t letter = u'z'; letter >= u'a' && root.empty(); --letter) {
      const std::u16string r = std::u16string(1, letter) + u":\\";
      if (plat::get_drive_type(plat::utf16_to_utf8(r)) == plat::DRIVE_REMOVABLE) root = r;
    }
    if (root.empty()) return {};
    folder = root + folder.substr(2);
    // "RM\logs" keeps one backslash after the root.
    if (folder.size() > 3 && folder[3] == u'\\') folder.erase(3, 1);
  }
  if (folder.empty()) return {};
  if (folder.back() != u'\\') folder += u'\\';
  return folder + reboot_log_folder;
}

CPageReboot::CPageReboot(ui::message_queue_c* queue, devinject::ILogOutput* output)
    : CWizardPage(dialog_reboot_page),
      _queue(queue),
      _output(output) {}

CPageReboot::~CPageReboot() {
  DestroyWindow();
  if (_output) _output->Release();
}

bool CPageReboot::Create(ui::presenter_i* parent) {
  if (_queue && !_window)
    _window = _queue->create_window([this](const ui::message_s& m) -> int64_t {
      if (m.msg == ui::WM_TIMER && m.wparam == countdown_timer) OnCountdownTimer();
      return 0;
    });
  return CWizardPage::Create(parent);
}

void CPageReboot::DestroyWindow() {
  if (_queue && _window) _queue->destroy_window(_window);
  _window = 0;
  CWizardPage::DestroyWindow();
}

void CPageReboot::OnInitDialog() {
  _model.add(ctl_reboot_button, ui::control_kind_e::button, LoadResString(55));
  _model.add(ctl_countdown_cancel, ui::control_kind_e::button, LoadResString(58));
  _model.add(ctl_result_icon, ui::control_kind_e::static_text);
  _model.add(ctl_result_text, ui::control_kind_e::static_text);
  _model.add(ctl_countdown_caption, ui::control_kind_e::static_text);
  _model.add(ctl_countdown_text, ui::control_kind_e::static_text);
  const restore_result_s r = GetDRContext().GetRestoreSettings().GetRestoreResult();
  if (r.flag != 0) {
    _model.set_text(ctl_result_icon, u"348");
    _model.set_text(ctl_result_text, FormatResString(16, r.number));
  } else {
    _model.set_text(ctl_result_icon, u"error");
    _model.set_text(ctl_result_text, FormatResString(17, r.text));
  }
}

void CPageReboot::OnEnter() {
  _model.set_text(ctl_countdown_text, u"");
  const bool countdown = GetDRContext().GetStartOptions()[1] != 0;
  _model.show(ctl_countdown_caption, countdown);
  _model.show(ctl_countdown_text, countdown);
  _model.enable(ctl_countdown_cancel, countdown);
  if (countdown) {
    _countdown = 30;
    if (_queue && _window) _queue->set_timer(_window, countdown_timer, countdown_period_ms);
  }
  EnableNext(0);
  ShowBack(0);
  EnableCancel(0);
}

void CPageReboot::OnLeave() {
  if (GetDRContext().GetStartOptions()[1] != 0 && _queue && _window) _queue->kill_timer(_window, countdown_timer);
}

void CPageReboot::OnCancel() {
  if (_queue && _window) _queue->kill_timer(_window, countdown_timer);
  _model.show(ctl_countdown_caption, false);
  _model.show(ctl_countdown_text, false);
  _model.enable(ctl_countdown_cancel, false);
}

void CPageReboot::OnCountdownTimer() {
  if (--_countdown < 0) {
    if (_queue && _window) _queue->kill_timer(_window, countdown_timer);
    OnReboot();
    return;
  }
  _model.set_text(ctl_countdown_text, FormatResString(text_countdown, _countdown));
}

void CPageReboot::on_command(int id) {
  if (id == ctl_reboot_button) OnReboot();
  if (id == ctl_countdown_cancel) OnCancel();
}

void CPageReboot::OnReboot() {
  _model.enable(ctl_reboot_button, false);
  SaveLogsBeforeReboot();
  RunRebootCommand();
}

void CPageReboot::SaveLogsBeforeReboot() {
  // The log of these lines lives for this call only.
  _log = _output ? std::make_unique<devinject::CDRLog>(_output)
                 : std::make_unique<devinject::CDRLog>(u"RECOVERYWIZARD.EXE", u"");
  _output = nullptr;
  struct release_s {
    std::unique_ptr<devinject::CDRLog>& log;
    ~release_s() { log.reset(); }
  } release{_log};
  CopyLogsIntoRestoredSystem();
  UnattendedSettings* settings = GetDRContext().GetUnattendedSettings();
  if (!settings || settings->LogOutputDir.empty()) return;
  _log->WriteCoded(0, 2, u"Save all of the log files to directory specified in unattended.bmr");
  std::u16string configured = settings->LogOutputDir;
  if (!configured.empty() && configured.back() == u'\\') configured.pop_back();
  _log->WriteCoded(0, 2, u"Log output dir is %s", configured);
  if (is_network_log_folder(configured) && !FolderExists(configured)) {
    // The settings' password goes to the connect call only, then is wiped.
    std::u16string wide = settings->take_password();
    std::string password = plat::utf16_to_utf8(wide);
    const uint32_t e = plat::net_use_add(plat::utf16_to_utf8(configured), plat::utf16_to_utf8(settings->LogOutputDirUser),
                                         password);
    ::explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
    ::explicit_bzero(password.data(), password.size());
    if (e != 0) {
      _log->WriteCoded(0, 2, u"Log output dir is unaccessible");
      return;
    }
  }
  const std::u16string folder = log_output_folder(configured);
  if (folder.empty()) return;
  _log->WriteCoded(0, 2, u"Save Log files to directory %s", folder);
  devinject::CreateFolderTree(folder);
  ExportSystemLogs(folder, *_log, plat::utf8_to_utf16(plat::system_root()));
}

// A copy below the temp folder beside the restored system's folder, in the
// first "BMRLog_<n>" that could be made; none when none could.
void CPageReboot::CopyLogsIntoRestoredSystem() {
  IDRHeld* a = GetDRContext().GetInterfaceA();
  if (!a) return;
  std::u16string path;
  const bool got = a->GetFolderPath(&path);
  a->Release();
  if (!got) return;
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  const size_t cut = path.rfind(u'\\');
  if (cut == std::u16string::npos || cut == 0) return;
  std::u16string temp = path.substr(0, cut);
  if (temp.back() != u'\\') temp += u'\\';
  temp += u"temp";
  for (int n = 0; n < 1000; ++n) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", n);
    const std::u16string folder = temp + u"\\BMRLog_" + plat::utf8_to_utf16(digits);
    std::string host;
    if (!devinject::host_path_of(folder, &host)) return;
    if (::mkdir(host.c_str(), 0755) != 0) continue;
    ExportSystemLogs(folder, *_log, plat::utf8_to_utf16(plat::system_root()));
    return;
  }
}

int CPageReboot::RunRebootCommand() {
  // The system folder's wpeutil, started and not waited for.
  const std::u16string tool = plat::utf8_to_utf16(plat::system_directory()) + u"\\Wpeutil.exe";
  std::string host;
  if (!devinject::host_path_of(tool, &host)) return 0;
  plat::process_options_s o;
  o.environment.push_back(std::string(plat::host_root_env) + "=" + plat::host_root());
  plat::process_c p;
  if (!p.start({host, "reboot"}, o)) return 0;
  p.close();
  return 1;
}

void CPageReboot::GetDescription(std::vector<TextSection>& sections) {
  AppendLineBreak(sections);
  TextSection t;
  t.Text = LoadResString(78);
  t.Bold = 1;
  t.Weight = 1000;
  sections.push_back(t);
  AppendLineBreak(sections);
  TextSection s;
  s.Text = LoadResString(72);
  s.Bold = s.Italic = 1;
  s.Weight = 800;
  sections.push_back(s);
  AppendLineBreak(sections);
}

}  // namespace wizard
