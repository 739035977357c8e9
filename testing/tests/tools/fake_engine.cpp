// A stand-in engine for the fixture's tests.
//   fake_engine ready    appends a line to $HA_HOST_ROOT/starts, says READY=1, runs until SIGTERM
//   fake_engine silent   writes to stderr and never becomes ready
//   fake_engine fail     writes to stderr and exits 3 before it is ready
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void notify(const char* text) {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (!sock || !*sock || std::strlen(sock) >= sizeof(sockaddr_un::sun_path)) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t len = std::strlen(sock);
  std::memcpy(a.sun_path, sock, len);
  if (a.sun_path[0] == '@') a.sun_path[0] = 0;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&a),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (mode == "fail") {
    std::fprintf(stderr, "fake_engine: the configuration is broken\n");
    return 3;
  }
  if (mode == "silent") {
    std::fprintf(stderr, "fake_engine: cannot listen\n");
    std::fflush(stderr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  }
  const char* root = std::getenv("HA_HOST_ROOT");
  std::ofstream(std::string(root ? root : ".") + "/starts", std::ios::app) << ::getpid() << "\n";
  notify("STATUS=Starting");
  notify("READY=1\nSTATUS=Listening");
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("fake_engine: stopped\n");
  return 0;
}
