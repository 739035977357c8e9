/*
 * Runs a presenter on a terminal, either as a full ncurses screen or as lines of text and
 * commands. Both loops work alike: dispatch the queue, stop if the presenter has ended, show the
 * controls, take one input, change the model and then call on_command or on_changed. The model is
 * changed before the presenter is told, so its handler reads the new value. Message boxes run
 * through the same loops with a small presenter of their own, possibly from inside a handler of an
 * outer dialog, which is why the full screen can be nested.
 */
#include "wizard_ui/terminal.h"

// The wide calls (get_wch) and UTF-8 output of ncursesw.
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "platform/utf.h"

namespace ui {

namespace {

std::string u8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// Decides where the focus may stop; line mode makes its own checks by command.
bool takes_input(const control_s& c) {
  if (!c.visible || !c.enabled) return false;
  switch (c.kind) {
    case control_kind_e::static_text:
    case control_kind_e::progress:
    case control_kind_e::rich_text: return false;
    default: return true;
  }
}

bool has_items(control_kind_e k) {
  return k == control_kind_e::list || k == control_kind_e::tree || k == control_kind_e::combo;
}

std::string shown_text(const control_s& c) {
  // One star for each UTF-16 unit, so a character outside the basic plane shows as two.
  return c.password ? std::string(c.text.size(), '*') : u8(c.text);
}

std::string progress_bar(const control_s& c, int width) {
  const int range = c.progress_max - c.progress_min;
  // The product is taken in 64 bits because progress times width can exceed an int. With a range
  // of 0 to 200, progress 50 and width 20, 50 * 20 / 200 fills 5 places. An empty or reversed
  // range fills none.
  int filled = range > 0 ? int(int64_t(c.progress - c.progress_min) * width / range) : 0;
  // Progress outside its range is clamped, since a negative count would turn into a huge string
  // length below.
  filled = filled < 0 ? 0 : filled > width ? width : filled;
  return "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), ' ') + "]";
}

// write may take only part of the text or be interrupted by a signal, so it goes on from where it
// stopped. False means that the output can take no more.
bool write_all(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = ::write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

bool parse_int(const std::string& s, int* out) {
  // Eleven characters are enough for "-2147483647", the longest number accepted.
  if (s.empty() || s.size() > 11) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  // *end rejects trailing text such as "12x". The explicit range is needed where long is wider
  // than int.
  if (errno || *end || v < -2147483647L || v > 2147483647L) return false;
  *out = int(v);
  return true;
}

}  // namespace

int terminal_colour(uint32_t c) {
  // Red is the low byte of the colour and blue the third. Each channel counts as on from 128 up:
  // 0x00800000 gives 4, blue, and 0x00FFFFFF gives 7, white.
  return ((c & 0xFF) > 127 ? 1 : 0) | (((c >> 8) & 0xFF) > 127 ? 2 : 0) | (((c >> 16) & 0xFF) > 127 ? 4 : 0);
}

std::string plain_listing(presenter_i& p) {
  std::string out;
  if (const std::u16string cap = p.caption(); !cap.empty()) out += "== " + u8(cap) + " ==\n";
  for (const control_s& c : p.model().controls()) {
    if (!c.visible) continue;
    out += std::to_string(c.id) + " " + kind_name(c.kind);
    if (!c.enabled) out += " (disabled)";
    switch (c.kind) {
      case control_kind_e::check:
      case control_kind_e::radio: out += std::string(" [") + (c.check ? "x" : " ") + "]"; break;
      case control_kind_e::progress: out += " " + progress_bar(c, 20); break;
      default: break;
    }
    out += " \"" + shown_text(c) + "\"\n";
    if (has_items(c.kind))
      for (size_t i = 0; i < c.items.size(); ++i)
        out += std::string(int(i) == c.selection ? "  > " : "    ") + std::to_string(i) + " " + u8(c.items[i]) + "\n";
  }
  if (const std::u16string st = p.status_line(); !st.empty()) out += "status: " + u8(st) + "\n";
  return out;
}

std::string plain_command(presenter_i& p, const std::string& raw) {
  // Splits at the first two spaces only, so the argument keeps its own: "set 20075 some text"
  // gives the verb "set", the id "20075" and the argument "some text".
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  const size_t sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (verb.empty()) return "";
  if (verb == "show") return plain_listing(p);
  const size_t sp2 = rest.find(' ');
  const std::string id_text = rest.substr(0, sp2);
  const std::string arg = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
  int id = 0;
  if (!parse_int(id_text, &id)) return "error: a control id was expected\n";
  control_s* c = p.model().find(id);
  if (!c || !c->visible) return "error: no control " + id_text + "\n";
  if (!c->enabled) return "error: control " + id_text + " is disabled\n";
  if (verb == "press") {
    if (c->kind != control_kind_e::button && c->kind != control_kind_e::list && c->kind != control_kind_e::tree)
      return "error: control " + id_text + " is no button\n";
    // The handler may change the model, so c is not used after this call or after any on_changed
    // below.
    p.on_command(id);
  } else if (verb == "set") {
    if (c->kind != control_kind_e::edit && c->kind != control_kind_e::combo)
      return "error: control " + id_text + " takes no text\n";
    c->text = plat::utf8_to_utf16(arg);
    p.on_changed(id);
  } else if (verb == "select") {
    int index = 0;
    // select stands last because it changes the model; it runs only once the kind and the number
    // have proved right.
    if (!has_items(c->kind) || !parse_int(arg, &index) || !p.model().select(id, index))
      return "error: no item " + arg + " in control " + id_text + "\n";
    p.on_changed(id);
  } else if (verb == "check") {
    int v = 0;
    if ((c->kind != control_kind_e::check && c->kind != control_kind_e::radio) || !parse_int(arg, &v))
      return "error: control " + id_text + " is no check\n";
    c->check = v != 0;
    p.on_changed(id);
  } else {
    return "error: unknown command " + verb + "\n";
  }
  // Listed after the handler has run, so the answer shows what the presenter made of the command.
  return "ok\n" + plain_listing(p);
}

int run_plain(presenter_i& p, const terminal_options_s& o) {
  if (!write_all(o.out_fd, plain_listing(p))) return 1;
  std::string pending;
  char buf[1];
  for (;;) {
    // Pumped before the test for the end, since a message may be what ends the presenter.
    if (o.queue) o.queue->pump();
    if (p.ended()) return write_all(o.out_fd, "ended\n") ? 0 : 0;
    size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      if (pending.size() > 65536) return 1;  // no line that long is a command
      pollfd pfd{o.in_fd, POLLIN, 0};
      // Between inputs the queue's timers run on.
      const int r = ::poll(&pfd, 1, o.queue ? 100 : -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return 1;
      // Only a wait with a limit can time out, and there is one only with a queue, so o.queue is
      // not null here.
      if (r == 0) {
        o.queue->pump();
        if (p.ended()) return write_all(o.out_fd, "ended\n") ? 0 : 0;
        continue;
      }
      // One byte at a time: the next dialog or box reads the lines after this one's.
      const ssize_t n = ::read(o.in_fd, buf, 1);
      if (n < 0 && errno == EINTR) continue;
      // Input that ends in the middle of a line still gets that line run as a command; the next
      // read then finds nothing pending and returns 1.
      if (n <= 0) {
        if (pending.empty()) return 1;
        pending += '\n';
        break;
      }
      pending.append(buf, size_t(n));
    }
    // Searched again because the loop can also be left by the break above, with nl still npos.
    nl = pending.find('\n');
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!write_all(o.out_fd, plain_command(p, line))) return 1;
  }
}

namespace {

// The state of one full-screen dialog. The focus is an index while handlers may change the
// controls, so it can go stale: move_focus then starts again at the first control that takes
// input, and key checks it against the size.
struct screen_s {
  presenter_i& p;
  const terminal_options_s& o;
  int focus = -1;  // index into the controls

  std::vector<int> focusable() {
    std::vector<int> f;
    const auto& cs = p.model().controls();
    for (size_t i = 0; i < cs.size(); ++i)
      if (takes_input(cs[i])) f.push_back(int(i));
    return f;
  }

  void move_focus(int step) {
    const std::vector<int> f = focusable();
    if (f.empty()) {
      focus = -1;
      return;
    }
    size_t at = 0;
    while (at < f.size() && f[at] != focus) ++at;
    // The focus is on none of them, as at the start, where it is -1: the first one gets it,
    // whatever the direction.
    if (at == f.size()) {
      focus = f[0];
      return;
    }
    // Stepping back is adding size - 1, which keeps the unsigned sum from going below zero. With
    // three controls, back from 0 is (0 + 3 + 2) % 3 = 2 and on from 2 is (2 + 3 + 1) % 3 = 0.
    focus = f[(at + f.size() + size_t(step < 0 ? f.size() - 1 : 1)) % f.size()];
  }

  // Paints everything from the model each time, so nothing has to record what changed; refresh
  // sends the terminal only the differences. Rows below the screen are left out, as there is no
  // scrolling.
  void draw() {
    erase();
    int row = 0;
    if (const std::u16string cap = p.caption(); !cap.empty()) {
      attron(A_BOLD);
      mvaddstr(row, 1, u8(cap).c_str());
      attroff(A_BOLD);
      row += 2;
    }
    const auto& cs = p.model().controls();
    for (size_t i = 0; i < cs.size() && row < LINES; ++i) {
      const control_s& c = cs[i];
      if (!c.visible) continue;
      const bool focused = int(i) == focus;
      if (focused) attron(has_colors() ? COLOR_PAIR(3) : A_REVERSE);
      if (!c.enabled) attron(A_DIM);
      std::string text;
      switch (c.kind) {
        // The underscore marks where typing goes, as the terminal's own cursor is hidden.
        case control_kind_e::edit: text = "[" + shown_text(c) + "_]"; break;
        case control_kind_e::button: text = "< " + u8(c.text) + " >"; break;
        case control_kind_e::check: text = std::string("[") + (c.check ? "x" : " ") + "] " + u8(c.text); break;
        case control_kind_e::radio: text = std::string("(") + (c.check ? "*" : " ") + ") " + u8(c.text); break;
        case control_kind_e::progress: text = progress_bar(c, COLS > 12 ? COLS - 12 : 1); break;
        default: text = u8(c.text); break;
      }
      // A text of several lines takes a row each: the next control comes below.
      for (size_t at = 0;;) {
        const size_t nl = text.find('\n', at);
        // For the last piece nl is npos, which as a length means the rest of the text.
        if (row < LINES) mvaddstr(row++, 2, text.substr(at, nl == std::string::npos ? nl : nl - at).c_str());
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      if (focused) attroff(has_colors() ? COLOR_PAIR(3) : A_REVERSE);
      if (!c.enabled) attroff(A_DIM);
      if (has_items(c.kind))
        for (size_t k = 0; k < c.items.size() && row < LINES; ++k) {
          if (int(k) == c.selection) attron(A_REVERSE);
          mvaddstr(row++, 4, u8(c.items[k]).c_str());
          if (int(k) == c.selection) attroff(A_REVERSE);
        }
    }
    // The bottom row is written after the controls, so it covers any that reach it. " Busy... "
    // fills columns 1 to 9, hence the status text starts at 11.
    if (const std::u16string st = p.status_line(); !st.empty()) mvaddstr(LINES - 1, 11, u8(st).c_str());
    if (o.queue && o.queue->cursor() == cursor_e::wait) {
      attron(A_REVERSE);
      mvaddstr(LINES - 1, 1, " Busy... ");
      attroff(A_REVERSE);
    }
    refresh();
  }

  // is_key tells a function key's code from a character, since their numbers overlap: ncurses'
  // KEY_BACKSPACE equals U+0107, a letter that can be typed.
  void key(wint_t k, bool is_key) {
    control_s* c = nullptr;
    if (focus >= 0 && size_t(focus) < p.model().controls().size())
      c = p.model().find(p.model().controls()[size_t(focus)].id);
    // Ctrl+L paints the whole terminal again: what another program wrote there goes.
    if (!is_key && k == 0x0C) {
      clearok(curscr, TRUE);
      return;
    }
    // Tab comes before the test for a control, so the focus can be found again when there is none.
    if (!is_key && k == L'\t') return move_focus(1);
    if (is_key && k == KEY_BTAB) return move_focus(-1);
    if (!c) return;
    const bool enter = (!is_key && (k == L'\n' || k == L'\r')) || (is_key && k == KEY_ENTER);
    switch (c->kind) {
      case control_kind_e::button:
        if (enter || (!is_key && k == L' ')) p.on_command(c->id);
        return;
      case control_kind_e::check:
        if (!is_key && k == L' ') {
          c->check = !c->check;
          p.on_changed(c->id);
        }
        return;
      case control_kind_e::radio:
        if (!is_key && k == L' ') {
          // Space only sets a radio, it never clears one as it does a check.
          c->check = 1;
          p.on_changed(c->id);
        }
        return;
      case control_kind_e::list:
      case control_kind_e::tree:
      case control_kind_e::combo:
        // Enter on a list is its double click, on a tree its selected item's
        // check box: the control's own command.
        if (enter && c->kind != control_kind_e::combo) return p.on_command(c->id);
        if (is_key && (k == KEY_UP || k == KEY_DOWN)) {
          // With nothing selected (-1), Down gives 0 and Up gives -2, which is refused. The
          // selection does not wrap at the ends, and on_changed is called only when it has moved.
          const int next = c->selection + (k == KEY_UP ? -1 : 1);
          if (next >= 0 && next < int(c->items.size()) && p.model().select(c->id, next)) {
            // A combo box shows the item chosen in its field, as its owner then reads it.
            if (c->kind == control_kind_e::combo) c->text = c->items[size_t(next)];
            p.on_changed(c->id);
          }
        }
        return;
      case control_kind_e::edit:
        if (enter) return move_focus(1);
        // Terminals differ in what Backspace sends: the key code, DEL (127) or BS (8).
        if ((is_key && k == KEY_BACKSPACE) || (!is_key && (k == 127 || k == 8))) {
          if (!c->text.empty()) {
            c->text.pop_back();
            // A character outside the basic plane is two units. U+1F600 is D83D DE00: once DE00 is
            // gone, D83D would be half a character, so it goes too.
            if (!c->text.empty() && (c->text.back() & 0xFC00) == 0xD800) c->text.pop_back();
            p.on_changed(c->id);
          }
          return;
        }
        if (!is_key && k >= 0x20 && k != 0x7F && c->text.size() < 1023) {
          // The text is UTF-16, so such a character is split into a surrogate pair: for U+1F600
          // the offset is 0xF600, whose upper bits 0x3D give D83D and lower bits 0x200 give DE00.
          if (k >= 0x10000) {
            c->text += char16_t(0xD800 + ((k - 0x10000) >> 10));
            c->text += char16_t(0xDC00 + ((k - 0x10000) & 0x3FF));
          } else {
            c->text += char16_t(k);
          }
          p.on_changed(c->id);
        }
        return;
      default: return;
    }
  }
};

// ncurses has one current screen per process. A dialog opened from another's
// handler draws on the screen the outer one opened (a second screen on the
// same terminal would leave the outer one's blank); on its return the outer
// one's colours, key wait and wait-cursor hook are given back and its loop
// draws it whole again. The front ends run on the window thread only.
SCREEN* open_screen = nullptr;

// What a nested dialog overwrites on the shared screen: colour pairs 1 to 3, the background and
// the key wait.
struct screen_state_s {
  short pairs[3][2] = {};
  chtype background = 0;
  int delay = -1;
};

screen_state_s save_screen_state() {
  screen_state_s st;
  // Pairs are counted from 1, as ncurses keeps pair 0 for the terminal's default colours.
  for (short i = 0; i < 3; ++i) pair_content(short(i + 1), &st.pairs[i][0], &st.pairs[i][1]);
  st.background = getbkgd(stdscr);
  st.delay = wgetdelay(stdscr);
  return st;
}

void restore_screen_state(const screen_state_s& st) {
  if (has_colors())
    for (short i = 0; i < 3; ++i) init_pair(short(i + 1), st.pairs[i][0], st.pairs[i][1]);
  bkgd(st.background);
  // A message box waits for keys without limit. Left so, the outer loop would sleep in get_wch and
  // its queue's timers would stand still until a key came.
  timeout(st.delay);
  curs_set(0);
}

}  // namespace

int run_full_screen(presenter_i& p, const terminal_options_s& o) {
  // A screen already open means that a handler of an outer dialog is calling: its screen is
  // borrowed and given back, not opened and closed.
  const bool nested = open_screen != nullptr;
  FILE* in = nullptr;
  FILE* out = nullptr;
  screen_state_s outer;
  if (nested) {
    outer = save_screen_state();
  } else {
    // ncurses decodes and writes wide characters by the process's locale, so this has to come
    // before newterm. It holds for the whole process and stays set afterwards.
    std::setlocale(LC_ALL, "");
    in = ::fdopen(::dup(o.in_fd), "r");
    // The streams own duplicates, so closing them at the end leaves the caller's descriptors open.
    out = ::fdopen(::dup(o.out_fd), "w");
    if (!in || !out) {
      if (in) std::fclose(in);
      if (out) std::fclose(out);
      return 1;
    }
    open_screen = newterm(nullptr, out, in);
    if (!open_screen) {
      std::fclose(in);
      std::fclose(out);
      return 1;
    }
    set_term(open_screen);
    // Keys arrive one by one without Enter and are not echoed; keypad turns the arrows' escape
    // sequences into single key codes.
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
  }
  if (has_colors() && o.colours) {
    start_color();
    const auto& c = *o.colours;
    init_pair(1, short(terminal_colour(c[8])), short(terminal_colour(c[5])));
    init_pair(2, short(terminal_colour(c[18])), short(terminal_colour(c[15])));
    init_pair(3, short(terminal_colour(c[14])), short(terminal_colour(c[13])));
    bkgd(COLOR_PAIR(1));
  } else if (has_colors()) {
    // Without given colours only the focus gets a pair of its own; the rest keeps the terminal's
    // colours.
    start_color();
    init_pair(3, COLOR_WHITE, COLOR_BLUE);
  }
  // Between keys the queue's timers run on.
  timeout(o.queue ? 100 : -1);
  screen_s sc{p, o};
  sc.move_focus(1);
  // A dialog takes the whole terminal, whatever a program started before wrote there.
  clearok(curscr, TRUE);
  // The wait cursor of a handler still at work shows before it returns.
  std::function<void(cursor_e)> outer_hook;
  // The hook refers to sc, a local, so the one it replaces is kept and must be put back before
  // this function returns.
  if (o.queue) outer_hook = o.queue->on_cursor_change([&sc](cursor_e) { sc.draw(); });
  int rc = 0;
  for (;;) {
    if (o.queue) o.queue->pump();
    if (p.ended()) break;
    sc.draw();
    wint_t k = 0;
    const int r = get_wch(&k);
    if (r == ERR) {
      // A time-out, or the input has gone.
      pollfd pfd{o.in_fd, POLLIN, 0};
      // Polling without a wait tells the two apart. A hang-up counts only when no input is left to
      // read, so keys typed before it are still handled.
      if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR)) && !(pfd.revents & POLLIN)) {
        rc = 1;
        break;
      }
      continue;
    }
    sc.key(k, r == KEY_CODE_YES);
  }
  if (o.queue) o.queue->on_cursor_change(std::move(outer_hook));
  // The screen belongs to the outer dialog, so it is not closed here. clearok makes the outer
  // loop's next draw repaint it whole.
  if (nested) {
    restore_screen_state(outer);
    clearok(curscr, TRUE);
    return rc;
  }
  // endwin still writes to the terminal through out, so the streams are closed last. Resetting
  // open_screen lets the next call open a new screen.
  endwin();
  delscreen(open_screen);
  open_screen = nullptr;
  std::fclose(in);
  std::fclose(out);
  return rc;
}

namespace {

// Shows a box as a dialog of one text and its buttons. Each button's id is the answer it stands
// for, so on_command only has to store the id.
class box_presenter_c final : public presenter_i {
 public:
  explicit box_presenter_c(const box_s& box) : _caption(box.caption) {
    _model.add(100, control_kind_e::static_text, box.text);
    for (int a : box_answers(box.style)) _model.add(a, control_kind_e::button, label(a));
  }
  control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override { answer = id; }
  bool ended() const override { return answer != 0; }
  // 0 means not answered yet, as no button id is 0; any other value ends the loop.
  int answer = 0;

 private:
  static std::u16string label(int a) {
    switch (a) {
      case IDOK: return u"OK";
      case IDCANCEL: return u"Cancel";
      case IDYES: return u"Yes";
      case IDNO: return u"No";
      case IDRETRY: return u"Retry";
      default: return u"?";
    }
  }
  control_model_c _model;
  std::u16string _caption;
};

}  // namespace

int terminal_message_box_c::show(const box_s& box) {
  box_presenter_c p(box);
  terminal_options_s o = _o;
  o.queue = nullptr;  // a box answers before the window thread goes on
  if (_plain)
    run_plain(p, o);
  else
    run_full_screen(p, o);
  // The loops' return values are not needed: with no answer, the input ended or the screen could
  // not be opened, and the same default as in show_box applies.
  if (p.answer != 0) return p.answer;
  return box_answers(box.style).size() == 1 ? IDOK : IDCANCEL;
}

}  // namespace ui
