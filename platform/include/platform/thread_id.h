// Thread identity and yielding, as the system's threads see them.
#pragma once
#include <cstdint>

namespace plat {

// The calling thread's system-wide id (never 0), cached per thread.
uint32_t current_thread_id();
// The process id.
uint32_t current_process_id();
// Gives up the rest of the time slice (the platform's "sleep 0").
void yield_cpu();
// Sleeps for ms milliseconds of the installed clock (platform/clock.h).
void sleep_ms(uint32_t ms);
// Milliseconds since an arbitrary fixed point, never going back.
uint64_t tick_ms();

}  // namespace plat
