// The transport's pools start with a test's first connection and end with the
// test: the next test of the process starts without them.
#include "test_process.h"
#include "transport/transport_env.h"
#include "transport/zknet_thread_pool.h"

[[maybe_unused]] static const bool released =
    ha_test::release_after_each_test("the transport's thread pool", &zknet_thread_pool_c::release);
// A test that stopped the process's own listening side stopped it for itself.
[[maybe_unused]] static const bool listening_side_restarted =
    ha_test::release_after_each_test("the listening side's stop", [] {
      transport_env().accept_interrupted = false;
      return true;
    });
