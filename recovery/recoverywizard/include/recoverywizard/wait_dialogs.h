// The log-level dialog (the running program's and devinject's level at
// once) and the base of the waiting dialogs: one piece of work on a worker
// thread behind a moving progress bar, status texts the work sends, the
// dialog ending when the work has ended (never before, not even on Escape).
#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "recoverywizard/controls.h"
#include "recoverywizard/hover_button.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace devinject {
class IDRLogConfig;
}

namespace wizard {

inline constexpr int dialog_log_level = 30014, dialog_waiting = 30015;
inline constexpr int ctl_log_levels = 20064, ctl_wait_text = 20075, ctl_wait_progress = 20081, ctl_wait_cancel = 20090;
inline constexpr uint32_t WM_WAIT_START = 11025,
                          WM_WAIT_TEXT = 11027;  // WM_WAIT_DONE: context.h
inline constexpr int id_ok = 1, id_cancel = 2;

struct log_level_entry_s {
  int text, level;
};
inline constexpr log_level_entry_s log_level_entries[] = {{127, 0}, {126, 1}, {125, 2}, {124, 3}, {123, 99}};
// The list position of a configured level: 0 to 3 for themselves, 4 else.
int log_level_position(int level);

class CDlgSetLogLevel final : public ui::presenter_i {
 public:
  // The application's configuration, or null when it holds none (not owned).
  explicit CDlgSetLogLevel(devinject::IDRLogConfig *config) : _config(config) {}
  void OnInitDialog();
  ui::control_model_c &model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }

 private:
  devinject::IDRLogConfig *_config;
  ui::control_model_c _model;
  std::u16string _caption;
  int _result = 0;
};

class CWaitingDlg : public ui::presenter_i {
 public:
  // The owner (0 for none) also gets the work's result as WM_WAIT_DONE.
  CWaitingDlg(ui::message_queue_c &queue, ui::window_t owner);
  ~CWaitingDlg() override;
  CWaitingDlg(const CWaitingDlg &) = delete;
  CWaitingDlg &operator=(const CWaitingDlg &) = delete;

  // Builds the controls and posts WM_WAIT_START to itself, so the work
  // starts once the dialog shows.
  void OnInitDialog();
  // OnInitDialog, then the window thread's loop until the dialog ends; the
  // worker is joined before it returns IDOK (IDCANCEL when it never ran).
  int DoModal();
  // A front end that shows the dialog while it runs the loop (none: the loop alone).
  void SetFrontEnd(std::function<void(ui::presenter_i &)> run) { _front_end = std::move(run); }

  // On the worker thread.
  virtual int Work() = 0;
  // Escape and the cancel button; the work decides what it means.
  virtual void OnCancelRequest() {}
  // From any thread: the text reaches control 20075 on the window thread.
  void SetMessageText(std::u16string text);

  ui::control_model_c &model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }
  ui::window_t window() const { return _window; }
  const CClrProgress &progress() const { return *_progress; }
  const CNvHoverButton &cancel_button() const { return *_cancel; }
  CNvHoverButton &cancel_button() { return *_cancel; }

 protected:
  int m_show_cancel = 0;
  // Starts the worker; false with the system's error code when it cannot.
  virtual bool StartWorker(uint32_t *error);

 private:
  int64_t _on_message(const ui::message_s &m);
  void _run_work();
  std::function<void(ui::presenter_i &)> _front_end;
  bool _show_next_text();
  ui::message_queue_c &_queue;
  ui::window_t _owner, _window = 0;
  ui::control_model_c _model;
  std::u16string _caption;
  std::unique_ptr<CClrProgress> _progress;
  std::unique_ptr<CNvHoverButton> _cancel;
  std::mutex _texts_lock;  // the status texts on their way to the window thread
  std::deque<std::u16string> _texts;
  std::thread _worker;
  int _result = 0;
};

}  // namespace wizard
