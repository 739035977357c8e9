// Included by one source of a test program that makes connections: the
// transport's pool ends with each test, so that no pool thread (with the crypto
// library's per-thread state) lives on into the next test or past the program's
// end. A test's connections end with their sockets; their receivers leave the
// pool a moment later, so the release waits for them, boundedly.
#pragma once
#include <chrono>
#include <thread>

#include "test_process.h"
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

}  // namespace ha_test

[[maybe_unused]] static const bool transport_pool_released =
    ha_test::release_after_each_test("the transport's thread pool", &ha_test::release_transport_pool);
