/*
 * Checks that the stop and run commands built by ha_commands_n carry the type and values their
 * reader looks up by name, and that each command gets an id of its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ha_core/ha_commands.h"
#include "replication/scenario_stats.h"
#include "transport/z_command_types.h"
#include "utl/stream.h"

namespace {

// The values a scenario object reads from an HA stop (replicator_stop.cpp).
TEST(ha_commands, StopSaysWhyAndTowardsWhichHost) {
  // The last index does not fit in 32 bits: cut to its lower half, 0x100000002 would become 2, the
  // index of the first case.
  struct case_s {
    bool for_switchover;
    uint64_t index;
    const char* reason;
  } cases[] = {{true, 2, "ForSwitch"}, {false, 0, "AutoStop"}, {true, 0x100000002ull, "ForSwitch"}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.reason);
    z_command_c stop = ha_commands_n::stop(c.for_switchover, c.index);
    EXPECT_EQ(stop.get_type(), z_cmd::stop);
    utl_stream_c reason;
    ASSERT_TRUE(stop.data()->get_generic_value("Reason", reason));
    EXPECT_STREQ(reason.c_str(), c.reason);
    // The text must also map back to the matching stop reason, since the reader works from the
    // name.
    EXPECT_EQ(scenario_stats_c::stop_reason_by_name(reason.c_str()),
              c.for_switchover ? scenario_stats_c::sr_for_switch : scenario_stats_c::sr_auto_stop);
    bool disconnect = false;
    ASSERT_TRUE(stop.data()->get_generic_value("disconn_with_parent_when_stopping_ha", disconnect));
    EXPECT_TRUE(disconnect);
    unsigned long long index = 0;
    ASSERT_TRUE(stop.data()->get_generic_value("switchover_index", index));
    EXPECT_EQ(index, c.index);
  }
}

TEST(ha_commands, RunCarriesTheTimestampAndEachCommandItsOwnId) {
  z_command_c first = ha_commands_n::run(1700000000u);
  z_command_c second = ha_commands_n::run(0);
  EXPECT_EQ(first.get_type(), z_cmd::run);
  unsigned int timestamp = 0;
  ASSERT_TRUE(first.data()->get_generic_value("HATimestamp", timestamp));
  EXPECT_EQ(timestamp, 1700000000u);
  // Ids differ between two commands of the same kind, even when, as with the two stops, their
  // values are identical.
  EXPECT_NE(first.id(), second.id());
  EXPECT_NE(ha_commands_n::stop(false, 0).id(), ha_commands_n::stop(false, 0).id());
}

}  // namespace
