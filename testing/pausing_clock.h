// A test clock whose sleeps move it on by their length at once instead of
// waiting, keeping each length: loops that poll every few seconds run in no
// wall time, and their pauses can be counted.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/clock.h"

class pausing_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    if (ms <= 0) return;
    pauses.push_back(static_cast<uint32_t>(ms));
    advance(ms);
  }
  std::vector<uint32_t> pauses;
};
