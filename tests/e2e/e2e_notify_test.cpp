// Two engine processes: what the replica raises is filed there, forwarded up
// the tree and filed again on the master with the replica's host index, where
// the master's event notification writes it to the host's event log.
#include <gtest/gtest.h>

#include <string>

#include "e2e_engines.h"
#include "notification_trace.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_notify);

using namespace engine_test;
using ha_test::wait_for;

class e2e_notify : public two_engines {};

TEST_F(e2e_notify, WhatTheReplicaRaisesIsFiledOnTheMasterWithItsHostIndex) {
  seed(m, master_port);
  seed(r, replica_port);
  const std::string events = "<object label=\"EventNotification\" id=\"1120\" status=\"True\">"
                             "<data label=\"Syslog\" val=\"True\" type=\"Bool\"/></object>";
  engine_tree_c::write_scenario(
      m, master_port,
      ha_test::local_node(1, master_port, "C:/data", events, ha_test::local_node(2, replica_port, "C:/copy")));
  ASSERT_NO_FATAL_FAILURE(run_pair({}));
  // The user suspends the replica (a command addressed to h2 through the master): h2
  // raises it, and the master files it with h2's host index.
  const std::string suspend = send(m, master_port, "Suspend", {"to=2"});
  auto from_replica = [&] {
    size_t n = 0;
    for (const auto& f : ha_test::filed_notifications(trace(m)))
      n += f.scenario_id == 12 && f.host_index == 2 && f.id == "SR00102";
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return from_replica() > 0; }, std::chrono::seconds(60)))
      << suspend << "\n--- master\n" << ha_test::notification_lines(trace(m)) << "\n--- replica\n"
      << ha_test::notification_lines(trace(r)) << trace(r);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
