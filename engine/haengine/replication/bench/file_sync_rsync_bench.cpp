// File-level synchronisation between two engine processes against rsync, on
// one machine over loopback (the engines with TLS between them, as by default; no
// compression; warm page cache).
//
// The engines are haengine_doubles with HA_DOUBLES_REAL_SYNC=1 (the real
// synchronisation driver, synchronisers, snapshot builder, kid file sender and
// journal executor; the program `haengine` needs the capture daemon and its
// FUSE mount over the master's volume before a master can Run). Each engine has
// its own host root and port; the master's tree is built once and kept. rsync
// runs as `rsync -aHS --delete --numeric-ids` against a private daemon on
// 127.0.0.1 whose module is a fresh replica directory.
//
// The engines take their shadow copies through the host's VSS stand-in
// (HA_DOUBLES_HOST_VSS=1): a master whose file system clones files (XFS with
// reflinks, btrfs) walks a copy of its volume, as the program does by default;
// elsewhere no provider supports the volume and it walks the live tree, change
// capture frozen.
//
// Cases (HA_BENCH_CASES, comma-separated, default all):
//   initial   the mixed tree to an empty replica: from shadow copies (the default),
//             with the capture freeze ("DirSnapshotWithVSS" False) and rsync in the
//             same runs; then the resynchronisation after touching 1 % of the mtimes
//             (engine "MD5" false / true against rsync's quick check / -c)
//   small     many small files: engine aggregated ("AggregateData", the default
//             "MaxSizeForAggregation") / not aggregated (MaxSizeForAggregation 1) / rsync
//   large     one large file
//   scale     trees of small files at each size of HA_BENCH_SCALE_FILES (10000,100000;
//             HA_BENCH_SCALE_MILLION=1 adds 1000000): the initial synchronisation and
//             the quick-check resynchronisation after 0.01 % of the files changed,
//             each against rsync and rsync followed by `sync -f` in the same run,
//             printed per file. Shape: HA_BENCH_SCALE_FANOUT (10 directories per
//             level), HA_BENCH_SCALE_DEPTH (0: as deep as HA_BENCH_SCALE_PER_DIR, 100
//             files a directory, needs), sizes HA_BENCH_SCALE_MIN (1) to _MAX (8192);
//             each tree is built once under HA_BENCH_SCALE_DIR (/work/bench_scratch/scale)
//             and kept. HA_BENCH_SCALE_SETTLED (1) resynchronises once with
//             nothing changed before the quick check, as the engines' later
//             synchronisations run (their walks' caches written by the one before).
// Sizes: HA_BENCH_FILES (10000), HA_BENCH_BYTES (1 GiB), HA_BENCH_PER_DIR (1000),
// HA_BENCH_SMALL_FILES (10000), HA_BENCH_SMALL_MAX (8192), HA_BENCH_LARGE_BYTES (1 GiB),
// HA_BENCH_RUNS (3), HA_BENCH_DIR (/work/bench_scratch/rsync60), HA_BENCH_TIMEOUT_S (1800),
// HA_BENCH_RESYNC (1; 0 times the initial case without its resynchronisations);
// HA_BENCH_ENGINE runs another build of haengine_doubles (a copy kept from before a change);
// HA_BENCH_BASELINE_ENGINE times such a copy beside it in every run of the initial case,
// its resynchronisations included (and beside the first variant of the small and large cases,
// and in the scale case the initial synchronisation and quick check, before the engine in odd
// runs and after it in even ones);
// HA_BENCH_TRACE=1 makes the engines trace everything (<dir>/<case>/m|r/log);
// HA_BENCH_SETTLE_S (36) is the least time between the removal of a tree and a timed run;
// HA_BENCH_SPENT (1) keeps the scale case's copies, renamed aside, until its last timed run;
// HA_BENCH_SCALE_TARGET_FS=1 (root) puts each of its timed copies, the engines' and rsync's, on an
// ext4 file system of its own, made for the run and unmounted after it (bench_trees.h);
// HA_BENCH_CFG adds settings lines to both engines' configuration ("\n" between lines);
// HA_BENCH_BASELINE_CFG gives the baseline's lines instead ("none": no lines; with HA_BENCH_BASELINE_ENGINE);
// HA_BENCH_PLAIN_COPY=1 has the stand-in copy a volume that cannot clone its files
// plainly ("plain_copy = yes"), so that the shadow-copy case shows what a copy costs there.
// Each case also times a local copy of the tree made durable with one sync
// ("local copy, synced"): what the disk alone allows a replica that makes its
// data durable, which rsync does not.
// Figures: wall time (an engine run's until its master's trace gets the run's end,
// seen as the line is written: appended_text.h), CPU time of both sides and of each (the engines' from /proc, rsync's
// client and daemon from wait4), the largest resident set of each side (engines:
// VmHWM after a reset through clear_refs; rsync: the largest VmHWM among the
// client's processes and among the daemon's, sampled while they run) and the TCP bytes both ways (engines:
// the replica's sockets through ss; rsync: its --stats), median of the runs. The memory
// line splits each peak into anonymous and file pages as /proc/<pid>/status had
// them at the largest of its samples (every 10 ms; HA_BENCH_SMAPS=1 adds each
// engine's pages by mapping, anonymous + file KiB, after each run); then each engine's
// resident set as the command left (what its start and earlier runs left: the peak's floor).
// Each engine run also prints where its time went, from the step line each
// engine traces at the end (milliseconds after the command; first begin, last
// end and span of each step): walk (a replica's digests included), digests
// (the master's pass after its walk), peer_snapshot (the replica's snapshot
// arriving), comparison, received (job and job data files arriving at the
// replica), jobs (applied there) and flush; "end" is when the line was traced.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "journal/journal_event.h"
#include "journal/journal_writer.h"
#include "notification_trace.h"
#include "bench_smaps.h"
#include "bench_trees.h"
#include "platform/clock.h"
#include "rsync_daemon.h"
#include "scenario_file.h"
#include "appended_text.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {
using namespace bench_trees;

uint64_t env_u64(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  uint64_t n = std::strtoull(v, &end, 10);
  if (end && (*end == 'k' || *end == 'K')) n <<= 10;
  if (end && (*end == 'm' || *end == 'M')) n <<= 20;
  if (end && (*end == 'g' || *end == 'G')) n <<= 30;
  return n;
}

std::string env_text(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

struct settings_s {
  uint64_t files = env_u64("HA_BENCH_FILES", 10000);
  uint64_t bytes = env_u64("HA_BENCH_BYTES", uint64_t(1) << 30);
  uint64_t per_dir = std::max<uint64_t>(1, env_u64("HA_BENCH_PER_DIR", 1000));
  uint64_t small_files = env_u64("HA_BENCH_SMALL_FILES", 10000);
  uint64_t small_max = std::max<uint64_t>(2, env_u64("HA_BENCH_SMALL_MAX", 8192));
  uint64_t large_bytes = env_u64("HA_BENCH_LARGE_BYTES", uint64_t(1) << 30);
  int runs = static_cast<int>(std::max<uint64_t>(1, env_u64("HA_BENCH_RUNS", 3)));
  std::string dir = env_text("HA_BENCH_DIR", "/work/bench_scratch/rsync60");
  std::string cases = env_text("HA_BENCH_CASES", "initial,small,large,scale");
  int timeout_s = static_cast<int>(env_u64("HA_BENCH_TIMEOUT_S", 1800));
  bool resync = env_u64("HA_BENCH_RESYNC", 1) != 0;  // 0: the initial case without its resynchronisations
  std::string engine = env_text("HA_BENCH_ENGINE", HAENGINE_DOUBLES_PATH);  // another build of it
  std::string baseline_engine = env_text("HA_BENCH_BASELINE_ENGINE", "");  // timed beside it in the initial case
  // HA_BENCH_TRACE=1: the engines trace everything (to find where the time goes; slower).
  std::string trace = env_text("HA_BENCH_TRACE", "").empty() ? "" : "DefaultLoggingRank all\n";
  // HA_BENCH_CFG: settings lines added to both engines' configuration ("\n" between lines).
  std::string cfg = env_text("HA_BENCH_CFG", "");
  // HA_BENCH_BASELINE_CFG: the baseline's settings lines instead (a setting timed against the default).
  std::string baseline_cfg = env_text("HA_BENCH_BASELINE_CFG", "");
  bool plain_copy = env_u64("HA_BENCH_PLAIN_COPY", 0) != 0;
  bool smaps = env_u64("HA_BENCH_SMAPS", 0) != 0;  // each engine's pages by mapping after each run
  bool data_path = false;  // the engines spool <root>/outbox (the scale case's restart)
  // The scale case's resynchronisation after a master's kill -9 with 100 files changed (0: none).
  bool scale_restart = env_u64("HA_BENCH_SCALE_RESTART", 1) != 0;
  // A resynchronisation with nothing changed between the initial one and the
  // quick check: the quick check then finds what an engine's later
  // synchronisations find (each walk's cache written by the walk before).
  bool scale_settled = env_u64("HA_BENCH_SCALE_SETTLED", 1) != 0;
  // The scale case's trees: sizes in files, their shape and their file sizes.
  std::string scale_files = env_text("HA_BENCH_SCALE_FILES", "10000,100000");
  bool scale_million = env_u64("HA_BENCH_SCALE_MILLION", 0) != 0;  // adds 1,000,000 files
  uint64_t scale_fanout = std::max<uint64_t>(2, env_u64("HA_BENCH_SCALE_FANOUT", 10));
  uint64_t scale_depth = env_u64("HA_BENCH_SCALE_DEPTH", 0);  // 0: as deep as scale_per_dir needs
  uint64_t scale_per_dir = std::max<uint64_t>(1, env_u64("HA_BENCH_SCALE_PER_DIR", 100));
  uint64_t scale_min = std::max<uint64_t>(1, env_u64("HA_BENCH_SCALE_MIN", 1));
  uint64_t scale_max = std::max<uint64_t>(1, env_u64("HA_BENCH_SCALE_MAX", 8192));
  std::string scale_dir = env_text("HA_BENCH_SCALE_DIR", "/work/bench_scratch/scale");
  // Each timed copy of the scale case on a file system of its own (bench_trees::target_fs_c).
  bool scale_target_fs = env_u64("HA_BENCH_SCALE_TARGET_FS", 0) != 0;
  bench_trees::target_fs_c* targets = nullptr;  // the scale case's, while it runs
  bool wants(const std::string& c) const { return ("," + cases + ",").find("," + c + ",") != std::string::npos; }
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// ------------------------------------------------------------------ trees

struct rng_c {
  uint64_t s;
  explicit rng_c(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double unit() { return double(next() >> 11) / double(uint64_t(1) << 53); }
};

// Incompressible content, written in large pieces.
void write_file(const std::string& path, uint64_t size, uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  rng_c r(seed);
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  while (size) {
    for (auto& w : buf) w = r.next();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, buf.size() * 8));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      std::perror(path.c_str());
      std::exit(2);
    }
    size -= n;
  }
  ::close(fd);
}

std::string file_name(uint64_t i, uint64_t per_dir) {
  char name[64];
  std::snprintf(name, sizeof name, "d%03llu/f%05llu.bin", static_cast<unsigned long long>(i / per_dir),
                static_cast<unsigned long long>(i));
  return name;
}

// Builds the tree once; a stamp beside it records what was built.
template <class Sizes>
void build_tree(const std::string& dir, const std::string& stamp_text, uint64_t files, uint64_t per_dir, Sizes size_of) {
  const std::string stamp = dir + ".stamp";
  if (read_text(stamp) == stamp_text && fs::exists(dir)) return;
  std::fprintf(stderr, "building %s (%s)\n", dir.c_str(), stamp_text.c_str());
  remove_tree(dir);
  for (uint64_t i = 0; i < files; ++i) {
    const std::string path = dir + "/" + file_name(i, per_dir);
    if (i % per_dir == 0) fs::create_directories(fs::path(path).parent_path());
    write_file(path, size_of(i), i + 1);
  }
  fs::create_directories(dir);
  write_text(stamp, stamp_text);
}

// Sizes spread over four orders of magnitude (log-uniform, 100 B to 4 MiB),
// scaled so that they add up to total.
std::vector<uint64_t> mixed_sizes(uint64_t files, uint64_t total) {
  rng_c r(42);
  std::vector<double> w(files);
  double sum = 0;
  for (auto& x : w) sum += (x = 100.0 * std::pow(2.0, r.unit() * 15.4));
  std::vector<uint64_t> out(files);
  for (uint64_t i = 0; i < files; ++i) out[i] = static_cast<uint64_t>(w[i] / sum * double(total));
  return out;
}

// Reads every file once (a warm page cache for both tools). Before every timed
// run: this machine pages out what was not read for about a minute (DAMON).
void warm(const std::string& dir) {
  std::vector<char> buf(1 << 20);
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

// New modification times for every 100th file (from offset): 1 % of the files,
// a different set each time; content unchanged.
void touch_one_percent(const std::string& dir, uint64_t files, uint64_t per_dir, uint64_t offset, int64_t stamp) {
  for (uint64_t i = offset % 100; i < files; i += 100) {
    const std::string path = dir + "/" + file_name(i, per_dir);
    const timespec t[2] = {{stamp, 0}, {stamp, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
  }
}

// How the replica differs from the master: content, mode, links and presence;
// file times in whole seconds; file times below the second only (directory
// times move with their entries on either side and are left out).
std::string verdict(const std::string& left, const std::string& right) {
  std::vector<std::string> real;
  size_t below_second = 0;
  for (const std::string& d : ha_test::tree_differences(left, right)) {
    if (d.rfind("mtime ", 0) == 0) {
      const std::string rel = d.substr(6);
      struct stat a{}, b{};
      ::lstat((left + "/" + rel).c_str(), &a);
      ::lstat((right + "/" + rel).c_str(), &b);
      if (S_ISDIR(a.st_mode)) continue;
      if (a.st_mtim.tv_sec == b.st_mtim.tv_sec) {
        ++below_second;
        continue;
      }
    }
    real.push_back(d);
  }
  std::string s = real.empty() ? "equal" : std::to_string(real.size()) + " differences:";
  for (size_t i = 0; i < real.size() && i < 3; ++i) s += " [" + real[i] + "]";
  if (below_second) s += " (" + std::to_string(below_second) + " file times differ below the second)";
  return s;
}

// ------------------------------------------------------------------ figures

// A process's largest resident set and what it was made of: anonymous pages
// (heap, arenas, thread stacks, written data of the libraries) and file pages
// (the program's and the libraries' mapped code and data), at the largest
// resident set the samples saw.
struct memory_s {
  long peak_kb = 0, anon_kb = 0, file_kb = 0;
  long before_kb = 0, before_anon_kb = 0, before_file_kb = 0;  // an engine's as the command left
};
struct figures_s {
  double wall_s = 0, cpu_s = 0;
  double cpu_send_s = 0, cpu_recv_s = 0;  // of cpu_s: the master's and the replica's (rsync's client and daemon)
  long rss_send_kb = 0, rss_recv_kb = 0;
  memory_s mem_send, mem_recv;
  uint64_t wire = 0;
  std::string steps;  // where an engine run's time went (both engines' step lines)
};

struct series_s {
  std::string name;
  std::vector<figures_s> runs;
};

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? T() : v[v.size() / 2];
}

figures_s median_of(const series_s& s) {
  figures_s m;
  auto pick = [&](auto field) {
    std::vector<std::decay_t<decltype(s.runs[0].*field)>> v;
    for (const auto& r : s.runs) v.push_back(r.*field);
    return median(v);
  };
  if (s.runs.empty()) return m;
  m.wall_s = pick(&figures_s::wall_s);
  m.cpu_s = pick(&figures_s::cpu_s);
  m.cpu_send_s = pick(&figures_s::cpu_send_s);
  m.cpu_recv_s = pick(&figures_s::cpu_recv_s);
  m.rss_send_kb = pick(&figures_s::rss_send_kb);
  m.rss_recv_kb = pick(&figures_s::rss_recv_kb);
  m.wire = pick(&figures_s::wire);
  // The split of the run whose peak is the median, so that its parts add up.
  for (auto [side, peak] : {std::pair{&figures_s::mem_send, &figures_s::rss_send_kb},
                            std::pair{&figures_s::mem_recv, &figures_s::rss_recv_kb}}) {
    for (const auto& r : s.runs)
      if (r.*peak == m.*peak) m.*side = r.*side;
    (m.*side).peak_kb = m.*peak;
  }
  return m;
}

std::string load() {
  std::string s = read_text("/proc/loadavg");
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

// One comparison: the series against the baseline (the last one), as a table.
void print_table(const std::string& title, const std::vector<series_s>& all) {
  std::printf("\n%s (median of %zu; load %s)\n", title.c_str(), all.empty() ? 0 : all[0].runs.size(), load().c_str());
  std::printf("  %-28s %9s %9s %10s %10s %14s %7s %7s %7s\n", "", "wall s", "cpu s", "rss snd MiB", "rss rcv MiB",
              "wire bytes", "wall x", "cpu x", "wire x");
  const figures_s base = median_of(all.back());
  for (const auto& s : all) {
    const figures_s m = median_of(s);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  %-28s %9.2f %9.2f %10.1f %10.1f %14llu %7.2f %7.2f %7.2f\n", s.name.c_str(), m.wall_s, m.cpu_s,
                m.rss_send_kb / 1024.0, m.rss_recv_kb / 1024.0, static_cast<unsigned long long>(m.wire),
                ratio(m.wall_s, base.wall_s), ratio(m.cpu_s, base.cpu_s), ratio(double(m.wire), double(base.wire)));
  }
  // Each side's peak (anon + file at the largest sample) against the baseline's; then as the command left.
  auto split = [](long kb, long anon, long file) {
    char out[64];
    std::snprintf(out, sizeof out, "%.1f (%.1f + %.1f)", kb / 1024.0, anon / 1024.0, file / 1024.0);
    return std::string(out);
  };
  std::printf("  %-28s %28s %28s %7s %7s\n", "memory, MiB", "sender peak (anon + file)", "receiver peak (anon + file)",
              "snd x", "rcv x");
  for (const auto& s : all) {
    const figures_s m = median_of(s);
    const memory_s &a = m.mem_send, &b = m.mem_recv;
    std::printf("  %-28s %28s %28s %7.2f %7.2f\n", s.name.c_str(), split(a.peak_kb, a.anon_kb, a.file_kb).c_str(),
                split(b.peak_kb, b.anon_kb, b.file_kb).c_str(),
                base.rss_send_kb > 0 ? double(m.rss_send_kb) / double(base.rss_send_kb) : 0.0,
                base.rss_recv_kb > 0 ? double(m.rss_recv_kb) / double(base.rss_recv_kb) : 0.0);
  }
  std::printf("  %-28s %28s %28s\n", "resident at the command", "sender (anon + file)", "receiver");
  for (const auto& s : all) {
    const figures_s m = median_of(s);
    const memory_s &a = m.mem_send, &b = m.mem_recv;
    if (a.before_kb)
      std::printf("  %-28s %28s %28s\n", s.name.c_str(), split(a.before_kb, a.before_anon_kb, a.before_file_kb).c_str(),
                  split(b.before_kb, b.before_anon_kb, b.before_file_kb).c_str());
  }
  std::fflush(stdout);
}

// ------------------------------------------------------------------ steps

// The last "Synchronization steps" line of an engine's trace: its steps
// ("walk", "jobs", ...) with their first begin and last end, in milliseconds
// after t0_ms (both engines and the benchmark read one monotonic clock).
std::string steps_of(const std::string& log, const char* side, double t0_ms) {
  const size_t at = log.rfind("Synchronization steps of scenario");
  if (at == std::string::npos) return std::string(side) + ": no steps traced";
  const size_t colon = log.find(": ", at);
  const size_t eol = log.find('\n', at);
  if (colon == std::string::npos || colon > eol) return std::string(side) + ": unreadable steps";
  std::istringstream in(log.substr(colon + 2, eol - colon - 2));
  std::string out = side, item;
  char buf[96];
  while (in >> item) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    const size_t dash = value.find('-');
    const double b = std::strtod(value.c_str(), nullptr) - t0_ms;
    if (dash == std::string::npos) {
      std::snprintf(buf, sizeof buf, " %s %.0f", name.c_str(), b);
    } else {
      const double e = std::strtod(value.c_str() + dash + 1, nullptr) - t0_ms;
      std::snprintf(buf, sizeof buf, " %s %.0f-%.0f (%.0f)", name.c_str(), b, e, e - b);
    }
    out += buf;
  }
  return out;
}

// ------------------------------------------------------------------ processes

double cpu_of(pid_t pid) {
  const std::string s = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

void reset_peak_rss(pid_t pid) { write_text("/proc/" + std::to_string(pid) + "/clear_refs", "5"); }

struct status_s {
  long hwm_kb = 0, rss_kb = 0, anon_kb = 0, file_kb = 0;
};

status_s status_of(pid_t pid) {
  const std::string s = read_text("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const char* name) {
    const size_t at = s.find(name);
    return at == std::string::npos ? 0 : std::strtol(s.c_str() + at + std::strlen(name), nullptr, 10);
  };
  // Shared memory pages count as file pages: neither side's own heap.
  return {field("VmHWM:"), field("VmRSS:"), field("RssAnon:"), field("RssFile:") + field("RssShmem:")};
}

long peak_rss_kb(pid_t pid) { return status_of(pid).hwm_kb; }

std::vector<pid_t> children_of(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// Where each process's memory stood at its largest resident set, from samples
// of /proc/<pid>/status every 10 ms until stopped. A side's figure is its
// process with the largest VmHWM (the kernel's own peak), split as that
// process's largest sample was. The sampler shares the processors it measures
// (the bench runs under the same taskset): looking every 2 ms took about 1 %
// of two of them from a run that used both.
class memory_sampler_c {
 public:
  // Fills the pids of the sender's and the receiver's side.
  using sides_f = std::function<void(std::vector<pid_t>& send, std::vector<pid_t>& recv)>;
  explicit memory_sampler_c(sides_f sides) : _sides(std::move(sides)), _thread([this] { _run(); }) {}
  ~memory_sampler_c() { stop(); }
  void stop() {
    if (!_thread.joinable()) return;
    _running = false;
    _thread.join();
  }
  memory_s send() {
    stop();
    return _of(_send);
  }
  memory_s recv() {
    stop();
    return _of(_recv);
  }

 private:
  using peaks_t = std::map<pid_t, std::pair<long, status_s>>;  // VmHWM, largest sample
  static void _sample(const std::vector<pid_t>& pids, peaks_t& peaks) {
    for (pid_t pid : pids) {
      const status_s now = status_of(pid);
      if (now.hwm_kb == 0) continue;  // gone
      auto& [hwm, best] = peaks[pid];
      hwm = std::max(hwm, now.hwm_kb);
      if (now.rss_kb > best.rss_kb) best = now;
    }
  }
  static memory_s _of(const peaks_t& peaks) {
    memory_s m;
    for (const auto& [pid, p] : peaks)
      if (p.first > m.peak_kb) m = {p.first, p.second.anon_kb, p.second.file_kb};
    return m;
  }
  void _run() {
    std::vector<pid_t> send, recv;
    do {
      send.clear();
      recv.clear();
      _sides(send, recv);
      _sample(send, _send);
      _sample(recv, _recv);
    } while (_running && (std::this_thread::sleep_for(std::chrono::milliseconds(10)), true));
  }
  sides_f _sides;
  std::atomic<bool> _running{true};
  peaks_t _send, _recv;
  std::thread _thread;
};

// rsync's own peaks, from each process's VmHWM while it runs. wait4's ru_maxrss
// cannot give them: a process spawned by this one starts its peak from this
// program's own (exec keeps the largest resident set of the memory it leaves,
// which a spawned child shares or copies), so both sides read as this program.
// The client's processes are the sender's side, the daemon's the receiver's.
class rsync_peaks_c {
 public:
  explicit rsync_peaks_c(pid_t daemon)
      : _daemon(daemon), _sampler([this](std::vector<pid_t>& send, std::vector<pid_t>& recv) {
          for (pid_t c : children_of(::getpid())) {
            if (c == _daemon) tree(c, recv);
            else if (read_text("/proc/" + std::to_string(c) + "/comm").rfind("rsync", 0) == 0) tree(c, send);
          }
        }) {}
  // Once the client has ended: waits (bounded) until the daemon reaped its connection.
  void stop() {
    ha_test::wait_for([&] { return children_of(_daemon).empty(); }, std::chrono::seconds(5));
    _sampler.stop();
  }
  memory_s client() { return _sampler.send(); }
  memory_s daemon() { return _sampler.recv(); }

 private:
  static void tree(pid_t pid, std::vector<pid_t>& out) {
    out.push_back(pid);
    for (pid_t c : children_of(pid)) tree(c, out);
  }
  const pid_t _daemon;
  memory_sampler_c _sampler;
};

// HA_BENCH_SMAPS=1: an engine's resident pages by mapping at the end of a
// synchronisation (KiB, anonymous + file, bench_smaps.h), largest first, down to 64 KiB.
std::string mappings_of(pid_t pid) {
  auto by = bench_smaps::resident_by_mapping(read_text("/proc/" + std::to_string(pid) + "/smaps"));
  std::vector<std::pair<long, std::string>> order;
  for (auto& [n, v] : by)
    if (v.first + v.second > 0) order.push_back({v.first + v.second, n});
  std::sort(order.rbegin(), order.rend());
  std::string out = std::to_string(children_of(pid).size()) + " children, " +
                    std::to_string(std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"),
                                                 fs::directory_iterator())) +
                    " threads;";
  for (size_t i = 0; i < order.size() && order[i].first >= 64; ++i) {
    const auto& v = by[order[i].second];
    out += " " + order[i].second + " " + std::to_string(v.first) + "+" + std::to_string(v.second);
  }
  return out;
}

// TCP bytes both ways over the process's sockets (ss: bytes_acked sent, bytes_received).
uint64_t tcp_bytes_of(pid_t pid) {
  const ha_test::measured_s ss = ha_test::run_measured({"ss", "-tinpH"});
  std::istringstream in(ss.output);
  std::string line;
  bool mine = false;
  uint64_t total = 0;
  const std::string tag = "pid=" + std::to_string(pid) + ",";
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      mine = line.find(tag) != std::string::npos;
      continue;
    }
    if (!mine) continue;
    for (const char* key : {"bytes_acked:", "bytes_received:"}) {
      const size_t at = line.find(key);
      if (at != std::string::npos) total += std::strtoull(line.c_str() + at + std::strlen(key), nullptr, 10);
    }
  }
  return total;
}

// ------------------------------------------------------------------ engines

class engine_pair_c {
 public:
  // master_root keeps drives/C/data (the tree) and its stamp; everything else of both roots is made anew.
  engine_pair_c(const settings_s& s, std::string master_root, std::string replica_root, std::string cfg_extra)
      : _s(s), _m(std::move(master_root)), _r(std::move(replica_root)), _cfg(std::move(cfg_extra)) {
    std::string extra = _s.cfg;
    for (size_t at = 0; (at = extra.find("\\n", at)) != std::string::npos;) extra.replace(at, 2, "\n");
    if (!extra.empty()) _cfg += extra + "\n";
  }
  ~engine_pair_c() {
    for (auto* e : {&_master, &_replica})
      if (e->running()) e->kill();
  }

  std::string data() const { return _m + "/drives/C/data"; }
  // Shadow-copy sets the master took so far.
  size_t sets_made() const {
    const std::string log = read_text(_m + "/vss/calls.log");
    size_t n = 0;
    for (size_t at = log.find("DoSnapshotSet"); at != std::string::npos; at = log.find("DoSnapshotSet", at + 1)) ++n;
    return n;
  }
  std::string copy() const { return _r + "/drives/C/copy"; }

  bool start() {
    _master_port = ha_test::free_port();
    _replica_port = ha_test::free_port();
    for (const fs::directory_entry& e : fs::directory_iterator(_m))
      if (e.path().filename() != "drives") fs::remove_all(e.path());
    for (const fs::directory_entry& e : fs::directory_iterator(_m + "/drives/C"))
      if (e.path().filename() != "data" && e.path().filename() != "data.stamp") fs::remove_all(e.path());
    if (_s.targets) _s.targets->drop(copy());
    remove_tree(_r);
    _seed(_m, _master_port);
    _seed(_r, _replica_port);
    if (_s.targets && !_s.targets->make(copy())) return _fail("no file system for the copy");
    // The stand-in logs its calls where this file exists: the runs say whether a copy was made.
    fs::create_directories(_m + "/vss");
    write_text(_m + "/vss/calls.log", "");
    if (_s.plain_copy) write_text(_m + "/vss/settings.cfg", "plain_copy = yes\n");
    using namespace ha_test;
    const std::string local = xml_data("Data_IP", "127.0.0.1", "IPAddr");
    const std::string hosts = repl_node(
        1, local + xml_data("Port", std::to_string(_master_port), "Number") + root_dir("C:/data"),
        repl_node(2, local + xml_data("Port", std::to_string(_replica_port), "Number") + root_dir("C:/copy")));
    write_text(_config_dir(_m, _master_port) + "/12_1.vkf", scenario_file({.id = 12, .name = "S12"}, "", hosts));
    _replica = _start(_r, _replica_port);
    if (!_replica.ready()) return _fail("replica: " + _replica.failure());
    _master = _start(_m, _master_port);
    if (!_master.ready()) return _fail("master: " + _master.failure());
    // For a profiler: perf report --pid picks one engine out of a system-wide record.
    std::fprintf(stderr, "engines: master pid %d, replica pid %d\n", int(_master.pid()), int(_replica.pid()));
    const std::string answer = _send("Run", {});
    if (answer.find("Result=\"True\"") == std::string::npos) return _fail("Run: " + answer);
    const std::string list = _config_dir(_r, _replica_port) + "/cfg_list.xml";
    if (!ha_test::wait_for([&] { return read_text(list).find("State=\"Running\"") != std::string::npos; },
                           std::chrono::seconds(120)))
      return _fail("the replica never ran");
    return true;
  }

  // A scenario that stops (its spool over the limit, a full disk) never files its
  // end: the wait gives up at once instead of at its limit.
  static size_t stopped(const std::string& t) { return ha_test::count_filed(t, "SR00096"); }

  // One "Synchronize" "Type" 0, timed until the master's next "SR00193" (or WR00601: a failed run, not compared).
  // fresh: the caches dropped before the source is read again (drop_caches).
  bool synchronize(bool md5, figures_s& f, bool fresh = false) {
    const pid_t pm = _master.pid(), pr = _replica.pid();
    const status_s before_m = status_of(pm), before_r = status_of(pr);
    reset_peak_rss(pm);
    reset_peak_rss(pr);
    memory_sampler_c memory([&](std::vector<pid_t>& send, std::vector<pid_t>& recv) {
      send.push_back(pm);
      recv.push_back(pr);
    });
    const double cpu0_m = cpu_of(pm), cpu0_r = cpu_of(pr);
    const uint64_t wire0 = tcp_bytes_of(pr);
    // What the master files, from its notifier's filing trace.
    const std::string notes = _m + "/log/" + fs::path(_s.engine).filename().string() + ".log";
    settle();
    if (fresh) drop_caches();
    warm(data());
    // The end is the master's notification, seen as its line is written (what the
    // trace gets from here on), while the command's client still runs: the client
    // lingers after the answer (about a second before it exits), which is not the
    // synchronisation's time.
    ha_test::appended_text_c trace(notes);
    const double t0 = now_s();
    ha_test::process_c client = _spawn("Synchronize", {"Type=0", "IsSync=True", md5 ? "MD5=True" : "MD5=False"});
    const bool ended = ha_test::wait_for_text(
        trace,
        [](const std::string& t) {
          return ha_test::count_filed(t, "SR00193") + ha_test::count_filed(t, "WR00601") + stopped(t) > 0;
        },
        std::chrono::seconds(_s.timeout_s));
    f.wall_s = now_s() - t0;
    if (stopped(trace.text())) return _fail("the scenario stopped during the synchronisation (SR00096)");
    client.wait(std::chrono::seconds(300));
    const std::string answer = client.output();
    if (answer.find("Result=\"True\"") == std::string::npos) return _fail("Synchronize: " + answer);
    if (!ended) return _fail("no SR00193 in time");
    if (ha_test::count_filed(trace.text(), "WR00601") > 0) return _fail("WR00601: the synchronisation ended without every file");
    _figures(f, pm, pr, cpu0_m, cpu0_r, wire0, t0, memory);
    for (auto [m, b] : {std::pair{&f.mem_send, &before_m}, std::pair{&f.mem_recv, &before_r}})
      m->before_kb = b->rss_kb, m->before_anon_kb = b->anon_kb, m->before_file_kb = b->file_kb;
    if (_s.smaps) f.steps += "\n      master " + mappings_of(pm) + "\n      replica " + mappings_of(pr);
    return true;
  }

  void stop() {
    _master.stop();
    _replica.stop();
  }
  void signal_replica(int sig) { _replica.signal(sig); }
  std::string master_root() const { return _m; }
  std::string master_trace() const { return read_text(_m + "/log/" + fs::path(_s.engine).filename().string() + ".log"); }
  // kill -9 of the master, then its restart (the replica continued first): its
  // scenario runs again by itself and resynchronises; timed from the restart
  // until the master's next "SR00193".
  bool kill_and_restart_master(figures_s& f) {
    const std::string notes = _m + "/log/" + fs::path(_s.engine).filename().string() + ".log";
    // The new master's trace replaces the killed one's: followed by name, its lines seen as written.
    ha_test::appended_text_c trace(notes);
    _master.kill();
    _replica.signal(SIGCONT);
    const pid_t pr = _replica.pid();
    reset_peak_rss(pr);
    const double cpu0_m = 0, cpu0_r = cpu_of(pr);  // a new master
    const uint64_t wire0 = tcp_bytes_of(pr);
    const double t0 = now_s();
    if (!_master.restart()) return _fail("master restart: " + _master.failure());
    const pid_t pm = _master.pid();
    memory_sampler_c memory([&](std::vector<pid_t>& send, std::vector<pid_t>& recv) {
      send.push_back(pm);
      recv.push_back(pr);
    });
    // The restarted master's trace starts afresh: its resynchronisation's line, then its end.
    const bool ended = ha_test::wait_for_text(
        trace,
        [](const std::string& t) {
          const size_t began = t.rfind("Resynchronisation of scenario 12 compares");
          return stopped(t) || (began != std::string::npos && (t.find("SR00193", began) != std::string::npos ||
                                                               t.find("WR00601", began) != std::string::npos));
        },
        std::chrono::seconds(_s.timeout_s));
    f.wall_s = now_s() - t0;
    if (stopped(trace.text())) return _fail("the scenario stopped after the restart (SR00096)");
    if (!ended) return _fail("no SR00193 after the restart");
    if (const std::string& t = trace.text(); t.find("WR00601", t.rfind("Resynchronisation of scenario 12 compares")) != t.npos)
      return _fail("WR00601: the resynchronisation ended without every file");
    _figures(f, pm, pr, cpu0_m, cpu0_r, wire0, t0, memory);
    return true;
  }
  const std::string& failure() const { return _failure; }
  std::string notifications() const {
    return ha_test::notification_lines(read_text(_m + "/log/" + fs::path(_s.engine).filename().string() + ".log"));
  }

 private:
  static std::string _config_dir(const std::string& root, uint16_t port) {
    return root + "/drives/C/cfg/config_" + std::to_string(port);
  }
  // As the end-to-end tests seed a host, with the trace at its default ranks (a user's setting).
  void _seed(const std::string& root, uint16_t port) {
    fs::create_directories(root + "/services");
    write_text(root + "/services/backend", "standin\n");
    write_text(root + "/mess.txt", read_text(PROJECT_MESS_TXT));
    // The program reads the settings and trace files named after itself.
    const std::string program = fs::path(_s.engine).filename().string();
    write_text(root + "/" + program + ".cfg",
               "ConfigDir = \"C:/cfg\"\nEnableMasterAuth = False\nEnableAuth = False\n" + _cfg);
    // The one line of each synchronisation's steps (ms), the walk's cache's line and the notifier's filing
    // lines, whatever else is traced.
    write_text(root + "/" + program + ".tlog", "LogDirectoryName " + root + "/log\n" + _s.trace +
                                                   "Function sync_steps_c::trace +note\nFunction notifier_c::_notify +debug\n"
                                                   "Function dir_snapshot_c::_use_single_pass +note\n"
                                                   "Function rep_sync_manager_c::_changed_only_for_kids +log\n");
    write_text(root + "/ping.cfg", "127.0.0.1 = 1\n");
    fs::create_directories(_config_dir(root, port));
    fs::create_directories(root + "/drives/C/data");
    fs::create_directories(root + "/drives/C/copy");
  }
  ha_test::process_c _start(const std::string& root, uint16_t port) {
    ha_test::launch_s l;
    l.env = {"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_HOST_VSS=1"};
    // The master spools journals put in <root>/outbox (the restart case's unacknowledged changes).
    if (_s.data_path) l.env.push_back("HA_DOUBLES_DATA_PATH=1");
    l.program = _s.engine;
    l.args = {"-p", std::to_string(port)};
    l.root = root;
    return ha_test::start_engine(l);
  }
  std::string _send(const std::string& command, const std::vector<std::string>& values) {
    ha_test::process_c c = _spawn(command, values);
    c.wait(std::chrono::seconds(300));
    return c.output();
  }
  ha_test::process_c _spawn(const std::string& command, const std::vector<std::string>& values) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {"127.0.0.1", std::to_string(_master_port), command, "prod=1", "cfg=12", "host=1"};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = _m + "/log";
    return ha_test::spawn(client);
  }
  bool _fail(const std::string& why) {
    _failure = why + "\n--- master trace tail\n" + _tail(_m) + "\n--- replica trace tail\n" + _tail(_r);
    return false;
  }
  // What both engines spent on a run that has ended, from the counts at its start.
  void _figures(figures_s& f, pid_t pm, pid_t pr, double cpu0_m, double cpu0_r, uint64_t wire0, double t0,
                memory_sampler_c& memory) {
    f.cpu_send_s = cpu_of(pm) - cpu0_m;
    f.cpu_recv_s = cpu_of(pr) - cpu0_r;
    f.cpu_s = f.cpu_send_s + f.cpu_recv_s;
    f.mem_send = memory.send();
    f.mem_recv = memory.recv();
    f.rss_send_kb = peak_rss_kb(pm);
    f.rss_recv_kb = peak_rss_kb(pr);
    f.wire = tcp_bytes_of(pr) - wire0;
    const std::string program = fs::path(_s.engine).filename().string();
    f.steps = steps_of(read_text(_m + "/log/" + program + ".log"), "master", t0 * 1000) + "\n      " +
              steps_of(read_text(_r + "/log/" + program + ".log"), "replica", t0 * 1000);
  }
  std::string _tail(const std::string& root) const {
    const std::string program = fs::path(_s.engine).filename().string();
    const std::string t = read_text(root + "/log/" + program + ".log") + read_text(root + "/child_out.txt");
    return t.size() > 4000 ? t.substr(t.size() - 4000) : t;
  }

  const settings_s& _s;
  std::string _m, _r, _cfg;
  uint16_t _master_port = 0, _replica_port = 0;
  ha_test::process_c _master, _replica;
  std::string _failure;
};

// ------------------------------------------------------------------ rsync

uint64_t stat_number(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return 0;
  uint64_t n = 0;
  for (size_t i = at + label.size(); i < out.size() && out[i] != '\n'; ++i)
    if (out[i] >= '0' && out[i] <= '9') n = n * 10 + uint64_t(out[i] - '0');
    else if (out[i] != ',' && out[i] != ' ') break;
  return n;
}

// One rsync of source to a daemon whose module is target.
// synced: the same run followed by a `sync -f` of the target (what it takes
// rsync to leave a durable copy), timed together.
bool rsync_once(const std::string& work, const std::string& source, const std::string& target, bool checksum,
                figures_s& f, figures_s* synced = nullptr, bool fresh = false) {
  ha_test::rsync_daemon_c daemon(work + "/rsyncd", target);
  if (!daemon.start()) {
    std::fprintf(stderr, "%s\n", daemon.failure().c_str());
    return false;
  }
  std::vector<std::string> argv = {"rsync", "-aHS", "--delete", "--numeric-ids", "--stats"};
  if (checksum) argv.push_back("-c");
  argv.push_back(source + "/");
  argv.push_back(daemon.url());
  settle();
  if (fresh) drop_caches();
  warm(source);
  rsync_peaks_c peaks(daemon.pid());
  const ha_test::measured_s client = ha_test::run_measured(argv);
  peaks.stop();
  const ha_test::measured_s server = daemon.stop();
  if (client.status != 0) {
    std::fprintf(stderr, "rsync failed (%d): %s\n", client.status, client.output.c_str());
    return false;
  }
  f.wall_s = client.wall_s;
  f.cpu_send_s = client.cpu_s;
  f.cpu_recv_s = server.cpu_s;
  f.cpu_s = client.cpu_s + server.cpu_s;
  f.mem_send = peaks.client();
  f.mem_recv = peaks.daemon();
  f.rss_send_kb = f.mem_send.peak_kb;
  f.rss_recv_kb = f.mem_recv.peak_kb;
  f.wire = stat_number(client.output, "Total bytes sent:") + stat_number(client.output, "Total bytes received:");
  if (synced) {
    const ha_test::measured_s sync = ha_test::run_measured({"sync", "-f", target});
    if (sync.status != 0) {
      std::fprintf(stderr, "sync -f failed (%d): %s\n", sync.status, sync.output.c_str());
      return false;
    }
    *synced = f;
    synced->wall_s += sync.wall_s;
    synced->cpu_s += sync.cpu_s;
  }
  return true;
}

// The least a durable replica can take on this disk: a local copy of the tree
// (no network, no comparison) made durable with one sync of its file system.
// rsync syncs nothing; the engines make each file durable before the end.
bool durable_copy_once(const std::string& source, const std::string& target, figures_s& f) {
  remove_tree(target);
  settle();
  warm(source);
  const ha_test::measured_s copy = ha_test::run_measured(
      {"sh", "-c", "cp -a \"$1/.\" \"$2\" && sync -f \"$2\"", "durable_copy", source, target});
  if (copy.status != 0) {
    std::fprintf(stderr, "copy failed (%d): %s\n", copy.status, copy.output.c_str());
    return false;
  }
  f.wall_s = copy.wall_s;
  f.cpu_s = copy.cpu_s;
  return true;
}

// Thrown to main, so that the failed run's engine pair is stopped on the way.
struct failed_s {
  std::string why;
};

[[noreturn]] void die(const std::string& why) { throw failed_s{why}; }

void report_run(const char* what, int run, const figures_s& f, const std::string& state) {
  // Milliseconds of wall time: a restart takes tens of them.
  std::printf("  run %d %-26s wall %8.3f s  cpu %8.2f s (%.2f + %.2f)  wire %12llu  %s\n", run, what, f.wall_s,
              f.cpu_s, f.cpu_send_s, f.cpu_recv_s, static_cast<unsigned long long>(f.wire), state.c_str());
  // Milliseconds after the command: first begin-last end (span) of each step.
  if (!f.steps.empty()) std::printf("      %s\n", f.steps.c_str());
  std::fflush(stdout);
}

// ------------------------------------------------------------------ cases

void initial_and_resync(const settings_s& s) {
  const std::string base = s.dir + "/mixed";
  const std::string data = base + "/m/drives/C/data";
  const auto sizes = mixed_sizes(s.files, s.bytes);
  build_tree(data, "mixed " + std::to_string(s.files) + " " + std::to_string(s.bytes) + " " + std::to_string(s.per_dir),
             s.files, s.per_dir, [&](uint64_t i) { return sizes[i]; });
  warm(data);
  series_s e_init{"initial, from shadow copies", {}}, e_freeze{"initial, capture freeze", {}};
  series_s r_init{"rsync -aHS", {}}, floor{"local copy, synced (the disk)", {}};
  series_s e_quick{"engine MD5 false", {}}, e_md5{"engine MD5 true", {}};
  series_s r_quick{"rsync (quick check)", {}}, r_sum{"rsync -c", {}};
  // The kept tree carries the times an earlier run gave it: new ones each run.
  int64_t stamp = int64_t(plat::wall_now()) - 1000000;
  uint64_t offset = 0;
  series_s e_base{"engine (baseline build)", {}};
  series_s e_base_quick{"baseline MD5 false", {}}, e_base_md5{"baseline MD5 true", {}};
  settings_s baseline = s;
  baseline.engine = s.baseline_engine;
  if (!s.baseline_cfg.empty()) baseline.cfg = s.baseline_cfg == "none" ? "" : s.baseline_cfg;
  for (int run = 1; run <= s.runs; ++run) {
    if (!s.baseline_engine.empty()) {
      engine_pair_c pair(baseline, base + "/m", base + "/r", "");
      if (!pair.start()) die(pair.failure());
      figures_s f;
      if (!pair.synchronize(false, f)) die(pair.failure());
      e_base.runs.push_back(f);
      report_run("engine (baseline) initial", run, f, "");
      if (s.resync) {
        touch_one_percent(data, s.files, s.per_dir, offset++, stamp += 1000);
        if (!pair.synchronize(false, f)) die(pair.failure());
        e_base_quick.runs.push_back(f);
        report_run("engine (baseline) MD5 false", run, f, "");
        touch_one_percent(data, s.files, s.per_dir, offset++, stamp += 1000);
        if (!pair.synchronize(true, f)) die(pair.failure());
        e_base_md5.runs.push_back(f);
        report_run("engine (baseline) MD5 true", run, f, verdict(pair.data(), pair.copy()));
      }
      pair.stop();
      remove_tree(pair.copy());
    }
    // A fresh pair's initial synchronisation; the pair stays for what follows.
    auto initial = [&](engine_pair_c& pair, series_s& series, const char* what) {
      if (!pair.start()) die(pair.failure());
      figures_s f;
      if (!pair.synchronize(false, f)) die(pair.failure());
      series.runs.push_back(f);
      report_run(what, run, f,
                 (run == 1 ? verdict(pair.data(), pair.copy()) + "; " : std::string()) +
                     std::to_string(pair.sets_made()) + " copy set(s)");
    };
    {
      engine_pair_c pair(s, base + "/m", base + "/r", "");
      initial(pair, e_init, "engine initial, shadow copy");
      figures_s f;
      if (s.resync) {
        touch_one_percent(data, s.files, s.per_dir, offset++, stamp += 1000);
        if (!pair.synchronize(false, f)) die(pair.failure());
        e_quick.runs.push_back(f);
        report_run("engine resync MD5 false", run, f, "");
        touch_one_percent(data, s.files, s.per_dir, offset++, stamp += 1000);
        if (!pair.synchronize(true, f)) die(pair.failure());
        e_md5.runs.push_back(f);
        report_run("engine resync MD5 true", run, f, verdict(pair.data(), pair.copy()));
      }
      pair.stop();
      remove_tree(pair.copy());
    }
    {
      engine_pair_c pair(s, base + "/m", base + "/r", "DirSnapshotWithVSS = False\n");
      initial(pair, e_freeze, "engine initial, freeze");
      pair.stop();
      remove_tree(pair.copy());
    }
    {
      figures_s f;
      if (!durable_copy_once(data, base + "/local_copy", f)) die("local copy");
      floor.runs.push_back(f);
      report_run("local copy, synced", run, f, "");
      remove_tree(base + "/local_copy");
    }
    {
      const std::string target = base + "/rsync_copy";
      remove_tree(target);
      fs::create_directories(target);
      figures_s f;
      if (!rsync_once(base, data, target, false, f)) die("rsync");
      r_init.runs.push_back(f);
      report_run("rsync initial", run, f, run == 1 ? verdict(data, target) : "");
      if (!s.resync) continue;
      touch_one_percent(data, s.files, s.per_dir, offset++, stamp += 1000);
      if (!rsync_once(base, data, target, false, f)) die("rsync");
      r_quick.runs.push_back(f);
      report_run("rsync resync quick check", run, f, "");
      touch_one_percent(data, s.files, s.per_dir, offset++, stamp += 1000);
      if (!rsync_once(base, data, target, true, f)) die("rsync");
      r_sum.runs.push_back(f);
      report_run("rsync resync -c", run, f, verdict(data, target));
    }
  }
  remove_tree(base + "/r/drives/C/copy");  // the replica's logs stay
  remove_tree(base + "/rsync_copy");
  std::vector<series_s> initial = {e_init, e_freeze, floor, r_init};
  if (!s.baseline_engine.empty()) initial.insert(initial.begin() + 1, e_base);
  print_table("Initial synchronisation: " + std::to_string(s.files) + " files, " + std::to_string(s.bytes) + " bytes",
              initial);
  if (!s.resync) return;
  std::vector<series_s> quick = {e_quick, e_md5, r_quick}, sum = {e_quick, e_md5, r_sum};
  if (!s.baseline_engine.empty()) {
    for (auto* t : {&quick, &sum}) t->insert(t->begin() + 2, {e_base_quick, e_base_md5});
  }
  print_table("Resynchronisation after touching 1 % of the mtimes", quick);
  print_table("Resynchronisation after touching 1 % of the mtimes, against rsync -c", sum);
}

// Engine variants (name, extra engine settings) against rsync on one tree.
void compare_initial(const settings_s& s, const std::string& title, const std::string& base,
                     const std::vector<std::pair<std::string, std::string>>& variants) {
  const std::string data = base + "/m/drives/C/data";
  warm(data);
  // The baseline build, when given, is timed beside the first variant with its settings.
  std::vector<std::pair<std::string, std::string>> runs = variants;
  std::vector<const settings_s*> builds(runs.size(), &s);
  settings_s baseline = s;
  baseline.engine = s.baseline_engine;
  if (!s.baseline_engine.empty() && !runs.empty()) {
    runs.insert(runs.begin() + 1, {runs.front().first + " (baseline build)", runs.front().second});
    builds.insert(builds.begin() + 1, &baseline);
  }
  std::vector<series_s> all;
  for (const auto& v : runs) all.push_back({v.first, {}});
  all.push_back({"local copy, synced (the disk)", {}});
  all.push_back({"rsync -aHS", {}});
  for (int run = 1; run <= s.runs; ++run) {
    for (size_t i = 0; i < runs.size(); ++i) {
      engine_pair_c pair(*builds[i], base + "/m", base + "/r", runs[i].second);
      if (!pair.start()) die(pair.failure());
      figures_s f;
      if (!pair.synchronize(false, f)) die(pair.failure());
      all[i].runs.push_back(f);
      report_run(runs[i].first.c_str(), run, f, verdict(pair.data(), pair.copy()));
      pair.stop();
      remove_tree(pair.copy());  // at most two copies of the tree on disk at once
    }
    figures_s f;
    if (!durable_copy_once(data, base + "/local_copy", f)) die("local copy");
    all[all.size() - 2].runs.push_back(f);
    report_run("local copy, synced", run, f, "");
    remove_tree(base + "/local_copy");
    const std::string target = base + "/rsync_copy";
    remove_tree(target);
    fs::create_directories(target);
    if (!rsync_once(base, data, target, false, f)) die("rsync");
    all.back().runs.push_back(f);
    report_run("rsync initial", run, f, verdict(data, target));
    remove_tree(target);
  }
  remove_tree(base + "/r/drives/C/copy");  // the replica's logs stay
  print_table(title, all);
}

void small_files(const settings_s& s) {
  const std::string base = s.dir + "/small";
  build_tree(base + "/m/drives/C/data",
             "small " + std::to_string(s.small_files) + " " + std::to_string(s.small_max) + " " +
                 std::to_string(s.per_dir),
             s.small_files, s.per_dir, [&](uint64_t i) { return 1 + (i * 2654435761u) % s.small_max; });
  compare_initial(s, "Initial synchronisation: " + std::to_string(s.small_files) + " small files (1 to " +
                         std::to_string(s.small_max) + " bytes)",
                  base, {{"engine aggregated", ""}, {"engine not aggregated", "MaxSizeForAggregation = 1\n"}});
}

void large_file(const settings_s& s) {
  const std::string base = s.dir + "/large";
  build_tree(base + "/m/drives/C/data", "large " + std::to_string(s.large_bytes), 1, 1,
             [&](uint64_t) { return s.large_bytes; });
  compare_initial(s, "Initial synchronisation: one file of " + std::to_string(s.large_bytes) + " bytes", base,
                  {{"engine", ""}});
  remove_tree(base);
  fs::remove(base + "/m/drives/C/data.stamp");
}

// ------------------------------------------------------------------ scale

// A tree of small files in directories fanout wide and depth deep, the files
// spread evenly over the deepest directories (depth 0 in the settings: the
// least depth that puts at most scale_per_dir files in each).
struct scale_shape_s {
  uint64_t files = 0, fanout = 10, depth = 1, leaves = 1, per_leaf = 1;
};

scale_shape_s scale_shape(const settings_s& s, uint64_t files) {
  scale_shape_s t;
  t.files = files;
  t.fanout = s.scale_fanout;
  t.depth = s.scale_depth;
  auto leaves_at = [&](uint64_t depth) {
    uint64_t n = 1;
    for (uint64_t i = 0; i < depth; ++i) n *= t.fanout;
    return n;
  };
  if (t.depth == 0) {
    t.depth = 1;
    while (leaves_at(t.depth) * s.scale_per_dir < files && t.depth < 12) ++t.depth;
  }
  t.leaves = leaves_at(t.depth);
  t.per_leaf = std::max<uint64_t>(1, (files + t.leaves - 1) / t.leaves);
  return t;
}

std::string scale_path(const scale_shape_s& t, uint64_t i) {
  const uint64_t leaf = i / t.per_leaf;
  std::string p;
  uint64_t div = 1;
  for (uint64_t l = 1; l < t.depth; ++l) div *= t.fanout;
  for (uint64_t l = 0; l < t.depth; ++l, div /= t.fanout) p += "d" + std::to_string((leaf / div) % t.fanout) + "/";
  char name[32];
  std::snprintf(name, sizeof name, "f%07llu.bin", static_cast<unsigned long long>(i));
  return p + name;
}

uint64_t scale_size(const settings_s& s, uint64_t i) {
  const uint64_t lo = std::min(s.scale_min, s.scale_max), hi = std::max(s.scale_min, s.scale_max);
  return lo + (i * 2654435761u) % (hi - lo + 1);
}

// A small file's incompressible content in one write.
void write_small(const std::string& path, uint64_t size, uint64_t seed, std::vector<uint64_t>& buf) {
  buf.resize((size + 7) / 8);
  rng_c r(seed);
  for (auto& w : buf) w = r.next();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, buf.data(), size) != static_cast<ssize_t>(size)) {
    std::perror(path.c_str());
    std::exit(2);
  }
  ::close(fd);
}

// Built once under its settings; a stamp beside it says which.
void build_scale_tree(const settings_s& s, const std::string& dir, const scale_shape_s& t) {
  const std::string stamp_text = "scale " + std::to_string(t.files) + " " + std::to_string(t.fanout) + " " +
                                 std::to_string(t.depth) + " " + std::to_string(s.scale_min) + " " +
                                 std::to_string(s.scale_max);
  const std::string stamp = dir + ".stamp";
  if (read_text(stamp) == stamp_text && fs::exists(dir)) return;
  std::fprintf(stderr, "building %s (%s)\n", dir.c_str(), stamp_text.c_str());
  const double t0 = now_s();
  remove_tree(dir);
  std::vector<uint64_t> buf;
  for (uint64_t i = 0; i < t.files; ++i) {
    const std::string path = dir + "/" + scale_path(t, i);
    if (i % t.per_leaf == 0) fs::create_directories(fs::path(path).parent_path());
    write_small(path, scale_size(s, i), i + 1, buf);
  }
  fs::create_directories(dir);
  ::sync();
  write_text(stamp, stamp_text);
  std::fprintf(stderr, "built in %.1f s\n", now_s() - t0);
}

// New content (same size) and a new time for every 10,000th file from
// offset: 0.01 % of the files. Returns how many.
uint64_t change_scale_files(const settings_s& s, const std::string& dir, const scale_shape_s& t, uint64_t offset,
                            int64_t stamp) {
  std::vector<uint64_t> buf;
  uint64_t n = 0;
  for (uint64_t i = offset % 10000; i < t.files; i += 10000, ++n) {
    const std::string path = dir + "/" + scale_path(t, i);
    write_small(path, scale_size(s, i), (i + 1) ^ uint64_t(stamp) << 20, buf);
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  return n;
}

// 100 files spread over the tree (from offset), given new content and time;
// with journal, also one journal naming them in the master's outbox.
std::vector<uint64_t> change_hundred(const settings_s& s, const std::string& dir, const scale_shape_s& t,
                                     uint64_t offset, int64_t stamp, const std::string& outbox = "") {
  std::vector<uint64_t> picked;
  std::vector<uint64_t> buf;
  journal_writer_c w;
  if (!outbox.empty()) {
    fs::create_directories(outbox);
    if (!w.open((outbox + "/tmp").c_str(), uint64_t(stamp), 0)) die("journal in " + outbox);
  }
  for (uint64_t k = 0; k < 100 && k < t.files; ++k) {
    const uint64_t i = (k * std::max<uint64_t>(1, t.files / 100) + offset) % t.files;
    picked.push_back(i);
    const std::string rel = scale_path(t, i);
    write_small(dir + "/" + rel, scale_size(s, i), (i + 7) ^ uint64_t(stamp) << 20, buf);
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ::utimensat(AT_FDCWD, (dir + "/" + rel).c_str(), times, 0);
    if (outbox.empty()) continue;
    write_event_c e;
    e.clear();
    e.type = jtype::write;
    e.event_id = k + 1;
    e.root_index = 0;
    e.set_name(rel.c_str(), rel.size());
    if (!w.append(&e)) die("journal event");
  }
  if (!outbox.empty()) {
    if (!w.close()) die("journal close");
    fs::rename(outbox + "/tmp", outbox + "/1.jnl");
  }
  return picked;
}

// The master's changed-files record, found beneath its host root.
std::string changed_record_of(const std::string& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "12_1.changed") return it->path().string();
  return {};
}

// How many files the master's last resynchronisation compared, from its trace
// (a user's synchronisation traces neither line: it compares every file).
std::string files_compared(const std::string& trace) {
  const size_t only = trace.rfind("compares only the "), every = trace.rfind("compares every file");
  if (only == std::string::npos && every == std::string::npos) return "every file";
  if (only == std::string::npos || (every != std::string::npos && every > only)) return "every file";
  return std::to_string(std::strtoull(trace.c_str() + only + 18, nullptr, 10)) + " files";
}

// Each series per file: microseconds of wall and CPU time, wire bytes, and
// each side's peak; ratios against the two baselines (the last two series).
void print_scale_table(const std::string& title, uint64_t files, const std::vector<series_s>& all) {
  std::printf("\n%s (median of %zu; load %s)\n", title.c_str(), all.empty() ? 0 : all[0].runs.size(), load().c_str());
  std::printf("  %-30s %9s %10s %10s %9s %9s %10s %9s %9s %9s %9s\n", "", "wall s", "wall us/f", "cpu us/f",
              "snd us/f", "rcv us/f", "wire B/f", "snd MiB", "rcv MiB", "x rsync", "x +sync");
  const figures_s plain = median_of(all[all.size() - 2]), synced = median_of(all.back());
  for (const auto& s : all) {
    const figures_s m = median_of(s);
    const double n = double(std::max<uint64_t>(1, files));
    std::printf("  %-30s %9.2f %10.1f %10.1f %9.1f %9.1f %10.1f %9.1f %9.1f %9.2f %9.2f\n", s.name.c_str(), m.wall_s,
                m.wall_s / n * 1e6, m.cpu_s / n * 1e6, m.cpu_send_s / n * 1e6, m.cpu_recv_s / n * 1e6,
                double(m.wire) / n, m.rss_send_kb / 1024.0,
                m.rss_recv_kb / 1024.0, plain.wall_s > 0 ? m.wall_s / plain.wall_s : 0.0,
                synced.wall_s > 0 ? m.wall_s / synced.wall_s : 0.0);
  }
  std::fflush(stdout);
}

std::vector<uint64_t> scale_sizes(const settings_s& s) {
  std::vector<uint64_t> out;
  std::istringstream in(s.scale_files);
  for (std::string item; std::getline(in, item, ',');)
    if (uint64_t n = std::strtoull(item.c_str(), nullptr, 10)) out.push_back(n);
  if (s.scale_million && std::find(out.begin(), out.end(), 1000000) == out.end()) out.push_back(1000000);
  return out;
}

// Per tree size: the initial synchronisation to an empty replica and the
// quick-check resynchronisation after 0.01 % of the files changed, each
// against rsync and rsync followed by `sync -f` in the same run.
void scale(const settings_s& given) {
  settings_s s = given;
  s.data_path = s.scale_restart;
  struct row_s {
    uint64_t files;
    figures_s engine, rsync, synced;
  };
  std::vector<row_s> initial_rows, resync_rows;
  int64_t stamp = int64_t(plat::wall_now()) - 500000;
  uint64_t offset = 0;
  for (uint64_t files : scale_sizes(s)) {
    const scale_shape_s t = scale_shape(s, files);
    const std::string base = s.scale_dir + "/" + std::to_string(files);
    const std::string data = base + "/m/drives/C/data";
    build_scale_tree(s, data, t);
    spent_trees_c spent(base + "/spent", env_u64("HA_BENCH_SPENT", 1) != 0, env_u64("HA_BENCH_SPENT_EVICT", 1) != 0);
    bench_trees::target_fs_c targets(base + "/images", base, s.scale_target_fs, files);
    s.targets = targets.wanted() ? &targets : nullptr;
    const auto retire = [&](const std::string& copy) {
      if (!targets.drop(copy)) spent.retire(copy);
    };
    std::printf("\nscale: %llu files, %llu directories per level, depth %llu, %llu files per directory, %llu to "
                "%llu bytes\n",
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(t.fanout),
                static_cast<unsigned long long>(t.depth), static_cast<unsigned long long>(t.per_leaf),
                static_cast<unsigned long long>(s.scale_min), static_cast<unsigned long long>(s.scale_max));
    series_s e_init{"engine initial", {}}, r_init{"rsync -aHS", {}}, r_init_sync{"rsync -aHS, sync -f", {}};
    series_s e_re{"engine resync MD5 false", {}}, r_re{"rsync quick check", {}},
        r_re_sync{"rsync quick check, sync -f", {}};
    series_s e_full{"full comparison, 100 changed", {}}, e_restart{"after master kill -9, 100", {}};
    series_s b_init{"engine (baseline) initial", {}}, b_re{"baseline resync MD5 false", {}};
    series_s e_settled{"engine resync, nothing changed", {}}, b_settled{"baseline resync, nothing changed", {}};
    settings_s baseline = s;
    baseline.engine = s.baseline_engine;
    if (!s.baseline_cfg.empty()) baseline.cfg = s.baseline_cfg == "none" ? "" : s.baseline_cfg;
    // The baseline build's initial synchronisation and quick check, before the
    // engine's in odd runs and after it in even ones (neither always meets the
    // other's writeback).
    const auto baseline_run = [&](int run) {
      engine_pair_c pair(baseline, base + "/m", base + "/r", "");
      if (!pair.start()) die(pair.failure());
      figures_s f;
      if (!pair.synchronize(false, f, true)) die(pair.failure());
      b_init.runs.push_back(f);
      report_run("engine (baseline) initial", run, f, verdict(pair.data(), pair.copy()));
      if (s.scale_settled) {
        if (!pair.synchronize(false, f)) die(pair.failure());
        b_settled.runs.push_back(f);
        report_run("baseline resync, nothing changed", run, f, verdict(pair.data(), pair.copy()));
      }
      const uint64_t changed = change_scale_files(s, data, t, offset++, stamp += 1000);
      if (!pair.synchronize(false, f)) die(pair.failure());
      b_re.runs.push_back(f);
      report_run("baseline resync MD5 false", run, f,
                 std::to_string(changed) + " changed; " + verdict(pair.data(), pair.copy()));
      pair.stop();
      retire(pair.copy());
    };
    std::string compared;
    for (int run = 1; run <= s.runs; ++run) {
      if (!s.baseline_engine.empty() && run % 2 == 1) baseline_run(run);
      {
        engine_pair_c pair(s, base + "/m", base + "/r", "");
        if (!pair.start()) die(pair.failure());
        figures_s f;
        if (!pair.synchronize(false, f, true)) die(pair.failure());
        e_init.runs.push_back(f);
        report_run("engine initial", run, f, verdict(pair.data(), pair.copy()));
        if (s.scale_settled) {
          if (!pair.synchronize(false, f)) die(pair.failure());
          e_settled.runs.push_back(f);
          report_run("engine resync, nothing changed", run, f, verdict(pair.data(), pair.copy()));
        }
        const uint64_t changed = change_scale_files(s, data, t, offset++, stamp += 1000);
        if (!pair.synchronize(false, f)) die(pair.failure());
        e_re.runs.push_back(f);
        report_run("engine resync MD5 false", run, f,
                   std::to_string(changed) + " changed; " + verdict(pair.data(), pair.copy()));
        if (s.scale_restart) {
          // The whole comparison after 100 files changed, as a user asks for it...
          change_hundred(s, data, t, offset++, stamp += 1000);
          if (!pair.synchronize(false, f)) die(pair.failure());
          e_full.runs.push_back(f);
          report_run("engine full comparison", run, f, "100 changed; " + files_compared(pair.master_trace()));
          // ...and the engine's own after a kill -9 of the master while 100 others
          // changed, their journal unacknowledged (the replica stopped).
          pair.signal_replica(SIGSTOP);
          const std::vector<uint64_t> picked =
              change_hundred(s, data, t, offset++ * 7 + 3, stamp += 1000, pair.master_root() + "/outbox");
          const std::string last = scale_path(t, picked.back());
          if (!ha_test::wait_for(
                  [&] {
                    const std::string record = changed_record_of(pair.master_root());
                    const std::string text = record.empty() ? std::string() : read_text(record);
                    return !fs::exists(pair.master_root() + "/outbox/1.jnl") &&
                           (text.find(last) != std::string::npos || text.find("\nO\n") != std::string::npos);
                  },
                  std::chrono::seconds(60)))
            die("the master never recorded the changed files");
          if (!pair.kill_and_restart_master(f)) die(pair.failure());
          e_restart.runs.push_back(f);
          compared = files_compared(pair.master_trace());
          report_run("engine after master kill -9", run, f, compared + " compared; " + verdict(pair.data(), pair.copy()));
        }
        pair.stop();
        retire(pair.copy());
      }
      if (!s.baseline_engine.empty() && run % 2 == 0) baseline_run(run);
      {
        const std::string target = base + "/rsync_copy";
        targets.drop(target);
        remove_tree(target);
        fs::create_directories(target);
        if (!targets.make(target)) die("no file system for rsync's copy");
        figures_s f, g;
        if (!rsync_once(base, data, target, false, f, &g, true)) die("rsync");
        r_init.runs.push_back(f);
        r_init_sync.runs.push_back(g);
        report_run("rsync initial", run, f, run == 1 ? verdict(data, target) : "");
        report_run("rsync initial, sync -f", run, g, "");
        change_scale_files(s, data, t, offset++, stamp += 1000);
        if (!rsync_once(base, data, target, false, f, &g)) die("rsync");
        r_re.runs.push_back(f);
        r_re_sync.runs.push_back(g);
        report_run("rsync quick check", run, f, verdict(data, target));
        report_run("rsync quick check, sync -f", run, g, "");
        retire(target);
      }
    }
    remove_tree(base + "/r/drives/C/copy");
    std::vector<series_s> init_rows = {e_init, r_init, r_init_sync}, re_rows = {e_re, r_re, r_re_sync};
    if (!s.baseline_engine.empty()) {
      init_rows.insert(init_rows.begin() + 1, b_init);
      re_rows.insert(re_rows.begin() + 1, b_re);
    }
    print_scale_table("Initial synchronisation: " + std::to_string(files) + " small files", files, init_rows);
    print_scale_table("Quick-check resynchronisation after 0.01 % changed: " + std::to_string(files) + " files", files,
                      re_rows);
    if (s.scale_settled) {
      std::vector<series_s> settled_rows = {e_settled, r_re, r_re_sync};
      if (!s.baseline_engine.empty()) settled_rows.insert(settled_rows.begin() + 1, b_settled);
      print_scale_table("Resynchronisation after the initial one, nothing changed: " + std::to_string(files) + " files",
                        files, settled_rows);
    }
    if (s.scale_restart) {
      const figures_s a = median_of(e_restart), b = median_of(e_full);
      std::printf("\nResynchronisation after the master's kill -9, 100 files changed of %llu (load %s): %.3f s "
                  "(%s compared, cpu %.2f s, wire %llu) against the full comparison's %.3f s (cpu %.2f s, wire "
                  "%llu): %.3f\n",
                  static_cast<unsigned long long>(files), load().c_str(), a.wall_s, compared.c_str(), a.cpu_s,
                  static_cast<unsigned long long>(a.wire), b.wall_s, b.cpu_s, static_cast<unsigned long long>(b.wire),
                  b.wall_s > 0 ? a.wall_s / b.wall_s : 0.0);
    }
    initial_rows.push_back({files, median_of(e_init), median_of(r_init), median_of(r_init_sync)});
    resync_rows.push_back({files, median_of(e_re), median_of(r_re), median_of(r_re_sync)});
  }
  if (initial_rows.empty()) return;
  // Against the goals: each size's time per file against the smallest size's.
  std::printf("\nScale against the smallest tree (load %s)\n", load().c_str());
  std::printf("  %-10s %12s %12s %10s %10s %12s %10s %10s\n", "files", "init us/f", "x smallest", "x rsync",
              "x +sync", "resync us/f", "x rsync", "peak MiB");
  const double first = initial_rows.front().engine.wall_s / double(initial_rows.front().files);
  for (size_t i = 0; i < initial_rows.size(); ++i) {
    const row_s& a = initial_rows[i];
    const row_s& b = resync_rows[i];
    const double per = a.engine.wall_s / double(a.files);
    std::printf("  %-10llu %12.1f %12.2f %10.2f %10.2f %12.2f %10.2f %10.1f\n",
                static_cast<unsigned long long>(a.files), per * 1e6, first > 0 ? per / first : 0.0,
                a.rsync.wall_s > 0 ? a.engine.wall_s / a.rsync.wall_s : 0.0,
                a.synced.wall_s > 0 ? a.engine.wall_s / a.synced.wall_s : 0.0, b.engine.wall_s / double(b.files) * 1e6,
                b.rsync.wall_s > 0 ? b.engine.wall_s / b.rsync.wall_s : 0.0,
                std::max({a.engine.rss_send_kb, a.engine.rss_recv_kb, b.engine.rss_send_kb, b.engine.rss_recv_kb}) /
                    1024.0);
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  const settings_s s;
  fs::create_directories(s.dir);
  std::printf("file-level synchronisation against rsync; %s; load at start %s\n",
              read_text("/proc/version").substr(0, 40).c_str(), load().c_str());
  try {
    if (s.wants("initial")) initial_and_resync(s);
    if (s.wants("small")) small_files(s);
    if (s.wants("large")) large_file(s);
    if (s.wants("scale")) scale(s);
  } catch (const failed_s& f) {
    std::fprintf(stderr, "benchmark failed: %s\n", f.why.c_str());
    return 1;
  }
  std::printf("\nload at the end %s\n", load().c_str());
  return 0;
}
