// The owner-drawn button: which bitmap, icon and caption area each state
// draws, as a pure function, and the button over a control of the model
// (its caption from the resources, the drawn state as a marker after it).
#pragma once
#include <string>

#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

inline constexpr int icon_left = 0x1, icon_right = 0x10, hover_icon_size = 24;
// The bitmaps of the wizard's own buttons (the frame's and the language dialog's).
inline constexpr int bitmap_button = 10003, bitmap_hover = 334, bitmap_pressed = 333;
inline constexpr uint32_t WM_KEYDOWN = 0x0100, WM_COMMAND = 0x0111, WM_RBUTTONDOWN = 0x0204;
inline constexpr uint64_t VK_RETURN = 0x0D;
// A point in a mouse message's lparam (MAKELPARAM: x low, y high, 16 bits each).
inline int64_t point_lparam(int x, int y) { return int64_t((uint32_t(uint16_t(y)) << 16) | uint16_t(x)); }

struct hover_button_info_s {
  int caption_id = 0, placement = 0, normal = 0, hover = 0, disabled = 0, icon_strip = 0;
  // The frame's buttons: the third bitmap is the pressed one, and a disabled
  // button draws its normal bitmap with a grey caption.
  bool third_is_pressed = false;
};
// Which of the images loaded (a missing bitmap stays missing).
struct hover_images_s {
  bool normal = false, hover = false, disabled = false, icons = false;
};
struct hover_state_s {
  bool pressed = false, disabled = false, hovering = false, focus = false;
};
struct rect_s {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const rect_s&) const = default;
};
struct hover_draw_s {
  int bitmap = 0;       // the bitmap id drawn, 0 for none
  int icon_index = -1;  // -1: no icon drawn
  int icon_x = 0, icon_y = 0;
  rect_s caption;     // where the caption is centred
  bool grey = false;  // disabled text colour
  rect_s focus;       // the focus rectangle; empty without the focus
  bool operator==(const hover_draw_s&) const = default;
};

// Every state stretches from the normal bitmap's size, so without a normal
// bitmap nothing is stretched and the caption is drawn alone.
hover_draw_s hover_button_draw(const hover_button_info_s& info, const hover_images_s& loaded,
                               const hover_state_s& state, int width, int height);

class CNvHoverButton {
 public:
  CNvHoverButton(ui::control_model_c& model, int id) : _model(model), _id(id) {}
  // Stores the info; when the control exists loads the images and takes the
  // caption from the current resources.
  virtual ~CNvHoverButton() = default;
  virtual void SetButtonInfo(const hover_button_info_s& info);
  void SetCaption(std::u16string caption) { _caption = std::move(caption); }
  // 1 when loaded, 0 without resources.
  int LoadImages();
  // The owner window that gets the button's Enter and right clicks, and the
  // button's top-left corner in the owner's client area.
  void SetOwner(ui::message_queue_c* queue, ui::window_t owner, int left = 0, int top = 0) {
    _queue = queue, _owner = owner, _left = left, _top = top;
  }
  // Each message to the button first: the tooltip is made on the first one
  // (and switched off at once) and sees every one; Enter is posted to the
  // owner as WM_COMMAND with the button's id and is handled (true).
  bool PreTranslateMessage(const ui::message_s& m);
  // Asks for the hover and leave notices once until the mouse leaves.
  void OnMouseMove() {
    if (!_tracking) _tracking = true, ++_track_requests;
  }
  // Sent on to the owner with the same keys and the point in its client area.
  void OnRButtonDown(uint64_t keys, int x, int y);
  bool tracking() const { return _tracking; }
  int track_requests() const { return _track_requests; }
  struct tooltip_s {
    bool created = false, active = false;
    size_t relayed = 0;
  };
  const tooltip_s& tooltip() const { return _tooltip; }

  void OnMouseHover() {
    _state.hovering = true;
    Redraw();
  }
  void OnMouseLeave() {
    _state.hovering = false;
    _tracking = false;
    Redraw();
  }
  void OnFocus(bool has) {
    _state.focus = has;
    Redraw();
  }
  void SetPressed(bool p) {
    _state.pressed = p;
    Redraw();
  }
  // Puts the caption and the state's marker in the control's text.
  void Redraw();
  hover_draw_s last_draw() const { return _last; }
  const hover_images_s& images() const { return _images; }
  const std::u16string& caption() const { return _caption; }

 private:
  ui::control_model_c& _model;
  int _id;
  hover_button_info_s _info;
  hover_images_s _images;
  hover_state_s _state;
  std::u16string _caption;
  hover_draw_s _last;
  ui::message_queue_c* _queue = nullptr;
  ui::window_t _owner = 0;
  int _left = 0, _top = 0;
  bool _tracking = false;
  int _track_requests = 0;
  tooltip_s _tooltip;
};

// The main frame's and the language dialog's button: normal, hover and
// pressed bitmaps.
class CKDHoverButton : public CNvHoverButton {
 public:
  using CNvHoverButton::CNvHoverButton;
  void SetButtonInfo(const hover_button_info_s& info) override {
    hover_button_info_s i = info;
    i.third_is_pressed = true;
    CNvHoverButton::SetButtonInfo(i);
  }
};

}  // namespace wizard
