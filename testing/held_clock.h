// A test clock whose time moves only when the test moves it, for code whose
// short pacing sleeps (a socket's 10 ms back-off between reads) must go on
// meanwhile: each sleep lasts a moment of real time and leaves the clock where
// it is, or, once pauses_pass is set, moves it on by its length at once (a
// loop that polls every second then runs through its time-out in no wall
// time). Sleeps are counted; waits are the test clock's. Installed for a
// fixture's span as standing_clock.h says:
//
//   ha_test::standing_clock_ct<held_clock_c> standing;
//   standing.clock.pauses_pass = true;
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

class held_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    ++sleeps;
    const int64_t ms = deadline_ms - mono_ms();
    if (pauses_pass.load()) return advance(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, 10)));
  }
  std::atomic<int> sleeps{0};
  std::atomic<bool> pauses_pass{false};
};
