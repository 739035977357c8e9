// The reboot page: the restore's result, an optional 30-second countdown to
// the reboot, and the logs saved where the unattended file says before
// Windows PE's "wpeutil reboot" runs.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "devinject/dr_log.h"
#include "recoverywizard/page_flow.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

inline constexpr uint64_t countdown_timer = 4;
inline constexpr int64_t countdown_period_ms = 1000;
inline constexpr int ctl_reboot_button = 20185, ctl_countdown_cancel = 20087, ctl_result_icon = 20050,
                     ctl_result_text = 20052, ctl_countdown_caption = 20054, ctl_countdown_text = 30050;
inline constexpr int text_countdown = 56;

// The folder "LogOutputDir" names for the copy, "$$BMR_LOG$$" appended:
// "RM..." on the first removable drive from z: down to a: (empty without
// one); other folders as they are, one trailing backslash removed.
std::u16string log_output_folder(const std::u16string& configured);
// Whether the folder counts as a network path ("\\", but not a volume path
// "\\?\" of 49 characters or more).
bool is_network_log_folder(const std::u16string& folder);

class CPageReboot : public CWizardPage {
 public:
  // output: the lines of the log save (taken over; null: the program's log).
  explicit CPageReboot(ui::message_queue_c* queue = nullptr, devinject::ILogOutput* output = nullptr);
  ~CPageReboot() override;
  bool Create(ui::presenter_i* parent) override;
  void DestroyWindow() override;
  void OnInitDialog() override;
  void OnEnter() override;
  void OnLeave() override;
  void GetDescription(std::vector<TextSection>& sections) override;
  void on_command(int id) override;

  void OnCancel();
  void OnCountdownTimer();
  void OnReboot();
  void SaveLogsBeforeReboot();
  void CopyLogsIntoRestoredSystem();
  int RunRebootCommand();

  int countdown() const { return _countdown; }
  ui::window_t window() const { return _window; }

 private:
  ui::message_queue_c* _queue;
  devinject::ILogOutput* _output;  // taken over by the first log save
  std::unique_ptr<devinject::CDRLog> _log;
  ui::window_t _window = 0;
  int _countdown = 0;
};

}  // namespace wizard
