// The restore page for the cross-process tests, the wizard's terminal front
// end in line mode on this program's terminal:
//   wizard_restore_program DEVINJECT_SO
// The page is entered once (its injection server started), then
// "<root>/restore.ready" is written; the window thread serves the engine's
// requests, and the driver input dialog runs in line mode on standard input
// and output. The page's Next writes "<root>/next.done". After it, a line
// "quit" (or the input's end) ends the page and the program;
// "<root>/restore.done" is written last.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/host_root.h"
#include "recoverywizard/context.h"
#include "recoverywizard/inject_dialog.h"
#include "recoverywizard/page_tdx_rest.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"
#include "wizard_ui/terminal.h"

namespace {

// The wizard's frame as the page sees it: its buttons and the Next command.
class frame_c final : public ui::presenter_i {
 public:
  explicit frame_c(ui::message_queue_c& q) : _q(q) {
    for (int id : {wizard::ctl_frame_back, wizard::ctl_frame_next, wizard::ctl_frame_cancel})
      _model.add(id, ui::control_kind_e::button);
  }
  ui::control_model_c& model() override { return _model; }
  void on_command(int id) override {
    if (id != wizard::ctl_frame_next) return;
    std::ofstream(plat::host_root() + "/next.done") << "next";
    next = true;
    _q.wake();
  }
  bool ended() const override { return false; }
  std::atomic<bool> next{false};

 private:
  ui::message_queue_c& _q;
  ui::control_model_c _model;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ui::resources_c res;
  std::string why;
  if (!res.load_file(std::string(WIZARD_RES_DIR) + "/recoverywizardRes.ENU.res", &why)) return 3;
  ui::resources_scope_c res_scope(res);
  ui::message_queue_c q;
  ui::terminal_options_s term;
  term.in_fd = 0;
  term.out_fd = 1;
  term.queue = &q;
  ui::terminal_message_box_c boxes(term, true);
  ui::message_box_scope_c box_scope(boxes);
  wizard::CDRContextImp ctx(&q, nullptr);
  wizard::context_scope_c ctx_scope(ctx);
  ctx.SetRecoveryType(3);
  frame_c frame(q);
  {
    wizard::CPageTDXRest page(&q);
    page.set_inject_library(argv[1]);
    if (!page.Create(&frame)) return 4;
    page.set_input_dialog(wizard::MakeInjectInputDialog(q, "", [&](ui::presenter_i& p) { ui::run_plain(p, term); }));
    page.OnEnter();
    q.run_modal([&] { return !page.starting(); });
    page.join_worker();
    if (!page.server_running()) return 5;
    std::ofstream(plat::host_root() + "/restore.ready") << "ready";
    q.run_modal([&] { return frame.next.load(); });
    // The dialog has had the terminal; the line that ends the run comes after it.
    std::atomic<bool> quit{false};
    std::thread reader([&] {
      std::string line;
      for (char c = 0; ::read(0, &c, 1) == 1;) {
        if (c != '\n' && c != '\r') {
          if (line.size() < 64) line += c;
          continue;
        }
        if (line == "quit") break;
        line.clear();
      }
      quit = true;
      q.wake();
    });
    q.run_modal([&] { return quit.load(); });
    reader.join();
  }
  std::ofstream(plat::host_root() + "/restore.done") << "0";
  return 0;
}
