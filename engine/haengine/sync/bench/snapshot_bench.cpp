// Builds and compares two snapshots of a generated tree, with content digests
// off and on, beside `find -printf` over the same tree, and prints wall time,
// CPU time and maximum resident size of each (every measurement runs in a
// child process of its own, so the resident sizes do not mix).
//
//   haesync_bench                       small trees (a quick look)
//   SNAP_BENCH_ENTRIES=1000000 SNAP_BENCH_DIRS=100000 SNAP_BENCH_FLAT=200000 haesync_bench
//   SNAP_BENCH_ROOT=/some/tree haesync_bench   an existing tree instead (left as it is)
//   SNAP_BENCH_DIGESTS=0                 leaves out the comparison with content digests
//   SNAP_BENCH_CACHE_ROUNDS=3            a master's and a replica's walks without and with the walk's cache
//   SNAP_BENCH_BEFORE='umount /m && mount /img /m'  a command run before each measurement:
//                                       a cold cache for each (a file system of its own remounted)
//
// The goal: the maximum resident size stays the same whatever the tree's size.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

#include "sync/dir_snapshot.h"

namespace {

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(2);
  }
}

void write_file(const std::string& path, uint64_t i) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  must(fd >= 0, path.c_str());
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "content of file %llu\n", static_cast<unsigned long long>(i));
  must(::write(fd, buf, size_t(n)) == n, "write");
  ::close(fd);
}

// entries in dirs directories, ten subdirectories to a directory.
void make_tree(const std::string& root, uint64_t entries, uint64_t dirs) {
  must(::mkdir(root.c_str(), 0755) == 0, root.c_str());
  std::vector<std::string> paths{root};
  for (uint64_t i = 1; i < dirs; ++i) {
    paths.push_back(paths[(i - 1) / 10] + "/d" + std::to_string(i));
    must(::mkdir(paths.back().c_str(), 0755) == 0, paths.back().c_str());
  }
  const uint64_t files = entries > dirs ? entries - dirs : 0;
  for (uint64_t i = 0; i < files; ++i) write_file(paths[i % dirs] + "/File_" + std::to_string(i * 7919 % files), i);
}

struct result_s {
  double wall = 0, cpu = 0;
  long maxrss_kib = 0;
  int status = 0;
};

template <class F>
result_s in_child(F body) {
  if (const char* before = std::getenv("SNAP_BENCH_BEFORE"); before && *before) must(std::system(before) == 0, before);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  must(pid >= 0, "fork");
  if (pid == 0) ::_exit(body());
  result_s r;
  struct rusage ru{};
  must(::wait4(pid, &r.status, 0, &ru) == pid, "wait4");
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.maxrss_kib = ru.ru_maxrss;
  return r;
}

void report(const char* what, const result_s& r) {
  std::printf("%-44s wall %8.2f s  cpu %8.2f s  maxrss %8ld KiB%s\n", what, r.wall, r.cpu, r.maxrss_kib,
              WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 ? "" : "  FAILED");
}

class counting_c : public dir_snapshot_c {
 public:
  counting_c() : dir_snapshot_c(1, 0, nullptr, 0) {}
  uint64_t same = 0, other = 0;
  void _new_file_event(int code, repl_file_c*, repl_file_c*) override { (code == diff_none ? same : other)++; }
  void _new_dir_event(int code, repl_file_c*, repl_file_c*) override { (code == diff_none ? same : other)++; }
};

void run_case(const std::string& work, const std::string& label, const std::string& root) {
  const result_s find = in_child([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("find", "find", root.c_str(), "-printf", "%p %s %T@ %m\\n", static_cast<char*>(nullptr));
    return 3;
  });
  report(("find -printf " + label).c_str(), find);
  // One walk without digests against find over the same tree.
  const result_s once = in_child([&] {
    dir_snapshot_c s(1, 0, nullptr, 0);
    s.set_path(work + "/once.snap");
    return s.build(root.c_str(), 0, 0, 0, false, nullptr, false, 13) ? 0 : 4;
  });
  report(("build once " + label + " digests off").c_str(), once);
  std::printf("%-44s wall %8.2fx of find\n", ("  ratio " + label).c_str(), find.wall > 0 ? once.wall / find.wall : 0.0);
  // The walks of a master and of a replica (marks read, small directories
  // shared) without and with the walk's cache an earlier walk wrote, in turns.
  const int rounds = int(env_or("SNAP_BENCH_CACHE_ROUNDS", 0));
  for (const bool replica : {false, true}) {
    if (!rounds) break;
    const std::string cache = work + (replica ? "/replica.walk" : "/master.walk");
    const auto walk = [&](bool cached) {
      dir_snapshot_c s(1, replica ? 2 : 1, nullptr, 0);
      s.set_path(work + "/side.snap");
      s.set_in_place_marks(replica);
      s.set_share_small_dirs(replica);
      if (cached) s.set_walk_cache(cache);
      return s.build(root.c_str(), 0, 0, 0, false, nullptr, false, 13) ? 0 : 4;
    };
    in_child([&] { return walk(true); });
    for (int round = 0; round < rounds; ++round)
      for (const bool cached : {false, true})
        report(((replica ? "replica's walk " : "master's walk ") + label + (cached ? ", cache" : ", no cache")).c_str(),
               in_child([&] { return walk(cached); }));
  }
  for (int digests : {0, 2}) {
    if (digests && env_or("SNAP_BENCH_DIGESTS", 1) == 0) continue;
    const std::string name = label + (digests ? " digests on" : " digests off");
    report(("build twice + compare " + name).c_str(), in_child([&] {
             for (const char* side : {"m", "r"}) {
               dir_snapshot_c s(1, 0, nullptr, 0);
               s.set_path(work + "/" + side + ".snap");
               if (!s.build(root.c_str(), digests, 0, 0, false, nullptr, false, 13)) return 4;
             }
             counting_c c;
             c.set_path(work + "/m.snap");
             if (!c.diff((work + "/r.snap").c_str(), 0, "m", "r")) return 5;
             std::fprintf(stderr, "  %s: %llu equal, %llu different\n", name.c_str(),
                          static_cast<unsigned long long>(c.same), static_cast<unsigned long long>(c.other));
             return c.other == 0 ? 0 : 6;
           }));
  }
}

}  // namespace

int main() {
  const uint64_t entries = env_or("SNAP_BENCH_ENTRIES", 20000);
  const uint64_t dirs = env_or("SNAP_BENCH_DIRS", 2000);
  const uint64_t flat = env_or("SNAP_BENCH_FLAT", 20000);
  const char* base = std::getenv("TMPDIR");
  std::string work = std::string(base && *base ? base : "/tmp") + "/snapbench.XXXXXX";
  must(::mkdtemp(work.data()) != nullptr, "mkdtemp");
  if (const char* root = std::getenv("SNAP_BENCH_ROOT"); root && *root) {
    std::printf("tree: %s (work %s)\n", root, work.c_str());
    run_case(work, "given", root);
    std::system(("rm -rf '" + work + "'").c_str());
    return 0;
  }
  std::printf("tree: %llu entries in %llu directories; flat: one directory of %llu files (work %s)\n",
              static_cast<unsigned long long>(entries), static_cast<unsigned long long>(dirs),
              static_cast<unsigned long long>(flat), work.c_str());
  make_tree(work + "/tree", entries, dirs);
  make_tree(work + "/flat", flat + 1, 1);
  run_case(work, "tree", work + "/tree");
  run_case(work, "flat", work + "/flat");
  if (!std::getenv("SNAP_BENCH_KEEP")) std::system(("rm -rf '" + work + "'").c_str());
  return 0;
}
