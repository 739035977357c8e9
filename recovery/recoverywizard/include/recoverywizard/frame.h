// The wizard's main window: the pages one at a time behind Back, Next and
// Cancel, the Utilities menu with its tool dialogs, the count-down to Windows
// PE's own restart in the status line, the network adapters' summary, and
// the end of the program with the launcher's finish event and exit code.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "recoverywizard/activity_log.h"
#include "recoverywizard/hover_button.h"
#include "recoverywizard/page_flow.h"
#include "recoverywizard/rich_text.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

inline constexpr int dialog_frame = 30026;
inline constexpr int ctl_frame_utilities = 20110, ctl_frame_description = 20105, ctl_frame_adapters = 30045,
                     ctl_frame_spare = 30049, ctl_frame_vline = 20106, ctl_frame_top = 20109,
                     ctl_frame_bottom = 20108, ctl_frame_status = 30098;
inline constexpr int cmd_device_manager_dialog = 11025, cmd_network_dialog = 11026, cmd_show_activity_log = 11027,
                     cmd_run_box = 11028, cmd_apply_patches = 11029;
inline constexpr uint64_t frame_timer = 4;
inline constexpr unsigned frame_time_limit_s = 259200, frame_time_limit_pe20_s = 86400;
inline constexpr int exit_cancelled = -1, exit_patched = -1000;
inline constexpr const char* finish_event_name = "Global\\recoverywizardFinish";

// One adapter as the summary shows it.
struct adapter_line_s {
  std::u16string description, address;
  bool connected = false;
};

// The tool dialogs the frame opens, as the program's front end runs them
// (each modally); a missing one does nothing. The adapters come from the
// machine's network configuration unless a test gives them.
struct frame_tools_s {
  std::function<void()> device_manager, network_settings, run_box, apply_patches;
  // The Utilities menu: its commands top to bottom; the chosen one, 0 for none.
  std::function<int(const std::vector<std::pair<int, std::u16string>>& items)> popup_menu;
  std::function<bool(std::vector<adapter_line_s>*)> adapters;
};

// The remaining time of a limit at a tick count (ms): hours, minutes, seconds.
struct remaining_s {
  unsigned hours = 0, minutes = 0, seconds = 0;
};
remaining_s remaining_time(unsigned limit_s, uint32_t tick_ms);

class CBDRWizard : public ui::presenter_i {
 public:
  CBDRWizard(ui::message_queue_c& queue, int screen_width, int screen_height);
  ~CBDRWizard() override;
  CBDRWizard(const CBDRWizard&) = delete;
  CBDRWizard& operator=(const CBDRWizard&) = delete;

  void SetTools(frame_tools_s tools) { _tools = std::move(tools); }
  // Builds the controls, the page flow (when none was given), the activity
  // log, the subscriptions, shows the first page and starts the count-down.
  void OnInitDialog();
  // OnInitDialog, then the window thread's loop until the frame ends.
  int DoModal();

  void OnNextButton();
  void OnBackButton();
  void OnCancelButton();
  void OnUtilitiesButton();
  void OnTimer(uint64_t id);
  int64_t OnLinkCommand(uint64_t command);
  int64_t OnContextEvent(IDREventData* e);
  void UpdateNetworkAdaptersStatus();
  // Ends the program with the code; 0 and -1000 set the launcher's event.
  void ExitBMR(int code);
  // Window messages of the frame: a key down (wparam the key) while the
  // Windows key is held, or its release; true when consumed.
  bool PreTranslateKey(uint32_t msg, uint64_t key, bool windows_key_down);

  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  // The count-down, then the adapters' summary (hidden in the body).
  std::u16string status_line() override;
  void on_command(int id) override;
  bool ended() const override { return _ended; }

  int exit_code() const { return _exit_code; }
  unsigned time_limit() const { return _time_limit; }
  ui::window_t window() const { return _window; }
  CWizardPageFlow* page_flow() const { return _flow.get(); }
  // Before OnInitDialog: the flow the frame walks (owned).
  void SetPageFlow(std::unique_ptr<CWizardPageFlow> flow) { _flow = std::move(flow); }
  CDlgActivityLog* activity_log() const { return _activity.get(); }
  const CDRRichEdit& description() const { return *_description; }
  const CDRRichEdit& adapters() const { return *_adapters; }
  const CNvHoverButton& button(int id) const;

 private:
  int64_t _on_message(const ui::message_s& m);
  void _show_description(CWizardPage* page);
  void _end(int code);
  ui::message_queue_c& _queue;
  int _screen_w, _screen_h;
  ui::window_t _window = 0;
  ui::control_model_c _model;
  std::u16string _caption;
  devinject::CDRLog _log;
  unsigned _time_limit = frame_time_limit_s;
  frame_tools_s _tools;
  std::unique_ptr<CKDHoverButton> _next, _back, _cancel, _utilities;
  std::unique_ptr<CDRRichEdit> _description, _adapters, _spare;
  std::unique_ptr<CWizardPageFlow> _flow;
  std::unique_ptr<CDlgActivityLog> _activity;
  int _exit_code = 0;
  bool _ended = false;
};

}  // namespace wizard
