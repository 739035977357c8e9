// What a shadow copy of the stand-in costs against `cp -a` of the same tree,
// in the same run: a tree of VSS_BENCH_FILES files (10,000) and VSS_BENCH_MB
// MiB (1024) on drive C:, copied by cp -a, then by DoSnapshotSet while the
// capture daemon has C: mounted (VAZED, the build's vazed by default; an empty
// value copies without one). A thread keeps writing a file through the mount
// meanwhile: its longest write is the time the writes were held. Prints the
// times and their ratios; the scratch host root goes under $TMPDIR. Needs
// root and /dev/fuse for the daemon.
//
//   vss_copy_bench
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fltlib/fltlib.h"
#include "platform/capture_protocol.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "platform/vss.h"

namespace {

namespace vss = plat::vss;

long env_or(const char* name, long def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : def;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The capture daemon over the host root, as the tests start it: its pid once it
// serves its port and has attached to the volumes, or -1.
pid_t start_vazed(const std::string& program, const std::string& root) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::setenv("HA_HOST_ROOT", root.c_str(), 1);
    const int log = ::open((root + "/vazed.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 2);
    const std::string fd = std::to_string(p[1]);
    ::execl(program.c_str(), program.c_str(), "--ready-fd", fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(p[1]);
  pollfd pfd{p[0], POLLIN, 0};
  char buf[8] = {};
  const bool ready = pid > 0 && ::poll(&pfd, 1, 20000) == 1 && ::read(p[0], buf, sizeof buf) > 0;
  ::close(p[0]);
  if (ready && plat::FilterLoad(plat::capture::filter_name16) == 0) return pid;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return -1;
}

void stop_vazed(pid_t pid, const std::string& mount) {
  plat::FilterUnload(plat::capture::filter_name16);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::umount2(mount.c_str(), MNT_DETACH);  // in case the daemon left it
}

}  // namespace

int main() {
  const long files = env_or("VSS_BENCH_FILES", 10000), mb = env_or("VSS_BENCH_MB", 1024);
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/vss_bench.XXXXXX";
  if (!::mkdtemp(root.data())) return 1;
  plat::set_host_root(root);
  std::ofstream(root + "/" + plat::volumes_file_name) << "C: = drives/C\n";
  plat::make_dirs(root + "/vss");
  const std::string c = root + "/drives/C";
  const size_t size = size_t(mb) * 1024 * 1024 / size_t(files);
  std::string block(size, 'x');
  for (long i = 0; i < files; ++i) {
    const std::string dir = c + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) plat::make_dirs(dir);
    for (size_t k = 0; k < block.size(); k += 4096) block[k] = char('a' + (i + long(k)) % 26);
    std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << block;
  }
  // cp -a first: with the daemon up, the tree is its mount.
  std::system("sync");
  auto t = std::chrono::steady_clock::now();
  if (std::system(("cp -a '" + c + "' '" + root + "/cp_copy'").c_str()) != 0) return 1;
  const double cp = seconds_since(t);

  const char* vazed_env = std::getenv("VAZED");
  const std::string vazed = vazed_env ? vazed_env : VAZED_PATH;
  // This disk cannot clone: the plain copy is what is measured. It may take
  // longer than the default hold limit: the bench measures, it does not fail.
  std::ofstream(root + "/vss/settings.cfg")
      << "plain_copy = yes\nhold_limit_ms = " << plat::capture::hold_limit_max_ms << "\n";
  const pid_t daemon = vazed.empty() ? -1 : start_vazed(vazed, root);
  if (!vazed.empty() && daemon < 0) {
    std::fprintf(stderr, "the capture daemon did not come up (%s; root and /dev/fuse needed)\n", vazed.c_str());
    return 1;
  }
  std::atomic<bool> stop{false}, ended{false};
  std::atomic<long> writes{0};
  std::atomic<double> longest{0};
  std::thread writer([&] {
    const int fd = ::open((c + "/d0/f0").c_str(), O_WRONLY | O_CLOEXEC);
    const std::string page(4096, 'w');
    while (fd >= 0 && !stop) {
      const auto w = std::chrono::steady_clock::now();
      if (::pwrite(fd, page.data(), page.size(), 0) != ssize_t(page.size())) break;
      longest = std::max(longest.load(), seconds_since(w));
      ++writes;
    }
    if (fd >= 0) ::close(fd);
    ended = true;
  });
  while (writes < 100 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  longest = 0;

  std::unique_ptr<vss::backup_components_c> comp;
  vss::id_s set, snap;
  std::unique_ptr<vss::async_c> async;
  auto failed = [&](const char* step, vss::HRESULT hr) {
    std::fprintf(stderr, "%s: 0x%08x\n", step, unsigned(hr));
    stop = true;
    writer.join();
    if (daemon > 0) stop_vazed(daemon, c);
    return 1;
  };
  if (vss::HRESULT hr = vss::CreateVssBackupComponents(&comp); hr != 0) return failed("create", hr);
  if (vss::HRESULT hr = comp->InitializeForBackup(); hr != 0) return failed("initialize", hr);
  if (vss::HRESULT hr = comp->SetContext(0x20019); hr != 0) return failed("context", hr);
  if (vss::HRESULT hr = comp->StartSnapshotSet(&set); hr != 0) return failed("start", hr);
  if (vss::HRESULT hr = comp->AddToSnapshotSet("C:\\", vss::software_provider, &snap); hr != 0)
    return failed("add", hr);
  t = std::chrono::steady_clock::now();
  vss::HRESULT status = 0;
  if (vss::HRESULT hr = comp->DoSnapshotSet(&async); hr != 0) return failed("commit", hr);
  if (async->QueryStatus(&status) != 0 || status != vss::VSS_S_ASYNC_FINISHED) return failed("commit", status);
  const double shadow = seconds_since(t);
  // The writes go on after the hold.
  const long after = writes;
  while (writes < after + 100 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  writer.join();
  if (daemon > 0) stop_vazed(daemon, c);
  const double held = longest;

  std::printf("tree: %ld files, %ld MiB\nshadow copy: %.3f s\ncp -a: %.3f s\nshadow copy / cp -a = %.2f\n",
              files, mb, shadow, cp, shadow / cp);
  if (daemon > 0)
    std::printf("writes held: %.3f s (longest of %ld writes through the mount)\nheld / shadow copy = %.2f\n", held,
                writes.load(), held / shadow);
  else
    std::printf("writes held: none (no capture daemon)\n");
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
