// The wizard's start-up for the tests, until the program stands: the
// initialisation dialog, then the main frame in the terminal's line mode,
// over pages that keep the page protocol's defaults.
// Its commands come from "frame_script.txt" beside it, the answers of its
// message boxes from "frame_boxes.txt" (one button id a line), and what the
// front end shows goes to "frame_screen.txt". The exit code is the frame's.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../plain_pages_flow.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "recoverywizard/context.h"
#include "recoverywizard/frame.h"
#include "recoverywizard/init_dialogs.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"
#include "wizard_ui/terminal.h"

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
  wizard::CBDRWizard frame(q, 80, 25);
  frame.SetPageFlow(std::make_unique<wizard_test::plain_pages_flow_c>(&frame));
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
