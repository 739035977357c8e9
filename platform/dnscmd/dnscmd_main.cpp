// dnscmd [//hostroot:<dir>] <server> <verb> <zone> ... (dnscmd/dnscmd.h).
#include <iostream>

#include "dnscmd/dnscmd.h"
#include "platform/host_root.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0].rfind("//hostroot:", 0) == 0) {
    plat::set_host_root(args[0].substr(11));  // the host it acts for
    args.erase(args.begin());
  }
  std::string out, err;
  const int code = dnscmd::run(args, &out, &err);
  std::cout << out << std::flush;
  std::cerr << err << std::flush;
  return code;
}
