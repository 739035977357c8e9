// Programs the tests run to their end from an argument vector, without a shell:
// what a name or a value holds reaches the program as one argument, never as a command.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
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

}  // namespace ha_test
