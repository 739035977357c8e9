// The headless window model of the recovery tools' dialogs: a dialog or page
// is a presenter over one control model, control id -> kind, visible,
// enabled, text, check, items, selection and progress. The terminal front end
// (wizard_ui/terminal.h) draws a model and feeds the user's input back
// through the presenter, so the dialogs' logic runs and is tested without
// windows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ui {

enum class control_kind_e { static_text, edit, button, check, radio, list, tree, combo, progress, rich_text };

// The kind's word in catalogues and the line mode ("static", "edit", ...);
// false for a word that names none.
const char* kind_name(control_kind_e kind);
bool kind_of_name(std::string_view name, control_kind_e* kind);

struct control_s {
  int id = 0;
  control_kind_e kind = control_kind_e::static_text;
  bool visible = true;
  bool enabled = true;
  bool password = false;  // an edit whose text is never drawn
  std::u16string text;
  int check = 0;
  std::vector<std::u16string> items;
  int selection = -1;
  int progress_min = 0, progress_max = 100, progress = 0;
};

// The controls of one dialog, in tab order.
class control_model_c {
 public:
  // A control with that id (an existing one keeps its place and state).
  control_s& add(int id, control_kind_e kind, std::u16string text = {});
  control_s* find(int id);
  const control_s* find(int id) const;
  const std::vector<control_s>& controls() const { return _controls; }

  // What the framework's calls do; false for an id the model lacks.
  bool set_text(int id, std::u16string text);
  std::u16string text(int id) const;
  bool set_check(int id, int check);
  int check(int id) const;
  bool show(int id, bool visible);
  bool enable(int id, bool enabled);
  bool set_items(int id, std::vector<std::u16string> items);
  bool select(int id, int index);  // -1: none; past the items: refused
  int selection(int id) const;

 private:
  std::vector<control_s> _controls;
};

// One dialog or page: its model and what it does with the user's input. The
// front ends call these on the window thread only.
class presenter_i {
 public:
  virtual ~presenter_i() = default;
  virtual control_model_c& model() = 0;
  virtual std::u16string caption() { return {}; }
  // The text of the front end's bottom line (empty: none).
  virtual std::u16string status_line() { return {}; }
  // A button pressed (or Enter on it).
  virtual void on_command(int id) = 0;
  // The user changed an edit's text, a check or a selection (already in the model).
  virtual void on_changed(int /*id*/) {}
  // The dialog ended: its front end stops.
  virtual bool ended() const = 0;
};

}  // namespace ui
