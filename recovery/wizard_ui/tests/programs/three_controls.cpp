// A dialog of three controls (a static, an edit and a button) on the
// terminal front end: pressing the button writes the edit's text to the
// result file and ends the dialog.
//   wizard_ui_three_controls [--plain] RESULT_FILE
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
  explicit three_controls_c(std::string result) : _result(std::move(result)) {
    _model.add(1000, ui::control_kind_e::static_text, u"Name:");
    _model.add(1001, ui::control_kind_e::edit);
    _model.add(1, ui::control_kind_e::button, u"OK");
  }
  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return u"Three controls"; }
  void on_command(int id) override {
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
  bool _ended = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool plain = argc == 3 && std::strcmp(argv[1], "--plain") == 0;
  if (argc != (plain ? 3 : 2)) {
    std::fprintf(stderr, "usage: %s [--plain] RESULT_FILE\n", argv[0]);
    return 2;
  }
  three_controls_c dialog(argv[argc - 1]);
  ui::terminal_options_s o;
  return plain ? ui::run_plain(dialog, o) : ui::run_full_screen(dialog, o);
}
