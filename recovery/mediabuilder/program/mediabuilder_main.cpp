// The boot-media builder: the wizard in the terminal (--plain: line mode),
// or with arguments one ISO built from them, or the help alone.
//   mediabuilder [--plain] [/pf 1|2|3 /d C:\iso\pe.iso [/l EJ] [/a I|D] [/c FILE] [/b FOLDER]] [/?]
#include <cstring>
#include <string>
#include <vector>

#include "mediabuilder/mediabuilder_app.h"
#include "platform/utf.h"
#include "wizard_ui/message_box.h"

int main(int argc, char** argv) {
  mediabuilder::app_options_s o;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--plain") == 0) {
    o.plain = true;
    first = 2;
  }
  std::vector<std::u16string> args;
  for (int i = first; i < argc; ++i) args.push_back(plat::utf8_to_utf16(argv[i]));
  ui::terminal_message_box_c boxes(o.terminal, o.plain);
  ui::message_box_scope_c box_scope(boxes);
  mediabuilder::CMediaBuilderApp app(o);
  return app.InitInstance(args);
}
