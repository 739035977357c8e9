#include "platform/wall_clock.h"

#include <atomic>
#include <chrono>

namespace plat {
namespace {

int64_t system_wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::atomic<wall_clock_fn> g_clock{nullptr};

}  // namespace

int64_t wall_time_ms() {
  wall_clock_fn clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : system_wall_ms();
}

void set_wall_clock(wall_clock_fn clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace plat
