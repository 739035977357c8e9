// What capture costs a writer, on a simulated host served by the capture
// daemon, against the same file system without it and against a FUSE mirror
// of it that journals nothing (mergerfs, the ceiling of a FUSE file system),
// in the same run:
//   write: FSMON_BENCH_MB (default 1024) MiB in pwrites of 1 MiB, 64 KiB and
//          4 KiB to a file in a captured root on the daemon's mount, to a
//          file in a directory of the same file system that is not mounted,
//          and to one through the mirror (its default options); the same in
//          1 MiB writes with an fdatasync every 4 MiB; throughput of each,
//          captured / unmounted and captured / mirror, and the daemon's CPU
//          time per MiB captured;
//   read:  a file written in 1 MiB writes, read once, then read back in 1 MiB
//          reads, through the mount, unmounted and through the mirror with
//          the kernel's page cache kept for its files (cache.files=full), from
//          the page cache all three (the harder case for the mounts: no disk
//          hides their cost);
//   latency: from a 4 KiB write to its journal map being queued for the
//          scenario, at the default rotation period and at 0; the writes
//          start at phases spread evenly over the rotation period.
// Needs root, /dev/fuse (the daemon mounts C:) and mergerfs (scripts/setup.sh).
// FSMON_BENCH_PASSTHROUGH=1 runs the daemon with --passthrough-reads,
// FSMON_BENCH_URING=1 with --io-uring (the fuse module's enable_uring on for
// it to count; on, the daemon takes the rings by default), =0 with --no-io-uring;
// FSMON_BENCH_VAZED names another daemon to run (a former build's).
//
//   fsmon_capture_bench [--benchmark_filter=write]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fsmon/fsmon.h"
#include "fsmon/fsmon_jour_map.h"
#include "platform/host_root.h"
#include "utl/config.h"
#include "utl/root_dir.h"

namespace {

constexpr uint32_t scenario_id = 12;
// A write of range(1) KiB; range(2): an fdatasync every that many MiB, 0 none.
struct write_args_s {
  uint32_t size;
  uint64_t sync_every;
};
write_args_s args_of(const benchmark::State& state) {
  return {uint32_t(state.range(0)) << 10, uint64_t(state.range(1)) << 20};
}

uint64_t write_bytes() {
  const char* mb = std::getenv("FSMON_BENCH_MB");
  const uint64_t n = mb && *mb ? std::strtoull(mb, nullptr, 10) : 1024;
  return (n ? n : 1) << 20;
}

// A FUSE mirror of a directory of the same disk (mergerfs, in the
// foreground, with the options given), mounted at mnt until it goes.
struct mirror_s {
  mirror_s(const std::string& base, const std::string& options) : src(base + "_below"), mnt(base) {
    plat::make_dirs(src);
    plat::make_dirs(mnt);
    std::vector<std::string> args = {"/usr/bin/mergerfs", "-f"};
    if (!options.empty()) args.insert(args.end(), {"-o", options});
    args.insert(args.end(), {src, mnt});
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    // Up once its mount is there: the mount point's file system turns FUSE.
    for (int i = 0; i < 2000 && !mounted(); ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!mounted()) {
      std::fprintf(stderr, "the FUSE mirror (mergerfs) did not come up at %s\n", mnt.c_str());
      std::exit(1);
    }
  }
  ~mirror_s() {
    // It unmounts itself as it ends.
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (mounted()) ::umount2(mnt.c_str(), MNT_DETACH);
  }
  bool mounted() const {
    struct statfs st {};
    return ::statfs(mnt.c_str(), &st) == 0 && st.f_type == 0x65735546 /* fuse */;
  }
  std::string src, mnt;
  pid_t pid = -1;
};

// A host root whose C: the daemon serves, with a plain directory beside it
// and the two mirrors of another.
struct world_s {
  world_s() {
    char tmpl[] = "/tmp/fsmon_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    plat::set_host_root(dir);
    std::ofstream(dir + "/volumes.cfg") << "C: = drives/C\n"
                                        << "Volume{01234567-89ab-cdef-0123-456789abcdef} = drives/C\n";
    plat::make_dirs(dir + "/drives/C/data");
    plat::make_dirs(dir + "/plain");
    start_daemon();
    mirror = std::make_unique<mirror_s>(dir + "/mirror", "");
    cached_mirror = std::make_unique<mirror_s>(dir + "/cached_mirror", "cache.files=full");
  }
  ~world_s() {
    mirror.reset();
    cached_mirror.reset();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::umount2((dir + "/drives/C").c_str(), MNT_DETACH);
    plat::set_host_root("");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void start_daemon() {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      ::setenv("HA_HOST_ROOT", dir.c_str(), 1);
      const int log = ::open((dir + "/vazed.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 2);
      const char* daemon = std::getenv("FSMON_BENCH_VAZED");
      std::vector<std::string> args = {daemon && *daemon ? daemon : VAZED_PATH, "--ready-fd", std::to_string(p[1])};
      if (const char* pt = std::getenv("FSMON_BENCH_PASSTHROUGH"); pt && *pt == '1') args.push_back("--passthrough-reads");
      if (const char* ur = std::getenv("FSMON_BENCH_URING"); ur && (*ur == '0' || *ur == '1'))
        args.push_back(*ur == '1' ? "--io-uring" : "--no-io-uring");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(p[1]);
    pollfd pfd{p[0], POLLIN, 0};
    char buf[8] = {};
    if (::poll(&pfd, 1, 20000) != 1 || ::read(p[0], buf, sizeof(buf)) <= 0) {
      std::fprintf(stderr, "the capture daemon did not come up (root and /dev/fuse needed)\n");
      std::exit(1);
    }
    ::close(p[0]);
  }
  std::string dir;
  pid_t pid = -1;
  std::unique_ptr<mirror_s> mirror, cached_mirror;
};

world_s& world() {
  static world_s w;
  return w;
}

// Scenario 12 captures C:/data for the life of this object; maps are taken
// and dropped as they come, so raw journals do not pile up.
class capture_c {
 public:
  explicit capture_c(const char* rotation_seconds, bool drain) {
    if (rotation_seconds) _cfg.add_value("VazeRotateJournalTimeout", rotation_seconds);
    root_dir_c r("C:/data");
    if (!_m.run_scenario(scenario_id, {&r}, fsmon_c::run_options_s{}, "C:/spool", {}, false)) {
      std::fprintf(stderr, "capture did not start\n");
      std::exit(1);
    }
    if (drain)
      _drainer = std::thread([this] {
        while (!_stop) {
          if (!take_all()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
  }
  ~capture_c() {
    _stop = true;
    if (_drainer.joinable()) _drainer.join();
    take_all();
    _m.stop_scenario(scenario_id, true);
  }
  // Maps taken and dropped.
  int take_all() {
    int n = 0;
    while (content_map_c* map = _m.get_next_journal(scenario_id)) {
      delete map;
      ++n;
    }
    return n;
  }
  fsmon_c& monitor() { return _m; }

 private:
  cfg_file_c _cfg;
  fsmon_c _m;
  std::atomic<bool> _stop{false};
  std::thread _drainer;
};

void write_file(benchmark::State& state, const std::string& path) {
  const uint64_t total = write_bytes();
  const write_args_s a = args_of(state);
  const uint32_t write_size = a.size;
  std::vector<char> data(write_size, 'c');
  // Each run starts on a clean disk: otherwise one pays the write-back of the
  // run before it (its file, and the journals of a captured one).
  ::sync();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    for (uint64_t at = 0; at < total; at += write_size)
      if (::pwrite(fd, data.data(), write_size, static_cast<off_t>(at)) != ssize_t(write_size)) {
        state.SkipWithError("pwrite failed");
        break;
      } else if (a.sync_every && (at + write_size) % a.sync_every == 0 && ::fdatasync(fd) != 0) {
        state.SkipWithError("fdatasync failed");
        break;
      }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void plain_write(benchmark::State& state) {
  write_file(state, world().dir + "/plain/big");
  std::filesystem::remove(world().dir + "/plain/big");
}

void mirror_write(benchmark::State& state) {
  write_file(state, world().mirror->mnt + "/big");
  std::filesystem::remove(world().mirror->mnt + "/big");
}

void read_through(const std::string& path, std::vector<char>& data, uint64_t total, benchmark::State* state) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (state) state->SkipWithError("open failed");
    return;
  }
  for (uint64_t at = 0; at < total; at += data.size())
    if (::pread(fd, data.data(), data.size(), off_t(at)) <= 0) {
      if (state) state->SkipWithError("pread failed");
      break;
    }
  ::close(fd);
}

// Writes the file in 1 MiB writes, reads it once, then reads it in 1 MiB
// reads: from the page cache, wherever a mount keeps its files' pages.
void read_file(benchmark::State& state, const std::string& path) {
  const uint64_t total = write_bytes();
  std::vector<char> data(1 << 20, 'r');
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (uint64_t at = 0; fd >= 0 && at < total; at += data.size())
      if (::pwrite(fd, data.data(), data.size(), off_t(at)) != ssize_t(data.size())) break;
    if (fd >= 0) ::close(fd);
  }
  ::sync();
  read_through(path, data, total, nullptr);
  for (auto _ : state) read_through(path, data, total, &state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void plain_read(benchmark::State& state) {
  read_file(state, world().dir + "/plain/read");
  std::filesystem::remove(world().dir + "/plain/read");
}

void mirror_read(benchmark::State& state) {
  read_file(state, world().cached_mirror->mnt + "/read");
  std::filesystem::remove(world().cached_mirror->mnt + "/read");
}

// The daemon's CPU time so far (all its threads), in seconds.
double daemon_cpu_s() {
  std::ifstream in("/proc/" + std::to_string(world().pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Past the command's closing parenthesis: fields 3 to 13, then 14 and 15 (utime, stime).
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 13 && rest >> field; ++i) {}
  rest >> utime >> stime;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

void captured_write(benchmark::State& state) {
  capture_c c(nullptr, true);
  const double cpu0 = daemon_cpu_s();
  write_file(state, world().dir + "/drives/C/data/big");
  const double mib = double(state.iterations()) * double(write_bytes()) / (1 << 20);
  state.counters["daemon_ms_per_MiB"] = (daemon_cpu_s() - cpu0) * 1000 / mib;
  std::filesystem::remove(world().dir + "/drives/C/data/big");
}

void captured_read(benchmark::State& state) {
  capture_c c(nullptr, true);
  const std::string name = "/drives/C/data/read";
  read_file(state, world().dir + name);
  std::filesystem::remove(world().dir + name);
}

// range(0): rotation period in seconds, -1 for the default.
void write_to_map(benchmark::State& state) {
  const std::string seconds = std::to_string(state.range(0));
  capture_c c(state.range(0) < 0 ? nullptr : seconds.c_str(), false);
  std::vector<char> data(4096, 'l');
  const int fd = ::open((world().dir + "/drives/C/data/small").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  c.take_all();
  const uint32_t period_ms = c.monitor().rotation_period_ms();
  int sample = 0;
  for (auto _ : state) {
    // Whatever an earlier rotation left is not this write's map.
    while (c.take_all()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The writes meet the rotation at phases spread over its period.
    const int phase = sample++ % 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms * (2 * phase + 1) / 20));
    const auto t0 = std::chrono::steady_clock::now();
    if (::pwrite(fd, data.data(), data.size(), 0) != ssize_t(data.size())) {
      state.SkipWithError("pwrite failed");
      break;
    }
    while (c.monitor().queued_journals(scenario_id) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
}

// Each size's plain and mirror runs right before its captured one, so all meet the same load.
#define WRITE_PAIR(kib, sync_mib, label)                                                               \
  BENCHMARK(plain_write)->Name("write/plain/" label)->Args({kib, sync_mib})->Unit(benchmark::kMillisecond) \
      ->Iterations(1);                                                                                 \
  BENCHMARK(mirror_write)->Name("write/mirror/" label)->Args({kib, sync_mib})->Unit(benchmark::kMillisecond) \
      ->Iterations(1);                                                                                 \
  BENCHMARK(captured_write)                                                                            \
      ->Name("write/captured/" label)                                                                  \
      ->Args({kib, sync_mib})                                                                          \
      ->Unit(benchmark::kMillisecond)                                                                  \
      ->Iterations(1)
WRITE_PAIR(1024, 0, "1M");
WRITE_PAIR(64, 0, "64K");
WRITE_PAIR(4, 0, "4K");
WRITE_PAIR(1024, 4, "1M_fdatasync_4M");
BENCHMARK(plain_read)->Name("read/plain/1M")->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(mirror_read)->Name("read/mirror/1M")->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(captured_read)->Name("read/captured/1M")->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(write_to_map)->Arg(-1)->Name("latency/default_rotation")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(write_to_map)->Arg(0)->Name("latency/rotation_0")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(50);

// Prints, after the table, the throughput of each case and the captured one's ratios.
class ratio_reporter_c : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.run_name.function_name] = r.real_accumulated_time / double(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double mib = double(write_bytes()) / (1 << 20);
    for (const auto& [name, captured] : times) {
      const size_t at = name.find("/captured/");
      if (at == std::string::npos) continue;
      const std::string kind = name.substr(0, at), label = name.substr(at + 10);
      auto plain = times.find(kind + "/plain/" + label), mirror = times.find(kind + "/mirror/" + label);
      if (plain == times.end() || mirror == times.end() || plain->second <= 0 || mirror->second <= 0 ||
          captured <= 0)
        continue;
      std::printf(
          "%s %s: unmounted %.1f MiB/s, mirror %.1f MiB/s, captured %.1f MiB/s, captured / unmounted = %.3f, "
          "captured / mirror = %.3f (mirror / unmounted %.3f)\n",
          kind.c_str(), label.c_str(), mib / plain->second, mib / mirror->second, mib / captured,
          plain->second / captured, mirror->second / captured, plain->second / mirror->second);
    }
    std::printf("load at the end: %s", load().c_str());
  }
  static std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  ratio_reporter_c reporter;
  std::printf("load at the start: %s", ratio_reporter_c::load().c_str());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
