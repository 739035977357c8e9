#include "recoverywizard/restore_panel.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "platform/utf.h"
#include "recoverywizard/tdx_handler.h"
#include "wizard_ui/resources.h"

namespace wizard {

namespace {

constexpr int step_layout = 2, step_progress = 4, step_data_done = 8, step_second = 16;
constexpr int text_hint = 9044, text_scenario = 9078, text_master = 9079, text_data_running = 9080,
              text_data_done = 9081, text_second_running = 9083, text_second_waiting = 9084;
const clr_progress_style_s position_style{0xFFFFFF, 0x3FC58D, 0xA4A09B, 500, 1};
const clr_progress_style_s block_style{0xFFFFFF, 0x3FC58D, 0xA4A09B, 500, 0};

std::u16string text(int id) {
  const ui::resources_c* r = ui::current_resources();
  return r ? r->string(id) : std::u16string();
}
std::u16string icon(int id) {
  const ui::resources_c* r = ui::current_resources();
  return r ? r->icon(id) : std::u16string();
}
void show_text(ui::control_model_c& m, int id, std::u16string t) {
  m.set_text(id, std::move(t));
  m.show(id, true);
}

}  // namespace

uint64_t progress_percent(uint64_t done, uint64_t total) {
  // Whole hundredths of the total: a total that is no multiple of 100 would carry a
  // finished restore past 100, and a record's figures are the engine's peer's word.
  return total / 100 == 0 ? 0 : std::min<uint64_t>(done / (total / 100), 100);
}

std::u16string percent_text(uint64_t done, uint64_t total) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%.1f%%]", std::min(double(done) / double(total / 100), 100.0));
  return plat::utf8_to_utf16(buf);
}

std::u16string megabytes_text(uint64_t done, uint64_t total) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%" PRId64 "(MB)/%" PRId64 "(MB)", int64_t(done >> 20), int64_t(total >> 20));
  return plat::utf8_to_utf16(buf);
}

void RestoreStatusPanel::Reset() {
  if (!_page) return;
  ui::control_model_c& m = *_page;
  show_text(m, ctl_status_hint, text(text_hint));
  show_text(m, ctl_status_hint_icon, icon(icon_waiting));
  m.show(ctl_status_title, true);
  for (int id : {ctl_scenario_label, ctl_scenario, ctl_master_label, ctl_master}) m.show(id, false);
  if (_bar) _bar->Stop();
  m.show(ctl_status_bar, false);
  for (int id : {ctl_percent, ctl_megabytes, ctl_data_icon, ctl_second_icon, ctl_data_text, ctl_second_text})
    m.show(id, false);
  _pending = step_layout | step_progress | step_data_done | step_second;
}

void RestoreStatusPanel::ShowStatus(uint32_t code) {
  switch (code) {
    case DREXTERNAL::TDX_STATUS_RUNNING:
      _layout();
      _progress();
      break;
    case DREXTERNAL::TDX_STATUS_DATA_DONE:
      _layout();
      _data_done();
      break;
    case DREXTERNAL::TDX_STATUS_FINISHED:
      _layout();
      _data_done();
      _second_stage();
      break;
    case DREXTERNAL::TDX_STATUS_STOPPED:
      Reset();
      break;
    default:
      break;
  }
}

void RestoreStatusPanel::_layout() {
  if (!_page || !(_pending & step_layout)) return;
  ui::control_model_c& m = *_page;
  const auto& status = DREXTERNAL::TDXRestoreStatus();
  m.show(ctl_status_hint_icon, false);
  m.show(ctl_status_hint, false);
  show_text(m, ctl_scenario_label, text(text_scenario));
  show_text(m, ctl_scenario, status.ScenarioName);
  show_text(m, ctl_master_label, text(text_master));
  show_text(m, ctl_master, status.MasterHost);
  m.show(ctl_status_bar, true);
  if (_bar) {
    _bar->SetStyle(position_style);
    _bar->SetRange(0, 100);
  }
  _mode = 1;
  show_text(m, ctl_data_icon, icon(icon_stage_running));
  show_text(m, ctl_data_text, text(text_data_running));
  m.show(ctl_second_icon, false);
  show_text(m, ctl_second_text, text(text_second_waiting));
  show_text(m, ctl_percent, {});
  show_text(m, ctl_megabytes, {});
  m.show(ctl_stop_button, false);
  _pending &= ~step_layout;
}

void RestoreStatusPanel::_progress() {
  if (!_page || !(_pending & step_progress)) return;
  const auto& status = DREXTERNAL::TDXRestoreStatus();
  const uint64_t total = uint64_t(status.TotalBytes), done = uint64_t(status.DoneBytes);
  if (total / 100 == 0) return;
  _position = int(progress_percent(done, total));
  if (_bar) _bar->SetValue(_position);
  _page->set_text(ctl_percent, percent_text(done, total));
  _page->set_text(ctl_megabytes, megabytes_text(done, total));
}

void RestoreStatusPanel::_data_done() {
  if (!_page || !(_pending & step_data_done)) return;
  _pending &= ~(step_progress | step_data_done);
  _page->set_text(ctl_data_icon, icon(icon_stage_done));
  _position = 100;
  if (_bar) _bar->SetValue(100);
  _page->show(ctl_status_bar, false);
  _page->set_text(ctl_data_text, text(text_data_done));
}

void RestoreStatusPanel::_second_stage() {
  if (!_page || !(_pending & step_second)) return;
  ui::control_model_c& m = *_page;
  show_text(m, ctl_second_icon, icon(icon_stage_running));
  if (_bar) {
    _bar->SetStyle(block_style);
    _bar->Start();
  }
  _mode = 0;
  m.show(ctl_status_bar, true);
  m.show(ctl_percent, false);
  m.show(ctl_megabytes, false);
  m.set_text(ctl_second_text, text(text_second_running));
  _pending &= ~step_second;
}

}  // namespace wizard
