// The terminal front end of the headless window model: it draws any
// presenter's controls and hands the user's input back to the presenter,
// until the presenter ends or the input does.
//
// Full screen (ncurses): Tab and Shift-Tab move between the controls that
// take input, Enter presses a button (on a list: the list's own command, its
// double click; on a tree: its command, the check box of the selected item),
// Space turns a check or picks a radio,
// the arrows move the selection of a list, tree or combo, typing edits an
// edit (Backspace deletes). While the queue's cursor is the wait cursor the
// bottom line shows "Busy...", drawn the moment a handler sets it.
//
// Line mode (--plain), for scripted runs: the controls are listed with their
// ids, one a line, then one command a line is read:
//   press 20090          a button (a list or tree: its command, as Enter)
//   set 20075 some text  an edit's text (the rest of the line)
//   select 1001 2        an item of a list, tree or combo (-1: none)
//   check 1002 1         a check or radio
//   show                 the controls again
// Each answer is "ok" or "error: <why>", followed by the controls when they
// changed. A password edit's text is never written.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "wizard_ui/control_model.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/message_queue.h"

namespace ui {

struct terminal_options_s {
  int in_fd = 0, out_fd = 1;
  // Sent, posted and timer messages are dispatched between inputs (null: none).
  message_queue_c* queue = nullptr;
  // The system colours by index (window 5, window text 8, button face 15,
  // button text 18, highlight 13, highlight text 14), as 0x00BBGGRR; each
  // becomes the nearest of the terminal's eight colours.
  const std::array<uint32_t, 31>* colours = nullptr;
};

// The controls as line mode lists them.
std::string plain_listing(presenter_i& p);
// One line-mode command; its answer line(s).
std::string plain_command(presenter_i& p, const std::string& line);
// 0 when the presenter ended, 1 when the input did first.
int run_plain(presenter_i& p, const terminal_options_s& o);
int run_full_screen(presenter_i& p, const terminal_options_s& o);

// The program's message boxes: the box's text and one button per answer
// (ids IDOK, IDCANCEL, ...), shown by the front end the options choose. An
// input that ends first answers IDCANCEL (IDOK for a box with OK alone).
class terminal_message_box_c final : public message_box_i {
 public:
  terminal_message_box_c(terminal_options_s o, bool plain) : _o(o), _plain(plain) {}
  int show(const box_s& box) override;

 private:
  terminal_options_s _o;
  bool _plain;
};

// The nearest of the eight terminal colours (red 1, green 2, blue 4).
int terminal_colour(uint32_t colorref);

}  // namespace ui
