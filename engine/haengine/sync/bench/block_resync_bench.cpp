// Block resynchronisation of one big file between two engine processes
// (haengine_doubles with the real synchronisation, "Synchronize" "Type" 1)
// against rsync to a private rsync daemon on 127.0.0.1
// (rsync --no-whole-file --inplace -B 16384), in the same run: 1 % of the
// file's 16 KiB blocks differ, at random places. Both transfers go through a
// counting relay (wire bytes). Prints wall, CPU, peak resident memory and
// wire bytes of both, the median of the runs, and the ratios.
//
//   haesync_block_resync_bench                          1 GiB, 3 runs
//   BL_RESYNC_MB=4096 BL_RESYNC_DIR=/scratch haesync_block_resync_bench
//   BL_RESYNC_TRACE=1 ...                               traces kept, files removed
//   BL_RESYNC_READ_ONCE=0 ...                           the master reads blocks twice
//   HA_BENCH_ENGINE=<dir>/haengine_doubles ...          another build of the engines
//   HA_BENCH_BASELINE_ENGINE=<dir>/haengine_doubles ... a second pair of that build
//                                                       timed beside them in every run,
//                                                       first in every other run
//
// The goal: at most 0.5 times rsync's wall time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "counting_proxy.h"
#include "engine_process.h"
#include "notification_trace.h"
#include "rsync_daemon.h"
#include "scenario_file.h"

namespace fs = std::filesystem;

namespace {

// Must agree with the "-B 16384" passed to rsync in main, so that both sides compare the file in
// blocks of the same size.
constexpr uint64_t block = 16384;

// Steady clock, so a change of the system time cannot distort a run. The value has no meaning by
// itself; callers subtract two of them.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened reads as empty text, not as an error. The polling loops and the
// /proc readers below rely on this: a log not yet written holds no notifications, and a process
// that has gone yields zero.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// CPU seconds of a process, its reaped children included.
double cpu_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command name in parentheses, which may itself hold blanks or
  // parentheses, so the split starts behind the last ')'. Skipping ") " makes f[0] the 3rd field,
  // and field 14 is then f[11].
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (in >> field) f.push_back(field);
  // Fields from the state (3rd): utime 14, stime 15, cutime 16, cstime 17.
  if (f.size() < 15) return 0;
  // The kernel counts these times in clock ticks: at 100 ticks a second, a sum of 250 is 2.5 s.
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / ticks;
}

// Peak resident memory (KiB) of a process.
uint64_t hwm_of(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  // The line looks like "VmHWM:    5120 kB". The offset 6 skips the label, and strtoull passes
  // over the blanks and stops at the unit, giving 5120.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Reads the children of the process's main thread, as the path names the thread with the same id
// as the process. The list is empty once they have been reaped.
std::vector<pid_t> children_of(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

bool write_all(int fd, const char* p, size_t n, off_t at) {
  // pwrite may store less than asked, so pointer, rest and offset advance together. A result of 0
  // counts as failure too, or the loop could spin without progress.
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

bool make_file(const std::string& path, uint64_t size, uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A fixed seed gives the same bytes in each run of the program. The buffer is refilled for each
  // MiB, so the content neither repeats nor compresses, and no block can be matched at another
  // place in the file.
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> chunk((1 << 20) / 8);
  for (uint64_t at = 0; at < size; at += 1 << 20) {
    for (auto& v : chunk) v = gen();
    const size_t n = size_t(std::min<uint64_t>(1 << 20, size - at));
    if (!write_all(fd, reinterpret_cast<const char*>(chunk.data()), n, off_t(at))) return false;
  }
  // The result of close counts as well, since some file systems report a failed write only there.
  return ::close(fd) == 0;
}

bool copy_file(const std::string& from, const std::string& to) {
  // With an error code passed in, a failure comes back as false and does not throw.
  std::error_code ec;
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// The file's blocks at the given indexes.
std::vector<std::string> read_blocks(const std::string& path, const std::vector<uint64_t>& blocks) {
  std::vector<std::string> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (uint64_t b : blocks) {
    std::string s(block, '\0');
    // A block that cannot be read in full becomes an empty string but keeps its slot, so out[i]
    // still belongs to blocks[i]. write_blocks then writes nothing for it.
    if (::pread(fd, s.data(), block, off_t(b * block)) != ssize_t(block)) s.clear();
    out.push_back(s);
  }
  ::close(fd);
  return out;
}

bool write_blocks(const std::string& path, const std::vector<uint64_t>& blocks, const std::vector<std::string>& data) {
  // Opened without O_TRUNC and O_CREAT: the bytes between the given blocks stay as they are, and a
  // missing file is a failure, not a new file. data[i] goes to blocks[i], so data needs at least
  // as many entries as blocks.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t i = 0; i < blocks.size(); ++i)
    ok = ok && write_all(fd, data[i].data(), data[i].size(), off_t(blocks[i] * block));
  // close stands first in the expression, so the descriptor is released even after a failed write.
  return ::close(fd) == 0 && ok;
}

// An hour older than now, as a stale copy is.
void age(const std::string& path) {
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  // rsync skips a file whose size and modification time both match. The copies have the size of
  // the source, so it is the time that must differ.
  t[0].tv_sec -= 3600;
  t[1] = t[0];
  ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

bool same_content(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    const ssize_t n = ::read(fa, x.data(), x.size()), m = ::read(fb, y.data(), y.size());
    // The order of the tests matters: a read error (-1) is caught before n is turned into the
    // length for memcmp. Files of different length show up as n != m, and two reads of 0 end the
    // loop with the files equal.
    if (n != m || n < 0 || std::memcmp(x.data(), y.data(), size_t(n)) != 0) same = false;
    if (n <= 0) break;
  }
  ::close(fa);
  ::close(fb);
  return same;
}

// Reads the file once and drops the data, so that the timed transfer finds it in the page cache
// and does not measure the disk.
void warm(const std::string& path) {
  std::vector<char> buf(1 << 20);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

struct figures_s {
  // The figures of one transfer, with both ends added up: master and replica, or rsync client and
  // daemon. Wire bytes count both directions. equal tells whether the copy matched the source
  // afterwards.
  double wall = 0, cpu = 0;
  uint64_t rss_kib = 0, wire = 0;
  bool equal = false;
};

// An engine host root: messages, settings, a quiet trace, the stand-in
// service manager, the configuration folder and the root directories.
void seed(const std::string& root, uint16_t port, bool trace, const std::string& extra_cfg = "") {
  fs::create_directories(root + "/services");
  write_text(root + "/services/backend", "standin\n");
  write_text(root + "/mess.txt", read_text(PROJECT_MESS_TXT));
  // extra_cfg is appended as it stands, so it has to be whole lines, each with its line end.
  write_text(root + "/haengine_doubles.cfg",
             "ConfigDir = \"C:/cfg\"\nEnableMasterAuth = False\nEnableAuth = False\n" + extra_cfg);
  // The notifier's debug line is written with or without trace: time_pair learns from this log
  // that a synchronisation has ended, and without those entries it would wait until its time
  // limit.
  write_text(root + "/haengine_doubles.tlog",
             "LogDirectoryName " + root + "/log\nDefaultLoggingRank fatal +error +warning +log" +
                 std::string(trace ? " +debug +user3" : "") + "\nFunction notifier_c::_notify +debug\n");
  write_text(root + "/ping.cfg", "127.0.0.1 = 1\n");
  // These folders must exist before start_pair writes the scenario and copies the files, as
  // neither step creates directories. drives/C/data and drives/C/copy are what the scenario calls
  // C:/data and C:/copy.
  fs::create_directories(root + "/drives/C/cfg/config_" + std::to_string(port));
  fs::create_directories(root + "/drives/C/data");
  fs::create_directories(root + "/drives/C/copy");
}

std::string z_send(const std::string& root, uint16_t port, const std::string& command,
                   const std::vector<std::string>& values = {}) {
  // Runs the sender as a process of its own and returns what it printed; callers search that for
  // Result="True". The fixed cfg=12 is the id of the scenario that start_pair writes, so the two
  // must change together.
  ha_test::launch_s client;
  client.program = Z_SENDER_PATH;
  client.args = {"127.0.0.1", std::to_string(port), command, "prod=1", "cfg=12", "host=1"};
  client.args.insert(client.args.end(), values.begin(), values.end());
  client.root = root + "/log";
  ha_test::process_c c = ha_test::spawn(client);
  c.wait();
  return c.output();
}

double median(std::vector<double> v) {
  // The vector is taken by value because it is sorted here. An even count gives the upper of the
  // two middle values: of 1, 2, 3, 4 it is v[2], which is 3.
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One master and its replica, each with its copy of the file, the master
// reaching the replica through a counting relay.
struct pair_s {
  std::string program, m, r, source, copy;
  uint16_t master_port = 0, replica_port = 0;
  // Held by pointer because the relay needs the replica's port, which is known only in start_pair.
  // It stays null if that fails earlier.
  std::unique_ptr<ha_test::counting_proxy_c> relay;
  ha_test::process_c master, replica;
  // One entry for each synchronisation that got as far as the comparison, unequal ones included.
  std::vector<figures_s> runs;
};

// The pair's roots beneath dir, its files copied from source, the engines
// started and the scenario running; an empty text when it is ready.
std::string start_pair(pair_s& p, const fs::path& dir, const std::string& name, const std::string& source,
                       bool trace, bool read_once) {
  p.m = (dir / (name + "m")).string();
  p.r = (dir / (name + "r")).string();
  p.master_port = ha_test::free_port();
  p.replica_port = ha_test::free_port();
  seed(p.m, p.master_port, trace, read_once ? "" : "BDUseReadOnce = False\n");
  seed(p.r, p.replica_port, trace);
  p.source = p.m + "/drives/C/data/big.bin";
  p.copy = p.r + "/drives/C/copy/big.bin";
  // Both sides start with identical files. The differences are made later, by main in the source
  // and by time_pair in the copy.
  if (!copy_file(source, p.source) || !copy_file(source, p.copy)) return "cannot copy the file";
  p.relay = std::make_unique<ha_test::counting_proxy_c>(p.replica_port);
  if (!p.relay->start()) return "cannot start the relay";
  {
    using namespace ha_test;
    const std::string local = xml_data("Data_IP", "127.0.0.1", "IPAddr");
    // The replica's node carries the relay's port, not the replica's own. With the real port here
    // the transfer would bypass the counters and the wire bytes would be missing.
    const std::string hosts = repl_node(
        1, local + xml_data("Port", std::to_string(p.master_port), "Number") + root_dir("C:/data"),
        repl_node(2, local + xml_data("Port", std::to_string(p.relay->port()), "Number") + root_dir("C:/copy")));
    write_text(p.m + "/drives/C/cfg/config_" + std::to_string(p.master_port) + "/12_1.vkf",
               scenario_file({.id = 12, .name = "S12"}, "", hosts));
  }
  auto launch = [&](const std::string& root, uint16_t port) {
    ha_test::launch_s l;
    l.env = {"HA_DOUBLES_REAL_SYNC=1"};
    l.program = p.program;
    l.args = {"-p", std::to_string(port)};
    l.root = root;
    return ha_test::start_engine(l);
  };
  // Both engines are launched before either is waited for; ready() is asked only afterwards, the
  // replica's first.
  p.replica = launch(p.r, p.replica_port);
  p.master = launch(p.m, p.master_port);
  if (!p.replica.ready() || !p.master.ready() ||
      z_send(p.m, p.master_port, "Run").find("Result=\"True\"") == std::string::npos)
    return "the engines did not start: " + p.replica.failure() + " " + p.master.failure();
  // "Run" goes to the master alone, so the replica's own list is polled to see the scenario
  // running there too, for about a minute (6000 times 10 ms).
  const std::string list = p.r + "/drives/C/cfg/config_" + std::to_string(p.replica_port) + "/cfg_list.xml";
  for (int i = 0; i < 6000 && read_text(list).find("State=\"Running\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return "";
}

// One timed "Synchronize" of the pair's stale copy; false when it failed.
bool time_pair(pair_s& p, const std::vector<uint64_t>& changed, const std::vector<std::string>& stale, bool trace,
               const fs::path& dir) {
  // The previous run made the copy equal to the source, so the old blocks are put back first. The
  // time is set after that, because writing would move it to now again.
  write_blocks(p.copy, changed, stale);
  age(p.copy);
  for (const std::string& f : {p.source, p.copy}) warm(f);
  // The set-up's own writes reach the disk first: the replica flushes its
  // root's file system before it reports the end, and would pay for them.
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  figures_s e;
  // What each engine files, from its notifier's filing trace.
  const std::string notes = p.m + "/log/haengine_doubles.log";
  // The log keeps growing over the runs, so the end is recognised by a count higher than this one:
  // after two earlier synchronisations it is 2, and the loop below waits for the third.
  const size_t finished = ha_test::count_filed(read_text(notes), "SR00193");
  // The relay and the engines live through all runs and their counters never restart, hence the
  // start values that are subtracted at the end.
  const uint64_t wire0 = p.relay->to_target() + p.relay->from_target();
  const double cpu0 = cpu_of(p.master.pid()) + cpu_of(p.replica.pid());
  // The clock starts before the command is sent, so the sender's own start and reply are part of
  // the wall time.
  const double t0 = now_s();
  if (z_send(p.m, p.master_port, "Synchronize", {"Type=1", "IsSync=True", "MD5=False"}).find("Result=\"True\"") ==
      std::string::npos)
    return false;
  // Traced: when each new notification of either engine showed, from the
  // command on.
  const std::string replica_notes = p.r + "/log/haengine_doubles.log";
  auto filed = [](const std::string& path) { return ha_test::filed_notifications(read_text(path)); };
  // What is already in the logs counts as seen, so that only notifications of this run are
  // printed.
  size_t seen_m = trace ? filed(notes).size() : 0, seen_r = trace ? filed(replica_notes).size() : 0;
  auto show_new = [&](const std::string& path, size_t& seen, const char* who) {
    const auto all = filed(path);
    for (; seen < all.size(); ++seen) {
      const std::string line = all[seen].id + " " + all[seen].text;
      std::printf("  %7.3f s %s %s\n", now_s() - t0, who, line.substr(0, 110).c_str());
    }
  };
  // Gives up after an hour; the comparison of the files then decides the result.
  while (ha_test::count_filed(read_text(notes), "SR00193") <= finished && now_s() - t0 < 3600) {
    if (trace) {
      show_new(notes, seen_m, "master");
      show_new(replica_notes, seen_r, "replica");
    }
    // The pause is also the precision of the wall time: the end is noticed up to 10 ms late, or 2
    // ms when traced, plus the time to read the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(trace ? 2 : 10));
  }
  e.wall = now_s() - t0;
  e.cpu = cpu_of(p.master.pid()) + cpu_of(p.replica.pid()) - cpu0;
  e.wire = p.relay->to_target() + p.relay->from_target() - wire0;
  // The kernel keeps this peak for the life of the process, so a later run can show the same or a
  // higher figure than an earlier one, but not a lower one.
  e.rss_kib = hwm_of(p.master.pid()) + hwm_of(p.replica.pid());
  // Compared only after the figures are taken, so that reading both files is not charged to the
  // transfer.
  e.equal = same_content(p.source, p.copy);
  // Stored before the result is known to be good: main tells a synchronisation that never produced
  // figures from one that left the files different by whether runs is empty.
  p.runs.push_back(e);
  return e.equal;
}

void stop_pair(pair_s& p) {
  p.master.stop();
  p.replica.stop();
  // The relay is missing when start_pair failed early or was not reached for this pair.
  if (p.relay) p.relay->stop();
}

}  // namespace

int main() {
  const char* mb_text = std::getenv("BL_RESYNC_MB");
  const uint64_t mb = mb_text && *mb_text ? std::strtoull(mb_text, nullptr, 10) : 1024;
  const char* runs_text = std::getenv("BL_RESYNC_RUNS");
  const int runs = runs_text && *runs_text ? std::atoi(runs_text) : 3;
  // Megabytes to bytes: 1024 becomes 1073741824, which is 65536 blocks.
  const uint64_t size = mb << 20;
  const char* base = std::getenv("BL_RESYNC_DIR");
  const char* tmp = std::getenv("TMPDIR");
  // The process id in the name keeps benchmarks running at the same time out of each other's
  // files.
  const fs::path dir = fs::path(base && *base ? base : (tmp && *tmp ? tmp : "/tmp")) /
                       ("bl_resync_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string rs = (dir / "rsync").string();
  // BL_RESYNC_TRACE=1 traces the synchronisers (debug and user3) and keeps
  // the scratch folder with the engines' logs.
  const char* trace_text = std::getenv("BL_RESYNC_TRACE");
  const bool trace = trace_text && *trace_text == '1';
  // BL_RESYNC_READ_ONCE=0: "BDUseReadOnce" off on the master.
  const char* once_text = std::getenv("BL_RESYNC_READ_ONCE");
  const bool read_once = !(once_text && *once_text == '0');
  const char* engine_text = std::getenv("HA_BENCH_ENGINE");
  const char* baseline_text = std::getenv("HA_BENCH_BASELINE_ENGINE");
  std::vector<std::unique_ptr<pair_s>> pairs;
  // pairs[0] holds the engines being measured, and its source file is also the one rsync sends. A
  // second pair exists only when a baseline is given.
  pairs.push_back(std::make_unique<pair_s>());
  pairs[0]->program = engine_text && *engine_text ? engine_text : HAENGINE_DOUBLES_PATH;
  if (baseline_text && *baseline_text) {
    pairs.push_back(std::make_unique<pair_s>());
    pairs[1]->program = baseline_text;
  }
  fs::create_directories(rs + "/module");
  const std::string source = (dir / "big.bin").string(), rsync_copy = rs + "/module/big.bin";

  std::printf("file %llu MiB, 1 %% of its 16 KiB blocks changed at random places, %d runs, read-once %s%s%s\n",
              static_cast<unsigned long long>(mb), runs, read_once ? "on" : "off",
              pairs.size() > 1 ? ", baseline engines " : "", pairs.size() > 1 ? pairs[1]->program.c_str() : "");
  // Shows the heading before the long set-up, also when the output goes to a pipe.
  std::fflush(stdout);
  if (!make_file(source, size, 4242) || !copy_file(source, rsync_copy)) {
    std::fprintf(stderr, "cannot make the files in %s\n", dir.c_str());
    fs::remove_all(dir);
    return 2;
  }
  // The 1 % of blocks that differ, and what the stale copies hold there.
  const uint64_t count = size / block;
  std::vector<uint64_t> changed;
  std::mt19937_64 pick(7);
  // Each block is drawn with a chance of 1 in 100, so the share is near 1 % but not exact: about
  // 655 of 65536 blocks. The fixed seed picks the same ones for the same size each time.
  for (uint64_t b = 0; b < count; ++b)
    if (pick() % 100 == 0) changed.push_back(b);
  // Has to be read before the sources are changed, since this is the old content that is put back
  // into the copies ahead of each run.
  const std::vector<std::string> stale = read_blocks(source, changed);
  std::vector<std::string> fresh;
  for (size_t i = 0; i < changed.size(); ++i) {
    std::string s(block, '\0');
    for (auto& c : s) c = char(pick());
    fresh.push_back(s);
  }
  // The stale copies are copies of the source before its blocks changed.
  ha_test::rsync_daemon_c daemon(rs, rs + "/module");
  int rc = 0;
  // Stops at the first pair that fails. The prefix keeps the folders apart: m and r for the first
  // pair, base_m and base_r for the baseline.
  for (size_t i = 0; i < pairs.size() && rc == 0; ++i) {
    const std::string why = start_pair(*pairs[i], dir, i == 0 ? "" : "base_", source, trace, read_once);
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      rc = 4;
    }
  }
  write_blocks(source, changed, fresh);
  // The sources change once, after the engines have started, and keep this content through all
  // runs. Only the copies are set back.
  for (auto& p : pairs) write_blocks(p->source, changed, fresh);
  // Each pair has its own copy by now and rsync reads that of the first pair, so the disk space of
  // one file is given back.
  fs::remove(source);
  if (rc == 0 && !daemon.start()) {
    std::fprintf(stderr, "cannot start the rsync daemon\n");
    rc = 3;
  }
  ha_test::counting_proxy_c rsync_relay(daemon.port());
  if (rc == 0) rsync_relay.start();

  std::vector<figures_s> theirs;
  for (int run = 0; rc == 0 && run < runs; ++run) {
    // The baseline first in runs 1, 3, ...
    std::vector<pair_s*> order;
    for (auto& p : pairs) order.push_back(p.get());
    // Swapping the order from run to run spreads any advantage of going first or second over both
    // builds. With a single pair it changes nothing.
    if (run % 2 == 0) std::reverse(order.begin(), order.end());
    // 5 means the pair has no figures at all yet, 7 that it failed with some already stored.
    for (pair_s* p : order)
      if (!time_pair(*p, changed, stale, trace, dir)) rc = p->runs.empty() ? 5 : 7;
    if (rc) break;

    // The same preparation as in time_pair: old blocks, old time, warm cache, flushed disk. A
    // change to one needs the same change to the other, or the two sides no longer start alike.
    write_blocks(rsync_copy, changed, stale);
    age(rsync_copy);
    for (const std::string& p : {pairs[0]->source, rsync_copy}) warm(p);
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
    figures_s o;
    const uint64_t rwire0 = rsync_relay.to_target() + rsync_relay.from_target();
    const double dcpu0 = cpu_of(daemon.pid());
    std::atomic<bool> running{true};
    std::atomic<uint64_t> daemon_hwm{0};
    // The process that serves the connection ends with the transfer, and its peak memory can be
    // read only while it lives, so a thread looks every 5 ms or so and keeps the highest value.
    std::thread sampler([&] {
      while (running) {
        for (pid_t c : children_of(daemon.pid())) daemon_hwm = std::max<uint64_t>(daemon_hwm, hwm_of(c));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const std::string url = "rsync://127.0.0.1:" + std::to_string(rsync_relay.port()) + "/data/big.bin";
    std::vector<std::string> args = {"rsync", "--no-whole-file", "--inplace", "-B", "16384", "-t",
                                     pairs[0]->source, url};
    const ha_test::measured_s client = ha_test::run_measured(args);
    o.wall = client.wall_s;
    // The daemon reaps its connection's process.
    for (int i = 0; i < 500 && !children_of(daemon.pid()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Cleared only after the wait for the daemon's child, so sampling covers its whole life. The
    // join comes before daemon_hwm is read for the sum.
    running = false;
    sampler.join();
    // The kernel adds a child's CPU time to its parent only when the child is reaped. Without the
    // wait above, the work of the connection's process would be missing here.
    o.cpu = client.cpu_s + cpu_of(daemon.pid()) - dcpu0;
    o.rss_kib = uint64_t(client.max_rss_kb) + daemon_hwm;
    o.wire = rsync_relay.to_target() + rsync_relay.from_target() - rwire0;
    if (!WIFEXITED(client.status) || WEXITSTATUS(client.status) != 0) {
      std::fprintf(stderr, "rsync failed (%d)\n", client.status);
      rc = 6;
    }
    o.equal = same_content(pairs[0]->source, rsync_copy);
    // An unequal result is still printed and stored below; the loop then ends because rc is set.
    // It also replaces the 6 of a failed rsync.
    if (!o.equal) rc = 7;
    std::printf("run %d:", run + 1);
    for (size_t i = 0; i < pairs.size(); ++i) {
      // The last entry belongs to this run, because the loop was left above if any pair failed.
      const figures_s& e = pairs[i]->runs.back();
      std::printf(" %s %.2f s, %.2f s CPU, %llu wire bytes%s |", i == 0 ? "engines" : "baseline", e.wall, e.cpu,
                  static_cast<unsigned long long>(e.wire), e.equal ? "" : " (NOT EQUAL)");
    }
    std::printf(" rsync %.2f s, %.2f s CPU, %llu wire bytes%s\n", o.wall, o.cpu,
                static_cast<unsigned long long>(o.wire), o.equal ? "" : " (NOT EQUAL)");
    std::fflush(stdout);
    theirs.push_back(o);
  }
  // Empty when the set-up failed or the first run did not reach its end; there is nothing to take
  // a median of then.
  if (!theirs.empty()) {
    // field picks one figure of a run, and the cast lets times and byte counts share one median.
    // Each figure has its own median, so the values in a table may come from different runs.
    auto med = [](const std::vector<figures_s>& v, auto field) {
      std::vector<double> x;
      for (const auto& f : v) x.push_back(double(field(f)));
      return median(x);
    };
    // A yardstick for the wire bytes: 655 blocks make 10731520 bytes, or 10.23 MiB, and random
    // data cannot be compressed below that.
    std::printf("changed blocks: %zu (%llu bytes)\n", changed.size(),
                static_cast<unsigned long long>(changed.size() * block));
    const double ow = med(theirs, [](auto& f) { return f.wall; }), oc = med(theirs, [](auto& f) { return f.cpu; });
    const double orr = med(theirs, [](auto& f) { return f.rss_kib; }), ox = med(theirs, [](auto& f) { return f.wire; });
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto& ours = pairs[i]->runs;
      const double ew = med(ours, [](auto& f) { return f.wall; }), ec = med(ours, [](auto& f) { return f.cpu; });
      const double er = med(ours, [](auto& f) { return f.rss_kib; }), ex = med(ours, [](auto& f) { return f.wire; });
      // The last column divides engines by rsync, so below 1 the engines used less: 2 s against 5
      // s gives 0.40.
      std::printf("median %-10s engines        rsync     engines/rsync\n", i == 0 ? "" : "(baseline)");
      std::printf("wall s         %10.2f   %10.2f   %8.2f\n", ew, ow, ew / ow);
      std::printf("CPU s          %10.2f   %10.2f   %8.2f\n", ec, oc, ec / oc);
      std::printf("peak RSS MiB   %10.1f   %10.1f   %8.2f\n", er / 1024, orr / 1024, er / orr);
      std::printf("wire MiB       %10.2f   %10.2f   %8.2f\n", ex / (1 << 20), ox / (1 << 20), ex / ox);
    }
  }
  // Also reached after a failure. The processes are stopped before their files are removed.
  for (auto& p : pairs) stop_pair(*p);
  rsync_relay.stop();
  daemon.stop();
  if (trace) {
    for (auto& p : pairs) {
      // Only the big files go; the roots stay with their logs and settings.
      fs::remove(p->source);
      fs::remove(p->copy);
    }
    fs::remove(rsync_copy);
    std::printf("logs kept in %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  // 0 is success, 2 the files could not be made, 3 the daemon and 4 the engines did not start, 5
  // and 7 a failed or unequal synchronisation, 6 an rsync error.
  return rc;
}
