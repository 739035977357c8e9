// vazed: the change-capture daemon of one host (its state below the host root,
// which HA_HOST_ROOT names).
//   vazed [--test-ops] [--approval-timeout-ms N] [--durable-within-ms N] [--ready-fd FD]
//   vazed --unit                 prints the systemd unit
//   vazed install [--unit-dir D] writes the unit (default /etc/systemd/system)
//   vazed -h | -v                usage | version
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fltlib/fltlib.h"
#include "platform/engine_version.h"
#include "platform/fault_fs.h"
#include "platform/host_root.h"
#include "platform/open_file_limit.h"
#include "platform/scm.h"
#include "vazed/event_queue.h"
#include "vazed/fuse_fs.h"
#include "vazed/port_server.h"

namespace {

std::string unit_text(const std::string& program) {
  return "[Unit]\n"
         "Description=Change-capture daemon of the replication engine\n"
         "Before=QVKeldraneTDXEngine.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "Environment=HA_HOST_ROOT=" +
         plat::host_root() +
         "\n"
         "ExecStart=\"" +
         program +
         "\"\n"
         "KillSignal=SIGTERM\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The descriptor table is grown while the daemon is one thread: grown later,
// each growth waits for an RCU grace period, every open of every thread stalled
// behind it (70 ms on a busy host, in the middle of a writer's stream, as each
// journal holds three descriptors until its sync).
void reserve_descriptors() {
  const int top = static_cast<int>(std::min<uint32_t>(plat::open_file_limit(), 4096)) - 1;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && top > fd && ::dup3(fd, top, O_CLOEXEC) == top) ::close(top);
  if (fd >= 0) ::close(fd);
}

std::string self_path() { return plat::program_file_dir() + "/" + plat::program_file_name(); }

const char* const usage_text =
    "usage: vazed [--approval-timeout-ms N] [--durable-within-ms N] [--ready-fd FD] [--test-ops]\n"
    "             [--test-faults] [--passthrough-reads] [--io-uring | --no-io-uring]\n"
    "       vazed --unit | install [--unit-dir DIR] | -h | -v\n"
    "Captures every change below the volumes of the host's volume table (<host root>/volumes.cfg)\n"
    "for the engine of that host, mounting each volume's directory over itself (FUSE; root and\n"
    "/dev/fuse). HA_HOST_ROOT must name the engine's host root.\n"
    "  --approval-timeout-ms N  an unapproved rename goes on after N ms (default 30000)\n"
    "  --durable-within-ms N    journals reach the disk at most N ms after a change (default 300,\n"
    "                           at most 60000; 0: each as it leaves); an application's fsync sooner\n"
    "  --passthrough-reads      a file opened read-only is read by the kernel from the file below\n"
    "                           (kernel 6.9 on); while one is, opens of it for writing through the\n"
    "                           mount fail with ETXTBSY\n"
    "  --io-uring               requests come over io_uring, a queue a processor, where the kernel\n"
    "                           takes them; by default where the fuse module's enable_uring is on\n"
    "  --no-io-uring            requests come over /dev/fuse whatever the fuse module offers\n"
    "  --ready-fd FD            writes \"ready\" to FD once it serves its port\n"
    "  --test-ops               serves the test operations\n"
    "  --test-claim-version V   with --test-ops: names build V to a connecting engine\n"
    "  --test-no-version        with --test-ops: answers a connecting engine's build query with\n"
    "                           nothing, as a driver that knows no such query\n"
    "  --test-faults            its disk fails or slows where <host root>/faults says, while it\n"
    "                           changes (the rules of platform/fault_fs.h)\n"
    "  --unit                   prints its systemd unit\n"
    "  install                  writes the unit to DIR (default /etc/systemd/system)\n"
    "  -h, --help               this text; nothing is started\n"
    "  -v, --version            its version\n"
    "Environment:\n"
    "  HA_HOST_ROOT             the engine's host root (required): its volumes.cfg names what is\n"
    "                           mounted; the engine loads the capture through <host root>/fltports\n"
    "  NOTIFY_SOCKET            systemd's: told READY=1 once the port is served\n"
    "One daemon runs per host root (<host root>/vazed/daemon.lock). It says on standard error what it\n"
    "mounts and where each capture group's journals go. SIGTERM or SIGINT stops it and unmounts.\n"
    "Exit status: 0 stopped, 2 an unknown argument, 3 refused to start (not root, no /dev/fuse, no\n"
    "usable host root, another daemon on the host root), 4 could not serve its port or mount.\n";

// The engine's state and the daemon's share one root: it must be named, not
// taken from where the program lies, and usable.
bool host_root_ok(std::string* why) {
  const char* named = std::getenv(plat::host_root_env);
  if (!named || !*named) {
    *why = "HA_HOST_ROOT is not set: set it to the host root of the engine whose volumes it captures";
    return false;
  }
  return plat::host_root_usable(why);
}

// One daemon per host root. The kernel drops the lock with its holder, so a
// mount at the volumes' directories while this daemon holds it is a dead
// daemon's, its own to clear; a second daemon would take a live one's.
bool hold_host_root(std::string* why) {
  const std::string path = plat::host_path("vazed/daemon.lock");
  plat::make_dirs(plat::host_path("vazed"));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *why = errno == EWOULDBLOCK ? "another capture daemon runs on the host root " + plat::host_root()
                                : "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  return true;  // held until the process ends
}

int install(const std::string& dir) {
  const std::string path = dir + "/vazed.service";
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "vazed: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string text = unit_text(self_path());
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "vazed: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("%s\n", path.c_str());
  return 0;
}

// FUSE needs both; say which is missing rather than fail later.
bool can_run(std::string* why) {
  if (::geteuid() != 0) {
    *why = "must run as root (FUSE mounts over the volumes' directories)";
    return false;
  }
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// The stop runs beside a deadline: whatever the engine does (files held open
// through a mount, a request that never ends), the daemon is gone within it,
// and a second signal does not wait for it. Past it the mounts are taken off
// their directories, their connections aborted, and the process ends.
constexpr auto stop_deadline = std::chrono::seconds(8);
// The process's own end after a stop (destructors, a sanitizer's check at
// exit) is bounded too.
constexpr auto exit_deadline = std::chrono::seconds(5);

// Where the fuse control file system goes when the system has not mounted
// it; set before the stop, never destroyed (the exit may be running).
const std::string* fuse_control_dir = nullptr;

// No destructor runs: a thread may still be inside the daemon's objects (an
// operation of a session that did not end), and destroying what it waits on
// would wait for it.
[[noreturn]] void end_now(const std::string& why) {
  vazed::log_line(why);
  for (const std::string& dir : vazed::mounted_dirs())
    if (::umount2(dir.c_str(), MNT_DETACH) != 0) vazed::log_line("cannot unmount " + dir + ": " + std::strerror(errno));
  // A thread of this process waiting on one of its own sessions would keep
  // the process from ending, as would any user's operation.
  vazed::abort_sessions(*fuse_control_dir);
  std::fflush(nullptr);
  ::_exit(1);
}

int stop_within(vazed::port_server_c& daemon, const sigset_t& signals, int sig) {
  vazed::log_line(std::string("stopping on ") + ::strsignal(sig));
  fuse_control_dir = new std::string(plat::host_path("vazed/fusectl"));
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread stopper([&] {
    daemon.stop();
    std::lock_guard<std::mutex> g(mu);
    stopped = true;
    cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + stop_deadline;
  bool again = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopped; })) break;
    }
    const timespec now{0, 0};
    again = ::sigtimedwait(&signals, nullptr, &now) > 0;
    if (again || std::chrono::steady_clock::now() >= deadline) break;
  }
  {
    std::lock_guard<std::mutex> g(mu);
    if (!stopped) end_now(again ? "a second signal: ending now" : "the stop did not end in time: ending now");
  }
  stopper.join();
  if (const size_t left = vazed::sessions_left())
    end_now(std::to_string(left) + " session(s) did not end with the stop: ending now");
  // Nothing of the daemon runs any more; whatever still holds the exit ends with it.
  // Real time, not the clock seam: it runs while the process's statics go.
  std::thread([] {
    std::this_thread::sleep_for(exit_deadline);
    end_now("the exit did not end in time: ending now");
  }).detach();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vazed::options_s options;
  int ready_fd = -1;
  bool test_faults = false;
  int uring = -1;  // by default as the fuse module offers
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (a == "-v" || a == "--version") {
      std::printf("vazed %s\n", plat::builtin_engine_version);
      return 0;
    }
  }
  std::string why;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--unit" || a == "install") && !host_root_ok(&why)) {
      std::fprintf(stderr, "vazed: no unit without its host root: %s\n", why.c_str());
      return 3;
    }
    if (a == "--unit") {
      std::fputs(unit_text(self_path()).c_str(), stdout);
      return 0;
    }
    if (a == "install") {
      std::string dir = "/etc/systemd/system";
      if (i + 2 < argc && std::string(argv[i + 1]) == "--unit-dir") dir = argv[i + 2];
      return install(dir);
    }
    if (a == "--test-ops") {
      options.test_ops = true;
    } else if (a == "--test-faults") {
      test_faults = true;
    } else if (a == "--test-claim-version" && i + 1 < argc) {
      options.claimed_version = argv[++i];
    } else if (a == "--test-no-version") {
      options.no_version = true;
    } else if (a == "--approval-timeout-ms" && i + 1 < argc) {
      options.approval_timeout_ms = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--durable-within-ms" && i + 1 < argc) {
      options.durable_within_ms = static_cast<uint32_t>(std::min(std::strtoul(argv[++i], nullptr, 10), 60000ul));
    } else if (a == "--passthrough-reads") {
      options.passthrough_reads = true;
    } else if (a == "--io-uring") {
      uring = 1;
    } else if (a == "--no-io-uring") {
      uring = 0;
    } else if (a == "--ready-fd" && i + 1 < argc) {
      ready_fd = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "vazed: unknown argument %s (vazed -h tells the others)\n", a.c_str());
      return 2;
    }
  }
  reserve_descriptors();
  if (!can_run(&why) || !host_root_ok(&why) || !hold_host_root(&why)) {
    std::fprintf(stderr, "vazed: refusing to start: %s\n", why.c_str());
    return 3;
  }
  // The signals are taken by this thread only; every other thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Never deleted: threads may still write while the process exits.
  if (test_faults) {
    auto* faults = new plat::fault_fs_c;
    faults->watch_file(plat::host_path("faults"));
    plat::install_fs(faults);
  }
  std::string said;
  options.uring = vazed::choose_uring(uring, "/sys/module/fuse/parameters/enable_uring", &said);
  vazed::log_line(said);
  vazed::port_server_c daemon(options);
  if (!daemon.start(&why)) {
    std::fprintf(stderr, "vazed: cannot start: %s\n", why.c_str());
    daemon.stop();
    return 4;
  }
  if (ready_fd >= 0) {
    (void)!::write(ready_fd, "ready\n", 6);
    ::close(ready_fd);
  }
  std::fprintf(stderr, "vazed: host root %s; the engine loads the capture through %s\n", plat::host_root().c_str(),
               plat::filter_manager_socket().c_str());
  // Whoever started it with a notify socket (a test, systemd) learns that the port is up.
  plat::scm::notify_systemd("READY=1");
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return stop_within(daemon, set, sig);
}
