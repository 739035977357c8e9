// The one bounded wait of the tests, for a condition that has no signal to wait
// on (a counter another thread moves, a file a child writes). Something that can
// signal (a child's readiness, a listening port) is waited on through its signal
// instead (engine_process.h). Fails after the deadline, never waits without end.
//
//   ASSERT_TRUE(ha_test::wait_for([&] { return peer.files_seen() == 1; }));
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace ha_test {

inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace ha_test
