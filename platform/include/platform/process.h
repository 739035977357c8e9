// Child processes started from argument vectors, with their standard output
// and standard error optionally captured, and local accounts to run them in.
//
//   plat::process_c p;
//   plat::process_options_s o;
//   o.capture = true;
//   if (p.start({"/bin/echo", "hi"}, o) && p.wait(5000)) p.take_output(&out, &err);
//
// Every child leads a process group of its own, so terminating it ends the
// programs it started as well. Captured output is read while the child runs,
// so a child never blocks on a full pipe.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_wait.h"

namespace plat {

// A process's state letter ('R', 'S', 'Z', ...) and start time (clock ticks
// after boot) from /proc/<pid>/stat; false when there is no such process,
// including one that ends while it is read.
bool process_stat(long pid, char* state, uint64_t* start_ticks);

// A local account, as a logon yields it.
struct account_s {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  // uid 0, or a member of the root, "sudo", "wheel" or "admin" group.
  bool administrator = false;
};

// Checks the password of a local account (the domain must be empty, "." or
// this host's name). Needs root; otherwise ERROR_PRIVILEGE_NOT_HELD. A wrong
// name, password or domain gives ERROR_LOGON_FAILURE.
bool logon_account(const char* domain, const char* user, const char* password, account_s* out);

struct process_options_s {
  bool capture = false;    // standard output and error into memory
  uint32_t pipe_size = 0;  // bytes of each pipe; 0 the system's default
  const account_s* run_as = nullptr;  // another account (root only)
  // Bytes kept of each captured stream; 0: 16 MiB. Past it the first and
  // the last half are kept, with a line between them that tells how many
  // bytes were left out.
  uint64_t output_limit = 0;
  // "NAME=value" entries the child gets over the inherited environment.
  std::vector<std::string> environment = {};
  // The child starts with no signal blocked and SIGPIPE at its default, as
  // a program a service manager starts (this process may block its stop
  // signals, which an exec would pass on).
  bool default_signals = false;
};

class process_c {
 public:
  static constexpr uint32_t infinite = INFINITE_WAIT;

  process_c();
  ~process_c();
  process_c(const process_c&) = delete;
  process_c& operator=(const process_c&) = delete;

  // argv[0] is the program file. A file the system cannot execute itself (a
  // script without "#!") runs through /bin/sh with the same arguments. False
  // with the last error set when nothing started; a started process is closed
  // first.
  bool start(const std::vector<std::string>& argv, const process_options_s& options);
  bool started() const;
  pid_t pid() const;
  // True when the process has ended within ms milliseconds (infinite: no limit).
  bool wait(uint32_t ms);
  // The exit code once ended; false while it runs.
  bool exit_code(uint32_t* code);
  // Kills the process and its group; its exit code becomes code. False when
  // it had already ended or never started.
  bool terminate(uint32_t code);
  bool capturing() const;
  // The captured output (within the limit) once the process has ended; waits
  // until the pipes are closed. False when nothing was captured or it was taken.
  bool take_output(std::string* out, std::string* err);
  // Forgets the process: it keeps running and is reaped when it ends.
  void close();

  struct state_s;

 private:
  std::shared_ptr<state_s> _state;
};

}  // namespace plat
