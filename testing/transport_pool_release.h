// Included by one source of a test program that makes connections: the
// transport's pool ends with each test, so that no pool thread (with the crypto
// library's per-thread state) lives on into the next test or past the program's
// end. A test's connections end with their sockets; their receivers leave the
// pool a moment later, so the release waits for them, boundedly. A test that
// stopped the process's own listening side (transport_env.h) stopped it for
// itself: the next test's accept loops listen again.
#pragma once
#include <chrono>
#include <thread>

#include "test_process.h"
#include "transport/transport_env.h"
#include "transport/zknet_thread_pool.h"

namespace ha_test {

inline bool release_transport_pool() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!zknet_thread_pool_c::release()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool restart_listening_side() {
  transport_env().accept_interrupted = false;
  return true;
}

}  // namespace ha_test

[[maybe_unused]] static const bool transport_pool_released =
    ha_test::release_after_each_test("the transport's thread pool", &ha_test::release_transport_pool);
[[maybe_unused]] static const bool listening_side_restarted =
    ha_test::release_after_each_test("the listening side's stop", &ha_test::restart_listening_side);
