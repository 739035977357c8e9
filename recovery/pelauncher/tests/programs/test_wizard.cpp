// The recovery wizard of the launcher's tests. Each run appends its arguments
// to "wizard_argv.log" beside it and takes the first line of
// "wizard_script.txt" beside it: "<exit code> <1: set the finish event>";
// without a line it exits 0 and sets the event. With "restage" beside it,
// it stages Patch\\again.dll as a patch would.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "named_event/named_event.h"
#include "platform/host_root.h"

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  {
    std::ofstream log(dir + "wizard_argv.log", std::ios::app);
    log << "run";
    for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
    log << '\n';
  }
  std::vector<std::string> lines;
  {
    std::ifstream in(dir + "wizard_script.txt");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  int code = 0, set = 1;
  if (!lines.empty()) {
    std::istringstream(lines.front()) >> code >> set;
    lines.erase(lines.begin());
    std::ofstream out(dir + "wizard_script.txt", std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
  }
  if (std::ifstream(dir + "restage")) {
    ::mkdir((dir + "Patch").c_str(), 0755);
    std::ofstream(dir + "Patch/again.dll") << "again";
  }
  if (set) {
    plat::named_event_c ev;
    if (ev.open_existing("Global\\recoverywizardFinish")) ev.set();
  }
  return code;
}
