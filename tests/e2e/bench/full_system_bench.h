// What the full-system benchmarks share: their sizes from the environment,
// the master's tree of files that do not compress, the clock, the load and
// the checks of a mount and of a tree.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "bench_support.h"

namespace fs_bench {

// HA_BENCH_VOLUME_MB MiB of volume (4096) holding HA_BENCH_FILES_MB MiB of
// files (2048) of HA_BENCH_FILE_KB KiB each (1024).
struct sizes_s {
  uint64_t volume_mb = ha_bench::env_u64("HA_BENCH_VOLUME_MB", 4096);
  uint64_t files_mb = ha_bench::env_u64("HA_BENCH_FILES_MB", 2048);
  uint64_t file_kb = ha_bench::env_u64("HA_BENCH_FILE_KB", 1024);
};

// The sizes fit: the files with room on the volume, one MBR partition.
inline void check_sizes(const sizes_s& s) {
  ASSERT_GT(s.volume_mb, s.files_mb + s.files_mb / 8 + 64) << "the files need room on the volume";
  ASSERT_LT(s.volume_mb, uint64_t(1) << 21) << "one MBR partition";
}

// The files below drive ("bench/d<n>/f<n>.bin", 100 a folder), each of
// pseudo-random bytes.
inline void write_tree(const std::string& drive, const sizes_s& s) {
  const uint64_t count = s.files_mb * 1024 / s.file_kb;
  std::string block(s.file_kb * 1024, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (uint64_t i = 0; i < count; ++i) {
    for (size_t at = 0; at + 8 <= block.size(); at += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + at, &x, 8);
    }
    char dir[32], name[32];
    std::snprintf(dir, sizeof dir, "bench/d%04llu", static_cast<unsigned long long>(i / 100));
    std::snprintf(name, sizeof name, "/f%06llu.bin", static_cast<unsigned long long>(i));
    std::filesystem::create_directories(drive + "/" + dir);
    std::ofstream(drive + "/" + dir + name, std::ios::binary) << block;
  }
}

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline bool mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + path + " ") != std::string::npos) return true;
  return false;
}

// Files and bytes below a folder.
inline std::pair<uint64_t, uint64_t> count_of(const std::string& dir) {
  uint64_t files = 0, bytes = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++files, bytes += it->file_size();
  return {files, bytes};
}

}  // namespace fs_bench
