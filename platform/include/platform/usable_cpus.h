// The processors this process may run on: its affinity mask, which a pinned
// service or test narrows, not the machine's count.
#pragma once
#include <sched.h>

#include <thread>

namespace plat {

// At least 1.
inline unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 0;
  if (n == 0) n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace plat
