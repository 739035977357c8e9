// The kit tools copype.cmd, dism.exe, oscdimg.exe and expand.exe: one program
// that acts as the tool whose name it was started under. Under its own name,
// "winpe_tool --install-kit" lays the ADK with its tools out on drive C of the
// host root (HA_HOST_ROOT), as a building machine has it (./run.sh recovery).
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "winpe/kit.h"

int main(int argc, char** argv) {
  const std::string program_file = argc > 0 ? argv[0] : "";
  std::string name = program_file;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (name == "winpe_tool" && argc == 2 && std::string(argv[1]) == "--install-kit") {
    char self[PATH_MAX];
    std::string why;
    if (::realpath("/proc/self/exe", self) != nullptr && winpe::install_kit(winpe::kit_fixture_s{}, self, &why)) return 0;
    const std::string m = "winpe_tool: the kit was not installed: " + (why.empty() ? std::string("no program path") : why) + "\n";
    (void)!::write(2, m.data(), m.size());
    return 1;
  }
  if (!winpe::is_tool_name(name)) {
    const std::string m = "winpe_tool: started as " + name + ", not as a kit tool\n";
    (void)!::write(2, m.data(), m.size());
    return 1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  const int rc = winpe::run_tool(name, args, &out, &err, program_file);
  (void)!::write(1, out.data(), out.size());
  (void)!::write(2, err.data(), err.size());
  return rc;
}
