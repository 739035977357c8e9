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

bool set_in_environment(const char* variable, const char* tunable) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return std::getenv(variable) || (tunables && std::strstr(tunables, tunable));
}

}  // namespace

void limit_malloc_arenas() {
  if (!set_in_environment("MALLOC_ARENA_MAX", "arena_max")) mallopt(M_ARENA_MAX, malloc_arenas);
}

}  // namespace plat
