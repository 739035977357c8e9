// For its span, every sleep of this thread on the one clock (platform/clock.h)
// goes to fn instead and is skipped: the clock jumps on by its length and
// otherwise runs as the system's, so that loops of many seconds take no wall
// time and their schedule of pauses can be checked. Other threads (the
// process's own, such as a cache flusher) sleep as before, unless every_thread.
//
//   std::vector<uint32_t> pauses;
//   sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.h"

class sleep_recorder_c : public plat::clock_c {
 public:
  explicit sleep_recorder_c(std::function<void(uint32_t)> fn, bool every_thread = false)
      : _fn(std::move(fn)), _every_thread(every_thread), _installed(*this) {}
  int64_t wall_ms() override { return plat::real_clock().wall_ms() + _skipped.load(); }
  int64_t mono_ms() override { return plat::real_clock().mono_ms() + _skipped.load(); }
  void sleep_until(int64_t deadline_ms) override { sleep_for(deadline_ms - mono_ms()); }
  // The span as asked, not as a deadline read back a moment later.
  void sleep_for(int64_t ms) override {
    if (ms <= 0) return;
    if (!_every_thread && std::this_thread::get_id() != _owner) return plat::real_clock().sleep_for(ms);
    if (_fn) _fn(static_cast<uint32_t>(ms));
    _skipped += ms;
  }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) override {
    const std::chrono::steady_clock::time_point at{std::chrono::milliseconds(deadline_ms - _skipped.load())};
    cv.wait_until(lock, at);
    return mono_ms() < deadline_ms;
  }

 private:
  std::function<void(uint32_t)> _fn;
  const std::thread::id _owner = std::this_thread::get_id();
  const bool _every_thread;
  std::atomic<int64_t> _skipped{0};
  plat::clock_scope_c _installed;
};
