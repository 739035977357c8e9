// xenapi_sim --root <host root> --listen 127.0.0.1:<port> [--tls] [--guest <vm uuid> <its host root>]
//            [--guests-answer]
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/host_root.h"
#include "xenapi_sim/xenapi_sim.h"

int main(int argc, char** argv) {
  std::string root, listen = "127.0.0.1:0", guest;
  bool tls = false, guests_answer = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") tls = true;
    else if (a == "--guests-answer") guests_answer = true;
    else if (i + 1 < argc && a == "--root") root = argv[++i];
    else if (i + 1 < argc && a == "--listen") listen = argv[++i];
    else if (i + 2 < argc && a == "--guest" && argv[i + 2][0] == '/') {
      // The guest's engine runs over that host root: its disks are made there.
      guest = argv[++i];
      plat::set_host_root(argv[++i]);
    }
    else {
      std::fprintf(stderr, "usage: xenapi_sim --root <dir> --listen 127.0.0.1:<port> [--tls] [--guest <vm uuid> <absolute dir>] [--guests-answer]\n");
      return 2;
    }
  }
  if (root.empty()) {
    std::fprintf(stderr, "xenapi_sim: --root is needed\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return xenapi_sim::run(root, listen, tls, guest, guests_answer);
}
