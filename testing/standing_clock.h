// A test clock installed for a fixture's span while the process's own threads
// (the thread pool's dispatcher) run beside it and may wait on it. At the end
// it is taken out first and then goes far on, so that those threads leave
// their waits on it and wait on the real clock again before it is gone.
//
//   ha_test::standing_clock_c standing;       // a member, before what reads it
//   standing.clock.advance(500);
#pragma once
#include <cstdint>
#include <optional>

#include "platform/clock.h"

namespace ha_test {

class standing_clock_c {
 public:
  ~standing_clock_c() {
    _installed.reset();
    clock.advance(int64_t(1) << 40);
  }
  plat::test_clock_c clock;

 private:
  std::optional<plat::clock_scope_c> _installed{std::in_place, clock};
};

}  // namespace ha_test
