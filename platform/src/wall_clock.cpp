#include "platform/wall_clock.h"

#include <atomic>

#include "platform/clock.h"

namespace plat {
namespace {

// A test's function for the wall clock, on the one clock seam; the monotonic
// clock stays the system's.
class function_clock_c final : public clock_c {
 public:
  int64_t wall_ms() override {
    wall_clock_fn f = fn.load(std::memory_order_acquire);
    return f ? f() : real_clock().wall_ms();
  }
  int64_t mono_ms() override { return real_clock().mono_ms(); }
  void sleep_for(int64_t ms) override { real_clock().sleep_for(ms); }
  std::atomic<wall_clock_fn> fn{nullptr};
};

function_clock_c& function_clock() {
  static function_clock_c c;
  return c;
}

}  // namespace

int64_t wall_time_ms() { return clock().wall_ms(); }

void set_wall_clock(wall_clock_fn fn) {
  function_clock().fn.store(fn, std::memory_order_release);
  install_clock(fn ? &function_clock() : nullptr);
}

}  // namespace plat
