/*
 * Checks the records ha_task_c keeps by scenario id through its static methods: the switch-over's
 * host index, its begin time and the run-reverse choice. The first test walks a table whose rows
 * install a clock, act and read one number back; the rows share the records and some build on what
 * an earlier one left, so their order matters. The second has eight threads write and read back at
 * the same time, under ids the table does not use.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ha_core/ha_task.h"
#include "platform/clock.h"

namespace {

// Each case uses scenario ids of its own and removes what it added: the
// records are the process's.
TEST(switchover_records, TheEdgeCases) {
  struct case_s {
    const char* name;
    int64_t tick;  // the monotonic clock; the tick count is its low 32 bits
    // Plain function pointers, so the lambdas capture nothing and each row writes out its own ids.
    void (*act)();
    uint64_t (*read)();
    // The two rows that wrap count from 4'294'967'295: 295 up to it from 4'294'967'000 plus the
    // tick 1000 is 1'295, and 5000 spent at tick 3000 gives 4'294'967'295 - 2000 = 4'294'965'295.
    uint64_t expected;
  } cases[] = {
      {"no host index", 1000, [] {}, [] { return ha_task_c::get_switchover_host_index(901); }, 0},
      {"no begin: the current tick", 123'456, [] {},
       [] { return uint64_t(ha_task_c::get_switchover_time(902)); }, 123'456},
      {"the tick wrapped", (int64_t(1) << 32) + 1000,
       [] { ha_task_c::add_switchover_begin_time(903, 4'294'967'000u); },
       [] { return uint64_t(ha_task_c::get_switchover_time(903)); }, 1'295},
      {"the master's spent time", 3000, [] { ha_task_c::add_switchover_begin_time_from_master(904, 5000); },
       [] { return uint64_t(ha_task_c::get_switchover_begin_time(904)); }, 4'294'965'295u},
      {"a second begin replaces the first", 1000,
       [] {
         ha_task_c::add_switchover_begin_time(905, 10);
         ha_task_c::add_switchover_begin_time(905, 20);
         // One removal has to leave nothing: had the second begin been stored beside the first, a
         // value would still be read here.
         ha_task_c::remove_switchover_begin_time(905);
       },
       [] { return uint64_t(ha_task_c::get_switchover_begin_time(905)); }, 0},
      {"the newer host index under the cursor", 1000,
       [] {
         // Unlike a begin time, a second host index does not replace the first: 2 and 3 both stay,
         // and the next row reads the 2.
         ha_task_c::set_switchover_host_index(906, 2);
         ha_task_c::set_switchover_host_index(906, 3);
       },
       [] { return ha_task_c::get_switchover_host_index(906); }, 3},
      {"the older once the cursor moved", 1000,
       [] {
         ha_task_c::set_switchover_host_index(907, 9);
         // This read moves the cursor away from 906, whose entries are left from the row before.
         ha_task_c::get_switchover_host_index(907);
       },
       [] { return ha_task_c::get_switchover_host_index(906); }, 2},
      {"\"0\" is found, false", 1000, [] { ha_task_c::set_run_reverse_scenario(908, false); },
       [] {
         // Starts as the opposite of the record, so the read has to write it; found counts 10 and
         // the value 1, which makes found and false 10.
         bool run = true;
         return uint64_t(ha_task_c::get_run_reverse_scenario(908, run)) * 10 + run;
       },
       10},
      {"\"1\" is found, true", 1000, [] { ha_task_c::set_run_reverse_scenario(909, true); },
       [] {
         bool run = false;
         return uint64_t(ha_task_c::get_run_reverse_scenario(909, run)) * 10 + run;
       },
       11},
      {"none: not found, out kept", 1000, [] { ha_task_c::remove_run_reverse_scenario(909); },
       [] {
         bool run = true;
         return uint64_t(ha_task_c::get_run_reverse_scenario(909, run)) * 10 + run;
       },
       1},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    plat::test_clock_c clock(1'800'000'000'000, c.tick);
    // Declared after the clock, so it is destroyed first and the clock outlives its installation.
    plat::clock_scope_c installed(clock);
    c.act();
    EXPECT_EQ(c.read(), c.expected);
  }
  // A second begin leaves one entry, with the second value.
  ha_task_c::add_switchover_begin_time(910, 1);
  ha_task_c::add_switchover_begin_time(910, 2);
  EXPECT_EQ(ha_task_c::get_switchover_begin_time(910), 2u);
  ha_task_c::remove_switchover_begin_time(910);
  EXPECT_EQ(ha_task_c::get_switchover_begin_time(910), 0u);
  for (uint32_t id : {903u, 904u}) ha_task_c::remove_switchover_begin_time(id);
  // 906 is listed twice because it holds two entries and a removal takes one.
  for (uint32_t id : {906u, 906u, 907u}) ha_task_c::remove_switchover_host_index(id);
  EXPECT_EQ(ha_task_c::get_switchover_host_index(906), 0u);
  ha_task_c::remove_run_reverse_scenario(908);
}

// Eight threads on scenarios of their own, all at once: each reads back its own.
TEST(switchover_records, EightThreadsEachKeepTheirOwn) {
  std::vector<std::thread> threads;
  // One int per thread: separate elements may be written at once without a lock, and the checks
  // stay on the test's thread.
  std::vector<int> wrong(8, 0);
  for (uint32_t t = 0; t < 8; ++t)
    threads.emplace_back([t, &wrong] {
      const uint32_t id = 1000 + t;
      for (uint32_t i = 0; i < 500; ++i) {
        // Removed before each set, as a host index set again would be added beside the old one.
        ha_task_c::remove_switchover_host_index(id);
        ha_task_c::set_switchover_host_index(id, t + i);
        ha_task_c::add_switchover_begin_time(id, t * 1000 + i);
        ha_task_c::remove_run_reverse_scenario(id);
        ha_task_c::set_run_reverse_scenario(id, (i + t) % 2 == 0);
        bool run = false;
        // A mismatch adds 1. For t = 3 and i = 2 the thread expects host index 5, begin time 3002
        // and run false, as 5 is odd.
        wrong[t] += ha_task_c::get_switchover_host_index(id) != t + i;
        wrong[t] += ha_task_c::get_switchover_begin_time(id) != t * 1000 + i;
        wrong[t] += !ha_task_c::get_run_reverse_scenario(id, run) || run != ((i + t) % 2 == 0);
      }
      ha_task_c::remove_switchover_host_index(id);
      ha_task_c::remove_switchover_begin_time(id);
      ha_task_c::remove_run_reverse_scenario(id);
    });
  // The counts may be read only after the joins.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
