// The activity log window: every entry of the run kept in arrival order,
// listed (filtered by severity), its detail shown, sliding into view when an
// error or warning arrives while hidden; saved as a UTF-16 text file; and
// the export of the system's log files into a folder the user picks.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recoverywizard/context.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace devinject {
class CDRLog;
class IDRLogConfig;
}

namespace wizard {

inline constexpr int dialog_activity_log = 30016;
inline constexpr int ctl_activity_list = 20077, ctl_activity_bar = 20179, ctl_activity_detail = 20073;
inline constexpr int cmd_log_save = 60000, cmd_log_export = 60001, cmd_log_hide = 60002, cmd_log_level = 60004,
                     cmd_filter_all = 60005, cmd_filter_errors = 60006, cmd_filter_warnings = 60007,
                     cmd_filter_information = 60008;
inline constexpr int popup_width = 450, popup_height = 300;

struct severity_look_s {
  int label, image;
};
// 0: 373 and image 2; 1: 375 and 1; any other: 374 and 0.
severity_look_s severity_look(int severity);

// The dialogs of the menu as the program's front end runs them; a command
// whose dialog is missing does what its Cancel does.
struct activity_log_dialogs_s {
  // The save-file dialog (filter text, default extension, proposed file);
  // false on Cancel.
  std::function<bool(const std::u16string& filter, const std::u16string& extension, const std::u16string& proposed,
                     std::u16string* chosen)>
      save_file;
  // The folder dialog, from an empty path with its new-folder option; false on Cancel.
  std::function<bool(std::u16string* chosen)> choose_folder;
  // Runs a dialog modally (the log-level dialog) until it ends.
  std::function<void(ui::presenter_i&)> run_dialog;
  devinject::IDRLogConfig* log_config = nullptr;  // not owned; null: none
};
inline constexpr const char16_t* activity_log_proposed_file = u"X:\\Windows\\System32\\DR\\LOG\\BMRActivity.log";

struct activity_row_s {
  std::u16string label, column1;  // column 1: "<date> <time> - <text>"
  int image = 0;
  const activity_entry_s* entry = nullptr;
};
struct layout_rect_s {
  int x = 0, y = 0, cx = 0, cy = 0;
  bool operator==(const layout_rect_s&) const = default;
};
struct activity_layout_s {
  layout_rect_s list, bar, detail;
  int column0 = 0, column1 = 0;
};
// The controls for a client area of cx x cy.
activity_layout_s activity_layout(int cx, int cy);

class CDlgActivityLog final : public ui::presenter_i {
 public:
  // The screen's size places the pop-up; the window is created hidden.
  CDlgActivityLog(ui::message_queue_c& queue, int screen_width, int screen_height);
  ~CDlgActivityLog() override;
  CDlgActivityLog(const CDlgActivityLog&) = delete;
  CDlgActivityLog& operator=(const CDlgActivityLog&) = delete;

  ui::window_t window() const { return _window; }
  // 0 when written, else the system's error code.
  uint32_t SaveActivityLog(const std::u16string& path) const;
  void SetDialogs(activity_log_dialogs_s dialogs) { _dialogs = std::move(dialogs); }
  // The filters, hiding, and the save, export and log-level dialogs.
  void on_command(int id) override;
  void on_changed(int id) override;

  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  bool ended() const override { return false; }  // hidden, never closed
  bool shown() const { return _shown; }
  void Show(bool show) { _shown = show; }
  int filter() const { return _filter; }
  const std::vector<activity_row_s>& rows() const { return _rows; }
  size_t entry_count() const { return _entries.size(); }
  layout_rect_s position() const { return _position; }
  int menu_checked() const { return _checked; }

 private:
  int64_t _on_message(const ui::message_s& m);
  void _add_row(const activity_entry_s& e);
  void _set_filter(int filter);
  void _pop_up();
  void _publish();
  ui::message_queue_c& _queue;
  int _screen_w, _screen_h;
  ui::window_t _window = 0;
  ui::control_model_c _model;
  std::u16string _caption;
  int _filter = 0, _checked = cmd_filter_all;
  bool _shown = false;
  layout_rect_s _position;
  std::vector<std::unique_ptr<activity_entry_s>> _entries;
  std::vector<activity_row_s> _rows;
  activity_log_dialogs_s _dialogs;
};

// One saved line pair of an entry (UTF-16 text, no byte-order mark).
std::u16string saved_entry_text(const activity_entry_s& e);

// Copies the log files of the Windows folder into target: the ".log" files
// of "inf" and "system32\DR", everything of "system32\DR\log" and
// "system32\DR\temp", and "system32\dr\drif\zrvconfigure.xml"; one line per
// file. Only regular files beneath the Windows folder are read and only
// plain names beneath target written; no link is followed on either side.
void ExportSystemLogs(const std::u16string& target, devinject::CDRLog& log, const std::u16string& windows_dir);
// The same with the program's log and the system's Windows folder.
void ExportSystemLogs(const std::u16string& target);
// The regular files of folder matching the pattern ("*" or "*.ext"), in the
// folder's order; 0, 87 for a bad argument, or the error of the search.
uint32_t CollectFiles(const std::u16string& folder, const std::u16string& pattern, std::vector<std::u16string>& out);

}  // namespace wizard
