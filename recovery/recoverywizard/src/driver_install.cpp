#include "recoverywizard/driver_install.h"

#include <filesystem>

#include <system_error>

#include "devinject/sys_utils.h"
#include "platform/devices.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "recoverywizard/open_file_dialog.h"
#include "recoverywizard/path_dialog.h"
#include "recoverywizard/routines.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {

CSIDriver::CSIDriver(devinject::CDRLog* log, devinject::ILogOutput* finder_output) {
  devinject::CSysInfo sys;
  sys.Load();
  devinject::CWinVer ver;
  m_finder = finder_output ? std::make_unique<devinject::CDriverFind>(sys.wProcessorArchitecture, ver.info.major,
                                                                      ver.info.minor, finder_output)
                           : std::make_unique<devinject::CDriverFind>(sys.wProcessorArchitecture, ver.info.major,
                                                                      ver.info.minor);
  if (!log) m_ownLog = std::make_unique<devinject::CDRLog>(u"", u"");
  m_log = log ? log : m_ownLog.get();
}

CSIDriver::~CSIDriver() = default;

void CSIDriver::post(uint64_t code) {
  if (m_queue) m_queue->post(m_window, WM_DRIVER_PROGRESS, code);
}

void CSIDriver::Run() {
  m_log->Write(2, 0, u"Enter CSIDriver::Run");
  m_log->Write(2, 0, u"Device Hardware Ids......");
  for (const auto& id : m_hardwareIds) m_log->Write(2, 0, u"        %s", id);
  auto install = [&](const std::u16string& inf) {
    const uint32_t e = _install_driver(inf);
    if (e == 0) {
      m_log->Write(2, 0, u"Install this driver OK");
      post(di_installed);
    } else {
      m_log->Write(0, e, u"Install this driver failed");
      post(di_failed);
    }
  };
  if (!m_driverFile.empty()) {
    m_log->Write(2, 0, u"Install driver: File[%s]", m_driverFile);
    post(di_installing);
    install(m_driverFile);
    return;
  }
  m_log->Write(2, 0, u"Searching driver files....");
  post(di_searching);
  const std::u16string inf = _find_best_driver();
  if (m_finder->IsStopped()) {
    m_log->Write(2, 0, u"User stopped to search");
    post(di_stopped);
  } else if (!inf.empty()) {
    m_log->Write(2, 0, u"Found driver : %s", inf);
    post(di_installing);
    m_log->Write(2, 0, u"Install this driver .....");
    install(inf);
  } else {
    m_log->Write(2, 0, u"Did not find driver");
    post(di_not_found);
  }
}

std::u16string CSIDriver::_find_best_driver() {
  // Reset clears only the stop flag, which a Stop pressed before this point set.
  m_finder->SetHardwareIds(m_hardwareIds);
  std::unique_ptr<devinject::_DriverInfo> best;
  for (const auto& folder : m_folders) {
    if (m_finder->IsStopped()) break;
    std::unique_ptr<devinject::_DriverInfo> found(m_finder->FindBestDriverUnderDirectory(folder, 1));
    if (!found) continue;
    if (!best || !devinject::CDriverFind::BetterMatch(best.get(), found.get())) best = std::move(found);
  }
  return best ? best->InfFile : std::u16string();
}

uint32_t CSIDriver::_install_driver(const std::u16string& inf) {
  m_log->Write(4, 0, u"Enter CSIDriver::_install_driver");
  uint32_t result = 0;
  for (const auto& id : m_hardwareIds) {
    m_log->Write(4, 0, u"Call Function UpdateDriverForPlugAndPlayDevicesW. Hid=[%s]", id);
    int reboot = 0;
    if (plat::devices::UpdateDriverForPlugAndPlayDevicesW(nullptr, id.c_str(), inf.c_str(),
                                                          plat::devices::INSTALLFLAG_FORCE, &reboot)) {
      m_log->Write(2, 0, u"%s: Successfully install driver. Reboot required:[%d]", u"CSIDriver::_install_driver", reboot);
      return 0;
    }
    result = plat::last_error();
    m_log->Write(4, result, u"UpdateDriverForPlugAndPlayDevicesW failed");
  }
  return result;
}

CDlgDriverInstall::CDlgDriverInstall(ui::message_queue_c& queue, devinject::CDRLog* log,
                                     devinject::ILogOutput* finder_output)
    : _queue(queue), _driver(std::make_unique<CSIDriver>(log, finder_output)) {
  using ui::control_kind_e;
  _model.add(ctl_di_search, control_kind_e::radio);
  _model.add(ctl_di_all_drives, control_kind_e::check);
  _model.add(ctl_di_folder_check, control_kind_e::check);
  _model.add(ctl_di_folder, control_kind_e::edit);
  _model.add(ctl_di_browse_folder, control_kind_e::button);
  _model.add(ctl_di_inf_mode, control_kind_e::radio);
  _model.add(ctl_di_inf, control_kind_e::edit);
  _model.add(ctl_di_browse_inf, control_kind_e::button);
  _model.add(ctl_di_start, control_kind_e::button);
  _model.add(ctl_di_stop, control_kind_e::button);
  _model.add(ctl_di_other, control_kind_e::button);
  _model.add(ctl_di_progress, control_kind_e::progress);
  _model.add(ctl_di_status, control_kind_e::static_text);
}

CDlgDriverInstall::~CDlgDriverInstall() {
  // The worker uses the CSIDriver to its end.
  if (_worker.joinable()) {
    _driver->finder().StopFind();
    _worker.join();
  }
  if (_window) _queue.destroy_window(_window);
}

void CDlgDriverInstall::OnInitDialog() {
  if (const ui::resources_c* r = ui::current_resources())
    if (const ui::dialog_layout_s* d = r->dialog(dialog_driver_install)) _caption = d->caption;
  if (!_window)
    _window = _queue.create_window([this](const ui::message_s& m) -> int64_t {
      if (m.msg == WM_DRIVER_PROGRESS) OnWorkerMessage(m.wparam);
      return 0;
    });
  _progress = std::make_unique<CClrProgress>(_queue, _model, ctl_di_progress);
  _model.set_check(ctl_di_search, 1);
  _model.set_check(ctl_di_inf_mode, 0);
  _model.set_check(ctl_di_folder_check, 1);
  OnSearchMode();
  _model.set_text(ctl_di_status, u"");
  _model.show(ctl_di_progress, false);
}

int CDlgDriverInstall::DoModal() {
  OnInitDialog();
  _queue.run_modal([this] { return ended(); });
  return _result;
}

void CDlgDriverInstall::OnSearchMode() {
  _model.set_check(ctl_di_search, 1);
  _model.set_check(ctl_di_inf_mode, 0);
  _model.enable(ctl_di_all_drives, true);
  _model.enable(ctl_di_folder_check, true);
  OnFolderCheck();
  _model.enable(ctl_di_inf, false);
  _model.enable(ctl_di_browse_inf, false);
}

void CDlgDriverInstall::OnInfMode() {
  _model.set_check(ctl_di_search, 0);
  _model.set_check(ctl_di_inf_mode, 1);
  _model.enable(ctl_di_inf, true);
  _model.enable(ctl_di_browse_inf, true);
  for (int id : {ctl_di_all_drives, ctl_di_folder_check, ctl_di_browse_folder, ctl_di_folder}) _model.enable(id, false);
}

void CDlgDriverInstall::OnFolderCheck() {
  const bool on = _model.check(ctl_di_folder_check) != 0;
  _model.enable(ctl_di_browse_folder, on);
  _model.enable(ctl_di_folder, on);
}

bool CDlgDriverInstall::StartWorker(uint32_t* error) {
  try {
    _worker = std::thread([d = _driver.get()] { d->Run(); });
    return true;
  } catch (const std::system_error& e) {
    *error = uint32_t(e.code().value());
    return false;
  }
}

void CDlgDriverInstall::OnBrowseFolder() {
  CDRPathDialog path(_model.text(ctl_di_folder).substr(0, 260), _window, _run_dialog);
  path.OnInitDialog();
  if (_run_dialog) _run_dialog(path);
  if (path.result() == ui::IDOK) _model.set_text(ctl_di_folder, path.GetPath());
}

void CDlgDriverInstall::OnBrowseInf() {
  std::u16string name = _model.text(ctl_di_inf).substr(0, 260);
  if (name.empty()) {
    name = u"x:\\windows\\system32\\dr\\drif\\*.inf";
  } else {
    if (name.back() == u'\\' || name.back() == u'/') name.pop_back();
    name += u"\\*.inf";
  }
  // The dialog leaves the folder of its file as the current directory.
  std::error_code ec;
  const std::filesystem::path kept = std::filesystem::current_path(ec);
  COpenFileDlg dlg(name, u"*.inf", LoadResString(387));
  dlg.OnInitDialog();
  if (_run_dialog) _run_dialog(dlg);
  if (dlg.result() == ui::IDOK) _model.set_text(ctl_di_inf, dlg.GetPathName());
  if (!kept.empty()) std::filesystem::current_path(kept, ec);
}

void CDlgDriverInstall::OnStart() {
  const bool search = _model.check(ctl_di_search) != 0;
  std::vector<std::u16string> folders;
  std::u16string inf;
  if (search) {
    if (_model.check(ctl_di_all_drives))
      for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string root = std::string(1, letter) + ":\\";
        const uint32_t type = plat::get_drive_type(root);
        if (type == plat::DRIVE_REMOVABLE || type == plat::DRIVE_CDROM) folders.push_back(plat::utf8_to_utf16(root));
      }
    if (_model.check(ctl_di_folder_check) && !_model.text(ctl_di_folder).empty())
      folders.push_back(_model.text(ctl_di_folder));
    if (folders.empty()) {
      MessageBoxIds(_window, 85, 219, ui::MB_ICONERROR);
      return;
    }
  } else {
    inf = _model.text(ctl_di_inf);
    if (inf.empty()) {
      MessageBoxIds(_window, 85, 218, ui::MB_ICONERROR);
      return;
    }
  }
  for (size_t i = 0; i < std::size(worked_controls); ++i) {
    const ui::control_s* c = _model.find(worked_controls[i]);
    _saved[i] = c && c->enabled;
    _model.enable(worked_controls[i], false);
  }
  _driver->m_driverFile.clear();
  _driver->m_folders.clear();
  _driver->finder().Reset();
  _driver->m_queue = &_queue;
  _driver->m_window = _window;
  if (search)
    _driver->m_folders = folders;
  else
    _driver->m_driverFile = inf;
  uint32_t error = 0;
  if (!StartWorker(&error)) {
    RestoreControls();
    MessageBoxText(_window, FormatResString(212, int(error)), ui::MB_ICONERROR);
    return;
  }
  _model.show(ctl_di_progress, true);
  _progress->Start();
}

void CDlgDriverInstall::RestoreControls() {
  for (size_t i = 0; i < std::size(worked_controls); ++i) _model.enable(worked_controls[i], _saved[i]);
}

void CDlgDriverInstall::EndWorker() {
  _progress->Stop();
  _model.show(ctl_di_progress, false);
  _model.set_text(ctl_di_status, u"");
  if (_worker.joinable()) _worker.join();
}

void CDlgDriverInstall::OnWorkerMessage(uint64_t code) {
  switch (code) {
    case di_searching: _model.set_text(ctl_di_status, LoadResString(205)); return;
    case di_installing: _model.set_text(ctl_di_status, LoadResString(204)); return;
    case di_installed:
      EndWorker();
      _driver.reset();
      _result = ui::IDOK;
      return;
    case di_not_found:
    case di_failed:
      EndWorker();
      MessageBoxIds(_window, 85, code == di_not_found ? 217 : 216, ui::MB_ICONERROR);
      RestoreControls();
      return;
    case di_stopped:
      EndWorker();
      RestoreControls();
      return;
    default: return;
  }
}

bool CDlgDriverInstall::RefuseWhileWorking() {
  if (!_worker.joinable()) return false;
  MessageBoxById(_window, 85, ui::MB_ICONINFORMATION);
  return true;
}

void CDlgDriverInstall::OnStop() {
  if (!_worker.joinable()) {
    _driver.reset();
    _result = ui::IDCANCEL;
    return;
  }
  _driver->finder().StopFind();
}

void CDlgDriverInstall::on_command(int id) {
  switch (id) {
    case ctl_di_search: OnSearchMode(); break;
    case ctl_di_inf_mode: OnInfMode(); break;
    case ctl_di_folder_check: OnFolderCheck(); break;
    case ctl_di_browse_folder: OnBrowseFolder(); break;
    case ctl_di_browse_inf: OnBrowseInf(); break;
    case ctl_di_start: OnStart(); break;
    case ctl_di_stop: OnStop(); break;
    case ui::IDOK:
      if (RefuseWhileWorking()) break;
      _driver.reset();
      _result = ui::IDOK;
      break;
    case ui::IDCANCEL:
      if (RefuseWhileWorking()) break;
      _driver.reset();
      _result = ui::IDCANCEL;
      break;
    default: break;
  }
}

}  // namespace wizard
