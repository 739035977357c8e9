// The router's and the transport's pools start with a test's first use and end
// with the test: the next test of the process starts without them.
#include "replication/rep_router.h"
#include "sync/sync_pool.h"
#include "test_process.h"
#include "transport/zknet_thread_pool.h"

[[maybe_unused]] static const bool router_released =
    ha_test::release_after_each_test("the router's thread pools", &rep_router_c::release_pools);
[[maybe_unused]] static const bool transport_released =
    ha_test::release_after_each_test("the transport's thread pool", &zknet_thread_pool_c::release);
[[maybe_unused]] static const bool sync_released =
    ha_test::release_after_each_test("the synchronisation pool", &release_sync_thread_pool);
