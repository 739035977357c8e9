// How the tests of one suite share processes. CTest runs each suite in one
// process; the test main gives every test a fresh temporary directory and host
// root and fails a test that leaves process-wide state behind (environment,
// working directory, umask, host-root override, signal handlers, open files,
// threads, and whatever was registered with watch_state).
//
// A library service that lives on once started (a pool) is released after each
// test with release_after_each_test, registered at namespace scope of a test
// file of the program. A suite whose tests truly need a process each says so
// at namespace scope:
//
//   HA_TEST_OWN_PROCESS(scenario_router);   // why, in a comment
#pragma once
#include <memory>
#include <string>

namespace ha_test {

// Marks a test suite whose tests each run in a process of their own; true.
bool own_process(const char* suite);
// Registers process-wide state the tests must leave as they found it: the
// snapshot is taken before and after each test of a shared process; true.
bool watch_state(const char* name, std::string (*snapshot)());
// Registers the release of a process-wide service a library starts on first
// use and keeps (a pool and its threads): after each test, before the check
// of what it left behind, release runs; it answers false when the test still
// uses the service (say, left work in a pool), which fails the test; true.
bool release_after_each_test(const char* name, bool (*release)());
// Keeps what the process's threads may still reach after its owner's end (a
// standing clock) until the test has ended and every release above succeeded;
// then frees it. Kept to the process's end when a release failed.
void keep_until_released(std::shared_ptr<void> kept);

}  // namespace ha_test

#define HA_TEST_OWN_PROCESS(suite) \
  [[maybe_unused]] static const bool ha_test_own_process_##suite = ::ha_test::own_process(#suite)
