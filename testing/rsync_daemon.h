// A private rsync daemon on 127.0.0.1 for benchmarks that compare a copy with
// rsync: its configuration in a folder of the caller, one module ("data") at a
// directory, started in the foreground on a free port and stopped with SIGTERM.
// Programs run to their end with run_measured report their wall time and the
// resources of the whole process tree (wait4's rusage includes the children
// each process waited for, so a stopped daemon reports its connections too).
//
//   ha_test::rsync_daemon_c daemon(work + "/rsyncd", replica_dir);
//   ASSERT_TRUE(daemon.start()) << daemon.failure();
//   auto client = ha_test::run_measured({"rsync", "-aHS", "--stats", source + "/", daemon.url()});
//   ha_test::measured_s server = daemon.stop();
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ha_test {

struct measured_s {
  int status = -1;       // raw wait status; -1 when it could not be started or waited for
  double wall_s = 0;     // from the start to the end of the wait
  double cpu_s = 0;      // user and system time of the process and its waited-for children
  long max_rss_kb = 0;   // the largest resident set among them
  std::string output;    // stdout and stderr
};

// Runs argv[0] (searched in PATH) with the rest as arguments until it ends.
measured_s run_measured(const std::vector<std::string>& argv);

class rsync_daemon_c {
 public:
  // dir: a folder for the configuration, lock, log and output (made if missing).
  rsync_daemon_c(std::string dir, std::string module_path);
  ~rsync_daemon_c();  // kills a daemon still running
  rsync_daemon_c(const rsync_daemon_c&) = delete;
  rsync_daemon_c& operator=(const rsync_daemon_c&) = delete;

  // Starts the daemon and waits (bounded) until it greets on its port.
  bool start();
  // "rsync://127.0.0.1:<port>/data/"
  std::string url() const;
  uint16_t port() const { return _port; }
  pid_t pid() const { return _pid; }
  const std::string& failure() const { return _failure; }
  // SIGTERM and wait; the daemon's resources with its connections' (wall: its lifetime).
  measured_s stop();

 private:
  std::string _dir, _module;
  uint16_t _port = 0;
  pid_t _pid = -1;
  double _started = 0;
  std::string _failure;
};

}  // namespace ha_test
