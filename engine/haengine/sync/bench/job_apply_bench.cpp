// Applies aggregated sync jobs of small files (100 files a job, 1 to 8,192
// bytes, as file_sync_rsync_bench's small case sends them) to an empty
// replica root through the sync job executor, and, as the baseline in the
// same run, writes the same files from the same data files with the least a
// copy needs (per file: create beneath its directory, write, set the time,
// close); each goes first in every other run; wall and CPU time of each. No network and no peer:
// the replica's apply alone.
//
//   haesync_job_apply_bench
//   JOB_APPLY_BENCH_FILES=10000 JOB_APPLY_BENCH_RUNS=3 JOB_APPLY_BENCH_DIR=/work/bench_scratch/job_apply
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/host_root.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"
#include "sync/sync_manager.h"

namespace {

namespace fs = std::filesystem;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class driver_c : public sync_job_driver_i, public notify_sink_i {
 public:
  uint64_t host_index() const override { return 2; }
  settings_s executor_settings() override { return _settings; }
  bool root_dir_path(uint64_t n, std::string* path) override {
    *path = root;
    return n == 0;
  }
  memory_buffer_mng_i* buffer_provider() override { return &_buffers; }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char* id, const std::vector<std::string>& params) override {
    std::fprintf(stderr, "%s %s\n", id, params.empty() ? "" : params.back().c_str());
  }
  void report_on_job_event(uint64_t, uint64_t, const sync_job_event_c&) override {}

  std::string root;

 private:
  settings_s _settings;
  sync_manager_c::memory_buffer_mng_c _buffers;
};

uint64_t size_of(uint64_t i) { return 1 + (i * 2654435761u) % 8192; }

// One data file per job of 100 files: each file's bytes as one chunk, then a zero length.
void write_data(const std::string& path, uint64_t first, uint64_t count) {
  std::ofstream out(path, std::ios::binary);
  std::string bytes;
  for (uint64_t i = first; i < first + count; ++i) {
    unsigned char len[8];
    bytes.assign(size_of(i), char('a' + i % 26));
    be_n::put64(len, bytes.size());
    out.write(reinterpret_cast<char*>(len), 8);
    out << bytes;
    out.write("\0\0\0\0\0\0\0\0", 8);
  }
}

std::string rel_of(uint64_t i, uint64_t per_dir) {
  char rel[64];
  std::snprintf(rel, sizeof rel, "d%03llu/f%05llu.bin", static_cast<unsigned long long>(i / per_dir),
                static_cast<unsigned long long>(i));
  return rel;
}

// The baseline: each file of the job created in its directory (kept open
// while the names stay in it), written from the data file, timed and closed.
bool plain_apply(const std::string& data, const std::string& root, uint64_t first, uint64_t count,
                 uint64_t per_dir) {
  const int in = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::vector<char> buffer(8192 + 16);
  off_t at = 0;
  int dir = -1;
  uint64_t dir_index = ~uint64_t(0);
  bool ok = true;
  for (uint64_t i = first; ok && i < first + count; ++i) {
    if (i / per_dir != dir_index) {
      if (dir >= 0) ::close(dir);
      dir_index = i / per_dir;
      const std::string d = root + "/" + rel_of(i, per_dir).substr(0, 4);
      ::mkdir(d.c_str(), 0777);
      dir = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) ok = false;
    }
    unsigned char len[8];
    ok = ok && ::pread(in, len, 8, at) == 8;
    const uint64_t n = ok ? be_n::get64(len) : 0;
    ok = ok && n <= 8192 && ::pread(in, buffer.data(), n, at + 8) == ssize_t(n);
    at += off_t(8 + n + 8);
    const std::string rel = rel_of(i, per_dir);
    const int fd = ok ? ::openat(dir, rel.c_str() + 5, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666) : -1;
    ok = fd >= 0 && ::write(fd, buffer.data(), n) == ssize_t(n);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
    ok = ok && ::futimens(fd, times) == 0;
    if (fd >= 0) ::close(fd);
  }
  if (dir >= 0) ::close(dir);
  ::close(in);
  return ok;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  const uint64_t files = std::max<uint64_t>(100, env_or("JOB_APPLY_BENCH_FILES", 10000));
  const uint64_t runs = std::max<uint64_t>(1, env_or("JOB_APPLY_BENCH_RUNS", 3));
  const char* d = std::getenv("JOB_APPLY_BENCH_DIR");
  const std::string dir = d && *d ? d : "/work/bench_scratch/job_apply";
  constexpr uint64_t per_job = 100, per_dir = 1000;
  fs::remove_all(dir);
  fs::create_directories(dir + "/drives/C/data");
  plat::set_host_root(dir);
  const uint64_t jobs = files / per_job;
  for (uint64_t j = 0; j < jobs; ++j)
    write_data(dir + "/drives/C/data/" + std::to_string(j), j * per_job, per_job);
  std::printf("sync job apply: %llu files in jobs of %llu against plain creates and writes, %llu runs each\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(per_job),
              static_cast<unsigned long long>(runs));
  std::vector<double> wall[2], cpu[2];
  const char* names[2] = {"executor", "plain"};
  for (uint64_t run = 0; run < runs; ++run) {
    for (int k = 0; k < 2; ++k) {
      // Each goes first in every other run.
      const int mode = (k + int(run)) % 2;
      driver_c driver;
      const std::string name = "copy_" + std::to_string(run) + "_" + std::to_string(mode);
      const std::string host_root = dir + "/drives/C/" + name;
      fs::create_directories(host_root);
      driver.root = "C:/" + name;
      const double c0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      for (uint64_t j = 0; j < jobs; ++j) {
        const std::string data = dir + "/drives/C/data/" + std::to_string(j);
        bool ok = true;
        if (mode == 1) {
          ok = plain_apply(data, host_root, j * per_job, per_job, per_dir);
        } else {
          sync_job_c job(0, true);
          job.aggregate_file = data;
          for (uint64_t i = j * per_job; i < (j + 1) * per_job; ++i) {
            auto* u = new file_update_sync_event_c(rel_of(i, per_dir).c_str(), 1500000000,
                                                   file_mode_c::s_file | file_mode_c::s_uwrite, true);
            u->size = int64_t(size_of(i));
            job.add_event(u);
          }
          ok = sync_job_executor_c(&driver).execute_job(job);
        }
        if (!ok) {
          std::fprintf(stderr, "%s: job %llu failed\n", names[mode], static_cast<unsigned long long>(j));
          return 1;
        }
      }
      const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      wall[mode].push_back(w);
      cpu[mode].push_back(cpu_seconds() - c0);
      std::printf("  run %llu %-9s wall %6.3f s  cpu %6.3f s\n", static_cast<unsigned long long>(run + 1), names[mode],
                  w, cpu[mode].back());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("median: executor wall %.3f s cpu %.3f s; plain wall %.3f s cpu %.3f s; executor x %.2f wall, %.2f cpu\n",
              median(wall[0]), median(cpu[0]), median(wall[1]), median(cpu[1]), median(wall[0]) / median(wall[1]),
              median(cpu[0]) / median(cpu[1]));
  fs::remove_all(dir);
  return 0;
}
