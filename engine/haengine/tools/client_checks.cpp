/*
 * Turns two common client mistakes into a message: it probes the engine's address with a TCP
 * connection and looks for the deployment secret on disk. Both functions return an empty string
 * whenever they cannot name a definite cause.
 */
#include "client_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/unique_fd.h"
#include "transport/engine_proof.h"

namespace client_checks_n {

std::string nothing_listens(const std::string& ip, uint16_t port, std::chrono::milliseconds bound) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return {};
  plat::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  int err = 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    err = errno;
    // The socket does not block, so a pending connection is awaited for at most the bound;
    // SO_ERROR then gives its real outcome, since writability also follows a refusal.
    if (err == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return {};
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return {};
    }
  }
  // A successful connection leaves 0 here; other errors, such as an unreachable network, do not
  // prove that nobody listens.
  if (err != ECONNREFUSED) return {};
  const std::string p = std::to_string(port);
  return "nothing listens at " + ip + ":" + p + ": is the engine started with -p " + p + "?";
}

std::string missing_secret() {
  if (!engine_proof_n::enabled()) return {};
  const std::string path = plat::deploy_secret_path();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {};
  // A variable that is set but empty counts as not set.
  const char* named = std::getenv(plat::host_root_env);
  return "set HA_HOST_ROOT to the host root whose secrets/deployment.key the engines of the deployment share "
         "(there is none at " + path + (named && *named ? "" : "; HA_HOST_ROOT is not set") + ")";
}

}  // namespace client_checks_n
