// One scheduled cycle against online replication of the same change, across
// real engine processes in the same run.
//
// A master (the program `haengine` beside the `vazed` capture daemon, its host
// root on a loop-mounted XFS image with reflinks so its shadow copies work) and
// one replica, each with its own host root and port; the master's kid link
// passes a relay that counts the bytes. The master holds SCHED_BENCH_FILES
// files (default 10,000, 100 to a folder) of SCHED_BENCH_MB MiB in all (default
// 1024); the replica is synchronised first and a small warm-up change brought
// across (neither timed).
//
// The change: every file rewritten in place, then a part of each (the middle
// half) rewritten again, in 64 KiB writes, the second pass after the first. The
// journals of online replication carry the part twice; a scheduled cycle reads
// the consolidated ranges once from its shadow copy.
//
// Cases, alternated for SCHED_BENCH_ROUNDS rounds (default 3; medians):
//   scheduled  "ReplicationMode" "Scheduled"; after the change a bookmark
//              ("AddUserEvent") wakes a cycle
//   online     the same tree replicated online
// Each: the time from the first changed write until every replica file has the
// content the master wrote (SHA-256; the whole trees are compared once after),
// and the bytes the master sent its replica in that time; with when the writes
// ended, when the first MiB and the last byte went to the replica. Printed with
// the ratios scheduled/online and the load before and after.
// SCHED_BENCH_ENGINE_CFG adds lines to both engines' settings, SCHED_BENCH_TRACE
// to their trace configuration ("DefaultLoggingRank all"); with SCHED_BENCH_KEEP
// the traces of each case's last round stay in SCHED_BENCH_DIR
// (scheduled_m.log, scheduled_r.log, online_m.log, online_r.log).
//
// Data under SCHED_BENCH_DIR (default $TMPDIR or /tmp), removed after each case.
// Must run as root with /dev/fuse, mkfs.xfs and loop devices.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "counting_proxy.h"
#include "engine_process.h"
#include "scenario_file.h"
#include "wait_for.h"

namespace {

using namespace ha_bench;
constexpr size_t chunk = 64 * 1024;
constexpr uint64_t per_folder = 100;

std::string tail(const std::string& text, size_t n = 3000) { return text.size() > n ? text.substr(text.size() - n) : text; }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool write_all_at(int fd, const char* p, size_t n, uint64_t offset) {
  while (n) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    offset += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The bytes of file f at offset i in generation g (0: before the change, 1: the
// rewrite, 2: the part rewritten again): each differs from the others.
void fill(char* buf, uint64_t file, int generation, uint64_t offset, size_t n) {
  const uint64_t seed = file * 131 + static_cast<uint64_t>(generation) * 7;
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(((offset + i) * 7919 / 13 + seed) % 251);
}

std::string hex(const unsigned char* md, unsigned len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {digits[md[i] >> 4], digits[md[i] & 15]};
  return out;
}

struct tree_s {
  uint64_t files = 0;
  uint64_t each = 0;  // bytes per file
  std::string name(uint64_t f) const {
    char b[48];
    std::snprintf(b, sizeof b, "d%03llu/f%05llu.bin", static_cast<unsigned long long>(f / per_folder),
                  static_cast<unsigned long long>(f));
    return b;
  }
  // The part rewritten again.
  uint64_t part_begin() const { return each / 4; }
  uint64_t part_end() const { return each - each / 4; }
  // Generation of the byte at offset after the change.
  int final_generation(uint64_t offset) const { return offset >= part_begin() && offset < part_end() ? 2 : 1; }
  // SHA-256 of file f after the change (changed) or before it.
  std::string digest(uint64_t f, bool changed) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(chunk);
    for (uint64_t off = 0; off < each;) {
      // Runs of one generation.
      const int g = changed ? final_generation(off) : 0;
      uint64_t end = std::min<uint64_t>(each, off + chunk);
      if (changed && off < part_begin()) end = std::min(end, part_begin());
      if (changed && off >= part_begin() && off < part_end()) end = std::min(end, part_end());
      fill(buf.data(), f, g, off, static_cast<size_t>(end - off));
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(end - off));
      off = end;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex(md, len);
  }
  // Writes generation g over [begin, end) of every file below dir, in 64 KiB writes.
  bool write(const std::string& dir, int g, uint64_t begin, uint64_t end, bool create, std::string& why) const {
    std::vector<char> buf(chunk);
    for (uint64_t f = 0; f < files; ++f) {
      const std::string path = dir + "/" + name(f);
      if (create && f % per_folder == 0) std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
      if (fd < 0) {
        why = "open " + path + ": " + std::strerror(errno);
        return false;
      }
      for (uint64_t off = begin; off < end; off += chunk) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, end - off));
        fill(buf.data(), f, g, off, n);
        if (!write_all_at(fd, buf.data(), n, off)) {
          why = "write " + path + ": " + std::strerror(errno);
          ::close(fd);
          return false;
        }
      }
      ::close(fd);
    }
    return true;
  }
};

// SHA-256 of every regular file below dir by relative path.
std::map<std::string, std::string> content_digests(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out[std::filesystem::relative(it->path(), dir).string()] = ha_test::file_sha256(it->path());
  return out;
}

// Waits until every file below dir has the digest it should. A file is read
// again only when it changed since it was last read: another inode, size or
// change time, or a change time less than a second before that read (a write
// in the same clock tick leaves the change time as it was).
class content_watch_c {
 public:
  content_watch_c(std::string dir, std::vector<std::pair<std::string, std::string>> want)
      : _dir(std::move(dir)) {
    for (auto& [name, digest] : want) _pending.push_back({std::move(name), std::move(digest)});
  }
  // Takes the files' state now as read: they hold what they held before the change.
  void note_unchanged() {
    const timespec now = _now();
    for (file_s& f : _pending) {
      struct stat st{};
      if (::stat((_dir + "/" + f.name).c_str(), &st) != 0) continue;
      f.seen = true;
      f.ino = st.st_ino;
      f.size = st.st_size;
      f.ctime = st.st_ctim;
      f.read_at = now;
    }
  }
  // One look at every file still pending; true when none is.
  bool look() {
    std::vector<file_s> still;
    for (file_s& f : _pending) {
      struct stat st{};
      if (::stat((_dir + "/" + f.name).c_str(), &st) != 0) {
        still.push_back(std::move(f));
        continue;
      }
      if (f.seen && st.st_ino == f.ino && st.st_size == f.size && _same(st.st_ctim, f.ctime) &&
          _seconds(f.read_at) - _seconds(f.ctime) > 1.0) {
        still.push_back(std::move(f));
        continue;
      }
      const timespec read_at = _now();
      if (ha_test::file_sha256(_dir + "/" + f.name) == f.digest) continue;
      f.seen = true;
      f.ino = st.st_ino;
      f.size = st.st_size;
      f.ctime = st.st_ctim;
      f.read_at = read_at;
      still.push_back(std::move(f));
    }
    _pending.swap(still);
    return _pending.empty();
  }
  size_t pending() const { return _pending.size(); }
  std::string first_pending() const { return _pending.empty() ? std::string() : _pending.front().name; }

 private:
  struct file_s {
    std::string name, digest;
    bool seen = false;
    ino_t ino = 0;
    off_t size = 0;
    timespec ctime{}, read_at{};
  };
  static timespec _now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }
  static double _seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }
  static bool _same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
  std::string _dir;
  std::vector<file_s> _pending;
};

struct settings_s {
  uint64_t files = 10000;
  uint64_t bytes = 1ull << 30;
  int rounds = 3;
  std::string dir;
};

struct sample_s {
  double seconds = 0;        // first changed write until the replica holds the change
  double write_seconds = 0;  // the change's writes
  double first_mib = 0;      // the first MiB of it sent, since the first write
  double last_byte = 0;      // its last byte sent, since the first write
  uint64_t wire = 0;         // bytes master -> replica in that time
  uint64_t wire_back = 0;    // bytes replica -> master in that time
  uint64_t cycles = 0;       // scheduled cycles begun in that time
  bool ok = false;
  std::string failure;
};

class bench_c {
 public:
  explicit bench_c(settings_s s) : _s(std::move(s)) {
    _tree.files = _s.files;
    _tree.each = _s.bytes / _s.files;
    for (uint64_t f = 0; f < _tree.files; ++f) {
      _before.emplace_back(_tree.name(f), _tree.digest(f, false));
      _after.emplace_back(_tree.name(f), _tree.digest(f, true));
    }
  }
  const tree_s& tree() const { return _tree; }

  sample_s run(bool scheduled) {
    sample_s out;
    const std::string dir = _s.dir + "/" + (scheduled ? "scheduled" : "online");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    struct cleanup_s {
      std::string dir, xfs;
      bool mounted = false;
      ~cleanup_s() {
        // SCHED_BENCH_KEEP: the engines' traces of the case's last round outlive it.
        if (std::getenv("SCHED_BENCH_KEEP"))
          for (const char* host : {"m", "r"}) {
            std::error_code ec;
            std::filesystem::copy_file(dir + "/" + host + "/log/haengine.log",
                                       dir + "/../../" + std::filesystem::path(dir).filename().string() + "_" + host + ".log",
                                       std::filesystem::copy_options::overwrite_existing, ec);
          }
        ::umount2((xfs + "/drives/C").c_str(), MNT_DETACH);
        if (mounted) ::umount2(xfs.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{dir, dir + "/m"};
    const std::string m = dir + "/m", r = dir + "/r";
    std::filesystem::create_directories(m);
    // Sparse: the data, the online journals and the free space a spool wants.
    const uint64_t image_gib = 4 + 3 * (_s.bytes >> 30);
    const std::string image = dir + "/xfs.img";
    if (std::system(("truncate -s " + std::to_string(image_gib) + "G '" + image + "' && mkfs.xfs -q -m reflink=1 '" +
                     image + "' && mount -o loop '" + image + "' '" + m + "'")
                        .c_str()) != 0)
      return _failed(out, "no XFS image with reflinks at " + m);
    cleanup.mounted = true;
    const uint16_t mport = ha_test::free_port(), rport = ha_test::free_port();
    _seed_host(m, mport);
    _seed_host(r, rport);
    const std::string data = m + "/drives/C/data", copy = r + "/drives/C/copy";
    std::filesystem::create_directories(copy);
    std::string why;
    if (!_tree.write(data, 0, 0, _tree.each, true, why)) return _failed(out, why);
    ::sync();

    ha_test::counting_proxy_c proxy(rport);
    if (!proxy.start()) return _failed(out, "no relay");
    using ha_test::xml_data;
    auto node = [](int index, uint16_t port, const std::string& root, const std::string& below = "") {
      return ha_test::repl_node(index,
                                xml_data("Data_IP", "127.0.0.1", "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
                                    ha_test::root_dir(root),
                                below);
    };
    const std::string body = scheduled ? xml_data("ReplicationMode", "Scheduled", "ReplicationMode") +
                                             xml_data("ReplicationInterval", "1", "Number")
                                       : std::string();
    write_text(_config_dir(m, mport) + "/12_1.vkf",
               ha_test::scenario_file({.id = 12, .name = "S12"}, body, node(1, mport, "C:/data", node(2, proxy.port(), "C:/copy"))));

    const auto t_start = steady::now();
    ha_test::process_c replica = ha_test::start_engine(_launch(HAENGINE_PATH, {"-p", std::to_string(rport)}, r));
    if (!replica.ready()) return _failed(out, replica.failure());
    ha_test::process_c vazed = ha_test::start_engine(_launch(VAZED_PATH, {"--approval-timeout-ms", "500"}, m));
    if (!vazed.ready()) return _failed(out, vazed.failure());
    ha_test::process_c master = ha_test::start_engine(_launch(HAENGINE_PATH, {"-p", std::to_string(mport)}, m));
    if (!master.ready()) return _failed(out, master.failure());
    struct stop_s {
      ha_test::process_c &master, &replica, &vazed;
      ~stop_s() {
        for (ha_test::process_c* p : {&master, &replica}) {
          if (!p->running()) continue;
          p->signal(SIGTERM);
          if (p->wait(std::chrono::seconds(30)) == -1 && p->running()) p->kill();
        }
        if (vazed.running()) vazed.stop();
      }
    } stop{master, replica, vazed};

    const auto notes = [&](const std::string& id) {
      return count_of(read_text(m + "/log/haengine.log"), "message id: " + id + ",");
    };
    if (std::string a = _send(m, mport, "Run"); a.find("Result=\"True\"") == std::string::npos)
      return _failed(out, "Run: " + a);
    if (!ha_test::wait_for([&] { return scenario_12_state(_config_dir(r, rport)) == "Running"; }, std::chrono::seconds(120)))
      return _failed(out, "the replica does not run the scenario: " + tail(read_text(r + "/log/haengine.log")));
    const auto t_sync = steady::now();
    const double run_seconds = seconds_since(t_start, t_sync);
    if (std::string a = _send(m, mport, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
        a.find("Result=\"True\"") == std::string::npos)
      return _failed(out, "Synchronize: " + a);
    if (!ha_test::wait_for([&] { return notes("SR00193") > 0; }, _limit()))
      return _failed(out, "the synchronisation did not end: " + _traces(m, r));
    const double sync_end_seconds = seconds_since(t_sync, steady::now());
    content_watch_c synced(copy, _before);
    if (!ha_test::wait_for([&] { return synced.look(); }, std::chrono::seconds(120)))
      return _failed(out, "after the synchronisation " + std::to_string(synced.pending()) + " files differ, " +
                              synced.first_pending() + " first: " + _traces(m, r));
    const double sync_seconds = seconds_since(t_sync, steady::now());

    // Warm-up: one small change across, so that the cycle after the
    // synchronisation and what runs once stay out of the timing.
    const auto t_warm = steady::now();
    write_text(data + "/warm_up.txt", "warm up\n");
    if (scheduled && !_bookmark(m, mport, "warm up", std::chrono::seconds(150), why)) return _failed(out, why);
    if (!ha_test::wait_for([&] { return read_text(copy + "/warm_up.txt") == "warm up\n"; }, std::chrono::seconds(150)))
      return _failed(out, "the warm-up change did not reach the replica: " + _traces(m, r));
    if (scheduled && !ha_test::wait_for([&] { return notes("IR03123") >= notes("IR03122"); }, std::chrono::seconds(60)))
      return _failed(out, "the warm-up cycle did not end: " + _traces(m, r));
    const double warm_seconds = seconds_since(t_warm, steady::now());

    content_watch_c watch(copy, _after);
    watch.note_unchanged();
    const size_t cycles0 = notes("IR03122");
    std::atomic<bool> done{false};
    steady::time_point done_at, t0;
    const uint64_t wire0 = proxy.to_target(), back0 = proxy.from_target();
    // When the first MiB and the last byte of the window went to the replica.
    steady::time_point first_mib_at, last_byte_at;
    std::atomic<bool> started{false}, give_up{false};
    std::thread watcher([&] {
      while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto end = steady::now() + _limit();
      uint64_t last = wire0;
      while (!give_up && steady::now() < end) {
        const uint64_t sent = proxy.to_target();
        const auto t = steady::now();
        if (sent != last) last_byte_at = t;
        if (sent >= wire0 + (1u << 20) && first_mib_at == steady::time_point()) first_mib_at = t;
        last = sent;
        if (watch.look()) {
          done_at = steady::now();
          done = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    t0 = steady::now();
    started = true;
    bool written = _tree.write(data, 1, 0, _tree.each, false, why) &&
                   _tree.write(data, 2, _tree.part_begin(), _tree.part_end(), false, why);
    out.write_seconds = seconds_since(t0, steady::now());
    // The user's bookmark wakes the cycle; its client lingers after the answer.
    ha_test::process_c client;
    if (written && scheduled) client = _spawn_send(m, mport, "AddUserEvent", {"Message=scheduled bench"});
    give_up = !written;
    watcher.join();
    const uint64_t wire1 = proxy.to_target(), back1 = proxy.from_target();
    if (client.running()) client.wait(std::chrono::seconds(60));
    if (!written) return _failed(out, why);
    if (scheduled && client.output().find("Result=\"True\"") == std::string::npos)
      return _failed(out, "the bookmark was refused: " + client.output() + _traces(m, r));
    if (!done)
      return _failed(out, std::to_string(watch.pending()) + " replica files never got the change, " + watch.first_pending() +
                              " first: " + _traces(m, r));
    out.seconds = seconds_since(t0, done_at);
    out.first_mib = first_mib_at == steady::time_point() ? 0 : seconds_since(t0, first_mib_at);
    out.last_byte = last_byte_at == steady::time_point() ? 0 : seconds_since(t0, last_byte_at);
    out.wire = wire1 - wire0;
    out.wire_back = back1 - back0;
    out.cycles = notes("IR03122") - cycles0;
    // The whole trees once, outside the timing.
    const auto t_check = steady::now();
    const auto live = content_digests(data), held = content_digests(copy);
    if (live != held) {
      std::string diff;
      for (const auto& [name, digest] : live)
        if (auto it = held.find(name); it == held.end() || it->second != digest) diff += " " + name;
      for (const auto& [name, digest] : held)
        if (!live.count(name)) diff += " +" + name;
      return _failed(out, "the replica differs from the master:" + tail(diff, 400));
    }
    std::printf("    (engines started and running %.1f s, synchronisation %.1f s of which %.1f s until it ended, warm-up %.1f s, "
                "change written in %.2f s, trees checked in %.1f s)\n",
                run_seconds, sync_seconds, sync_end_seconds, warm_seconds, out.write_seconds,
                seconds_since(t_check, steady::now()));
    if (scheduled && !ha_test::wait_for([&] { return notes("IR03123") >= notes("IR03122"); }, std::chrono::seconds(60)))
      return _failed(out, "the cycle did not end after the replica held its change: " + _traces(m, r));
    out.ok = true;
    return out;
  }

 private:
  // An engine host: drive C with its volume name, spool and configuration on it,
  // no logon between engines, errors and the notifier's filings traced to <root>/log.
  static void _seed_host(const std::string& root, uint16_t port) {
    std::filesystem::create_directories(root + "/drives/C");
    std::filesystem::create_directories(root + "/services");
    std::filesystem::create_directories(root + "/log");
    std::filesystem::create_directories(_config_dir(root, port));
    write_text(root + "/services/backend", "standin\n");
    write_text(root + "/mess.txt", read_text(PROJECT_MESS_TXT));
    write_text(root + "/volumes.cfg", "C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = drives/C\n");
    write_text(root + "/haengine.cfg",
               "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nEnableAuth = False\n"
               "VazeRotateJournalTimeout = 1\n" + env_text("SCHED_BENCH_ENGINE_CFG", "") + "\n");
    write_text(root + "/haengine.tlog", "LogDirectoryName " + root + "/log\nFile *notifier.cpp +debug\n" +
                                            env_text("SCHED_BENCH_TRACE", ""));
    write_text(root + "/ping.cfg", "127.0.0.1 = 1\n");
  }
  static std::string _config_dir(const std::string& root, uint16_t port) {
    return root + "/drives/C/cfg/config_" + std::to_string(port);
  }
  static ha_test::launch_s _launch(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& root) {
    ha_test::launch_s l;
    l.program = program;
    l.args = args;
    l.root = root;
    return l;
  }
  static ha_test::process_c _spawn_send(const std::string& root, uint16_t port, const std::string& command,
                                        const std::vector<std::string>& values) {
    ha_test::launch_s l = _launch(Z_SENDER_PATH, {"127.0.0.1", std::to_string(port), command, "prod=1", "cfg=12", "host=1"},
                                  root + "/log");
    l.args.insert(l.args.end(), values.begin(), values.end());
    return ha_test::spawn(l);
  }
  static std::string _send(const std::string& root, uint16_t port, const std::string& command,
                           const std::vector<std::string>& values = {}) {
    ha_test::process_c c = _spawn_send(root, port, command, values);
    c.wait(std::chrono::seconds(120));
    return c.output();
  }
  // A bookmark, asked again while the master refuses it (until the cycle after
  // a synchronisation has come).
  static bool _bookmark(const std::string& root, uint16_t port, const std::string& text, std::chrono::seconds limit,
                        std::string& why) {
    std::string answer;
    const bool ok = ha_test::wait_for(
        [&] {
          answer = _send(root, port, "AddUserEvent", {"Message=" + text});
          return answer.find("Result=\"True\"") != std::string::npos;
        },
        limit);
    if (!ok) why = "bookmark \"" + text + "\" refused: " + answer;
    return ok;
  }
  static std::string _traces(const std::string& m, const std::string& r) {
    return "\n--- master\n" + tail(read_text(m + "/log/haengine.log")) + "\n--- replica\n" +
           tail(read_text(r + "/log/haengine.log"));
  }
  std::chrono::seconds _limit() const { return std::chrono::seconds(std::max<uint64_t>(300, _s.bytes / (1u << 20))); }
  sample_s& _failed(sample_s& s, const std::string& why) {
    s.ok = false;
    s.failure = tail(why, 6000);
    return s;
  }

  settings_s _s;
  tree_s _tree;
  std::vector<std::pair<std::string, std::string>> _before, _after;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "scheduled_bench: the capture daemon needs root and /dev/fuse\n");
    return 2;
  }
  settings_s s;
  s.files = std::max<uint64_t>(1, env_u64("SCHED_BENCH_FILES", s.files));
  s.bytes = std::max<uint64_t>(1, env_u64("SCHED_BENCH_MB", 1024)) << 20;
  s.rounds = static_cast<int>(std::max<uint64_t>(1, env_u64("SCHED_BENCH_ROUNDS", 3)));
  s.dir = env_text("SCHED_BENCH_DIR", env_text("TMPDIR", "/tmp")) + "/scheduled_bench_" + std::to_string(::getpid());
  std::filesystem::create_directories(s.dir);
  bench_c bench(s);
  const tree_s& t = bench.tree();
  const double mib = static_cast<double>(t.files * t.each) / (1 << 20);
  std::printf("scheduled_bench: %llu files of %llu bytes (%.0f MiB), each rewritten and its middle half again "
              "(%.0f MiB written), %d rounds, data under %s\n",
              static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.each), mib,
              mib * 1.5, s.rounds, s.dir.c_str());
  std::printf("load: %s", read_text("/proc/loadavg").c_str());
  std::map<std::string, std::vector<sample_s>> results;
  int failures = 0;
  for (int round = 1; round <= s.rounds; ++round)
    // Alternated: the case that goes first changes each round.
    for (bool scheduled : round % 2 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
      const char* name = scheduled ? "scheduled" : "online";
      sample_s r = bench.run(scheduled);
      if (!r.ok) {
        ++failures;
        std::printf("  round %d %-9s FAILED: %s\n", round, name, r.failure.c_str());
        continue;
      }
      std::printf("  round %d %-9s %8.2f s  %8.1f MiB to the replica (%.2f of the tree), %.0f KiB back, %llu cycles;"
                  " last write %.2f s, first MiB sent %.2f s, last byte %.2f s\n",
                  round, name, r.seconds, r.wire / 1048576.0, r.wire / (mib * 1048576.0), r.wire_back / 1024.0,
                  static_cast<unsigned long long>(r.cycles), r.write_seconds, r.first_mib, r.last_byte);
      results[name].push_back(r);
    }
  std::filesystem::remove_all(s.dir);

  auto seconds = [&](const char* c) {
    std::vector<double> v;
    for (const auto& r : results[c]) v.push_back(r.seconds);
    return median(v);
  };
  auto wire = [&](const char* c) {
    std::vector<double> v;
    for (const auto& r : results[c]) v.push_back(static_cast<double>(r.wire));
    return median(v);
  };
  std::printf("\nmedians (%d rounds): time from the first changed write until the replica holds the change; bytes to the replica\n",
              s.rounds);
  auto after_writes = [&](const char* c) {
    std::vector<double> v;
    for (const auto& r : results[c]) v.push_back(r.seconds - r.write_seconds);
    return median(v);
  };
  std::printf("%-9s %9s %14s %12s %10s\n", "case", "seconds", "after writes", "MiB", "of tree");
  for (const char* c : {"scheduled", "online"})
    if (!results[c].empty())
      std::printf("%-9s %9.2f %14.2f %12.1f %10.2f\n", c, seconds(c), after_writes(c), wire(c) / 1048576.0,
                  wire(c) / (mib * 1048576.0));
  if (!results["scheduled"].empty() && !results["online"].empty())
    std::printf("scheduled/online: wall time %.3f, bytes %.3f\n", seconds("scheduled") / seconds("online"),
                wire("scheduled") / wire("online"));
  std::printf("load: %s", read_text("/proc/loadavg").c_str());
  return failures ? 1 : 0;
}
