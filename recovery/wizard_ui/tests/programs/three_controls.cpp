// A dialog of three controls (a static, an edit and a button) on the
// terminal front end: pressing the button writes the edit's text to the
// result file and ends the dialog. With a FIFO a fourth control, "Work",
// holds the wait cursor until a byte can be read from the FIFO. With
// --nested a fourth control, "Box", opens a message box from its handler,
// and a text of two lines stands above the edit. With --combo the edit is a combo box of two
// places, its first one chosen.
//   wizard_ui_three_controls [--plain|--nested|--combo] RESULT_FILE
//   wizard_ui_three_controls RESULT_FILE BUSY_FIFO
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/utf.h"
#include "wizard_ui/terminal.h"

namespace {

class three_controls_c final : public ui::presenter_i {
 public:
  three_controls_c(std::string result, ui::message_queue_c* queue, std::string fifo, bool nested, bool combo)
      : _result(std::move(result)), _queue(queue), _fifo(std::move(fifo)), _nested(nested) {
    _model.add(1000, ui::control_kind_e::static_text, u"Name:");
    if (nested) _model.add(1002, ui::control_kind_e::rich_text, u"First line\nSecond line");
    if (combo) {
      _model.add(1001, ui::control_kind_e::combo, u"C:\\");
      _model.set_items(1001, {u"C:\\", u"D:\\"});
      _model.select(1001, 0);
    } else {
      _model.add(1001, ui::control_kind_e::edit);
    }
    _model.add(1, ui::control_kind_e::button, u"OK");
    if (_queue && !_nested) _model.add(2, ui::control_kind_e::button, u"Work");
    if (_nested) _model.add(3, ui::control_kind_e::button, u"Box");
  }
  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return u"Three controls"; }
  void on_command(int id) override {
    if (id == 2 && _queue) {
      const ui::cursor_e before = _queue->set_cursor(ui::cursor_e::wait);
      const int fd = ::open(_fifo.c_str(), O_RDONLY);  // until the test opens its end
      char byte = 0;
      if (fd >= 0) {
        (void)::read(fd, &byte, 1);
        ::close(fd);
      }
      _queue->set_cursor(before);
      return;
    }
    if (id == 3 && _nested) {
      ui::terminal_message_box_c boxes({}, false);
      boxes.show({0, u"Inner", u"Inner box", ui::MB_OK, 1033});
      return;
    }
    if (id != 1) return;
    // Whole or not at all: the test waits for the file's name.
    const std::string tmp = _result + ".tmp", text = plat::utf16_to_utf8(_model.text(1001));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), _result.c_str()) == 0) _ended = true;
  }
  bool ended() const override { return _ended; }

 private:
  ui::control_model_c _model;
  std::string _result;
  ui::message_queue_c* _queue;
  std::string _fifo;
  bool _nested;
  bool _ended = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool plain = argc == 3 && std::strcmp(argv[1], "--plain") == 0;
  const bool nested = argc == 3 && std::strcmp(argv[1], "--nested") == 0;
  const bool combo = argc == 3 && std::strcmp(argv[1], "--combo") == 0;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s [--plain|--nested|--combo] RESULT_FILE | RESULT_FILE BUSY_FIFO\n", argv[0]);
    return 2;
  }
  ui::message_queue_c queue;
  const bool busy = argc == 3 && !plain && !nested && !combo;
  three_controls_c dialog(argv[plain || nested || combo ? 2 : 1], busy || nested ? &queue : nullptr, busy ? argv[2] : "", nested,
                          combo);
  ui::terminal_options_s o;
  if (busy || nested) o.queue = &queue;
  return plain ? ui::run_plain(dialog, o) : ui::run_full_screen(dialog, o);
}
