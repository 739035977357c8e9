#include "recoverywizard/hover_button.h"

#include "wizard_ui/resources.h"

namespace wizard {

hover_draw_s hover_button_draw(const hover_button_info_s& info, const hover_images_s& loaded,
                               const hover_state_s& state, int width, int height) {
  hover_draw_s d;
  int bitmap = info.normal;
  bool have = loaded.normal;
  d.icon_index = 0;
  if (info.third_is_pressed && state.pressed && !state.disabled) {
    bitmap = info.disabled, have = loaded.disabled, d.icon_index = 2;
  } else if (info.third_is_pressed && state.disabled) {
    d.icon_index = 1;
  } else if (state.pressed || (!state.disabled && state.hovering)) {
    bitmap = info.hover, have = loaded.hover, d.icon_index = 2;
  } else if (state.disabled) {
    bitmap = info.disabled, have = loaded.disabled, d.icon_index = 1;
  }
  d.bitmap = have && loaded.normal ? bitmap : 0;
  const bool left = (info.placement & icon_left) != 0, right = !left && (info.placement & icon_right) != 0;
  d.caption = {0, 0, width, height};
  if (loaded.icons && (left || right)) {
    d.icon_x = left ? 0 : width - hover_icon_size;
    d.icon_y = (height - hover_icon_size) / 2;
  } else {
    d.icon_index = -1;
  }
  if (left) d.caption.left += hover_icon_size;
  if (right) d.caption.right -= hover_icon_size;
  d.grey = state.disabled;
  if (state.focus) d.focus = {d.caption.left + 2, d.caption.top + 2, d.caption.right - 2, d.caption.bottom - 2};
  return d;
}

int CNvHoverButton::LoadImages() {
  _images = {};
  const ui::resources_c* r = ui::current_resources();
  if (!r) return 0;
  _images.normal = !r->bitmap(_info.normal).empty();
  _images.hover = !r->bitmap(_info.hover).empty();
  _images.disabled = !r->bitmap(_info.disabled).empty();
  _images.icons = _info.icon_strip != 0 && !r->bitmap(_info.icon_strip).empty();
  return 1;
}

void CNvHoverButton::SetButtonInfo(const hover_button_info_s& info) {
  _info = info;
  if (!_model.find(_id)) return;
  LoadImages();
  const ui::resources_c* r = ui::current_resources();
  _caption = r ? r->string(info.caption_id) : std::u16string();
  Redraw();
}

void CNvHoverButton::Redraw() {
  ui::control_s* c = _model.find(_id);
  if (!c) return;
  _state.disabled = !c->enabled;
  _last = hover_button_draw(_info, _images, _state, 100, 30);
  // The terminal has no bitmaps: the state shows as a marker after the caption.
  const char16_t* marker = _state.pressed ? u" [*]" : _state.disabled ? u" [-]" : _state.hovering ? u" [>]" : u"";
  c->text = _caption + marker;
}

bool CNvHoverButton::PreTranslateMessage(const ui::message_s& m) {
  // Made on first use and never switched on: it sees the messages, shows nothing.
  if (!_tooltip.created) _tooltip.created = true, _tooltip.active = false;
  ++_tooltip.relayed;
  if (m.msg != WM_KEYDOWN || m.wparam != VK_RETURN) return false;
  if (_queue && _owner) _queue->post(_owner, WM_COMMAND, uint64_t(uint16_t(_id)), 0);
  return true;
}

void CNvHoverButton::OnRButtonDown(uint64_t keys, int x, int y) {
  if (_queue && _owner) _queue->send(_owner, WM_RBUTTONDOWN, keys, point_lparam(x + _left, y + _top));
}

}  // namespace wizard
