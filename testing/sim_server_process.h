// A simulated server of the tests (the fake vSphere endpoint, the simulated
// XenAPI host, the simulated EC2 endpoint) in a process of its own: started with its arguments, ready once
// it prints its "listening <port>" line (its port file written by then; one
// that ends first closes the pipe), stopped by SIGTERM.
//
//   sim_server_process_c p;
//   p.start({XENAPI_SIM_PATH, "--root", root, "--listen", "127.0.0.1:0"});
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace ha_test {

class sim_server_process_c {
 public:
  sim_server_process_c() = default;
  ~sim_server_process_c() { stop(); }
  sim_server_process_c(const sim_server_process_c&) = delete;
  sim_server_process_c& operator=(const sim_server_process_c&) = delete;

  // Waits at most a minute for the line.
  void start(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (_pid > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0 && ::read(out[0], &c, 1) == 1)
      line += c;
    ::close(out[0]);
  }
  void stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    ::waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

 private:
  pid_t _pid = -1;
};

}  // namespace ha_test
