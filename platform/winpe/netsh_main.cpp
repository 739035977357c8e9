// netsh.exe and ipconfig.exe of Windows PE: one program that acts as the tool
// whose name it was started under.
#include <unistd.h>

#include <string>
#include <vector>

#include "winpe/netsh.h"

int main(int argc, char** argv) {
  std::string name = argc > 0 ? argv[0] : "";
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int rc = 1;
  if (name == "netsh")
    rc = winpe::run_netsh(args, &out, &err);
  else if (name == "ipconfig")
    rc = winpe::run_ipconfig(args, &out, &err);
  else
    err = "netsh_tool: started as " + name + ", neither netsh nor ipconfig\n";
  // Both tools print their refusals on standard output with the rest, where
  // the callers' logs take them.
  out += err;
  (void)!::write(1, out.data(), out.size());
  return rc;
}
