#include "platform/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

// glibc gives a thread that meets another in malloc an arena of its own (up to
// eight per core) and keeps the pages each arena once held: the pools' threads
// held over a quarter of the engine's resident memory. Four arenas serve them
// (two cost a small-file synchronisation more CPU time).
constexpr int malloc_arenas = 4;
// Fixed thresholds: by default glibc raises its mapping threshold to the size of
// each mapped block freed (up to 32 MiB) and its trim threshold to twice that, so
// that after one large transient buffer the next ones stay in the arenas and each
// arena keeps that much free at its top.
constexpr int malloc_threshold = 128 << 10;

}  // namespace

malloc_setup_s malloc_setup_for(const std::function<const char*(const char*)>& getenv) {
  const char* tunables = getenv("GLIBC_TUNABLES");
  auto set = [&](const char* variable, const char* tunable) {
    return getenv(variable) || (tunables && std::strstr(tunables, tunable));
  };
  malloc_setup_s s;
  if (!set("MALLOC_ARENA_MAX", "arena_max")) s.arenas = malloc_arenas;
  // Either threshold set by hand leaves both: setting one alone ends glibc's
  // raising of both.
  if (!set("MALLOC_TRIM_THRESHOLD_", "trim_threshold") && !set("MALLOC_MMAP_THRESHOLD_", "mmap_threshold"))
    s.trim_threshold = s.mmap_threshold = malloc_threshold;
  return s;
}

void set_up_malloc() {
  const malloc_setup_s s = malloc_setup_for([](const char* name) { return std::getenv(name); });
  if (s.arenas) mallopt(M_ARENA_MAX, s.arenas);
  if (s.trim_threshold) mallopt(M_TRIM_THRESHOLD, s.trim_threshold);
  if (s.mmap_threshold) mallopt(M_MMAP_THRESHOLD, s.mmap_threshold);
}

}  // namespace plat
