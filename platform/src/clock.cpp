#include "platform/clock.h"

#include <time.h>

namespace plat {
namespace {

int64_t ms_of(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class real_clock_c final : public clock_c {
 public:
  int64_t wall_ms() override { return ms_of(CLOCK_REALTIME); }
  int64_t mono_ms() override { return ms_of(CLOCK_MONOTONIC); }
};

std::atomic<clock_c*> installed_clock{nullptr};

}  // namespace

clock_c& real_clock() {
  static real_clock_c real;
  return real;
}

clock_c& clock() {
  clock_c* c = installed_clock.load(std::memory_order_acquire);
  return c ? *c : real_clock();
}

void install_clock(clock_c* seam) { installed_clock.store(seam, std::memory_order_release); }

clock_scope_c::clock_scope_c(clock_c& seam) : seam_scope_ct(installed_clock, seam) {}

void test_clock_c::advance(int64_t ms) {
  if (ms <= 0) return;
  _wall += ms;
  _mono += ms;
}

}  // namespace plat
