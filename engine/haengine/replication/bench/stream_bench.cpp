// Journal streaming across real engine processes, against a plain socket copy
// of the same bytes in the same run.
//
// A writer makes one file of STREAM_BENCH_BYTES (default 128 MiB) in 64 KiB
// writes under the master's root (the program `haengine` with the `vazed`
// capture daemon); the journals reach a replica engine (and, for "cascade", a
// replica of that replica) over loopback. The baselines send the same bytes in
// 64 KiB writes over one TCP hop ("copy1") or two with a relay process that
// also keeps the bytes ("copy2"); every side writes its file and syncs it at
// the end, as the engine makes received data durable.
//
// Cases (STREAM_BENCH_CASES, comma separated; default all):
//   copy1, copy2        the plain copies
//   lsyncd              Debian's lsyncd watching the writer's directory (inotify, "CloseWrite or Modify",
//                       delay 0: STREAM_BENCH_LSYNCD_INOTIFY, STREAM_BENCH_LSYNCD_DELAY) and pushing with
//                       rsync -a --whole-file into a private rsync daemon on loopback
//   sync                two engines, journals sent one at a time ("SendJournalAsync" off)
//   async1/15/100       two engines, "SendJournalAsync" with "WaitJournalQueueLength" 1, 15, 100
//   cascade             master -> replica -> replica, window 15 on both senders
// Each case runs STREAM_BENCH_RUNS times (default 3), rounds interleaved; the
// medians are printed with ratios to the plain copy over as many hops.
//
// Per case: throughput (bytes over the time from the first write until the last
// host holds them all), lag (for every 4 MiB mark, the time between the master
// writing it and the last host holding it: median and maximum), CPU per MB on
// each host (/proc/<pid>/stat: "master" is its engine, "master_capture" the
// `vazed` daemon and the writer) and how many capture journals the stream took.
//
// Journals are cut by the capture's rotation ("VazeRotateJournalTimeout",
// STREAM_BENCH_ROTATE seconds, default 1), not by size: a journal holds what
// the writer wrote in one period. STREAM_BENCH_PACE_MIBS paces every writer
// (the plain copies' too) at that many MiB per second, so that journals hold
// about that many MiB each. STREAM_BENCH_TRACE adds lines to the engines'
// trace configuration ("DefaultLoggingRank all"), STREAM_BENCH_ENGINE_CFG to every
// engine's settings ("JournalReadingChunkLength = 16777216").
//
// STREAM_BENCH_VAZED_ARGS adds options to the capture daemon's ("--io-uring": its
// requests over io_uring where the fuse module's enable_uring is on).
//
// STREAM_BENCH_BASELINE_BIN names the folder of another build's `haengine` and
// `vazed` (main's release tree, say): every engine case runs again with them in
// each round, printed as "<case>@base", the two in turn (this build first in odd
// rounds), so both meet the same load.
//
// STREAM_BENCH_WARM_UP=1 starts the engines' timing once a first small
// change has reached the last host.
//
// STREAM_BENCH_FILES splits the stream into that many files of equal size,
// written one after the other (the plain copies still send one stream).
//
// Data goes under STREAM_BENCH_DIR (default $TMPDIR or /tmp), removed after each run.
//
// A delayed link: STREAM_BENCH_KID_NETNS names a network namespace (a path such
// as /run/netns/ha_dlb) where every replica and plain-copy receiver runs, with
// STREAM_BENCH_MASTER_IP and STREAM_BENCH_KID_IP the two ends' addresses
// (default 127.0.0.1); run the bench in the master's namespace
// (scripts/delay_link.sh run ...). Only the master's hop crosses the link.
// Must run as root with /dev/fuse (the capture daemon mounts over the master's drive).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "engine_process.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "rsync_daemon.h"
#include "scenario_file.h"
#include "wait_for.h"

namespace {

using namespace ha_bench;
constexpr size_t chunk = 64 * 1024;
constexpr uint64_t mark_step = 4ull << 20;

// The byte at offset i of the stream: the same on every path.
void fill(char* buf, uint64_t offset, size_t n) {
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(((offset + i) * 7919 / 13) % 251);
}

uint64_t file_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// utime + stime of a process in milliseconds (with the children it waited for:
// cutime + cstime); 0 when it is gone.
double process_cpu_ms(pid_t pid, bool children = false) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 17 && in >> field; ++i)
    if (i == 14 || i == 15 || (children && (i == 16 || i == 17))) ticks += std::stoull(field);
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

bool sync_file_and_dir(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return false;
  const int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) return false;
  const bool ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------- plain copy processes

// sd_notify: one datagram to $NOTIFY_SOCKET (an abstract name starts with '@').
void notify_ready() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t len = std::min(std::strlen(name), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path, name, len);
  if (a.sun_path[0] == '@') a.sun_path[0] = '\0';
  const char text[] = "READY=1";
  ::sendto(fd, text, sizeof text - 1, 0, reinterpret_cast<sockaddr*>(&a),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

std::string kid_ip() { return env_text("STREAM_BENCH_KID_IP", "127.0.0.1"); }
std::string master_ip() { return env_text("STREAM_BENCH_MASTER_IP", "127.0.0.1"); }

in_addr_t address_of(const std::string& ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) {
    std::fprintf(stderr, "stream_bench: bad address %s\n", ip.c_str());
    std::exit(2);
  }
  return a.s_addr;
}

// Receivers all run on the kid's side.
int listen_on(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address_of(kid_ip());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  return fd;
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address_of(kid_ip());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

// --receive PORT FILE [NEXT_PORT]: takes one connection, keeps every byte in
// FILE (and passes it on to NEXT_PORT when given), syncs the file at the end,
// prints its CPU time and exits.
int receive_main(uint16_t port, const std::string& path, uint16_t next_port) {
  const int l = listen_on(port);
  notify_ready();
  const int in = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  const int out = next_port ? connect_to(next_port) : -1;
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (in < 0 || fd < 0) return 2;
  std::vector<char> buf(chunk);
  for (;;) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 3;
    if (r == 0) break;
    if (!write_all(fd, buf.data(), static_cast<size_t>(r))) return 4;
    if (out >= 0 && !write_all(out, buf.data(), static_cast<size_t>(r))) return 5;
  }
  if (!sync_file_and_dir(fd, path)) return 6;
  ::close(fd);
  if (out >= 0) {
    // The next hop's end of stream; its own sync is its business.
    ::shutdown(out, SHUT_WR);
    char c;
    while (::read(out, &c, 1) > 0) {
    }
    ::close(out);
  }
  ::close(in);
  std::printf("cpu_ms=%.1f\n", own_cpu_ms(RUSAGE_SELF));
  return 0;
}

// ---------------------------------------------------------------- measurement

struct sample_s {
  double seconds = 0;  // first write until the last host holds every byte
  double lag_median = 0, lag_max = 0;
  std::map<std::string, double> cpu_ms_per_mb;  // host -> CPU ms per MB
  uint64_t journals = 0;                         // capture journals the stream took (engines)
  bool ok = false;
  std::string failure;
};

// Times at which the writer passed each 4 MiB mark, and at which the watched
// file reached it.
class marks_c {
 public:
  explicit marks_c(uint64_t bytes) : _written(bytes / mark_step + 1), _held(bytes / mark_step + 1) {}
  void written(uint64_t offset, steady::time_point t) {
    while (_next_written < _written.size() && (_next_written + 1) * mark_step <= offset) _written[_next_written++] = t;
  }
  void held(uint64_t size, steady::time_point t) {
    while (_next_held < _held.size() && (_next_held + 1) * mark_step <= size) _held[_next_held++] = t;
  }
  void lags(double* median, double* max) const {
    std::vector<double> l;
    for (size_t i = 0; i < std::min(_next_written, _next_held); ++i)
      l.push_back(std::chrono::duration<double>(_held[i] - _written[i]).count());
    std::sort(l.begin(), l.end());
    *median = l.empty() ? 0 : l[l.size() / 2];
    *max = l.empty() ? 0 : l.back();
  }

 private:
  std::vector<steady::time_point> _written, _held;
  size_t _next_written = 0;
  size_t _next_held = 0;  // read once the watcher ended
};

// Polls the last host's files every 5 ms until they hold bytes together or the deadline.
class watcher_c {
 public:
  watcher_c(std::vector<std::string> paths, uint64_t bytes, marks_c& marks, std::chrono::seconds limit)
      : _thread([this, paths = std::move(paths), bytes, &marks, limit] {
          const auto end = steady::now() + limit;
          while (!_stop && steady::now() < end) {
            uint64_t s = 0;
            for (const std::string& p : paths) s += file_size(p);
            const auto t = steady::now();
            marks.held(s, t);
            if (s >= bytes) {
              _done_at = t;
              _done = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  watcher_c(const std::string& path, uint64_t bytes, marks_c& marks, std::chrono::seconds limit)
      : watcher_c(std::vector<std::string>{path}, bytes, marks, limit) {}
  ~watcher_c() {
    _stop = true;
    join();
  }
  void join() {
    if (_thread.joinable()) _thread.join();
  }
  bool done() const { return _done; }
  steady::time_point done_at() const { return _done_at; }

 private:
  std::atomic<bool> _stop{false}, _done{false};
  steady::time_point _done_at;
  std::thread _thread;
};

// A replica-side program: in STREAM_BENCH_KID_NETNS when given. The test
// fixture's readiness socket is abstract, so it lives in one network
// namespace: a kid in another one is told a socket path instead.
bool start_kid_side(ha_test::process_c& p, ha_test::launch_s l, std::string& why) {
  const std::string ns = env_text("STREAM_BENCH_KID_NETNS", "");
  if (ns.empty()) {
    p = ha_test::start_engine(l);
    why = p.failure();
    return p.ready();
  }
  const std::string path = l.root + "/notify.sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    why = "socket path too long: " + path;
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = "notify socket " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  l.args.insert(l.args.begin(), {"--net=" + ns, "--", l.program});
  l.program = "/usr/bin/nsenter";
  l.env.push_back("NOTIFY_SOCKET=" + path);
  p = ha_test::spawn(l);
  const auto end = steady::now() + l.ready_timeout;
  bool ready = false;
  while (!ready && steady::now() < end && p.running()) {
    pollfd w{fd, POLLIN, 0};
    if (::poll(&w, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ready = n > 0 && std::string(buf, static_cast<size_t>(n)).find("READY=1") != std::string::npos;
  }
  ::close(fd);
  ::unlink(path.c_str());
  if (!ready) why = "not ready in namespace " + ns + ": " + p.output();
  return ready;
}

// ---------------------------------------------------------------- the bench

// Holds a writer at STREAM_BENCH_PACE_MIBS: offset bytes are due that long after t0.
void pace(steady::time_point t0, uint64_t offset) {
  static const double mib_per_s = static_cast<double>(env_u64("STREAM_BENCH_PACE_MIBS", 0));
  if (mib_per_s <= 0) return;
  const double due = static_cast<double>(offset) / (mib_per_s * (1 << 20));
  std::this_thread::sleep_until(t0 + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(due)));
}

struct settings_s {
  uint64_t bytes = 128ull << 20;
  uint64_t files = 1;  // the stream split into this many files of equal size
  int runs = 3;
  std::string dir;
  std::string self;  // this program, for the copy processes
};

class bench_c {
 public:
  explicit bench_c(settings_s s) : _s(std::move(s)) {}

  sample_s copy(int hops) {
    sample_s out;
    const std::string dir = _fresh("copy" + std::to_string(hops));
    std::vector<ha_test::process_c> procs;
    std::vector<uint16_t> ports;
    for (int h = 0; h < hops; ++h) ports.push_back(ha_test::free_port());
    // The last hop first, so that each relay finds its next one listening.
    for (int h = hops - 1; h >= 0; --h) {
      const std::string root = dir + "/h" + std::to_string(h + 1);
      std::filesystem::create_directories(root);
      ha_test::launch_s l;
      l.program = _s.self;
      l.args = {"--receive", std::to_string(ports[h]), root + "/stream.bin",
                h + 1 < hops ? std::to_string(ports[h + 1]) : "0"};
      l.root = root;
      procs.insert(procs.begin(), ha_test::process_c());
      std::string why;
      if (!start_kid_side(procs.front(), l, why)) return _failed(out, why);
    }
    const std::string master_file = dir + "/h0.bin";
    const std::string last_file = dir + "/h" + std::to_string(hops) + "/stream.bin";
    marks_c marks(_s.bytes);
    const int sock = connect_to(ports[0]);
    const int fd = ::open(master_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    watcher_c watch(last_file, _s.bytes, marks, _limit());
    const double cpu0 = own_cpu_ms(RUSAGE_THREAD);
    std::vector<char> buf(chunk);
    const auto t0 = steady::now();
    for (uint64_t off = 0; off < _s.bytes; off += chunk) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, _s.bytes - off));
      fill(buf.data(), off, n);
      pace(t0, off);
      if (!write_all(fd, buf.data(), n) || !write_all(sock, buf.data(), n)) return _failed(out, "send");
      marks.written(off + n, steady::now());
    }
    sync_file_and_dir(fd, master_file);
    ::close(fd);
    ::shutdown(sock, SHUT_WR);
    out.cpu_ms_per_mb["master"] = (own_cpu_ms(RUSAGE_THREAD) - cpu0) / _mb();
    // The last hop ends once its file is synced: that is when the copy is durable.
    const int status = procs.back().wait(_limit());
    const auto t_end = steady::now();
    ::close(sock);
    for (auto& p : procs) p.wait(_limit());
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return _failed(out, procs.back().output());
    for (int h = 0; h < hops; ++h) {
      const std::string o = procs[h].output();
      const size_t at = o.find("cpu_ms=");
      if (at != std::string::npos)
        out.cpu_ms_per_mb["replica" + std::to_string(h + 1)] = std::strtod(o.c_str() + at + 7, nullptr) / _mb();
    }
    watch.join();
    out.seconds = seconds_since(t0, t_end);
    marks.lags(&out.lag_median, &out.lag_max);
    out.ok = file_size(last_file) == _s.bytes;
    if (!out.ok) out.failure = "short copy";
    std::filesystem::remove_all(dir);
    return out;
  }

  // lsyncd watching the writer's directory with inotify and pushing with rsync
  // (archive, whole files) into a private rsync daemon on loopback.
  sample_s lsyncd() {
    sample_s out;
    const std::string dir = _fresh("lsyncd");
    const std::string source = dir + "/src", target = dir + "/dst";
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(target);
    ha_test::rsync_daemon_c daemon(dir + "/rsyncd", target);
    if (!daemon.start()) return _failed(out, daemon.failure());
    const std::string log = dir + "/lsyncd.log";
    write_text(dir + "/lsyncd.lua",
               "settings { nodaemon = true, logfile = \"" + log + "\", statusFile = \"" + dir +
                   "/lsyncd.status\", inotifyMode = \"" + env_text("STREAM_BENCH_LSYNCD_INOTIFY", "CloseWrite or Modify") +
                   "\" }\nsync { default.rsync, source = \"" + source + "/\", target = \"" + daemon.url() +
                   "\", delay = " + env_text("STREAM_BENCH_LSYNCD_DELAY", "0") +
                   ", rsync = { archive = true, whole_file = true } }\n");
    ha_test::launch_s l = _launch("lsyncd", {dir + "/lsyncd.lua"}, dir);
    l.program = "/usr/bin/lsyncd";
    ha_test::process_c mirror = ha_test::spawn(l);
    // Its first pass over the empty source ends the start-up.
    if (!ha_test::wait_for([&] { return read_text(log).find("finished") != std::string::npos || !mirror.running(); },
                           std::chrono::seconds(60)) ||
        !mirror.running())
      return _failed(out, "lsyncd did not start: " + read_text(log) + mirror.output());
    const double cpu0 = process_cpu_ms(mirror.pid(), true);
    marks_c marks(_s.bytes);
    watcher_c watch(_paths(target), _s.bytes, marks, _limit());
    steady::time_point t0;
    if (std::string why; !_write(source, marks, t0, why)) return _failed(out, why);
    watch.join();
    if (!watch.done()) return _failed(out, "the mirror did not get every byte: " + read_text(log));
    out.seconds = seconds_since(t0, watch.done_at());
    marks.lags(&out.lag_median, &out.lag_max);
    out.cpu_ms_per_mb["master"] = (process_cpu_ms(mirror.pid(), true) - cpu0) / _mb();
    mirror.stop();
    out.cpu_ms_per_mb["replica1"] = daemon.stop().cpu_s * 1000.0 / _mb();
    if (!_same(source, target)) return _failed(out, "the mirror differs from the source");
    out.ok = true;
    std::filesystem::remove_all(dir);
    return out;
  }

  // Two engines (replicas = 1) or a cascade (replicas = 2). window 0: journals sent one at a time.
  sample_s engines(int replicas, unsigned window, const std::string& bin = "") {
    const std::string haengine = bin.empty() ? std::string(HAENGINE_PATH) : bin + "/haengine";
    const std::string vazed_program = bin.empty() ? std::string(VAZED_PATH) : bin + "/vazed";
    sample_s out;
    const std::string dir = _fresh("eng" + std::to_string(replicas) + "_" + std::to_string(window));
    const auto t_setup = steady::now();
    std::vector<std::string> roots{dir + "/m"};
    std::vector<uint16_t> ports{ha_test::free_port()};
    for (int r = 1; r <= replicas; ++r) {
      roots.push_back(dir + "/r" + std::to_string(r));
      ports.push_back(ha_test::free_port());
    }
    const std::string senders =
        window ? "SendJournalAsync = True\nWaitJournalQueueLength = " + std::to_string(window) + "\n"
               : "SendJournalAsync = False\n";
    for (size_t h = 0; h < roots.size(); ++h) {
      _seed_host(roots[h], senders);
      std::filesystem::create_directories(_config_dir(roots[h], ports[h]));
      std::filesystem::create_directories(roots[h] + (h == 0 ? "/drives/C/data" : "/drives/C/copy"));
    }
    _write_scenario(roots[0], ports);

    std::vector<ha_test::process_c> engines(roots.size());
    ha_test::process_c vazed;
    struct unmount_s {
      std::string volume;
      ~unmount_s() { ::umount2(volume.c_str(), MNT_DETACH); }
    } unmount{roots[0] + "/drives/C"};
    for (size_t h = roots.size(); h-- > 1;) {
      std::string why;
      if (!start_kid_side(engines[h], _launch(haengine, {"-p", std::to_string(ports[h])}, roots[h]), why))
        return _failed(out, why);
    }
    std::vector<std::string> vazed_args = {"--approval-timeout-ms", "500"};
    for (const std::string& a : ha_bench::words(env_text("STREAM_BENCH_VAZED_ARGS", ""))) vazed_args.push_back(a);
    vazed = ha_test::start_engine(_launch(vazed_program, vazed_args, roots[0]));
    if (!vazed.ready()) return _failed(out, vazed.failure());
    engines[0] = ha_test::start_engine(_launch(haengine, {"-p", std::to_string(ports[0])}, roots[0]));
    if (!engines[0].ready()) return _failed(out, engines[0].failure());
    {
      std::filesystem::create_directories(roots[0] + "/log");
      ha_test::launch_s l = _launch(Z_SENDER_PATH,
                                    {"127.0.0.1", std::to_string(ports[0]), "Run", "prod=1", "cfg=12", "host=1"},
                                    roots[0] + "/log");
      ha_test::process_c run = ha_test::spawn(l);
      run.wait();
      if (run.output().find("Result=\"True\"") == std::string::npos) return _failed(out, "Run: " + run.output());
    }
    for (size_t h = 1; h < roots.size(); ++h)
      if (!ha_test::wait_for([&] { return scenario_12_state(_config_dir(roots[h], ports[h])) == "Running"; },
                             std::chrono::seconds(90)))
        return _failed(out, "replica " + std::to_string(h) + " not running: " + _trace(roots[h]));

    std::vector<pid_t> host_pids;
    std::map<pid_t, double> cpu0;
    auto note_cpu = [&](pid_t p) { cpu0[p] = process_cpu_ms(p); };
    note_cpu(vazed.pid());
    for (auto& e : engines) note_cpu(e.pid());

    // Capture journals are numbered in order (vaze_<group>_<n>.jnl): the highest
    // number seen is how many the stream took.
    std::atomic<bool> counting{true};
    std::atomic<uint64_t> journals{0};
    std::thread counter([&] {
      const std::string vaze = roots[0] + "/drives/C/spool/VAZE";
      while (counting) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(vaze, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
          const std::string name = it->path().stem().string();
          if (it->path().extension() != ".jnl" || name.rfind('_') == std::string::npos) continue;
          const uint64_t n = std::strtoull(name.c_str() + name.rfind('_') + 1, nullptr, 10);
          if (n > journals) journals = n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    struct stop_counter_s {
      std::atomic<bool>& flag;
      std::thread& t;
      ~stop_counter_s() {
        flag = false;
        if (t.joinable()) t.join();
      }
    } stop_counter{counting, counter};
    const std::string master_dir = roots[0] + "/drives/C/data", last_dir = roots.back() + "/drives/C/copy";
    // STREAM_BENCH_WARM_UP: the timing starts once a first small change has
    // reached the last host, so that what the engines do only once after a
    // Run stays out of it (the mirror's first pass stays out of its timing too).
    if (env_u64("STREAM_BENCH_WARM_UP", 0)) {
      write_text(master_dir + "/warm_up.txt", "warm up\n");
      if (!ha_test::wait_for([&] { return file_size(last_dir + "/warm_up.txt") == 8; }, std::chrono::seconds(120)))
        return _failed(out, "the warm-up change did not reach the last host: " + _trace(roots.back()));
    }
    marks_c marks(_s.bytes);
    watcher_c watch(_paths(last_dir), _s.bytes, marks, _limit());
    const double writer_cpu0 = own_cpu_ms(RUSAGE_THREAD);
    steady::time_point t0;
    if (std::string why; !_write(master_dir, marks, t0, why)) return _failed(out, why);
    const double write_seconds = seconds_since(t0, steady::now());
    const double writer_cpu = own_cpu_ms(RUSAGE_THREAD) - writer_cpu0;
    watch.join();
    if (!watch.done()) return _failed(out, "the last replica did not get every byte: " + _trace(roots.back()));
    out.seconds = seconds_since(t0, watch.done_at());
    marks.lags(&out.lag_median, &out.lag_max);
    // The master host: its engine, and the capture (the daemon and the writer's own system time).
    out.cpu_ms_per_mb["master"] = (process_cpu_ms(engines[0].pid()) - cpu0[engines[0].pid()]) / _mb();
    out.cpu_ms_per_mb["master_capture"] = (process_cpu_ms(vazed.pid()) - cpu0[vazed.pid()] + writer_cpu) / _mb();
    for (size_t h = 1; h < engines.size(); ++h)
      out.cpu_ms_per_mb["replica" + std::to_string(h)] =
          (process_cpu_ms(engines[h].pid()) - cpu0[engines[h].pid()]) / _mb();
    // The copy is checked once, outside the timing.
    for (size_t h = 1; h < roots.size(); ++h)
      if (!_same(master_dir, roots[h] + "/drives/C/copy"))
        return _failed(out, "replica " + std::to_string(h) + " differs from the master");
    const auto t_checked = steady::now();
    counting = false;
    counter.join();
    out.journals = journals;
    std::printf("    (master wrote for %.2f s; set-up %.1f s, check %.1f s; about %llu capture journals)\n", write_seconds,
                seconds_since(t_setup, t0), seconds_since(watch.done_at(), t_checked),
                static_cast<unsigned long long>(journals.load()));
    // The master holds spool files on the captured drive until its kid acknowledged
    // them; the capture daemon cannot unmount a busy drive when the master stops.
    const std::string spool = roots[0] + "/drives/C/spool";
    if (!ha_test::wait_for([&] { return _spooled(spool).empty(); }, std::chrono::seconds(20))) {
      std::printf("    (the master's spool still holds");
      for (const auto& f : _spooled(spool)) std::printf(" %s", f.substr(spool.size()).c_str());
      std::printf(")\n");
    }
    const auto t_drained = steady::now();
    // A master that does not end within its time-out is killed (its capture
    // daemon may wait for a busy drive): the figures are taken by then.
    for (size_t h = 0; h < engines.size(); ++h) {
      engines[h].signal(SIGTERM);
      if (!ha_test::wait_for([&] { return ::kill(engines[h].pid(), 0) != 0 || _zombie(engines[h].pid()); },
                             std::chrono::seconds(15))) {
        std::printf("    (engine %zu did not end within 15 s of SIGTERM: killed)\n", h);
        engines[h].kill();
      } else {
        engines[h].wait();
      }
    }
    vazed.stop();
    // STREAM_BENCH_KEEP: the traces of the master and the first replica outlive the run.
    if (std::getenv("STREAM_BENCH_KEEP")) std::filesystem::copy(roots[0] + "/log", _s.dir + "/../kept_master_log",
                                                                std::filesystem::copy_options::recursive |
                                                                    std::filesystem::copy_options::overwrite_existing);
    if (std::getenv("STREAM_BENCH_KEEP")) std::filesystem::copy(roots[1] + "/log", _s.dir + "/../kept_replica_log",
                                                                std::filesystem::copy_options::recursive |
                                                                    std::filesystem::copy_options::overwrite_existing);
    std::printf("    (spool drained in %.1f s, engines stopped in %.1f s)\n", seconds_since(t_checked, t_drained),
                seconds_since(t_drained, steady::now()));
    out.ok = true;
    return out;
  }

  void cleanup(const std::string& name) { std::filesystem::remove_all(_s.dir + "/" + name); }
  double mb() const { return _mb(); }

 private:
  // The stream's files: one "stream.bin", or STREAM_BENCH_FILES files of equal size.
  std::vector<std::string> _paths(const std::string& dir) const {
    if (_s.files <= 1) return {dir + "/stream.bin"};
    std::vector<std::string> out;
    char name[32];
    for (uint64_t f = 0; f < _s.files; ++f) {
      std::snprintf(name, sizeof name, "/f%05llu.bin", static_cast<unsigned long long>(f));
      out.push_back(dir + name);
    }
    return out;
  }
  // Writes the stream under dir in 64 KiB writes, one file after the other; t0 is
  // the time of the first write.
  bool _write(const std::string& dir, marks_c& marks, steady::time_point& t0, std::string& why) const {
    const std::vector<std::string> paths = _paths(dir);
    const uint64_t each = _s.bytes / paths.size();
    std::vector<char> buf(chunk);
    t0 = steady::now();
    uint64_t done = 0;
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) {
        why = "open " + path;
        return false;
      }
      for (uint64_t off = 0; off < each; off += chunk) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, each - off));
        fill(buf.data(), done, n);
        pace(t0, done);
        if (!write_all(fd, buf.data(), n)) {
          why = "write " + path;
          ::close(fd);
          return false;
        }
        done += n;
        marks.written(done, steady::now());
      }
      ::close(fd);
    }
    return true;
  }
  // Every file of the stream has the same content in both directories (waits a while for the last ones).
  bool _same(const std::string& a, const std::string& b) const {
    const std::vector<std::string> pa = _paths(a), pb = _paths(b);
    for (size_t i = 0; i < pa.size(); ++i) {
      const std::string want = ha_test::file_sha256(pa[i]);
      if (!ha_test::wait_for([&] { return ha_test::file_sha256(pb[i]) == want; }, std::chrono::seconds(60)))
        return false;
    }
    return true;
  }
  double _mb() const { return static_cast<double>(_s.bytes) / (1 << 20); }
  std::chrono::seconds _limit() const {
    return std::chrono::seconds(std::max<uint64_t>(300, _s.bytes / (2u << 20)));
  }
  std::string _fresh(const std::string& name) {
    const std::string d = _s.dir + "/" + name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }
  sample_s& _failed(sample_s& s, const std::string& why) {
    s.ok = false;
    s.failure = why.size() > 4000 ? why.substr(why.size() - 4000) : why;
    return s;
  }
  static ha_test::launch_s _launch(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& root) {
    ha_test::launch_s l;
    l.program = program;
    l.args = args;
    l.root = root;
    return l;
  }
  static std::string _config_dir(const std::string& root, uint16_t port) {
    return root + "/drives/C/cfg/config_" + std::to_string(port);
  }
  static std::string _trace(const std::string& root) {
    const std::string t = read_text(root + "/log/haengine.log");
    return t.size() > 3000 ? t.substr(t.size() - 3000) : t;
  }
  // An engine host: drive C with its volume name, spool and configuration on
  // it, no logon between engines, errors traced to <root>/log.
  static void _seed_host(const std::string& root, const std::string& extra_cfg) {
    std::filesystem::create_directories(root + "/drives/C");
    std::filesystem::create_directories(root + "/services");
    write_text(root + "/services/backend", "standin\n");
    write_text(root + "/mess.txt", read_text(PROJECT_MESS_TXT));
    write_text(root + "/volumes.cfg",
               "C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = drives/C\n");
    write_text(root + "/haengine.cfg",
               "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nEnableAuth = False\n"
               "VazeRotateJournalTimeout = " + env_text("STREAM_BENCH_ROTATE", "1") + "\n" + extra_cfg +
                   env_text("STREAM_BENCH_ENGINE_CFG", "") + "\n");
    write_text(root + "/haengine.tlog", "LogDirectoryName " + root + "/log\n" + env_text("STREAM_BENCH_TRACE", ""));
    std::string ping = "127.0.0.1 = 1\n";
    for (const std::string& ip : {master_ip(), kid_ip()})
      if (ip != "127.0.0.1") ping += ip + " = 1\n";
    write_text(root + "/ping.cfg", ping);
  }
  static void _write_scenario(const std::string& master_root, const std::vector<uint16_t>& ports) {
    using namespace ha_test;
    std::string tree;
    for (size_t h = ports.size(); h-- > 0;)
      tree = repl_node(static_cast<int>(h + 1),
                       xml_data("Data_IP", h == 0 ? master_ip() : kid_ip(), "IPAddr") + xml_data("Port", std::to_string(ports[h]), "Number") +
                           root_dir(h == 0 ? "C:/data" : "C:/copy"),
                       tree);
    write_text(_config_dir(master_root, ports[0]) + "/12_1.vkf", scenario_file({.id = 12, .name = "S12"}, "", tree));
  }
  static bool _zombie(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
  }
  // The capture makes a stream's next journal file ahead, before its first
  // record: empty, or an earlier journal's file to be written over. Until a
  // record comes, its records (if any) are another journal's, and it holds
  // nothing to send: its number is in the upper half of each record's id.
  static bool _spare_journal(const std::filesystem::path& path) {
    const std::string name = path.stem().string();
    const size_t cut = name.rfind('_');
    if (cut == std::string::npos || cut + 1 >= name.size()) return false;
    char* end = nullptr;
    const uint64_t number = std::strtoull(name.c_str() + cut + 1, &end, 10);
    if (*end != '\0') return false;
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == 0 && !ec) return true;
    standard_journal_reader_c reader(path.string().c_str());
    reader.set_read_only();
    const journal_event_c* first = reader.read_event_header(false);
    return first ? (first->event_id >> 32) != number : reader.state() == 1;
  }
  // Journal maps (".2") and raw capture journals (".jnl") waiting below the
  // spool; a raw journal's file made ahead is no journal yet.
  static std::vector<std::string> _spooled(const std::string& spool) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(spool, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const auto ext = it->path().extension();
      if (ext == ".2" || (ext == ".jnl" && !_spare_journal(it->path()))) out.push_back(it->path().string());
    }
    return out;
  }

  settings_s _s;
};

struct result_s {
  std::vector<sample_s> samples;
  double seconds() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.seconds);
    return median(v);
  }
  double lag_median() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.lag_median);
    return median(v);
  }
  double lag_max() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.lag_max);
    return median(v);
  }
  double journals() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(static_cast<double>(s.journals));
    return median(v);
  }
  std::map<std::string, double> cpu() const {
    std::map<std::string, std::vector<double>> all;
    for (const auto& s : samples)
      for (const auto& [host, v] : s.cpu_ms_per_mb) all[host].push_back(v);
    std::map<std::string, double> out;
    for (auto& [host, v] : all) out[host] = median(v);
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--receive")
    return receive_main(static_cast<uint16_t>(std::atoi(argv[2])), argv[3],
                        argc >= 5 ? static_cast<uint16_t>(std::atoi(argv[4])) : 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "stream_bench: the capture daemon needs root and /dev/fuse\n");
    return 2;
  }
  settings_s s;
  s.bytes = env_u64("STREAM_BENCH_BYTES", s.bytes) / chunk * chunk;
  s.files = std::max<uint64_t>(1, env_u64("STREAM_BENCH_FILES", 1));
  s.bytes = s.bytes / s.files * s.files;
  s.runs = static_cast<int>(env_u64("STREAM_BENCH_RUNS", 3));
  s.dir = env_text("STREAM_BENCH_DIR", env_text("TMPDIR", "/tmp")) + "/stream_bench_" + std::to_string(::getpid());
  s.self = std::filesystem::canonical("/proc/self/exe").string();
  std::filesystem::create_directories(s.dir);
  const std::string wanted = "," + env_text("STREAM_BENCH_CASES", "copy1,copy2,lsyncd,sync,async1,async15,async100,cascade") + ",";
  struct case_s {
    std::string name;
    int hops;
    unsigned window;
    bool engine;
    bool mirror = false;
    std::string bin = {};  // another build's programs: the baseline
  };
  std::vector<case_s> cases;
  for (const case_s& c : {case_s{"copy1", 1, 0, false}, case_s{"copy2", 2, 0, false},
                          case_s{"lsyncd", 1, 0, false, true}, case_s{"sync", 1, 0, true},
                          case_s{"async1", 1, 1, true}, case_s{"async15", 1, 15, true},
                          case_s{"async100", 1, 100, true}, case_s{"cascade", 2, 15, true}})
    if (wanted.find("," + c.name + ",") != std::string::npos) cases.push_back(c);
  if (const std::string base_bin = env_text("STREAM_BENCH_BASELINE_BIN", ""); !base_bin.empty()) {
    std::vector<case_s> both;
    for (const case_s& c : cases) {
      both.push_back(c);
      if (!c.engine) continue;
      case_s b = c;
      b.name += "@base";
      b.bin = base_bin;
      both.push_back(b);
    }
    cases = both;
    std::printf("baseline programs from %s\n", base_bin.c_str());
  }

  std::printf("stream_bench: %.0f MiB in 64 KiB writes (%llu files), %d runs, data under %s\n",
              static_cast<double>(s.bytes) / (1 << 20), static_cast<unsigned long long>(s.files), s.runs, s.dir.c_str());
  if (const uint64_t p = env_u64("STREAM_BENCH_PACE_MIBS", 0)) std::printf("writers paced at %llu MiB/s\n", static_cast<unsigned long long>(p));
  std::printf("load: %s\n", read_text("/proc/loadavg").c_str());
  bench_c bench(s);
  std::map<std::string, result_s> results;
  int failures = 0;
  for (int run = 1; run <= s.runs; ++run)
    for (size_t i = 0; i < cases.size(); ++i) {
      // In even rounds a case's baseline goes before it.
      size_t k = i;
      if (run % 2 == 0 && !cases[i].bin.empty()) k = i - 1;
      else if (run % 2 == 0 && i + 1 < cases.size() && !cases[i + 1].bin.empty()) k = i + 1;
      const case_s& c = cases[k];
      sample_s r = c.mirror ? bench.lsyncd() : c.engine ? bench.engines(c.hops, c.window, c.bin) : bench.copy(c.hops);
      std::filesystem::remove_all(s.dir);
      std::filesystem::create_directories(s.dir);
      if (!r.ok) {
        ++failures;
        std::printf("  run %d %-14s FAILED: %s\n", run, c.name.c_str(), r.failure.c_str());
        continue;
      }
      std::fflush(stdout);
      std::printf("  run %d %-14s %7.2f s  %7.1f MB/s  lag median %.3f s max %.3f s\n", run, c.name.c_str(), r.seconds,
                  bench.mb() / r.seconds, r.lag_median, r.lag_max);
      std::fflush(stdout);
      results[c.name].samples.push_back(r);
    }
  std::filesystem::remove_all(s.dir);

  std::printf("\nmedians (%d runs); ratio: throughput of the case over the plain copy with as many hops;"
              " vs lsyncd: over the lsyncd mirror\n", s.runs);
  std::printf("%-14s %8s %9s %7s %9s %10s %10s  CPU ms/MB per host\n", "case", "seconds", "MB/s", "ratio", "vs lsyncd",
              "lag med", "lag max");
  for (const case_s& c : cases) {
    auto it = results.find(c.name);
    if (it == results.end()) continue;
    const result_s& r = it->second;
    const auto base = results.find(c.hops == 1 ? "copy1" : "copy2");
    const auto other = results.find(c.bin.empty() ? c.name + "@base" : c.name.substr(0, c.name.size() - 5));
    const double ratio = base == results.end() ? 0 : base->second.seconds() / r.seconds();
    const auto mirror = results.find("lsyncd");
    const double vs_mirror = mirror == results.end() ? 0 : mirror->second.seconds() / r.seconds();
    std::string cpu;
    for (const auto& [host, v] : r.cpu()) {
      char b[64];
      std::snprintf(b, sizeof b, " %s %.2f", host.c_str(), v);
      cpu += b;
    }
    if (r.journals() > 0) {
      char b[64];
      std::snprintf(b, sizeof b, "; %.0f journals of %.1f MiB", r.journals(), bench.mb() / r.journals());
      cpu += b;
    }
    if (c.bin.empty() && other != results.end()) {
      char b[64];
      std::snprintf(b, sizeof b, "; %.3f of the baseline's", other->second.seconds() / r.seconds());
      cpu += b;
    }
    std::printf("%-14s %8.2f %9.1f %7.3f %9.3f %10.3f %10.3f %s\n", c.name.c_str(), r.seconds(), bench.mb() / r.seconds(),
                ratio, vs_mirror, r.lag_median(), r.lag_max(), cpu.c_str());
  }
  std::printf("load: %s", read_text("/proc/loadavg").c_str());
  return failures ? 1 : 0;
}
