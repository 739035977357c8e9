// Test-only: an application's database service. It listens on a TCP port,
// answers each line "ping" with "pong <service>", and writes its process id
// to a file once it listens.
//
//   db_service <service name> <port> <pid file> [<address>]
//
// Started by the service manager's stand-in (HA_SCM_SERVICE set) it runs as
// that service: start pending, running once it listens, stopped after a
// stop control or SIGTERM. Started by hand it runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/scm.h"

namespace scm = plat::scm;

namespace {

std::string db_name, db_pid_file, db_address = "127.0.0.1";
int db_port = 0;
int db_wake = -1;
void* db_status = nullptr;

void db_report(uint32_t state, uint32_t exit_code = 0) {
  if (!db_status) return;
  scm::service_status_s s;
  s.service_type = scm::SERVICE_WIN32_OWN_PROCESS;
  s.current_state = state;
  s.controls_accepted = state == scm::SERVICE_RUNNING ? scm::SERVICE_ACCEPT_STOP : 0;
  s.win32_exit_code = exit_code;
  scm::set_service_status(db_status, s);
}

void db_stop() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(db_wake, &one, sizeof one);
}

void db_on_control(uint32_t control) {
  if (control == scm::SERVICE_CONTROL_STOP) db_stop();
}

void db_on_signal(int) { db_stop(); }

// Listens and answers until woken; 0, or the errno that kept it from listening.
int db_serve() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return errno;
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(db_port));
  if (::inet_pton(AF_INET, db_address.c_str(), &a.sin_addr) != 1) return EINVAL;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0) {
    const int e = errno;
    ::close(listener);
    return e;
  }
  std::ofstream(db_pid_file, std::ios::trunc) << ::getpid() << "\n";
  db_report(scm::SERVICE_RUNNING);
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {db_wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One request line (a peer that sends nothing waits at most two seconds).
    pollfd in = {c, POLLIN, 0};
    char buf[64] = {};
    if (::poll(&in, 1, 2000) == 1) {
      const ssize_t n = ::read(c, buf, sizeof buf - 1);
      if (n > 0 && std::strncmp(buf, "ping", 4) == 0) {
        const std::string answer = "pong " + db_name + "\n";
        [[maybe_unused]] ssize_t w = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(c);
  }
  ::close(listener);
  return 0;
}

void db_service_main(uint32_t, char16_t**) {
  db_status = scm::register_service_ctrl_handler(db_name, db_on_control);
  db_report(scm::SERVICE_START_PENDING);
  const int e = db_serve();
  db_report(scm::SERVICE_STOPPED, e ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: db_service <service name> <port> <pid file> [<address>]\n");
    return 2;
  }
  db_name = argv[1];
  db_port = std::atoi(argv[2]);
  db_pid_file = argv[3];
  if (argc == 5) db_address = argv[4];
  if (db_port <= 0 || db_port > 65535) return 2;
  scm::block_stop_signals();
  db_wake = ::eventfd(0, EFD_CLOEXEC);
  if (db_wake < 0) return 1;
  const char* as_service = std::getenv(scm::service_env);
  if (as_service && *as_service) return scm::start_service_ctrl_dispatcher(db_name, db_service_main) ? 0 : 1;
  if (!scm::start_stop_signal_watcher(db_on_signal)) return 1;
  const int e = db_serve();
  scm::end_stop_signal_watcher();
  return e ? 1 : 0;
}
