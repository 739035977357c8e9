// Included by one source of a test program that runs scenario objects: what a
// test starts ends with the test, so the next test of the process starts
// without it: the transport's pool (transport_pool_release.h), the router's
// pools, the statistics cache a Run starts, the notifier (its workers start
// again with the next notification), the trace log the test opened below its
// host root, the program's place found there and the drive list read under it.
#pragma once
#include "haengine_notifier/notifier.h"
#include "replication/rep_router.h"
#include "service/replicators_repository.h"
#include "tlog/zktr_api.h"
#include "utl/file_system_info.h"
#include "program_place_release.h"
#include "transport_pool_release.h"

[[maybe_unused]] static const bool router_released =
    ha_test::release_after_each_test("the router's thread pools", &rep_router_c::release_pools);
[[maybe_unused]] static const bool stat_cache_released = ha_test::release_after_each_test("the statistics cache", [] {
  replicators_repository_c::release_stat_cache();
  return true;
});
[[maybe_unused]] static const bool notifier_released = ha_test::release_after_each_test("the notifier", [] {
  notifier_c::done();
  return true;
});
[[maybe_unused]] static const bool trace_reset = ha_test::release_after_each_test("the trace log", [] {
  zktr_reset();
  return true;
});
[[maybe_unused]] static const bool drives_released = ha_test::release_after_each_test("the drive list", [] {
  file_system_info_n::release_drives();
  return true;
});
