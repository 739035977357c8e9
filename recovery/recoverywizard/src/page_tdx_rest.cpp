#include "recoverywizard/page_tdx_rest.h"

#include <cstring>

#include "devinject/dev_xml.h"
#include "devinject/device_info.h"
#include "devinject/inject_driver.h"
#include "devinject/netcfg.h"
#include "devinject/shmem.h"
#include "platform/dynlib.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "platform/win_wait.h"
#include "recoverywizard/context.h"
#include "recoverywizard/restored_folder.h"
#include "recoverywizard/routines.h"
#include "recoverywizard/tdx_handler.h"
#include "recoverywizard/vds_service.h"
#include "wizard_ui/message_box.h"

namespace wizard {

namespace {
constexpr int page_type_restore = 3;
constexpr uint32_t page_error_generic = 10;
// The worker's steps that touch the page's controls, sent to the window thread.
constexpr uint32_t WM_HIDE_BAR = WM_PAGE_COMMAND + 1, WM_SHOW_VERSION = WM_PAGE_COMMAND + 2,
                   WM_START_ENDED = WM_PAGE_COMMAND + 3;
constexpr const char16_t* handler_name = u"CPageTDXRest::OnThreadInjectDriver";
constexpr const char16_t* init_name = u"CPageTDXRest::InitInjectDriver";
constexpr char16_t page_hyphens[] = u"------------------------------------";

using create_inject_f = devinject::DWORD (*)(devinject::IDRInjectDriver**);
using create_dev_xml_f = devinject::DWORD (*)(devinject::CDRLog*, devinject::IDevXml**);
using create_shmem_f = devinject::DWORD (*)(devinject::CDRLog*, devinject::IShMem**);

TextSection bold_section(std::u16string text) {
  TextSection s;
  s.Text = std::move(text);
  s.Bold = 1;
  s.Weight = 800;
  return s;
}
TextSection plain_section(std::u16string text) {
  TextSection s;
  s.Text = std::move(text);
  return s;
}
TextSection link_section(int text, int command) {
  TextSection s;
  s.Text = LoadResString(text);
  s.Link = 1;
  s.Command = command;
  return s;
}
}  // namespace

int CGetMachineInfoDlg::Work() {
  if (!_page) return 87;
  SetMessageText(LoadResString(text_machine_info_wait));
  std::vector<TextSection> sections;
  _page->UpdateAdapterStatus(sections);
  AppendLineBreak(sections);
  _page->UpdateDiskStatus(sections);
  // The control lives on the window thread, which waits in this dialog's loop.
  if (_page->machine_info()) _page->machine_info()->SetSections(sections);
  return 0;
}

int ProcessDlg::Work() {
  _result = page_error_generic;
  if (_page) {
    std::lock_guard<std::mutex> l(_page->injection_lock());
    if (devinject::IDRInjectDriver* inject = _page->injection()) {
      _result = inject->InjectDriver(_page->devices());
      inject->UninitInjectDriver();
    }
  }
  return static_cast<int>(_result);
}

CPageTDXRest::CPageTDXRest(ui::message_queue_c* queue, devinject::ILogOutput* output)
    : CWizardPage(dialog_restore_page),
      _queue(queue),
      _log(output ? std::make_unique<devinject::CDRLog>(output) : std::make_unique<devinject::CDRLog>()) {}

CPageTDXRest::~CPageTDXRest() {
  // The window goes first: a worker or the server waiting on it gets its answer.
  DestroyWindow();
  join_worker();
  StopInjectDriverProc();
  if (_handler) _handler->Release();
  _free_devices();
}

bool CPageTDXRest::Create(ui::presenter_i* parent) {
  if (_queue && !_window) _window = _queue->create_window([this](const ui::message_s& m) { return _on_message(m); });
  return CWizardPage::Create(parent);
}

void CPageTDXRest::DestroyWindow() {
  if (_queue && _window) {
    _queue->kill_timer(_window, status_timer);
    _queue->destroy_window(_window);
  }
  _window = 0;
  CWizardPage::DestroyWindow();
}

void CPageTDXRest::join_worker() {
  if (_worker.joinable() && _worker.get_id() != std::this_thread::get_id()) _worker.join();
}

void CPageTDXRest::OnInitDialog() {
  _model.add(ctl_restore_title, ui::control_kind_e::static_text);
  _model.add(ctl_machine_info, ui::control_kind_e::rich_text);
  _model.add(ctl_machine_info_button, ui::control_kind_e::button);
  _model.add(ctl_start_stop, ui::control_kind_e::button);
  _model.add(ctl_input_driver, ui::control_kind_e::button);
  _model.add(ctl_engine_version, ui::control_kind_e::static_text);
  _model.show(ctl_engine_version, false);
  _model.set_text(ctl_restore_title, LoadResString(text_restore_title));
  GetDRContext().GetRestoreSettings().SetRestoreResult({u"", 0, 1});
  ShowBack(0);
  _model.show(ctl_start_stop, false);
  if (_queue) {
    _bar = std::make_unique<CClrProgress>(*_queue, _model, ctl_status_bar);
    _bar->SetStyle({0xFFFFFF, 0x3FC58D, 0xA4A09B, 500, 0});
    _info = std::make_unique<CDRRichEdit>(_model, ctl_machine_info, *_queue, _window, _log.get());
  }
  _panel = std::make_unique<RestoreStatusPanel>(&_model, _bar.get());
  _panel->Reset();
  if (!_handler) _handler = DREXTERNAL::TDXHandler::Acquire(_log.get());
}

int CPageTDXRest::SkipOnNext() { return GetDRContext().GetRecoveryType() != page_type_restore ? 1 : 0; }
int CPageTDXRest::SkipOnBack() { return GetDRContext().GetRecoveryType() != page_type_restore ? 1 : 0; }

int CPageTDXRest::CanGoNext() {
  if (_bar) _bar->Stop();
  return 1;
}

int CPageTDXRest::OnLeftBackward() {
  EnableCancel(1);
  if (_bar) _bar->Stop();
  return 1;
}

int CPageTDXRest::CanGoBack() {
  if (!_handler) _handler = DREXTERNAL::TDXHandler::Acquire(_log.get());
  if (_handler && _handler->started()) {
    if (MessageBoxById(_window, text_stop_question, ui::MB_ICONWARNING | ui::MB_OKCANCEL) != ui::IDOK) return 0;
    _handler->StopEngine();
  }
  StopInjectDriverProc();
  return 1;
}

void CPageTDXRest::GetDescription(std::vector<TextSection>& sections) {
  AppendLineBreak(sections);
  TextSection title = bold_section(u"      " + LoadResString(78));
  title.Weight = 1000;
  sections.push_back(title);
  AppendLineBreak(sections);
  TextSection sub = bold_section(u"        - " + LoadResString(9046));
  sub.Italic = 1;
  sections.push_back(sub);
  sections.push_back(plain_section(LoadResString(9045)));
  AppendLineBreak(sections);
  sections.push_back(link_section(82, 50002));
  sections.push_back(plain_section(LoadResString(80)));
  AppendLineBreak(sections);
  AppendLineBreak(sections);
  sections.push_back(plain_section(LoadResString(9066)));
  AppendLineBreak(sections);
  sections.push_back(link_section(82, 50001));
  sections.push_back(plain_section(LoadResString(81)));
  AppendLineBreak(sections);
}

void CPageTDXRest::on_command(int id) {
  switch (id) {
    case ctl_start_stop:
      if (!_model.find(ctl_start_stop)) return;
      if (_start_mode) {
        StartWorker();
        SetStartButton(text_stop);
      } else if (StopEngineAsked()) {
        SetStartButton(text_start);
      }
      return;
    case ctl_machine_info_button: OnMachineInfo(); return;
    case ctl_input_driver: OnInputDriver(); return;
    default: return;
  }
}

int64_t CPageTDXRest::_on_message(const ui::message_s& m) {
  switch (m.msg) {
    case WM_INJECT_REQUEST: OnThreadInjectDriver(reinterpret_cast<devinject::_SHMEM_MSG*>(m.wparam)); return 0;
    case WM_PAGE_COMMAND: on_command(static_cast<int>(m.wparam)); return 0;
    case WM_HIDE_BAR: _model.show(ctl_status_bar, false); return 0;
    case WM_SHOW_VERSION:
      _model.set_text(ctl_engine_version, *reinterpret_cast<const std::u16string*>(m.wparam));
      _model.show(ctl_engine_version, true);
      return 0;
    case WM_START_ENDED:
      _model.show(ctl_start_stop, true);
      SetStartButton(static_cast<int>(m.wparam));
      return 0;
    case ui::WM_TIMER:
      if (m.wparam == status_timer) OnStatusTimer();
      return 0;
    default: return 0;
  }
}

void CPageTDXRest::StartWorker() {
  _model.show(ctl_input_driver, false);
  EnableNext(0);
  EnableCancel(0);
  EnableBack(0);
  if (!_queue || !_window) return;
  // One start at a time: the previous run has ended once its button shows.
  join_worker();
  _start_mode = 0;
  _starting = true;
  _worker = std::thread([this] { _worker_proc(); });
}

// The window's parts are reached through the window thread only: the
// worker sends to it and waits.
void CPageTDXRest::_worker_proc() {
  ui::message_queue_c& q = *_queue;
  const ui::window_t w = _window;
  q.send(w, WM_HIDE_BAR);
  if (_first_entry) {
    q.send(w, WM_PAGE_COMMAND, ctl_machine_info_button);
    _first_entry = 0;
  }
  StartInjectDriverProc();
  int text = text_start;
  if (!_handler) _handler = DREXTERNAL::TDXHandler::Acquire(_log.get());
  if (!_handler) {
    const uint32_t error = plat::last_error();
    GetDRContext().PostActivityLog(0, LoadResString(text_engine_failed), GetSystemErrorText(error));
  } else if (const uint32_t started = _handler->StartEngine(); started == 0) {
    GetDRContext().PostActivityLog(2, LoadResString(text_engine_started), GetSystemErrorText(0));
    q.set_timer(w, status_timer, status_period_ms);
    std::u16string version(128, u'\0');
    int32_t a = 0, b = 0, c = 0, d = 0;
    if (_handler->get_tdx_engine_version && _handler->get_tdx_engine_version(&a, &b, &c, &d, version.data())) {
      version.resize(std::char_traits<char16_t>::length(version.c_str()));
      q.send(w, WM_SHOW_VERSION, reinterpret_cast<uint64_t>(&version));
    }
    text = text_stop;
  } else {
    GetDRContext().PostActivityLog(0, LoadResString(text_engine_failed), GetSystemErrorText(started));
  }
  q.send(w, WM_START_ENDED, static_cast<uint64_t>(text));
  _starting = false;
  q.wake();
}

void CPageTDXRest::SetStartButton(int text) {
  _model.set_text(ctl_start_stop, LoadResString(text));
  if (text == text_start) _start_mode = 1;
  if (text == text_stop) _start_mode = 0;
}

int CPageTDXRest::StopEngineAsked() {
  if (!_handler) _handler = DREXTERNAL::TDXHandler::Acquire(_log.get());
  if (!_handler || !_handler->started()) {
    EnableCancel(1);
    return 1;
  }
  if (MessageBoxById(_window, text_stop_question, ui::MB_ICONWARNING | ui::MB_OKCANCEL) != ui::IDOK) return 0;
  _handler->StopEngine();
  if (_bar) _bar->Stop();
  _model.show(ctl_status_bar, false);
  EnableCancel(1);
  StopInjectDriverProc();
  if (_queue && _window) _queue->kill_timer(_window, status_timer);
  if (_panel) _panel->Reset();
  _model.show(ctl_engine_version, false);
  return 1;
}

void CPageTDXRest::OnStatusTimer() {
  if (_status_free == 0) return;
  _status_free = 0;
  if (!_handler) _handler = DREXTERNAL::TDXHandler::Acquire(_log.get());
  if (_handler) _handler->QueryStatus();
  if (_panel) _panel->ShowStatus(DREXTERNAL::TDXRestoreStatus().Code);
  _status_free = 1;
}

void CPageTDXRest::OnMachineInfo() {
  if (!_queue) return;
  CGetMachineInfoDlg dlg(*_queue, _window, this);
  dlg.SetFrontEnd(_wait_front_end);
  dlg.DoModal();
}

void CPageTDXRest::OnInputDriver() {
  if (!_queue) return;
  const int answer = _input_dialog ? _input_dialog(*this) : ui::IDCANCEL;
  if (answer != ui::IDOK) return;
  ProcessDlg dlg(*_queue, _window, this);
  dlg.SetFrontEnd(_wait_front_end);
  dlg.DoModal();
  if (dlg.injection_result() != 0) {
    _line(dlg.injection_result(), 0, u"%s: Fail to inject driver", u"CPageTDXRest::OnInputDriver");
    return;
  }
  _model.show(ctl_input_driver, false);
  if (parent()) parent()->on_command(ctl_frame_next);
}

void CPageTDXRest::UpdateAdapterStatus(std::vector<TextSection>& sections) {
  _line(0, 2, u"Update network adapters status");
  devinject::CNetCfg cfg;
  std::vector<devinject::_DR_NETWORK_ADAPTER> adapters;
  cfg.GetNetworkAdapterInfo(adapters);
  struct row_s {
    std::u16string description, address;
    bool connected;
  };
  std::vector<row_s> rows;
  for (const auto& a : adapters) {
    std::u16string address;
    if (!a.IpSettings.empty() && !a.IpSettings.front().Addresses.empty())
      address = a.IpSettings.front().Addresses.front().First;
    rows.push_back({a.Description, address, a.IsConnected != 0});
  }
  cfg.ClearNetWorkAdapterList(adapters);
  if (rows.empty()) {
    sections.push_back(bold_section(LoadResString(369)));
    return;
  }
  sections.push_back(bold_section(FormatResString(370, static_cast<int>(rows.size()))));
  AppendLineBreak(sections);
  sections.push_back(plain_section(page_hyphens));
  for (const auto& r : rows) {
    AppendLineBreak(sections);
    sections.push_back(plain_section(r.description));
    AppendLineBreak(sections);
    sections.push_back(plain_section(FormatResString(371, r.address)));
    AppendLineBreak(sections);
    sections.push_back(plain_section(FormatResString(372, LoadResString(r.connected ? 351 : 349))));
    AppendLineBreak(sections);
  }
}

void CPageTDXRest::UpdateDiskStatus(std::vector<TextSection>& sections) {
  _line(0, 2, u"%s: update disk status", u"CPageTDXRest::UpdateDiskStatus");
  CVdsService vds;
  if (!vds.Initialize()) {
    _line(static_cast<uint32_t>(-1), 2, u"%s: fail to initialize vds service", u"CPageTDXRest::UpdateDiskStatus");
    return;
  }
  std::vector<CVdsDisk*> disks;
  vds.GetAllDisks(disks);
  if (disks.empty()) {
    sections.push_back(bold_section(LoadResString(9047)));
    vds.Uninitialize();
    return;
  }
  struct kept_s {
    int number;
    uint64_t size;
    int bus;
  };
  std::vector<kept_s> kept;
  for (CVdsDisk* d : disks) {
    std::unique_ptr<_PROP_DISK> p(d->GetProperties());
    if (p && p->dwDeviceType == vds::FILE_DEVICE_DISK && p->status == 1 && p->BusType != 7)
      kept.push_back({p->DiskNumber, p->ullSize, static_cast<int>(p->BusType)});
    delete d;
  }
  sections.push_back(bold_section(FormatResString(9048, static_cast<int>(kept.size()))));
  AppendLineBreak(sections);
  sections.push_back(plain_section(page_hyphens));
  for (const auto& k : kept) {
    AppendLineBreak(sections);
    sections.push_back(plain_section(FormatResString(9049, k.number)));
    AppendLineBreak(sections);
    sections.push_back(plain_section(FormatResString(9050, static_cast<uint64_t>(k.size / 1048576))));
    AppendLineBreak(sections);
    sections.push_back(plain_section(FormatResString(9051, GetBusTypeName(k.bus))));
    AppendLineBreak(sections);
  }
  vds.Uninitialize();
}

uint32_t CPageTDXRest::InitInjectDriver() {
  _free_devices();
  const std::string path =
      _library_path.empty() ? plat::program_file_dir() + "/libdevinject.so" : _library_path;
  // Kept mapped: the driver search leaves its workers in the process.
  _library = plat::load_library_file(path, true);
  if (!_library) {
    const uint32_t e = plat::last_error();
    _line(e, 0, u"%s: Fail to load devinject.dll", init_name);
    return e;
  }
  auto* create_inject = reinterpret_cast<create_inject_f>(plat::get_proc_address(_library, "CreateIDRInjectDriver"));
  if (!create_inject) {
    const uint32_t e = plat::last_error();
    _line(e, 0, u"%s: Cannot get CreateIDRInjectDriver interface", init_name);
    return e;
  }
  auto* create_xml = reinterpret_cast<create_dev_xml_f>(plat::get_proc_address(_library, "CreateIDevXml"));
  if (!create_xml) {
    const uint32_t e = plat::last_error();
    _line(e, 0, u"%s: Cannot get CreateIDevXml interface", init_name);
    return e;
  }
  auto* create_shmem = reinterpret_cast<create_shmem_f>(plat::get_proc_address(_library, "CreateIShMem"));
  if (!create_shmem) {
    const uint32_t e = plat::last_error();
    _line(e, 0, u"%s: Cannot get CreateIShMem interface", init_name);
    return e;
  }
  std::lock_guard<std::mutex> l(_inject_lock);
  if (const uint32_t r = create_inject(&_inject); r != 0) {
    _line(r, 0, u"%s: Fail to get inject driver handler", init_name);
    return r;
  }
  if (const uint32_t r = create_xml(_log.get(), &_dev_xml); r != 0) {
    _line(r, 0, u"%s: Fail to get dev xml handler", init_name);
    return r;
  }
  if (const uint32_t r = create_shmem(_log.get(), &_channel); r != 0) {
    _line(r, 0, u"%s: Fail to get shmem handler", init_name);
    return r;
  }
  if (const uint32_t r = _channel->CreateShmem(); r != 0) {
    _line(r, 0, u"%s: Fail to create shared mem", init_name);
    return r;
  }
  return 0;
}

void CPageTDXRest::AttachInjection(devinject::IDRInjectDriver* inject, devinject::IDevXml* dev_xml,
                                   devinject::IShMem* channel) {
  ReleaseInjectDriver();
  std::lock_guard<std::mutex> l(_inject_lock);
  _inject = inject;
  _dev_xml = dev_xml;
  _channel = channel;
}

void CPageTDXRest::StartInjectDriverProc() {
  // One server per channel: a running one keeps serving.
  if (_server.joinable()) return;
  ReleaseInjectDriver();
  if (InitInjectDriver() != 0) return;
  _server_stop = false;
  try {
    _server = std::thread([this] { _server_proc(); });
    _line(0, 2, u"%s: Succeed to start inject driver thread", u"CPageTDXRest::StartInjectDriverProc");
  } catch (const std::system_error& e) {
    _line(static_cast<uint32_t>(e.code().value()), 0, u"%s: Fail to start inject driver thread",
          u"CPageTDXRest::StartInjectDriverProc");
  }
}

void CPageTDXRest::_server_proc() {
  devinject::IShMem* channel = _channel;
  if (!channel) return;
  for (;;) {
    channel->WaitWriteEvt(plat::INFINITE_WAIT);
    if (_server_stop) break;
    channel->SetReadEvt(0);
    auto* msg = new devinject::_SHMEM_MSG();
    if (const uint32_t r = channel->ReadShmem(msg); r != 0) {
      _line(r, 0, u"%s: Fail to read shmem", u"CPageTDXRest::ThreadInjectDriverProc");
      delete msg;
      break;
    }
    ++_requests_read;
    if (msg->Cmd == devinject::SHMEM_CMD_EXIT) {
      delete msg;
      break;
    }
    bool handled = false;
    _queue->send(_window, WM_INJECT_REQUEST, reinterpret_cast<uint64_t>(msg), 0, &handled);
    // A window gone before it took the request: the message is still ours.
    if (!handled) delete msg;
  }
  _line(0, 2, u"%s: Exit", u"CPageTDXRest::ThreadInjectDriverProc");
}

void CPageTDXRest::OnThreadInjectDriver(devinject::_SHMEM_MSG* request) {
  std::unique_ptr<devinject::_SHMEM_MSG> req(request);
  if (!req) return;
  devinject::_SHMEM_MSG answer;
  answer.Cmd = devinject::SHMEM_CMD_REPLY;
  answer.Value = page_error_generic;
  // The string of commands 1 and 2, bounded by the data area whatever Value says.
  const std::u16string text = devinject::shmem_msg_string(*req);
  bool reply = true;
  {
    std::lock_guard<std::mutex> l(_inject_lock);
    switch (req->Cmd) {
      case devinject::SHMEM_CMD_INIT:
        if (!_inject) break;
        // The engine's folder is used only beneath a restored volume.
        answer.Value = IsRestoredSystemFolder(text) ? _inject->Init(text) : plat::ERROR_INVALID_NAME;
        if (answer.Value) _line(answer.Value, 0, u"%s: Fail to init[%s]", handler_name, text);
        else _line(0, 2, u"%s: Succeed to init [%s]", handler_name, text);
        break;
      case devinject::SHMEM_CMD_ADD_DRIVER_DIR:
        if (!_inject) break;
        answer.Value = _inject->AddDriverDir(text);
        if (answer.Value) _line(answer.Value, 0, u"%s: Fail to add search folder[%s]", handler_name, text);
        else _line(0, 2, u"%s: Succeed to add search folder[%s]", handler_name, text);
        break;
      case devinject::SHMEM_CMD_GET_DEVICES: {
        if (!_dev_xml || !_inject) {
          _line(page_error_generic, 0, u"%s: dev xml handler is null", handler_name);
          break;
        }
        _free_devices();
        const uint32_t r = _inject->GetDevices(_devices);
        if (r != 0) {
          _line(r, 0, u"%s: Fail to get devices", handler_name);
          answer.Value = r;
          break;
        }
        _line(0, 2, u"%s: Succeed to get devices", handler_name);
        std::u16string path = plat::utf8_to_utf16(plat::system_directory()).substr(0, 260);
        if (!path.empty() && path.back() == u'\\') path.pop_back();
        path += u"\\DR\\DRIF\\Device.xml";
        const uint32_t w = _dev_xml->WriteDeviceInfoXml(path, _devices);
        if (w != 0) {
          _line(w, 0, u"%s: Fail to save device info into[%s]", handler_name, path);
          answer.Value = w;
          break;
        }
        _line(0, 2, u"%s: Succeed to save device info into[%s]", handler_name, path);
        answer = devinject::shmem_string_msg(devinject::SHMEM_CMD_REPLY, path);
        break;
      }
      case devinject::SHMEM_CMD_INPUT_DRIVER:
        if (_bar) _bar->Stop();
        _model.show(ctl_status_bar, false);
        _model.show(ctl_input_driver, true);
        if (_queue) _queue->post(_window, WM_PAGE_COMMAND, ctl_input_driver);
        answer.Value = 0;
        break;
      case devinject::SHMEM_CMD_INJECT_DRIVER:
        if (!_inject) break;
        answer.Value = _inject->InjectDriver(_devices);
        if (answer.Value) {
          _line(answer.Value, 0, u"%s: Fail to inject driver", handler_name);
        } else {
          _inject->UninitInjectDriver();
          _model.show(ctl_input_driver, false);
          _line(0, 2, u"%s: Succeed to inject driver", handler_name);
        }
        break;
      case devinject::SHMEM_CMD_SYSTEM_DISK:
        _line(0, 2, u"%s: Got disk No. for system vol [%d]", handler_name, static_cast<int>(req->Value));
        GetDRContext().GetRestoreSettings().SetRestoreResult({u"", static_cast<int>(req->Value), 1});
        answer.Value = 0;
        break;
      case devinject::SHMEM_CMD_UNINIT:
        if (_inject) _inject->UninitInjectDriver();
        break;
      default: reply = false; break;
    }
  }
  if (!reply || !_channel) return;
  if (const uint32_t w = _channel->WriteShmem(&answer); w != 0)
    _line(w, 0, u"%s: Fail to write reponse[%d, %d]", handler_name, static_cast<int>(answer.Cmd),
          static_cast<int>(answer.Value));
  _channel->SetReadEvt(1);
}

void CPageTDXRest::StopInjectDriverProc() {
  if (_server.joinable()) {
    _server_stop = true;
    if (_channel) {
      devinject::_SHMEM_MSG exit_msg;
      exit_msg.Cmd = devinject::SHMEM_CMD_EXIT;
      _channel->WriteShmem(&exit_msg);
      _channel->SetWriteEvt(1);
    }
    _server.join();
  }
  ReleaseInjectDriver();
}

void CPageTDXRest::ReleaseInjectDriver() {
  std::lock_guard<std::mutex> l(_inject_lock);
  if (_channel) _channel->Release();
  _channel = nullptr;
  if (_dev_xml) _dev_xml->Release();
  _dev_xml = nullptr;
  if (_inject) _inject->Release();
  _inject = nullptr;
  if (_library) plat::free_library(_library);
  _library = nullptr;
}

void CPageTDXRest::_free_devices() {
  for (auto* d : _devices) delete d;
  _devices.clear();
}

}  // namespace wizard
