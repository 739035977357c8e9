#include "recoverywizard/frame.h"

#include <algorithm>

#include "devinject/netcfg.h"
#include "named_event/named_event.h"
#include "platform/host_facts.h"
#include "recoverywizard/context.h"
#include "recoverywizard/controls.h"
#include "recoverywizard/routines.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {

namespace {
constexpr int text_next = 63, text_back = 62, text_cancel = 61, text_utilities = 65, text_finish_caption = 54;
constexpr int text_confirm_last = 406, text_confirm_cancel = 221, text_idle_countdown = 9063;
constexpr int text_no_adapters = 369, text_adapters = 370, text_address = 371, text_state = 372,
              text_connected = 351, text_disconnected = 349;
constexpr int icon_utilities = 331;
constexpr uint64_t VK_R = 'R', VK_LWIN = 0x5B, VK_RWIN = 0x5C;
constexpr uint32_t WM_KEYUP = 0x0101;

TextSection bold(std::u16string text) {
  TextSection s;
  s.Text = std::move(text);
  s.Bold = 1;
  s.Weight = 800;
  return s;
}
TextSection plain(std::u16string text) {
  TextSection s;
  s.Text = std::move(text);
  return s;
}

bool machine_adapters(std::vector<adapter_line_s>* out) {
  devinject::CNetCfg cfg;
  std::vector<devinject::_DR_NETWORK_ADAPTER> list;
  const bool ok = cfg.GetNetworkAdapterInfo(list) == 0;
  for (const auto& a : list) {
    adapter_line_s l;
    l.description = a.Description;
    if (!a.IpSettings.empty() && !a.IpSettings.front().Addresses.empty())
      l.address = a.IpSettings.front().Addresses.front().First;
    l.connected = a.IsConnected != 0;
    out->push_back(std::move(l));
  }
  cfg.ClearNetWorkAdapterList(list);
  return ok;
}
}  // namespace

remaining_s remaining_time(unsigned limit_s, uint32_t tick_ms) {
  const unsigned elapsed = tick_ms / 1000;
  const unsigned left = elapsed < limit_s ? limit_s - elapsed : 0;
  remaining_s r;
  r.hours = left / 3600;
  r.minutes = (left - r.hours * 3600) / 60;
  r.seconds = left - r.hours * 3600 - r.minutes * 60;
  return r;
}

CBDRWizard::CBDRWizard(ui::message_queue_c& queue, int screen_width, int screen_height)
    : _queue(queue), _screen_w(screen_width), _screen_h(screen_height) {
  _window = _queue.create_window([this](const ui::message_s& m) { return _on_message(m); });
}

CBDRWizard::~CBDRWizard() {
  GetDRContext().Unsubscribe({evt_ip_changed, _window});
  _queue.kill_timer(_window, frame_timer);
  _queue.destroy_window(_window);
  if (_flow) _flow->DestroyPages();
}

const CNvHoverButton& CBDRWizard::button(int id) const {
  if (id == ctl_frame_next) return *_next;
  if (id == ctl_frame_back) return *_back;
  if (id == ctl_frame_cancel) return *_cancel;
  return *_utilities;
}

void CBDRWizard::OnInitDialog() {
  if (const ui::resources_c* r = ui::current_resources()) {
    _model = r->dialog_model(dialog_frame);
    if (const ui::dialog_layout_s* d = r->dialog(dialog_frame)) _caption = d->caption;
  }
  for (int id : {ctl_frame_next, ctl_frame_back, ctl_frame_cancel, ctl_frame_utilities})
    _model.add(id, ui::control_kind_e::button);
  for (int id : {ctl_frame_description, ctl_frame_adapters, ctl_frame_spare})
    _model.add(id, ui::control_kind_e::rich_text);
  for (int id : {ctl_frame_vline, ctl_frame_top, ctl_frame_bottom, ctl_frame_status})
    _model.add(id, ui::control_kind_e::static_text);
  _next = std::make_unique<CKDHoverButton>(_model, ctl_frame_next);
  _back = std::make_unique<CKDHoverButton>(_model, ctl_frame_back);
  _cancel = std::make_unique<CKDHoverButton>(_model, ctl_frame_cancel);
  _utilities = std::make_unique<CKDHoverButton>(_model, ctl_frame_utilities);
  _description = std::make_unique<CDRRichEdit>(_model, ctl_frame_description, _queue, _window, &_log);
  _adapters = std::make_unique<CDRRichEdit>(_model, ctl_frame_adapters, _queue, _window, &_log);
  _spare = std::make_unique<CDRRichEdit>(_model, ctl_frame_spare, _queue, _window, &_log);

  // The pages with windows (the restore page) take the frame's window thread.
  if (!_flow) _flow = std::make_unique<CWizardPageFlow>(this, &_queue);
  _activity = std::make_unique<CDlgActivityLog>(_queue, _screen_w, _screen_h);
  if (!_activity->window()) {
    _activity.reset();
  } else {
    _activity->Show(false);
    GetDRContext().Subscribe({evt_activity_log, _activity->window()});
  }
  for (int e : {evt_ip_changed, evt_patch, evt_disk_info, evt_trace}) GetDRContext().Subscribe({e, _window});

  _next->SetButtonInfo({text_next, 0, bitmap_button, bitmap_hover, bitmap_pressed, 0});
  _back->SetButtonInfo({text_back, 0, bitmap_button, bitmap_hover, bitmap_pressed, 0});
  _cancel->SetButtonInfo({text_cancel, 0, bitmap_button, bitmap_hover, bitmap_pressed, 0});
  _utilities->SetButtonInfo({text_utilities, icon_left, bitmap_button, bitmap_hover, bitmap_pressed, icon_utilities});
  for (CNvHoverButton* b : {_next.get(), _back.get(), _cancel.get(), _utilities.get()}) b->SetOwner(&_queue, _window);
  _model.show(ctl_frame_adapters, false);
  _model.show(ctl_frame_spare, false);

  UpdateNetworkAdaptersStatus();
  OnNextButton();
  int major = 0, minor = 0;
  if (GetWinPEVersion(&major, &minor) == 0 && major == 2 && minor == 0) _time_limit = frame_time_limit_pe20_s;
  _queue.set_timer(_window, frame_timer, 1000);
  OnTimer(frame_timer);
}

int CBDRWizard::DoModal() {
  OnInitDialog();
  _queue.run_modal([this] { return _ended; });
  return _exit_code;
}

void CBDRWizard::_show_description(CWizardPage* page) {
  std::vector<TextSection> sections;
  page->GetDescription(sections);
  _description->SetSections(sections);
}

// The controls of the body a page leaves in view (the control model has no
// places, only what is shown).
static void layout_page(ui::control_model_c& m, CWizardPage* page) {
  if (!page || !page->created()) return;
  for (int id : {ctl_frame_spare, ctl_frame_adapters, ctl_frame_description, ctl_frame_top, ctl_frame_vline})
    m.show(id, false);
  m.show(ctl_frame_top, true);
  if (!page->UsesWholeArea()) {
    m.show(ctl_frame_description, true);
    m.show(ctl_frame_vline, true);
  }
}

void CBDRWizard::OnNextButton() {
  WaitCursorGuard busy(&_queue);
  CWizardPage* old = _flow->GetCurrentPage();
  if (old) {
    if (!old->CanGoNext()) return;
    old->OnLeave();
  }
  CWizardPage* page = _flow->NextPage();
  if (page) {
    layout_page(_model, page);
    page->ShowWindow(true);
    if (old && old != page) old->ShowWindow(false);
    _show_description(page);
    const auto& seq = _flow->sequence();
    _model.enable(ctl_frame_back, seq.empty() || page->GetPageId() != seq.front());
    page->OnEnter();
  } else {
    _model.enable(ctl_frame_next, false);
    _model.enable(ctl_frame_back, true);
  }
}

void CBDRWizard::OnBackButton() {
  WaitCursorGuard busy(&_queue);
  CWizardPage* old = _flow->GetCurrentPage();
  if (old) {
    if (!old->CanGoBack()) return;
    old->OnLeave();
  }
  CWizardPage* page = _flow->PreviousPage();
  if (page) {
    layout_page(_model, page);
    page->ShowWindow(true);
    if (old && old != page) {
      old->ShowWindow(false);
      old->OnLeftBackward();
    }
    _show_description(page);
    const auto& seq = _flow->sequence();
    const int id = page->GetPageId();
    _model.enable(ctl_frame_back, seq.empty() || id != seq.front());
    const bool last = !seq.empty() && id == seq.back();
    _model.enable(ctl_frame_next, !last);
    _cancel->SetCaption(LoadResString(last ? text_finish_caption : text_cancel));
    _cancel->Redraw();
    page->OnEnter();
  } else {
    _model.enable(ctl_frame_next, true);
    _model.enable(ctl_frame_back, false);
  }
}

void CBDRWizard::_end(int code) {
  {
    WaitCursorGuard busy(&_queue);
    _log.Write(2, 0, u"Exiting BMR......");
    _exit_code = code;
    _flow->DestroyPages();
  }
  _ended = true;
  _queue.wake();
}

void CBDRWizard::OnCancelButton() {
  CWizardPage* page = _flow ? _flow->GetCurrentPage() : nullptr;
  if (!page) return;
  const auto& seq = _flow->sequence();
  if (!seq.empty() && page->GetPageId() == seq.back()) {
    if (MessageBoxById(_window, text_confirm_last, ui::MB_ICONQUESTION | ui::MB_YESNO) == ui::IDYES) ExitBMR(0);
    return;
  }
  if (MessageBoxById(_window, text_confirm_cancel, ui::MB_ICONWARNING | ui::MB_YESNO) != ui::IDYES) return;
  page->OnExit();
  _end(exit_cancelled);
}

void CBDRWizard::ExitBMR(int code) {
  if (code == 0 || code == exit_patched) {
    plat::named_event_c ev;
    // Only the launcher's event: the wizard never makes it for itself.
    if (ev.open_existing(finish_event_name)) {
      _log.Write(2, 0, u"CBDRWizard::ExitBMR - Set Event and exit recoverywizard.exe");
      ev.set();
    } else {
      _log.Write(2, 0, u"CBDRWizard::ExitBMR - Failed to get event handle");
    }
  }
  _end(code);
}

void CBDRWizard::OnUtilitiesButton() {
  if (!_model.find(ctl_frame_utilities)) return;
  // Each item goes in at the top, so the menu reads the other way round.
  std::vector<std::pair<int, std::u16string>> items;
  const std::pair<int, int> order[] = {{cmd_device_manager_dialog, 178},
                                       {cmd_network_dialog, 177},
                                       {cmd_show_activity_log, 176},
                                       {cmd_run_box, 175}};
  for (const auto& [cmd, text] : order) items.insert(items.begin(), {cmd, LoadResString(text)});
  const int chosen = _tools.popup_menu ? _tools.popup_menu(items) : 0;
  if (chosen) on_command(chosen);
}

void CBDRWizard::on_command(int id) {
  switch (id) {
    case ctl_frame_next: OnNextButton(); break;
    case ctl_frame_back: OnBackButton(); break;
    case ctl_frame_cancel: OnCancelButton(); break;
    case ctl_frame_utilities: OnUtilitiesButton(); break;
    case cmd_device_manager_dialog:
      if (_tools.device_manager) _tools.device_manager();
      UpdateNetworkAdaptersStatus();
      break;
    case cmd_network_dialog:
      if (_tools.network_settings) _tools.network_settings();
      UpdateNetworkAdaptersStatus();
      break;
    case cmd_show_activity_log:
      if (_activity && _activity->window()) _activity->Show(true);
      break;
    case cmd_run_box:
      if (_tools.run_box) _tools.run_box();
      break;
    case cmd_apply_patches:
      if (_tools.apply_patches) _tools.apply_patches();
      break;
    default: break;
  }
}

bool CBDRWizard::PreTranslateKey(uint32_t msg, uint64_t key, bool windows_key_down) {
  if (msg == WM_KEYDOWN && key == VK_R && windows_key_down) {
    on_command(cmd_run_box);
    return true;
  }
  if (msg == WM_KEYUP && (key == VK_LWIN || key == VK_RWIN)) {
    OnUtilitiesButton();
    return true;
  }
  return false;
}

int64_t CBDRWizard::OnLinkCommand(uint64_t command) {
  if (command == uint64_t(cmd_activity_log)) on_command(cmd_show_activity_log);
  else if (command == uint64_t(cmd_device_manager)) on_command(cmd_device_manager_dialog);
  else if (command == uint64_t(cmd_network)) on_command(cmd_network_dialog);
  return 0;
}

int64_t CBDRWizard::OnContextEvent(IDREventData* e) {
  if (!e) return 0;
  const int id = e->GetId();
  if (id == evt_ip_changed) UpdateNetworkAdaptersStatus();
  else if (id == evt_patch) on_command(cmd_apply_patches);
  e->Release();
  return 0;
}

void CBDRWizard::OnTimer(uint64_t id) {
  if (id != frame_timer) return;
  const remaining_s r = remaining_time(_time_limit, plat::tick_count());
  _model.set_text(ctl_frame_status, FormatResString(text_idle_countdown, r.hours, r.minutes, r.seconds));
}

void CBDRWizard::UpdateNetworkAdaptersStatus() {
  _log.Write(2, 0, u"Update network adapters status");
  std::vector<adapter_line_s> list;
  if (_tools.adapters) _tools.adapters(&list);
  else machine_adapters(&list);
  std::vector<TextSection> s;
  if (list.empty()) {
    s.push_back(bold(LoadResString(text_no_adapters)));
  } else {
    s.push_back(bold(FormatResString(text_adapters, unsigned(list.size()))));
    AppendLineBreak(s);
    s.push_back(plain(u"------------------------------------"));
    for (const adapter_line_s& a : list) {
      AppendLineBreak(s);
      s.push_back(plain(a.description));
      AppendLineBreak(s);
      s.push_back(plain(FormatResString(text_address, a.address)));
      AppendLineBreak(s);
      s.push_back(plain(FormatResString(text_state, LoadResString(a.connected ? text_connected : text_disconnected))));
      AppendLineBreak(s);
    }
  }
  _adapters->SetSections(s);
}

std::u16string CBDRWizard::status_line() {
  std::u16string out = _model.text(ctl_frame_status);
  std::u16string summary;
  for (char16_t c : _model.text(ctl_frame_adapters)) {
    if (c == u'\n' || c == u'\r') c = u' ';
    if (c == u' ' && (summary.empty() || summary.back() == u' ')) continue;
    summary += c;
  }
  while (!summary.empty() && summary.back() == u' ') summary.pop_back();
  if (!summary.empty()) out += (out.empty() ? u"" : u" | ") + summary;
  return out;
}

int64_t CBDRWizard::_on_message(const ui::message_s& m) {
  if (m.msg == ui::WM_TIMER) OnTimer(m.wparam);
  else if (m.msg == WM_COMMAND) on_command(int(m.wparam));
  else if (m.msg == WM_RICHTEXT_COMMAND) return OnLinkCommand(m.wparam);
  else if (m.msg == WM_DR_EVENT) return OnContextEvent(reinterpret_cast<IDREventData*>(m.lparam));
  return 0;
}

}  // namespace wizard
