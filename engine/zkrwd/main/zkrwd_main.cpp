// zkrwd: the rewind-overlay daemon of the host root the environment names
// (platform/host_root.h). Serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/host_root.h"
#include "zkrwd/daemon.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Every thread the daemon starts inherits the mask: the signal comes here only.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  zkrwd::daemon_c daemon;
  std::string why;
  if (!daemon.start(&why)) {
    std::fprintf(stderr, "zkrwd: %s (host root %s)\n", why.c_str(), plat::host_root().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  daemon.stop();
  return 0;
}
