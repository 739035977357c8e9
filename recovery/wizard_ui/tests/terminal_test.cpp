// The terminal front end: the line mode through a pipe, and the full screen
// under tmux, each driving a three-control dialog to its presenter.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/host_root.h"
#include "platform/process.h"
#include "tmux_session.h"
#include "wait_for.h"
#include "wizard_ui/terminal.h"

namespace {

// Runs dialogs through the line mode and the full screen. Line-mode tests call the front end in
// this process, mostly with pipes as its input and output, or start the three-control program with
// a script as standard input. Full-screen tests start that program under tmux, send keys and poll
// the screen, because drawing happens in another process. Outcomes come back through the
// presenter's fields or through a result file, which the program renames into place once written,
// so that its presence means it is complete.
class dialog_c final : public ui::presenter_i {
 public:
  dialog_c() {
    _model.add(1000, ui::control_kind_e::static_text, u"Name:");
    _model.add(1001, ui::control_kind_e::edit);
    // A password edit is printed as stars, one for each character: s3cret shows as ******.
    _model.add(1002, ui::control_kind_e::edit).password = true;
    _model.add(1003, ui::control_kind_e::list);
    _model.set_items(1003, {u"first", u"second"});
    _model.add(1004, ui::control_kind_e::button, u"Off");
    // Disabled so that a press on it can be seen to be refused.
    _model.enable(1004, false);
    _model.add(1, ui::control_kind_e::button, u"OK");
  }
  ui::control_model_c& model() override { return _model; }
  void on_command(int id) override {
    // Taken at the press, which shows that the edit's text reached the model before the command
    // ran.
    pressed_with = _model.text(1001);
    if (id == 1) _ended = true;
  }
  void on_changed(int id) override { changed.push_back(id); }
  bool ended() const override { return _ended; }
  std::u16string pressed_with;
  std::vector<int> changed;

 private:
  ui::control_model_c _model;
  bool _ended = false;
};

// A file that cannot be opened gives an empty string, so a missing result fails the comparison.
std::string file_text(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PlainTerminal, CommandsThroughAPipeReachThePresenter) {
  dialog_c d;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Accepted and refused lines are mixed: item 5 of two, a disabled button, a static and an
  // unknown word must each give an error and let the run go on to the last press.
  const std::string script =
      "set 1001 Ada Lovelace\nset 1002 s3cret\nselect 1003 1\nselect 1003 5\npress 1004\npress 1000\nfrob 1\npress 1\n";
  // Written whole before anyone reads; this works because the script is far smaller than a pipe's
  // buffer.
  ASSERT_EQ(::write(in[1], script.data(), script.size()), ssize_t(script.size()));
  ::close(in[1]);
  ui::terminal_options_s o;
  o.in_fd = in[0];
  o.out_fd = out[1];
  std::string written;
  // Drains the output while run_plain writes it; otherwise a full pipe would block the run.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) written.append(buf, size_t(n));
  });
  EXPECT_EQ(ui::run_plain(d, o), 0);
  ::close(out[1]);
  // Returns only because the write end is closed by now: read then gives 0 and the thread's loop
  // ends.
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_EQ(d.pressed_with, u"Ada Lovelace");
  // One entry for each accepted set or select; the refused select 1003 5 adds none and leaves the
  // selection at 1.
  EXPECT_EQ(d.changed, (std::vector<int>{1001, 1002, 1003}));
  EXPECT_EQ(d.model().selection(1003), 1);
  EXPECT_NE(written.find("1001 edit \"Ada Lovelace\""), std::string::npos) << written;
  EXPECT_NE(written.find("1002 edit \"******\""), std::string::npos) << written;
  // The password must appear nowhere in the output, neither in the control list nor in a reply.
  EXPECT_EQ(written.find("s3cret"), std::string::npos);
  EXPECT_NE(written.find("  > 1 second"), std::string::npos);
  EXPECT_NE(written.find("error: no item 5 in control 1003"), std::string::npos);
  EXPECT_NE(written.find("error: control 1004 is disabled"), std::string::npos);
  EXPECT_NE(written.find("error: control 1000 is no button"), std::string::npos);
  EXPECT_NE(written.find("error: unknown command frob"), std::string::npos);
  EXPECT_NE(written.find("ended\n"), std::string::npos);
}

TEST(PlainTerminal, TheEndOfTheInputEndsTheRun) {
  dialog_c d;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "set 1001 x", 10), 10);  // the last line without its end
  ::close(in[1]);
  const int null = ::open("/dev/null", O_WRONLY);
  ui::terminal_options_s o;
  o.in_fd = in[0];
  o.out_fd = null;
  // 1 when the input runs out before the dialog has ended, against 0 when the dialog ended itself.
  EXPECT_EQ(ui::run_plain(d, o), 1);
  ::close(in[0]);
  ::close(null);
  EXPECT_EQ(d.model().text(1001), u"x");
  EXPECT_FALSE(d.ended());
}

TEST(PlainTerminal, TheProgramDrivenThroughAPipe) {
  // TMPDIR must be set, since a std::string cannot be made from a null pointer.
  const std::string result = std::string(std::getenv("TMPDIR")) + "/plain_result";
  const std::string script = std::string(std::getenv("TMPDIR")) + "/script";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is opened below.
  std::ofstream(script) << "set 1001 Grace\npress 1\n";
  // The program's standard input is the script: no shell between.
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  // The child takes over descriptor 0, so the script stands in for the test's own standard input
  // just around start, and the saved one is put back afterwards.
  const int saved = ::dup(0);
  const int fd = ::open(script.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 0);
  ::close(fd);
  const bool started = p.start({plat::program_file_dir() + "/wizard_ui_three_controls", "--plain", result}, o);
  ::dup2(saved, 0);
  ::close(saved);
  // Checked only now, because a return before the restore would leave the test process reading the
  // script.
  ASSERT_TRUE(started);
  ASSERT_TRUE(p.wait(60'000));
  // Starts as something other than success, so the 0 below must come from exit_code.
  uint32_t code = 99;
  ASSERT_TRUE(p.exit_code(&code));
  EXPECT_EQ(code, 0u);
  std::string out, err;
  p.take_output(&out, &err);
  EXPECT_NE(out.find("1000 static \"Name:\""), std::string::npos) << out;
  EXPECT_EQ(file_text(result), "Grace");
}

TEST(FullScreenTerminal, TypingAndPressingUnderTmuxReachThePresenter) {
  const std::string result = std::string(std::getenv("TMPDIR")) + "/screen_result";
  ha_test::tmux_c tmux("dialog");
  // Program and argument apart: tmux runs them without a shell.
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "dialog", "-x", "80", "-y", "24",
                        plat::program_file_dir() + "/wizard_ui_three_controls", result}));
  // Keys are sent only once the button is on the screen, which shows that the dialog is up.
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("< OK >") != std::string::npos; }))
      << tmux.screen();
  const std::string first = tmux.screen();
  EXPECT_NE(first.find("Three controls"), std::string::npos);
  EXPECT_NE(first.find("Name:"), std::string::npos);
  // The edit has the focus first: type, Tab to the button, Enter.
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "-l", "Ada"}));
  // The focused edit shows its cursor as an underscore after the text.
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("[Ada_]") != std::string::npos; }))
      << tmux.screen();
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "BSpace"}));
  // Ada loses its last letter and gains an e, which gives the Ade expected in the file.
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "-l", "e"}));
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "Tab", "Enter"}));
  struct stat st {};
  ASSERT_TRUE(ha_test::wait_for([&] { return ::stat(result.c_str(), &st) == 0; })) << tmux.screen();
  EXPECT_EQ(file_text(result), "Ade");
}

// Up and Down in a combo box choose its item and show it in its field, which its owner
// reads: Down, Tab to the button, Enter gives the second place.
TEST(FullScreenTerminal, DownInAComboBoxShowsTheChosenItemInItsField) {
  const std::string result = std::string(std::getenv("TMPDIR")) + "/combo_result";
  ha_test::tmux_c tmux("dialog");
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "dialog", "-x", "80", "-y", "24",
                        plat::program_file_dir() + "/wizard_ui_three_controls", "--combo", result}));
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("< OK >") != std::string::npos; }))
      << tmux.screen();
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "Down"}));
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "Tab", "Enter"}));
  struct stat st {};
  ASSERT_TRUE(ha_test::wait_for([&] { return ::stat(result.c_str(), &st) == 0; })) << tmux.screen();
  EXPECT_EQ(file_text(result), "D:\\");
}

// A list's or a tree's command (a double click, a tree item's check box) in
// line mode: "press" as for a button; a static stays no button.
TEST(PlainTerminal, PressOnAListOrTreeRunsItsCommand) {
  struct tree_dialog_c final : ui::presenter_i {
    tree_dialog_c() {
      model_.add(10, ui::control_kind_e::tree);
      model_.set_items(10, {u"driver 1", u"driver 2"});
      model_.add(11, ui::control_kind_e::list);
      model_.add(12, ui::control_kind_e::static_text);
    }
    ui::control_model_c& model() override { return model_; }
    void on_command(int id) override { commands.push_back(id); }
    bool ended() const override { return false; }
    ui::control_model_c model_;
    std::vector<int> commands;
  } d;
  // Only the first line of the reply is compared; what follows the ok is left open.
  EXPECT_EQ(ui::plain_command(d, "select 10 1").substr(0, 3), "ok\n");
  EXPECT_EQ(ui::plain_command(d, "press 10").substr(0, 3), "ok\n");
  EXPECT_EQ(ui::plain_command(d, "press 11").substr(0, 3), "ok\n");
  EXPECT_EQ(ui::plain_command(d, "press 12"), "error: control 12 is no button\n");
  // Neither the select nor the refused press on the static ran a command.
  EXPECT_EQ(d.commands, (std::vector<int>{10, 11}));
}

TEST(PlainTerminal, AMessageBoxAsksForItsButtons) {
  // 7 is No and 6 is Yes. 2 would be Cancel, which a yes/no box does not offer, so that press is
  // passed over and the next line answers. Input that ends without an answer counts as Cancel all
  // the same.
  const struct {
    const char* input;
    int answer;
  } cases[] = {{"press 7\n", ui::IDNO}, {"press 2\npress 6\n", ui::IDYES}, {"", ui::IDCANCEL}};
  for (const auto& c : cases) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::write(in[1], c.input, std::strlen(c.input)), ssize_t(std::strlen(c.input)));
    ::close(in[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ui::terminal_options_s o;
    o.in_fd = in[0];
    o.out_fd = null;
    // True asks for the line mode; the three-control program passes false for its full-screen box.
    ui::terminal_message_box_c boxes(o, true);
    EXPECT_EQ(boxes.show({0, u"Question", u"Go on?", ui::MB_YESNO, 1033}), c.answer) << c.input;
    ::close(in[0]);
    ::close(null);
  }
}

// Red is the low byte of the value, then green, then blue. The expected results add 1 for red, 2
// for green and 4 for blue, each when its byte is over half.
TEST(TerminalColours, NearestOfTheEight) {
  EXPECT_EQ(ui::terminal_colour(0xFFFFFF), 7);
  EXPECT_EQ(ui::terminal_colour(0x000000), 0);
  // The strongest part, blue at 0x6A = 106, is under half, so this comes out black.
  EXPECT_EQ(ui::terminal_colour(0x6A240A), 0);
  EXPECT_EQ(ui::terminal_colour(0x0000FF), 1);   // red
  EXPECT_EQ(ui::terminal_colour(0xFF4000), 4);   // blue
  // Red 0x8D = 141 and green 0xC5 = 197 count, blue 0x3F = 63 does not: 1 + 2 = 3.
  EXPECT_EQ(ui::terminal_colour(0x3FC58D), 3);   // red and green over half
}

TEST(FullScreenTerminal, TheWaitCursorShowsAsBusyWhileTheHandlerWorks) {
  const std::string dir = std::getenv("TMPDIR");
  const std::string result = dir + "/busy_result", fifo = dir + "/busy_fifo";
  ::unlink(fifo.c_str());
  // mkfifo fails on a name that exists, hence the unlink before it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ha_test::tmux_c tmux("dialog");
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "dialog", "-x", "80", "-y", "24",
                        plat::program_file_dir() + "/wizard_ui_three_controls", result, fifo}));
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("< Work >") != std::string::npos; }))
      << tmux.screen();
  // Absent before the press, so a later sighting must come from the handler.
  EXPECT_EQ(tmux.screen().find("Busy"), std::string::npos);
  // From the edit past OK to Work: its handler holds the wait cursor until
  // it reads from the FIFO.
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "Tab", "Tab", "Enter"}));
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("Busy...") != std::string::npos; }))
      << tmux.screen();
  // Opening a FIFO blocks until both ends are opened, so this lets the handler's own open return;
  // the byte then ends its read.
  const int fd = ::open(fifo.c_str(), O_WRONLY);  // the handler has it open for reading
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  // The handler puts the former cursor back, and the busy mark has to go with it.
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("Busy") == std::string::npos; }))
      << tmux.screen();
  ::unlink(fifo.c_str());
}

}  // namespace

// A box opened from a dialog's handler: when it closes the dialog is on the
// screen again and takes keys. A text of several lines keeps to its rows.
TEST(FullScreenTerminal, TheOuterDialogIsBackAfterAnInnerBoxCloses) {
  const std::string result = std::string(std::getenv("TMPDIR")) + "/nested_result";
  ha_test::tmux_c tmux("dialog");
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "dialog", "-x", "80", "-y", "24",
                        plat::program_file_dir() + "/wizard_ui_three_controls", "--nested", result}));
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("< Box >") != std::string::npos; }))
      << tmux.screen();
  // Each line of the two-line text on a row of its own, the edit below them.
  EXPECT_NE(tmux.screen().find("\n  First line\n  Second line\n  [_]\n"), std::string::npos) << tmux.screen();
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "Tab", "Tab", "Enter"}));
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("Inner box") != std::string::npos; }))
      << tmux.screen();
  // The inner box takes the whole screen; nothing of the outer dialog shows around it.
  EXPECT_EQ(tmux.screen().find("Name:"), std::string::npos);
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "Enter"}));
  ASSERT_TRUE(ha_test::wait_for([&] {
    // One capture serves all three checks, since separate ones could fall on either side of a
    // redraw.
    const std::string s = tmux.screen();
    return s.find("Inner box") == std::string::npos && s.find("Three controls") != std::string::npos &&
           s.find("< Box >") != std::string::npos;
  })) << tmux.screen();
  // From Box round to the edit, then OK.
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "Tab"}));
  // The focus was still on Box after the inner box closed, so one Tab has wrapped round to the
  // edit.
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "-l", "Bo"}));
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("[Bo_]") != std::string::npos; }))
      << tmux.screen();
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "dialog", "Tab", "Enter"}));
  struct stat st {};
  ASSERT_TRUE(ha_test::wait_for([&] { return ::stat(result.c_str(), &st) == 0; })) << tmux.screen();
  // The typed text in the file shows that keys reach the outer dialog again and that its OK still
  // works.
  EXPECT_EQ(file_text(result), "Bo");
}
