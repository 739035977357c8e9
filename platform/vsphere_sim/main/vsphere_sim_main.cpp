// vsphere_sim --root <host root> --listen 127.0.0.1:<port> --product esxi|vcenter [--plain]
#include <csignal>
#include <cstdio>
#include <string>

#include "vsphere_sim/vsphere_sim.h"

int main(int argc, char** argv) {
  std::string root, listen = "127.0.0.1:0", product;
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plain") plain = true;
    else if (i + 1 < argc && a == "--root") root = argv[++i];
    else if (i + 1 < argc && a == "--listen") listen = argv[++i];
    else if (i + 1 < argc && a == "--product") product = argv[++i];
    else {
      std::fprintf(stderr, "usage: vsphere_sim --root <dir> --listen 127.0.0.1:<port> --product esxi|vcenter [--plain]\n");
      return 2;
    }
  }
  if (root.empty()) {
    std::fprintf(stderr, "vsphere_sim: --root is needed\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return vsphere_sim::run(root, listen, product, plain);
}
