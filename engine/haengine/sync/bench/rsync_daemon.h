// A private rsync daemon for the block benchmark: its own configuration,
// module and port in a folder of its own, in the foreground, stopped (and
// reaped) by its destructor.
//
//   rsync_daemon_c daemon(dir, module_dir);
//   if (!daemon.start()) ...;
//   // rsync ... rsync://127.0.0.1:<daemon.port()>/data/big.bin
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class rsync_daemon_c {
 public:
  // dir: where the configuration, pid and log files go; module_dir: the
  // module "data" (read-write).
  rsync_daemon_c(std::string dir, std::string module_dir) : _dir(std::move(dir)), _module(std::move(module_dir)) {}
  ~rsync_daemon_c() { stop(); }
  rsync_daemon_c(const rsync_daemon_c&) = delete;
  rsync_daemon_c& operator=(const rsync_daemon_c&) = delete;

  bool start() {
    _port = _free_port();
    if (_port == 0) return false;
    const std::string conf = _dir + "/rsyncd.conf";
    // The daemon runs as this user, whoever that is.
    std::ofstream(conf) << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid() << "\nlog file = " << _dir << "/rsyncd.log\npid file = " << _dir
                        << "/rsyncd.pid\n[data]\n    path = " << _module << "\n    read only = no\n";
    std::vector<std::string> args = {"rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
                                     "--port=" + std::to_string(_port), "--config=" + conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&_pid, "rsync", nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Ready once it listens.
    for (int i = 0; i < 500; ++i) {
      if (_listening()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
  }
  pid_t pid() const { return _pid; }
  uint16_t port() const { return _port; }

 private:
  static uint16_t _free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }
  bool _listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(_port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string _dir, _module;
  pid_t _pid = -1;
  uint16_t _port = 0;
};
