// A test clock whose sleeps move it on by their length at once instead of
// waiting, keeping each length: loops that poll every few seconds run in no
// wall time, and their pauses can be counted; on_pause, when set, runs at each
// (what happens meanwhile). Installed for a fixture's span as standing_clock.h
// says when other threads may wait on it.
//
// waits_passing_clock_c does the same for timed waits on a condition (a
// thread's pause on its stop event): each ends at once as a time-out, the
// clock moved on by its length, which fn sees first on the waiting thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"

class pausing_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    if (ms <= 0) return;
    pauses.push_back(static_cast<uint32_t>(ms));
    if (on_pause) on_pause();
    advance(ms);
  }
  std::vector<uint32_t> pauses;
  std::function<void()> on_pause;
};

class waits_passing_clock_c : public pausing_clock_c {
 public:
  explicit waits_passing_clock_c(std::function<void(uint32_t ms)> fn) : _fn(std::move(fn)) {}
  bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    if (ms <= 0) return false;
    if (_fn) _fn(static_cast<uint32_t>(ms));
    // Not under the waiter's lock: the advance wakes the clock's other waiters under theirs.
    lock.unlock();
    advance(ms);
    lock.lock();
    return false;
  }

 private:
  std::function<void(uint32_t)> _fn;
};
