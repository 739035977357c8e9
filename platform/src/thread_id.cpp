/*
 * Supplies kernel thread and process ids, yielding, sleeping and a monotonic millisecond count,
 * mostly as thin wrappers over Linux calls.
 */
#include "platform/thread_id.h"

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock.h"

namespace plat {

uint32_t current_thread_id() {
  // Cached per thread, so only a thread's first call enters the kernel.
  thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

void yield_cpu() { ::sched_yield(); }

void sleep_ms(uint32_t ms) { sleep_for_ms(ms); }

uint64_t tick_ms() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Rounds down: 2 s and 5,999,999 ns give 2005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace plat
