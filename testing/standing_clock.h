// A test clock installed for a fixture's span while the process's own threads
// (the thread pool's dispatcher) run beside it and may wait on it. At the end
// it is taken out first and then goes far on, so that those threads leave
// their waits on it and wait on the real clock again. A thread may still hold
// it, read from the seam just before it was taken out: it is freed once the
// test has ended and the process's pools are released.
//
//   ha_test::standing_clock_c standing;       // a member, before what reads it
//   standing.clock.advance(500);
//   ha_test::standing_clock_ct<counting_clock_c> counted;  // a test clock of its own kind
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "test_process.h"

namespace ha_test {

template <class Clock>
class standing_clock_ct {
 private:
  std::shared_ptr<Clock> _owned = std::make_shared<Clock>();

 public:
  ~standing_clock_ct() {
    _installed.reset();
    clock.advance(int64_t(1) << 40);
    keep_until_released(std::move(_owned));
  }
  Clock& clock = *_owned;

 private:
  std::optional<plat::clock_scope_c> _installed{std::in_place, clock};
};

using standing_clock_c = standing_clock_ct<plat::test_clock_c>;

}  // namespace ha_test
