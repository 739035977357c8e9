#include "recoverywizard/controls.h"

#include <string.h>
#include <strings.h>

#include "recoverywizard/res_ids.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {

int64_t progress_period(int speed) { return 1000 / (speed < 1 ? 1 : speed); }

namespace {
ui::window_t timer_window(ui::message_queue_c& q, const std::function<void()>& tick) {
  return q.create_window([tick](const ui::message_s& m) -> int64_t {
    if (m.msg == ui::WM_TIMER && m.wparam == progress_timer) tick();
    return 0;
  });
}
}  // namespace

CClrProgress::CClrProgress(ui::message_queue_c& queue, ui::control_model_c& model, int id, int client_width)
    : _queue(queue), _model(model), _id(id), _width(client_width) {
  _model.add(id, ui::control_kind_e::progress);
  _window = timer_window(_queue, [this] { OnTimer(); });
}

CClrProgress::~CClrProgress() {
  Stop();
  _queue.destroy_window(_window);
}

void CClrProgress::Start() {
  _running = _queue.set_timer(_window, progress_timer, progress_period(_style.speed));
}

void CClrProgress::Stop() {
  _queue.kill_timer(_window, progress_timer);
  _running = false;
  _p = 0;
  _publish();
}

void CClrProgress::Pause() {
  _queue.kill_timer(_window, progress_timer);
  _running = false;
  _publish();
}

void CClrProgress::SetRange(int minimum, int maximum) {
  _min = minimum;
  _max = maximum;
  _value = minimum;
}

void CClrProgress::SetValue(int value) {
  _value = value;
  _publish();
}

void CClrProgress::OnTimer() {
  const int left = 0, right = _width;
  if (_p >= right) {
    _p = 0;
    _w = 0;
  } else if (_p + _w < left + (right - left) / 6) {
    _p = 0;
    _w = _w + 1;
  } else {
    const int old = _p;
    _p = _p + 1;
    if (old + _w >= right) _w = _w - 1;
  }
  _publish();
}

int CClrProgress::filled_right() const {
  const int left = 2, width = _width - 4;
  if (_max == _min || width <= 0) return left;
  int v = _value;
  if (v < _min) v = _min;
  if (v > _max) v = _max;
  return left + int(float(width) * (float(v) - float(_min)) / float(_max - _min));
}

void CClrProgress::_publish() {
  ui::control_s* c = _model.find(_id);
  if (!c) return;
  if (_style.mode == 0) {
    c->progress_min = 0;
    c->progress_max = _width;
    c->progress = _p + _w > _width ? _width : _p + _w;
  } else {
    c->progress_min = 2;
    c->progress_max = inner_right();
    c->progress = filled_right();
  }
}

CBmpProgress::CBmpProgress(ui::message_queue_c& queue, ui::control_model_c& model, int id, int client_width)
    : _queue(queue), _model(model), _id(id), _width(client_width) {
  _model.add(id, ui::control_kind_e::progress);
  _window = timer_window(_queue, [this] { OnTimer(); });
}

CBmpProgress::~CBmpProgress() {
  Stop();
  _queue.destroy_window(_window);
}

void CBmpProgress::SetStyle(uint32_t back, int bitmap, int speed) {
  _back = back;
  _speed = speed;
  _bitmap.clear();
  if (ui::resources_c* r = ui::current_resources()) _bitmap = r->bitmap(bitmap);
}

void CBmpProgress::Start() { _queue.set_timer(_window, progress_timer, progress_period(_speed)); }

void CBmpProgress::Stop() {
  _queue.kill_timer(_window, progress_timer);
  _p = 0;
}

void CBmpProgress::Pause() { _queue.kill_timer(_window, progress_timer); }

void CBmpProgress::OnTimer() {
  const int left = 0, right = _width;
  if (_p >= right - 2) {
    _p = 2;
    _w = 0;
  } else if (_p + _w < left + (right - left) / 6) {
    _p = 2;
    _w = _w + 1;
  } else {
    const int old = _p;
    _p = _p + 1;
    if (old + _w >= right - 4) _w = _w - 1;
  }
  if (ui::control_s* c = _model.find(_id)) {
    c->progress_min = 0;
    c->progress_max = _width;
    c->progress = _p + _w > _width ? _width : _p + _w;
  }
}

void CStaticEx::SetTextFont(int height, int weight) {
  _height = height;
  _weight = weight;
  _colour = 0xFFFFFF;
}

void CStaticEx::SetWindowText(std::u16string text) {
  if (_repaint) _repaint();
  _model.set_text(_id, std::move(text));
}

CPasswordDlg::CPasswordDlg() {
  if (ui::resources_c* r = ui::current_resources()) _model = r->dialog_model(dialog_password);
  _model.add(ctl_prompt, ui::control_kind_e::static_text);
  _model.add(ctl_user, ui::control_kind_e::edit);
  _model.add(ctl_password, ui::control_kind_e::edit).password = true;
  _model.add(ui::IDOK, ui::control_kind_e::button, u"OK");
  _model.add(ui::IDCANCEL, ui::control_kind_e::button, u"Cancel");
  if (ui::control_s* c = _model.find(ctl_password)) c->password = true;
}

void CPasswordDlg::OnInitDialog() {
  if (!m_caption.empty()) _caption = m_caption;
  _model.set_text(ctl_prompt, m_prompt);
  _model.set_text(ctl_user, m_user);
}

void CPasswordDlg::on_command(int id) {
  if (id == ui::IDOK) {
    m_user = _model.text(ctl_user);
    wipe(m_password);
    if (ui::control_s* c = _model.find(ctl_password)) {
      m_password = c->text;
      wipe(c->text);
    }
    _result = ui::IDOK;
  } else if (id == ui::IDCANCEL) {
    if (ui::control_s* c = _model.find(ctl_password)) wipe(c->text);
    _result = ui::IDCANCEL;
  }
}

void wipe(std::u16string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size() * sizeof(char16_t));
  s.clear();
}

}  // namespace wizard
