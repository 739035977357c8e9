// ec2_sim --root <host root> --listen 127.0.0.1:<port>
#include <csignal>
#include <cstdio>
#include <string>

#include "ec2_sim/ec2_sim.h"

int main(int argc, char** argv) {
  std::string root, listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last, without its value, falls through to the usage text, so argv[++i] stays
    // in range.
    if (i + 1 < argc && a == "--root") root = argv[++i];
    else if (i + 1 < argc && a == "--listen") listen = argv[++i];
    else {
      std::fprintf(stderr, "usage: ec2_sim --root <dir> --listen 127.0.0.1:<port>\n");
      return 2;
    }
  }
  if (root.empty()) {
    std::fprintf(stderr, "ec2_sim: --root is needed\n");
    return 2;
  }
  // Writing to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  return ec2_sim::run(root, listen);
}
