// The restore page's status display: a hint until the first status, then
// the scenario and master names with a bar, percentage and megabytes for the
// data stage, and the second stage as a moving block. It moves forward only
// (running -> data done -> second stage) until the next reset. Icons show as
// their names from the current resources in the icon controls' texts.
#pragma once
#include <cstdint>

#include "recoverywizard/controls.h"
#include "wizard_ui/control_model.h"

namespace wizard {

inline constexpr int ctl_status_hint = 30087, ctl_status_hint_icon = 20055, ctl_status_title = 30100,
                     ctl_scenario_label = 30101, ctl_scenario = 30102, ctl_master_label = 30103,
                     ctl_master = 30104, ctl_status_bar = 20045, ctl_data_icon = 20056, ctl_data_text = 30105,
                     ctl_second_icon = 20057, ctl_second_text = 30106, ctl_percent = 30107, ctl_megabytes = 30108,
                     ctl_stop_button = 20090;
inline constexpr int icon_waiting = 348, icon_stage_running = 512, icon_stage_done = 513;

class RestoreStatusPanel {
 public:
  // The page's controls and its bar (both not owned; null: nothing is done).
  RestoreStatusPanel(ui::control_model_c* page, CClrProgress* bar) : _page(page), _bar(bar) {}
  void Reset();
  // A status code of the restore status record: 4, 8, 16 and 64 act.
  void ShowStatus(uint32_t code);
  int pending() const { return _pending; }
  // 1 position bar, 0 moving block: the last style given to the bar.
  int bar_mode() const { return _mode; }
  // The position last given to the bar (0 to 100).
  int bar_position() const { return _position; }

 private:
  void _layout();
  void _progress();
  void _data_done();
  void _second_stage();
  ui::control_model_c* _page;
  CClrProgress* _bar;
  int _pending = 0, _mode = 1, _position = 0;
};

// The bar's position for done of total bytes, 0 to 100 (0 while total / 100 is 0),
// and the texts the panel writes for them (total / 100 not 0).
uint64_t progress_percent(uint64_t done, uint64_t total);
std::u16string percent_text(uint64_t done, uint64_t total);
std::u16string megabytes_text(uint64_t done, uint64_t total);

}  // namespace wizard
