// Programs the tests run to their end from an argument vector, without a shell:
// what a name or a value holds reaches the program as one argument, never as a command.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace ha_test {

// Runs a program by its argument vector (no shell); whether it exited 0.
inline bool run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the program (argv[0] its file) with its standard output into out and its
// standard error into err, each dropped when not given; its exit code (128 + the signal's
// number when a signal ended it), -1 when it did not start.
inline int run_output(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  if (!p.start(argv, o) || !p.wait(plat::process_c::infinite)) return -1;
  std::string dropped_out, dropped_err;
  p.take_output(out ? out : &dropped_out, err ? err : &dropped_err);
  uint32_t code = 0;
  return p.exit_code(&code) ? static_cast<int>(code) : -1;
}

// Runs the program (argv[0] looked up on the PATH) with input as its standard input and
// the "NAME=value" entries of environment over this process's; its standard output and
// error, as "2>&1" merges them, into out when given. The input is in the pipe before the
// program starts, so nothing is written to a reader that may have gone; an input larger
// than a pipe may hold (fs.pipe-max-size) is refused. Its exit code (128 + the signal's
// number when a signal ended it), -1 when it did not start.
inline int run_with_input(const std::vector<std::string>& args, const std::string& input, std::string* out = nullptr,
                          const std::vector<std::string>& environment = {}) {
  std::vector<std::string> env = environment;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& mine : environment) {
      const size_t eq = mine.find('=');
      replaced = replaced || (eq != std::string::npos && std::strncmp(*e, mine.c_str(), eq + 1) == 0);
    }
    if (!replaced) env.emplace_back(*e);
  }
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Both pipes above 2: a descriptor dup2'ed onto itself would keep its close-on-exec flag.
  const auto above_two = [](int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
  };
  int in[2], from[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  in[0] = above_two(in[0]);
  in[1] = above_two(in[1]);
  if (input.size() > 65536) ::fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(input.size()));
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  const bool written = input.empty() || ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in[1]);
  if (!written || ::pipe2(from, O_CLOEXEC) != 0) {
    ::close(in[0]);
    return -1;
  }
  from[0] = above_two(from[0]);
  from[1] = above_two(from[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  posix_spawn_file_actions_adddup2(&fa, from[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(from[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(from[0], buf, sizeof buf)) != 0;) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(from[0]);
  if (out) *out = text;
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace ha_test
