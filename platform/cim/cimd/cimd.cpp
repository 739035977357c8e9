// cimd: serves this host's CIM repository to other hosts' clients.
//   cimd --root DIR      listens on DIR/platform/cim.sock (mode 0600)
// Each peer is served on its own connection objects, one thread each.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cim/cim.h"
#include "platform/host_root.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--root") != 0) {
    std::fprintf(stderr, "usage: cimd --root DIR\n");
    return 2;
  }
  plat::set_host_root(argv[2]);
  const std::string dir = plat::host_path("platform");
  const std::string path = dir + "/cim.sock";
  // Bound and listening under a name of its own, then renamed into place: a
  // client that finds the socket can connect at once.
  sockaddr_un addr{};
  std::string bound_at = path + "." + std::to_string(::getpid());
  if (bound_at.size() >= sizeof addr.sun_path) bound_at = path;  // too long for the suffix: in place
  if (!plat::make_dirs(dir) || path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "cimd: no place for %s\n", path.c_str());
    return 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bound_at.c_str(), bound_at.size() + 1);
  ::unlink(bound_at.c_str());
  // Bound under a umask that leaves the socket to this host's owner alone.
  const mode_t old = ::umask(0177);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::chmod(bound_at.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 ||
      (bound_at != path && ::rename(bound_at.c_str(), path.c_str()) != 0)) {
    std::perror("cimd");
    ::unlink(bound_at.c_str());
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
