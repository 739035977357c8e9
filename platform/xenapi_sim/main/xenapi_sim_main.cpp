// xenapi_sim --root <host root> --listen 127.0.0.1:<port> [--tls]
#include <csignal>
#include <cstdio>
#include <string>

#include "xenapi_sim/xenapi_sim.h"

int main(int argc, char** argv) {
  std::string root, listen = "127.0.0.1:0";
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") tls = true;
    else if (i + 1 < argc && a == "--root") root = argv[++i];
    else if (i + 1 < argc && a == "--listen") listen = argv[++i];
    else {
      std::fprintf(stderr, "usage: xenapi_sim --root <dir> --listen 127.0.0.1:<port> [--tls]\n");
      return 2;
    }
  }
  if (root.empty()) {
    std::fprintf(stderr, "xenapi_sim: --root is needed\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return xenapi_sim::run(root, listen, tls);
}
