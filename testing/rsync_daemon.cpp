/*
 * Runs child processes with their output sent to a file and measures them by wall clock and by the
 * resource usage the kernel returns when they are reaped. One-shot programs and the rsync daemon
 * share the same spawn and wait helpers. The daemon's process id tells the states apart: it is
 * positive from a successful spawn until the child is stopped or given up, and -1 otherwise, so
 * start, stop and the destructor act on it. A start counts as successful once the child is alive
 * and its port sends the rsync greeting.
 */
#include "rsync_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine_process.h"
#include "wait_for.h"

extern char** environ;

namespace ha_test {
namespace {

// Steady clock, so a change of the system time can't distort a measured span; only differences
// between two calls mean anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts argv with stdout and stderr to out_path; -1 on failure.
pid_t spawn_to(const std::vector<std::string>& argv, const std::string& out_path) {
  // The pointers borrow the strings of argv, which outlive the spawn call; the list has to end
  // with a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open of descriptor 1: both then share one file offset, so output and errors
  // append instead of overwriting each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Fills in the times and the status; if the wait fails, only the wall time is set and status keeps
// its -1.
void wait_measured(pid_t pid, double started, measured_s& m) {
  rusage ru{};
  int status = 0;
  pid_t r;
  while ((r = ::wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
  }
  m.wall_s = now_s() - started;
  if (r != pid) return;
  m.status = status;
  m.cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  m.max_rss_kb = ru.ru_maxrss;
}

bool greets(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    char buf[16] = {};
    // Waits for the full 8 bytes, since a stream may deliver the greeting in pieces.
    ok = ::recv(fd, buf, 8, MSG_WAITALL) == 8 && std::string(buf, 8) == "@RSYNCD:";
  }
  ::close(fd);
  return ok;
}

}  // namespace

measured_s run_measured(const std::vector<std::string>& argv) {
  measured_s m;
  char tmpl[] = "/tmp/run_measured_XXXXXX";
  // Creates a file with a unique name; the child opens it again by that name, so this descriptor
  // isn't needed.
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return m;
  ::close(fd);
  const double started = now_s();
  const pid_t pid = spawn_to(argv, tmpl);
  if (pid > 0) wait_measured(pid, started, m);
  m.output = read_all(tmpl);
  ::unlink(tmpl);
  return m;
}

rsync_daemon_c::rsync_daemon_c(std::string dir, std::string module_path)
    : _dir(std::move(dir)), _module(std::move(module_path)) {}

rsync_daemon_c::~rsync_daemon_c() {
  if (_pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
}

bool rsync_daemon_c::start() {
  std::error_code ec;
  std::filesystem::create_directories(_dir, ec);
  // As the caller's own user, no chroot: the module is a private folder.
  std::ofstream(_dir + "/rsyncd.conf")
      << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid() << "\nlock file = " << _dir
      << "/rsyncd.lock\nlog file = " << _dir << "/rsyncd.log\npid file = " << _dir << "/rsyncd.pid\n"
      << "[data]\npath = " << _module << "\nread only = no\nnumeric ids = yes\n";
  ::unlink((_dir + "/rsyncd.pid").c_str());
  // Another process can take the free port before the daemon binds it, so a new port is picked on
  // each of up to five attempts.
  for (int attempt = 0; attempt < 5 && _pid < 0; ++attempt) {
    _port = free_port();
    _started = now_s();
    _pid = spawn_to({"rsync", "--daemon", "--no-detach", "--address=127.0.0.1", "--port=" + std::to_string(_port),
                     "--config=" + _dir + "/rsyncd.conf"},
                    _dir + "/rsyncd.out");
    // A program that can't be spawned won't be helped by another port.
    if (_pid < 0) break;
    const pid_t pid = _pid;
    const bool up = wait_for(
        [&] {
          if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;  // ended (port taken meanwhile)
          return greets(_port);
        });
    // The wait also ends when the child has exited, so check that it still exists and that the
    // port answers.
    if (up && ::kill(pid, 0) == 0 && greets(_port)) return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    _pid = -1;
  }
  _failure = "rsync daemon did not start: " + read_all(_dir + "/rsyncd.out") + read_all(_dir + "/rsyncd.log");
  return false;
}

std::string rsync_daemon_c::url() const { return "rsync://127.0.0.1:" + std::to_string(_port) + "/data/"; }

measured_s rsync_daemon_c::stop() {
  measured_s m;
  if (_pid < 0) return m;
  ::kill(_pid, SIGTERM);
  wait_measured(_pid, _started, m);
  // The child is reaped; the destructor must not signal this id again.
  _pid = -1;
  m.output = read_all(_dir + "/rsyncd.out");
  return m;
}

}  // namespace ha_test
