// The one bounded wait of the tests, for a condition that has no signal to wait
// on (a counter another thread moves, a file a child writes). Something that can
// signal (a child's readiness, a listening port) is waited on through its signal
// instead (engine_process.h); text another process appends to a file (an
// engine's trace) through appended_text.h, which looks as it is written. Fails
// after the deadline, never waits without end.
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
// A look that itself takes long (a tree walked, a command sent through a client
// process and its engine) pauses at least three times as long as it took, so
// looking costs at most a quarter of the time waited.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  using namespace std::chrono;
  const auto start = steady_clock::now(), end = start + limit;
  while (steady_clock::now() < end) {
    const auto look = steady_clock::now();
    if (condition()) return true;
    const auto now = steady_clock::now();
    const auto waited = duration_cast<milliseconds>(now - start);
    const auto pause = std::max(std::clamp(waited / 20, milliseconds(5), milliseconds(50)),
                                3 * duration_cast<milliseconds>(now - look));
    std::this_thread::sleep_for(std::min(pause, duration_cast<milliseconds>(end - now) + milliseconds(1)));
  }
  return condition();
}

}  // namespace ha_test
