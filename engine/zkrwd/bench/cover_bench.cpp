// Covering and uncovering a replica root of many small files: the overlay
// backend against the copy backend against `cp -a --reflink=auto` of the
// same tree, in one run.
//   zkrwd_cover_bench [FILES]     (default 10000; needs root for the overlay)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "replica_tasks/zkrw_manager.h"
#include "zkrwd/daemon.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void no_messages(void*, const message_c&, uint32_t, uint32_t) {}

// Start and stop of one subject over the root, with a few files changed between.
bool cover(const std::string& backend, const std::string& host_root, int round, double* start_ms, double* stop_ms) {
  // The stream is a temporary and closes at the end of this statement, so the setting is on disk
  // before the daemon asks for its backend.
  std::ofstream(host_root + "/zkrwd/settings.cfg") << "backend = " << backend << "\n";
  zkrwd::daemon_c daemon;
  std::string why;
  if (!daemon.start(&why)) {
    std::fprintf(stderr, "daemon: %s\n", why.c_str());
    return false;
  }
  // Declared after the daemon and so destroyed before it: on an early return the manager goes
  // while the daemon still serves.
  zkrw_manager_c z;
  z.set_error_callback(no_messages, nullptr);
  uint32_t id = 0;
  const std::string spool = "C:\\spool\\" + backend + std::to_string(round);
  if (z.rw_subject_create("C:\\data", spool.c_str(), &id) != 0) return false;
  // Only the start is timed; creating the subject stays outside the measurement.
  auto t = std::chrono::steady_clock::now();
  if (z.rw_subject_start(id) != 0) return false;
  *start_ms = ms_since(t);
  // These names are among those main() wrote, so with ten files or more this rewrites existing
  // ones and gives the stop real changes to undo.
  for (int i = 0; i < 10; ++i) std::ofstream(host_root + "/drives/C/data/d0/f" + std::to_string(i)) << "changed";
  t = std::chrono::steady_clock::now();
  if (z.rw_subject_stop(id) != 0) return false;
  *stop_ms = ms_since(t);
  z.rw_subject_destroy(id);
  daemon.stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  char tmpl[] = "/tmp/zkrwd_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string host_root = tmpl;
  // Set before anything resolves a host path, so that the volume table, the settings and the
  // sockets all lie in the temporary directory.
  plat::set_host_root(host_root);
  std::ofstream(host_root + "/volumes.cfg") << "C: = drives/C\n";
  const std::string root = host_root + "/drives/C/data";
  plat::make_dirs(host_root + "/zkrwd");
  plat::make_dirs(host_root + "/drives/C/spool");
  const std::string block(4096, 'x');
  // A hundred files go to each directory: file 250 becomes d2/f50, and d2 was made when i was 200.
  for (int i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) plat::make_dirs(dir);
    std::ofstream(dir + "/f" + std::to_string(i % 100)) << block;
  }
  std::printf("%d files of 4 KiB\n", files);
  double cp_ms = 0;
  {
    // The baseline copies within the same temporary tree, as the copy backend does, and its time
    // is the divisor of the ratio printed for each backend.
    const auto t = std::chrono::steady_clock::now();
    const std::string cmd = "cp -a --reflink=auto '" + root + "' '" + host_root + "/cp_copy'";
    if (std::system(cmd.c_str()) != 0) return 1;
    cp_ms = ms_since(t);
  }
  std::printf("%-8s %10s %10s\n", "backend", "start ms", "stop ms");
  std::printf("%-8s %10.1f %10s\n", "cp -a", cp_ms, "-");
  for (const char* backend : {"overlay", "copy"}) {
    // The daemon takes "overlay" from the settings without looking at the uid, so without root the
    // mount would fail and end the whole run.
    if (std::string(backend) == "overlay" && ::geteuid() != 0) continue;
    double start = 0, stop = 0;
    if (!cover(backend, host_root, 0, &start, &stop)) {
      std::fprintf(stderr, "%s failed\n", backend);
      return 1;
    }
    std::printf("%-8s %10.1f %10.1f   start / cp -a = %.3f\n", backend, start, stop, start / cp_ms);
  }
  std::system(("rm -rf '" + host_root + "'").c_str());
  return 0;
}
