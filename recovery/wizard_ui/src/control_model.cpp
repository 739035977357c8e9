/*
 * Holds a dialog's controls as plain data, so that presenters and front ends share one state
 * without a real window. The methods reach a control by its id through find; for an unknown id a
 * setter returns false and a getter returns a neutral value. No method tells a presenter of a
 * change, so the caller has to. The name table serves both directions, kind to name and name to
 * kind.
 */
#include "wizard_ui/control_model.h"

#include <algorithm>

namespace ui {

namespace {
constexpr struct {
  control_kind_e kind;
  const char* name;
} names[] = {
    {control_kind_e::static_text, "static"}, {control_kind_e::edit, "edit"},   {control_kind_e::button, "button"},
    {control_kind_e::check, "check"},        {control_kind_e::radio, "radio"}, {control_kind_e::list, "list"},
    {control_kind_e::tree, "tree"},          {control_kind_e::combo, "combo"}, {control_kind_e::progress, "progress"},
    {control_kind_e::rich_text, "richtext"},
};
}  // namespace

const char* kind_name(control_kind_e kind) {
  for (const auto& n : names)
    if (n.kind == kind) return n.name;
  return "static";
}

bool kind_of_name(std::string_view name, control_kind_e* kind) {
  for (const auto& n : names)
    if (name == n.name) {
      *kind = n.kind;
      return true;
    }
  return false;
}

// The first control with an id wins: adding the id again returns the existing control unchanged
// and drops the new kind and text.
control_s& control_model_c::add(int id, control_kind_e kind, std::u16string text) {
  if (control_s* c = find(id)) return *c;
  control_s c;
  c.id = id;
  c.kind = kind;
  c.text = std::move(text);
  _controls.push_back(std::move(c));
  return _controls.back();
}

control_s* control_model_c::find(int id) {
  auto it = std::find_if(_controls.begin(), _controls.end(), [&](const control_s& c) { return c.id == id; });
  return it == _controls.end() ? nullptr : &*it;
}

const control_s* control_model_c::find(int id) const { return const_cast<control_model_c*>(this)->find(id); }

bool control_model_c::set_text(int id, std::u16string text) {
  control_s* c = find(id);
  if (!c) return false;
  c->text = std::move(text);
  return true;
}

std::u16string control_model_c::text(int id) const {
  const control_s* c = find(id);
  return c ? c->text : std::u16string();
}

bool control_model_c::set_check(int id, int check) {
  control_s* c = find(id);
  if (!c) return false;
  c->check = check;
  return true;
}

int control_model_c::check(int id) const {
  const control_s* c = find(id);
  return c ? c->check : 0;
}

bool control_model_c::show(int id, bool visible) {
  control_s* c = find(id);
  if (!c) return false;
  c->visible = visible;
  return true;
}

bool control_model_c::enable(int id, bool enabled) {
  control_s* c = find(id);
  if (!c) return false;
  c->enabled = enabled;
  return true;
}

bool control_model_c::set_items(int id, std::vector<std::u16string> items) {
  control_s* c = find(id);
  if (!c) return false;
  c->items = std::move(items);
  // A selection past the new end is cleared: with item 3 selected, a list of two gives -1. A lower
  // index is kept, though it may now stand for another item.
  if (c->selection >= int(c->items.size())) c->selection = -1;
  return true;
}

bool control_model_c::select(int id, int index) {
  control_s* c = find(id);
  // -1 clears the selection. Without the cast to int, -1 would compare as a huge unsigned number
  // and be refused.
  if (!c || index < -1 || index >= int(c->items.size())) return false;
  c->selection = index;
  return true;
}

int control_model_c::selection(int id) const {
  const control_s* c = find(id);
  return c ? c->selection : -1;
}

}  // namespace ui
