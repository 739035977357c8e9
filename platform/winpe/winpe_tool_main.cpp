// The kit tools copype.cmd, dism.exe, oscdimg.exe and expand.exe: one program
// that acts as the tool whose name it was started under.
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
