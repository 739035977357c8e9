// The wizard's own controls as presenters: the flat progress bar (a moving
// block, or a part filled for a value in a range), the bitmap progress bar,
// the static text over its parent's background, the credential prompt and
// the wait-cursor guard of the long command handlers.
// A progress bar is a window of the queue of its own, animated by timer 1000.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

inline constexpr uint64_t progress_timer = 1000;

struct clr_progress_style_s {
  uint32_t back, bar, frame;
  int speed;
  int mode;  // 0 moving block, else position bar
};

// The animation's period: 1000 / speed ms, a speed below 1 taken as 1.
int64_t progress_period(int speed);

class CClrProgress {
 public:
  // The control's client width in pixels (or cells: the front end's).
  CClrProgress(ui::message_queue_c& queue, ui::control_model_c& model, int id, int client_width = 120);
  ~CClrProgress();
  CClrProgress(const CClrProgress&) = delete;
  CClrProgress& operator=(const CClrProgress&) = delete;

  void SetStyle(const clr_progress_style_s& style) { _style = style; }
  void Start();
  void Stop();
  void Pause();
  void SetRange(int minimum, int maximum);
  void SetValue(int value);
  void OnTimer();

  int block_position() const { return _p; }
  int block_width() const { return _w; }
  // Position mode: the right edge of the filled part inside the frame (its
  // left edge is 2); 2 when nothing is filled.
  int filled_right() const;
  int inner_right() const { return _width - 2; }
  bool running() const { return _running; }
  ui::window_t window() const { return _window; }

 private:
  void _publish();
  ui::message_queue_c& _queue;
  ui::control_model_c& _model;
  int _id, _width;
  ui::window_t _window = 0;
  clr_progress_style_s _style{0xFFFFFF, 0x3FC58D, 0xA4A09B, 500, 0};
  int _p = 0, _w = 0, _min = 0, _max = 0, _value = 0;
  bool _running = false;
};

class CBmpProgress {
 public:
  CBmpProgress(ui::message_queue_c& queue, ui::control_model_c& model, int id, int client_width = 120);
  ~CBmpProgress();
  CBmpProgress(const CBmpProgress&) = delete;
  CBmpProgress& operator=(const CBmpProgress&) = delete;
  // Colour, bitmap number (its name from the current resources: empty when
  // it has none) and speed.
  void SetStyle(uint32_t back, int bitmap, int speed);
  void Start();
  void Stop();
  void Pause();
  void OnTimer();
  int block_position() const { return _p; }
  int block_width() const { return _w; }
  const std::u16string& bitmap() const { return _bitmap; }

 private:
  ui::message_queue_c& _queue;
  ui::control_model_c& _model;
  int _id, _width;
  ui::window_t _window = 0;
  uint32_t _back = 0xFFFFFF;
  int _speed = 1;
  std::u16string _bitmap;
  int _p = 0, _w = 0;
};

// A static text whose parent repaints the background behind each new text.
class CStaticEx {
 public:
  CStaticEx(ui::control_model_c& model, int id, std::function<void()> repaint_parent)
      : _model(model), _id(id), _repaint(std::move(repaint_parent)) {}
  void SetTextFont(int height, int weight);
  void SetWindowText(std::u16string text);
  uint32_t text_colour() const { return _colour; }
  int font_height() const { return _height; }
  int font_weight() const { return _weight; }

 private:
  ui::control_model_c& _model;
  int _id;
  std::function<void()> _repaint;
  uint32_t _colour = 0;
  int _height = 0, _weight = 0;
};

// The user name and password prompt (controls 20067, 20104, 20103; OK 1,
// Cancel 2). The password edit is never drawn; the caller zeroes the text
// once used.
class CPasswordDlg final : public ui::presenter_i {
 public:
  std::u16string m_user, m_password, m_caption, m_prompt;
  CPasswordDlg();
  void OnInitDialog();
  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }

 private:
  ui::control_model_c _model;
  std::u16string _caption;
  int _result = 0;
};

// The wait cursor of the window thread while the object lives, the cursor
// before it made current again when it goes (nested guards unwind in turn).
// Without a queue there is no cursor to set.
class WaitCursorGuard {
 public:
  explicit WaitCursorGuard(ui::message_queue_c* queue) : _queue(queue) {
    if (_queue) _previous = _queue->set_cursor(ui::cursor_e::wait);
  }
  ~WaitCursorGuard() {
    if (_queue) _queue->set_cursor(_previous);
  }
  WaitCursorGuard(const WaitCursorGuard&) = delete;
  WaitCursorGuard& operator=(const WaitCursorGuard&) = delete;

 private:
  ui::message_queue_c* _queue;
  ui::cursor_e _previous = ui::cursor_e::arrow;
};

// Zeroes a text's characters before it goes (a password after its one use).
void wipe(std::u16string& s);

}  // namespace wizard
