// recoverywizard: the recovery wizard of the recovery medium, in a text
// console. Full screen by default; "--plain" runs every dialog in line mode
// (the controls listed, one command a line on standard input). The wizard's
// own switches are "/SelLanguage" (choose and apply the language only) and
// "/migonly".
#include <string>
#include <vector>

#include "platform/utf.h"
#include "recoverywizard/app.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/message_queue.h"
#include "wizard_ui/terminal.h"

int main(int argc, char** argv) {
  bool plain = false;
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--plain") plain = true;
    else args.push_back(plat::utf8_to_utf16(argv[i]));
  }
  ui::message_queue_c queue;
  ui::terminal_options_s term;
  term.in_fd = 0;
  term.out_fd = 1;
  ui::terminal_message_box_c boxes(term, plain);
  ui::message_box_scope_c box_scope(boxes);
  wizard::CRecoverywizardApp app(queue, term, plain);
  app.InitInstance(args);
  return app.ExitInstance();
}
