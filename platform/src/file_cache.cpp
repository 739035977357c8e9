#include "platform/file_cache.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/last_error.h"
#include "platform/win_error.h"

namespace plat {

namespace {
std::mutex cache_lock;
uint64_t cache_min = 0, cache_max = 0, cache_sets = 0;
uint32_t cache_flags = 0;
constexpr uint64_t MiB = 1024 * 1024;
}  // namespace

bool get_system_file_cache_size(uint64_t* minimum, uint64_t* maximum, uint32_t* flags) {
  std::lock_guard<std::mutex> lock(cache_lock);
  if (minimum) *minimum = cache_min;
  if (maximum) *maximum = cache_max;
  if (flags) *flags = cache_flags;
  return true;
}

bool set_system_file_cache_size(uint64_t minimum, uint64_t maximum, uint32_t flags) {
  if (maximum < minimum) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> lock(cache_lock);
  cache_min = minimum;
  cache_max = maximum;
  cache_flags = flags;
  ++cache_sets;
  return true;
}

uint64_t file_cache_set_count() {
  std::lock_guard<std::mutex> lock(cache_lock);
  return cache_sets;
}

uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

uint64_t available_memory_bytes() {
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
    if (found) return kb * 1024;
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

uint64_t low_memory_threshold(uint64_t physical) {
  const uint64_t steps = physical / (4096 * MiB) + (physical % (4096 * MiB) ? 1 : 0);
  const uint64_t t = (steps ? steps : 1) * 32 * MiB;
  return t > 64 * MiB ? 64 * MiB : t;
}

bool is_memory_low() { return available_memory_bytes() < low_memory_threshold(physical_memory_bytes()); }

}  // namespace plat
