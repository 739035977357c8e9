// Captures the cim_reply target's seeds from a real cimd: the client makes the
// target's calls (logon, a query, a get and a method) to another host served
// by cimd, through a relay that records what cimd sent back. Run by hand after
// a change of the wire format:
//   cim_seed_capture platform/cim/fuzz/corpus
// writes <corpus>/cim_reply/cimd_*.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cim/cim.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/scm.h"

namespace {

// Returns a listening or a connected stream socket that the caller must close, or -1 with nothing
// left open.
int unix_socket(const std::string& path, bool listen) {
  sockaddr_un addr{};
  // The path must leave room for its terminating NUL, which the copy below includes.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const bool ok = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0
                         : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One client connection relayed to cimd; what cimd sent, once both sides closed.
std::string relay_one(int listener, const std::string& cimd_socket) {
  std::string from_cimd;
  // The wait is bounded, so a client that never connects costs ten seconds and an empty result
  // instead of blocking the join in main for good.
  pollfd waiting{listener, POLLIN, 0};
  const int client = ::poll(&waiting, 1, 10000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  const int server = client < 0 ? -1 : unix_socket(cimd_socket, false);
  if (server < 0) {
    if (client >= 0) ::close(client);
    return from_cimd;
  }
  // Index 0 is the client and 1 is cimd, so 1 - i is always the opposite end.
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1]) {
    // Ten seconds without traffic, or a failed poll, ends the relay; what was recorded so far is
    // still returned.
    if (::poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll reports hangups and errors even with events set to 0, so the open flag is what keeps
      // a finished side from being read again.
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // End of input closes just one direction: the other end sees no more data, while its own
        // bytes keep flowing. A reply still on its way after the client has finished sending is
        // therefore recorded.
        open[i] = false;
        fds[i].events = 0;
        ::shutdown(fds[1 - i].fd, SHUT_WR);
        continue;
      }
      // Only cimd's bytes are kept, since the seed is the peer's side of the stream. They are
      // recorded before forwarding, so a client that has gone away does not shorten the seed.
      if (i == 1) from_cimd.append(buf, size_t(n));
      for (ssize_t at = 0; at < n;) {
        // send may take only part of the buffer, so the loop goes on from the first unsent byte.
        const ssize_t w = ::send(fds[1 - i].fd, buf + at, size_t(n - at), MSG_NOSIGNAL);
        if (w <= 0) break;
        at += w;
      }
    }
  }
  ::close(client);
  ::close(server);
  return from_cimd;
}

// The fuzz target's calls, against PEER.
void target_calls(const char* password, const char* ns) {
  std::shared_ptr<cim::services> s;
  // When the logon or the namespace is refused, the capture holds just the replies up to that
  // point.
  if (cim::services::connect("PEER", "fuzz", password, ns, &s) != cim::S_OK || !s) return;
  std::unique_ptr<cim::enumerator> e;
  if (s->exec_query("SELECT * FROM Win32_Service", &e) == cim::S_OK && e) {
    std::shared_ptr<cim::object> o;
    while (e->next(&o) == cim::S_OK && o) {
    }
  }
  std::shared_ptr<cim::object> got;
  // The results here and below are ignored: the calls are made for the replies they draw through
  // the relay.
  s->get_object("Win32_Service.Name=\"vmms\"", &got);
  std::shared_ptr<cim::object> out;
  s->exec_method("Win32_Service.Name=\"vmms\"", "StopService", nullptr, &out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cim_seed_capture CORPUS_DIR\n");
    return 2;
  }
  const std::filesystem::path out = std::filesystem::path(argv[1]) / "cim_reply";
  std::filesystem::create_directories(out);
  char server_tmpl[] = "/tmp/cim_seed_server_XXXXXX", client_tmpl[] = "/tmp/cim_seed_client_XXXXXX";
  if (!::mkdtemp(server_tmpl) || !::mkdtemp(client_tmpl)) return 1;
  // Copied only now because mkdtemp writes the final names into the templates.
  const std::string server_root = server_tmpl, client_root = client_tmpl;

  // The served host: the account the target logs on with, and the service it asks for.
  plat::set_host_root(server_root);
  // The account and the service go in while the host root is the server's, and before cimd is
  // started on that same directory.
  if (plat::net_user_add(nullptr, u"fuzz", u"Fuzz-password-94", plat::UF_NORMAL_ACCOUNT) != 0) return 1;
  plat::scm::service_config_s vmms;
  vmms.name = "vmms";
  vmms.display_name = "Hyper-V Virtual Machine Management";
  vmms.command_line = "\"C:\\Windows\\system32\\vmms.exe\"";
  if (!plat::scm::create_service(vmms)) return 1;
  // Forked before any relay thread exists, so the child starts from a single-threaded process.
  const pid_t cimd = ::fork();
  if (cimd == 0) {
    ::execl(CIMD_PATH, CIMD_PATH, "--root", server_root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string cimd_socket = server_root + "/platform/cim.sock";
  struct stat st{};
  // Waits up to 500 × 10 ms, about five seconds, for the socket to appear. If it never does, the
  // relay cannot connect, the first capture is empty and the run ends with 1.
  for (int i = 0; i < 500 && ::stat(cimd_socket.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // From here this process acts as the client host, whose hosts.cfg leads PEER to the relay's
  // socket instead of cimd's.
  plat::set_host_root(client_root);
  std::filesystem::create_directories(client_root + "/cim");
  const std::string relay_socket = client_root + "/relay.sock";
  std::ofstream(client_root + "/cim/hosts.cfg") << "PEER " << relay_socket << "\n";
  const int listener = unix_socket(relay_socket, true);
  int rc = listener < 0 ? 1 : 0;
  const struct {
    const char* name;
    const char* password;
    const char* ns;
  } sessions[] = {
      {"cimd_session", "Fuzz-password-94", "root/cimv2"},
      {"cimd_wrong_password", "Wrong-password-94", "root/cimv2"},
      {"cimd_missing_namespace", "Fuzz-password-94", "root/missing"},
  };
  for (const auto& s : sessions) {
    if (rc) break;
    std::string got;
    // The relay needs its own thread because the client calls block on the replies it forwards.
    // The string it fills is read only after the join.
    std::thread relay([&] { got = relay_one(listener, cimd_socket); });
    target_calls(s.password, s.ns);
    relay.join();
    // An empty capture stops the run without writing a file for this session; seeds already
    // written by earlier ones stay.
    if (got.empty()) {
      std::fprintf(stderr, "cim_seed_capture: nothing from cimd for %s\n", s.name);
      rc = 1;
      break;
    }
    std::ofstream(out / s.name, std::ios::binary).write(got.data(), std::streamsize(got.size()));
    std::printf("%s: %zu bytes\n", (out / s.name).c_str(), got.size());
  }
  if (listener >= 0) ::close(listener);
  ::kill(cimd, SIGTERM);
  ::waitpid(cimd, nullptr, 0);
  std::filesystem::remove_all(server_root);
  std::filesystem::remove_all(client_root);
  return rc;
}
