// The wizard's start-up with the console and the patch command wired, for
// the launcher's patch road in the tests: as frame_program, and the
// Utilities menu opens the console, which runs the line of
// "frame_console.txt" beside the program; the patch folder the folder
// dialog would give is the line of "frame_patch_folder.txt".
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../plain_pages_flow.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "recoverywizard/frame.h"
#include "recoverywizard/init_dialogs.h"
#include "recoverywizard/patches.h"
#include "recoverywizard/run_box.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"
#include "wizard_ui/terminal.h"

namespace {
std::u16string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return plat::utf8_to_utf16(line);
}
}  // namespace

int main() {
  const std::string here = plat::program_file_dir() + "/";
  ui::resources_c res;
  std::string why;
  if (!res.load_file(std::string(WIZARD_RES_DIR) + "/recoverywizardRes.ENU.res", &why)) return 3;
  ui::resources_scope_c res_scope(res);
  ui::scripted_message_box_c boxes;
  std::ifstream answers(here + "frame_boxes.txt");
  for (int id; answers >> id;) boxes.answer(id);
  ui::message_box_scope_c box_scope(boxes);

  ui::message_queue_c q;
  wizard::CDRContextImp ctx(&q, nullptr);
  wizard::context_scope_c ctx_scope(ctx);
  {
    wizard::CInitDlg init(q);
    if (init.DoModal() != ui::IDOK) return 4;
  }
  const int in = ::open((here + "frame_script.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((here + "frame_screen.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) return 5;
  devinject::CDRLog log;
  wizard::CBDRWizard frame(q, 80, 25);
  frame.SetPageFlow(std::make_unique<wizard_test::plain_pages_flow_c>(&frame));
  wizard::frame_tools_s tools;
  tools.popup_menu = [](const auto&) { return wizard::cmd_run_box; };
  tools.run_box = [&] {
    wizard::CDRRunDlg console;
    console.OnInitDialog();
    console.model().set_text(wizard::ctl_run_command, first_line(here + "frame_console.txt"));
    console.on_command(ui::IDOK);
  };
  tools.apply_patches = [&] {
    wizard::patch_dialogs_s d;
    d.choose_folder = [&](const auto& check, std::u16string* chosen) {
      *chosen = first_line(here + "frame_patch_folder.txt");
      return check(*chosen);
    };
    wizard::ApplyPatches(frame, q, log, d);
  };
  frame.SetTools(tools);
  frame.OnInitDialog();
  ui::terminal_options_s o;
  o.in_fd = in;
  o.out_fd = out;
  o.queue = &q;
  ui::run_plain(frame, o);
  ::close(in);
  ::close(out);
  return frame.ended() ? frame.exit_code() : 6;
}
