/*
 * Runs two dialogs over a control model: one stores a chosen log level, the other stays up while
 * Work() runs on its own thread. OnInitDialog posts WM_WAIT_START, whose handler starts that
 * thread; texts travel through a locked queue to the window's handler; WM_WAIT_DONE, sent once
 * Work() returns, sets the result. DoModal joins the thread before handing that result back.
 */
#include "recoverywizard/wait_dialogs.h"

#include <system_error>

#include "devinject/dr_log.h"
#include "recoverywizard/context.h"
#include "recoverywizard/routines.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {

namespace {
constexpr int text_worker_failed = 212;
constexpr int progress_width = 120;
}  // namespace

// Rows 0 to 3 stand for the levels of the same number and row 4 takes whatever is left: 2 gives 2,
// while 99 and -1 both give 4.
int log_level_position(int level) { return level >= 0 && level <= 3 ? level : 4; }

void CDlgSetLogLevel::OnInitDialog() {
  if (const ui::resources_c *r = ui::current_resources()) {
    _model = r->dialog_model(dialog_log_level);
    if (const ui::dialog_layout_s *d = r->dialog(dialog_log_level)) _caption = d->caption;
  }
  ui::control_s &list = _model.add(ctl_log_levels, ui::control_kind_e::combo);
  // The rows must match log_level_entries index for index, because on_command turns the selected
  // row straight back into an entry.
  list.items.clear();
  for (const log_level_entry_s &e : log_level_entries) list.items.push_back(LoadResString(e.text));
  if (_config) _model.select(ctl_log_levels, log_level_position(_config->GetLogLevel()));
}

void CDlgSetLogLevel::on_command(int id) {
  if (id == id_ok) {
    const int at = _model.selection(ctl_log_levels);
    // A row outside the table, or no configuration, still closes the dialog with id_ok but stores
    // nothing.
    if (at >= 0 && at < static_cast<int>(std::size(log_level_entries)) && _config)
      _config->SetLogLevel(log_level_entries[at].level);
    _result = id_ok;
  } else if (id == id_cancel) {
    _result = id_cancel;
  }
}

CWaitingDlg::CWaitingDlg(ui::message_queue_c &queue, ui::window_t owner) : _queue(queue), _owner(owner) {}

CWaitingDlg::~CWaitingDlg() {
  // Joined before the window goes, as the worker still sends to it; destroying a joinable
  // std::thread would also call std::terminate.
  if (_worker.joinable()) _worker.join();
  if (_window) _queue.destroy_window(_window);
}

void CWaitingDlg::OnInitDialog() {
  if (const ui::resources_c *r = ui::current_resources()) {
    _model = r->dialog_model(dialog_waiting);
    if (const ui::dialog_layout_s *d = r->dialog(dialog_waiting)) _caption = d->caption;
  }
  _model.add(ctl_wait_text, ui::control_kind_e::static_text);
  _model.add(ctl_wait_cancel, ui::control_kind_e::button);
  _window = _queue.create_window([this](const ui::message_s &m) { return _on_message(m); });
  _cancel = std::make_unique<CNvHoverButton>(_model, ctl_wait_cancel);
  _cancel->SetButtonInfo({58, 0, 10003, 334, 333, 0});
  _cancel->SetOwner(&_queue, _window);  // Enter on it comes back as its command
  _progress = std::make_unique<CClrProgress>(_queue, _model, ctl_wait_progress, progress_width);
  _progress->SetStyle({0xFFFFFF, 0x3FC58D, 0xA4A09B, 500, 0});
  _model.show(ctl_wait_cancel, m_show_cancel != 0);
  _queue.post(_window, WM_WAIT_START);
}

int CWaitingDlg::DoModal() {
  OnInitDialog();
  if (_front_end) _front_end(*this);
  // A front end whose input has gone returns early: the work still ends here.
  _queue.run_modal([this] { return ended(); });
  // ended() turns true while the worker may still be posting to the owner, so the thread is waited
  // for here.
  if (_worker.joinable()) _worker.join();
  return _result;
}

bool CWaitingDlg::StartWorker(uint32_t *error) {
  try {
    // The std::thread constructor throws when the system gives no thread; that becomes false plus
    // the error code, which WM_WAIT_START shows.
    _worker = std::thread([this] { _run_work(); });
    return true;
  } catch (const std::system_error &e) {
    *error = static_cast<uint32_t>(e.code().value());
    return false;
  }
}

void CWaitingDlg::_run_work() {
  const int result = Work();
  // Sent: when the owner hears of it, the dialog has already ended.
  _queue.send(_window, WM_WAIT_DONE, static_cast<uint64_t>(static_cast<uint32_t>(result)));
  // The owner alone gets a use of Work()'s value: the dialog's own handler ignores it and sets
  // id_ok.
  if (_owner && _queue.is_window(_owner)) _queue.post(_owner, WM_WAIT_DONE, static_cast<uint32_t>(result));
}

void CWaitingDlg::SetMessageText(std::u16string text) {
  {
    std::lock_guard<std::mutex> l(_texts_lock);
    _texts.push_back(std::move(text));
  }
  // Posted after the lock is released, one message per text.
  _queue.post(_window, WM_WAIT_TEXT);
}

int64_t CWaitingDlg::_on_message(const ui::message_s &m) {
  switch (m.msg) {
    case WM_WAIT_START: {
      _progress->Start();
      uint32_t error = 0;
      if (!StartWorker(&error)) {
        _progress->Stop();
        MessageBoxText(_window, FormatResString(text_worker_failed, static_cast<int>(error)), 0x10);
        _result = id_cancel;
      }
      return 0;
    }
    case WM_WAIT_DONE:
      // A sent message overtakes the posted texts: the last one still shows.
      while (_show_next_text()) {
      }
      _progress->Stop();
      _result = id_ok;
      return 0;
    case WM_WAIT_TEXT:
      _show_next_text();
      return 0;
    case WM_COMMAND:
      on_command(static_cast<int>(m.wparam & 0xFFFF));
      return 0;
    default:
      return 0;
  }
}

bool CWaitingDlg::_show_next_text() {
  std::lock_guard<std::mutex> l(_texts_lock);
  // Texts drained early by WM_WAIT_DONE leave their WM_WAIT_TEXT messages behind; those find the
  // queue empty and change nothing.
  if (_texts.empty()) return false;
  _model.set_text(ctl_wait_text, std::move(_texts.front()));
  _texts.pop_front();
  return true;
}

void CWaitingDlg::on_command(int id) {
  // The dialog ends only with its work.
  if (id == id_cancel || id == ctl_wait_cancel) OnCancelRequest();
}

}  // namespace wizard
