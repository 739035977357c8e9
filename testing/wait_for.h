// The one bounded wait of the tests, for a condition that has no signal to wait
// on (a counter another thread moves, a file a child writes). Something that can
// signal (a child's readiness, a listening port) is waited on through its signal
// instead (engine_process.h). Fails after the deadline, never waits without end.
//
//   ASSERT_TRUE(ha_test::wait_for([&] { return peer.files_seen() == 1; }));
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace ha_test {

// Looks every 5 ms at first, then less often the longer it waits (a twentieth
// of the time waited, at most 50 ms): a condition that reads an engine's whole
// trace costs CPU at every look, which a long wait on two cores cannot spare.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  using namespace std::chrono;
  const auto start = steady_clock::now(), end = start + limit;
  while (steady_clock::now() < end) {
    if (condition()) return true;
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
    std::this_thread::sleep_for(std::clamp(waited / 20, milliseconds(5), milliseconds(50)));
  }
  return condition();
}

}  // namespace ha_test
