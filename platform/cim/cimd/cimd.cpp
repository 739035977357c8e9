// cimd: serves this host's CIM repository to other hosts' clients.
//   cimd --root DIR      listens on DIR/platform/cim.sock (mode 0600, there once it listens)
// Each peer is served on its own connection objects, one thread each.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cim/cim.h"
#include "platform/filter_port.h"
#include "platform/host_root.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--root") != 0) {
    std::fprintf(stderr, "usage: cimd --root DIR\n");
    return 2;
  }
  plat::set_host_root(argv[2]);
  const std::string dir = plat::host_path("platform");
  const std::string path = dir + "/cim.sock";
  std::string why;
  const int fd = plat::make_dirs(dir) ? plat::listen_unix(path, SOCK_STREAM, &why) : -1;
  if (fd < 0) {
    std::fprintf(stderr, "cimd: no socket at %s: %s\n", path.c_str(), why.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) {
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    std::thread([peer] {
      cim::serve_peer(peer);
      ::close(peer);
    }).detach();
  }
}
