#include <gtest/gtest.h>

#include "kid_link.h"
#include "replication/kid_command_sender.h"
#include "router_fixture.h"
#include "standing_clock.h"

using namespace router_test;

namespace {

class kid_command_sender_fixture : public router_fixture {
 protected:
  void SetUp() override {
    router_fixture::SetUp();
    start();
    // Stands still at 1000 s on the wall clock.
    standing.clock.set_wall(1'000'000);
    link = std::make_unique<kid_link_c>(router->papa());
    sender = std::make_unique<kid_command_sender_c>(link.get(), 4, conf.get());
  }
  void TearDown() override {
    sender.reset();
    link.reset();
    router_fixture::TearDown();
  }
  // Work due now, as the pool reads it (a wait above 5 ms runs later).
  bool has_work(uint32_t* announced = nullptr) {
    uint32_t wait = 0;
    const bool work = sender->has_waiting_tasks(&wait);
    if (announced) *announced = work ? wait : 0;
    return work && wait <= 5;
  }

  ha_test::standing_clock_c standing;
  std::unique_ptr<kid_link_c> link;
  std::unique_ptr<kid_command_sender_c> sender;
};

}  // namespace

TEST_F(kid_command_sender_fixture, CommandsLeaveInOrderAndASecondQueuedStateQueryIsDropped) {
  kid_command_sender_c::set_alive_check_for_tests(false);
  EXPECT_STREQ(sender->get_task_name(), "CommandSender to h4: 12");
  EXPECT_FALSE(has_work());
  sender->add_command(new z_command_c(z_cmd::get_scenario_state, 'R', 4));
  sender->add_command(new z_command_c(z_cmd::rotate_report, 'R', 4));
  sender->add_command(new z_command_c(z_cmd::get_scenario_state, 'R', 4));
  EXPECT_EQ(sender->queued(), 2u);
  link->command_code = 29;
  sender->execute_task();  // the state query is not retried
  sender->execute_task();  // current now: a new state query is queued
  sender->add_command(new z_command_c(z_cmd::get_scenario_state, 'R', 4));
  EXPECT_EQ(sender->queued(), 2u);
  link->command_code = 0;
  while (has_work()) sender->execute_task();
  EXPECT_EQ(link->commands, (std::vector<int32_t>{z_cmd::get_scenario_state, z_cmd::rotate_report,
                                                  z_cmd::rotate_report, z_cmd::get_scenario_state}));
}

// The management side asks a replica's state, or has it run a general
// command, through the tree: the kid's reply goes back up as an answer to the
// asker, once; a query from anyone else, or a failed one, sends nothing up.
TEST_F(kid_command_sender_fixture, AStateQueryOfTheManagementSideGoesBackUpWithTheKidsAnswer) {
  kid_command_sender_c::set_alive_check_for_tests(false);
  std::vector<z_command_c> up;
  sender->set_state_answer_relay([&](z_command_c& a) { up.push_back(a); });
  const struct {
    const char* name;
    int32_t type;
    uint64_t from;
    int32_t code;
    size_t answers;
  } cases[] = {{"management side", z_cmd::get_scenario_state, rep_router_c::papa_of_master, 0, 1},
               {"another host", z_cmd::get_scenario_state, 1, 0, 0},
               {"not delivered", z_cmd::get_scenario_state, rep_router_c::papa_of_master, 29, 0},
               {"a general command", z_cmd::get_net_info, rep_router_c::papa_of_master, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up.clear();
    link->commands.clear();
    link->command_code = c.code;
    auto* ask = new z_command_c(c.type, 'R', 4);
    ask->set_from_id(c.from);
    ask->set_id(77);
    sender->add_command(ask);
    while (has_work()) sender->execute_task();
    EXPECT_EQ(link->commands, std::vector<int32_t>{c.type});  // sent once either way
    ASSERT_EQ(up.size(), c.answers);
    if (!c.answers) continue;
    z_command_c& a = up[0];
    EXPECT_TRUE(a.is_answer());
    EXPECT_EQ(a.get_type(), c.type);
    EXPECT_EQ(a.id(), 77u);
    EXPECT_EQ(a.route(), 'R');
    EXPECT_EQ(a.recipient_id(), rep_router_c::papa_of_master);
    EXPECT_EQ(a.from_id(), 4u);
    unsigned long long ind = 0;
    EXPECT_TRUE(a.data()->get_generic_value("Ind", ind));
    EXPECT_EQ(ind, 4u);
  }
}

TEST_F(kid_command_sender_fixture, ATimeComparisonLeavesWithTheTimeOfItsAttempt) {
  kid_command_sender_c::set_alive_check_for_tests(false);
  sender->add_command(new z_command_c(z_cmd::compare_time_settings, 'R', 4));
  link->command_code = 27;
  sender->execute_task();
  standing.clock.set_wall(2'000'000);
  link->command_code = 0;
  sender->execute_task();
  EXPECT_EQ(link->stamps, (std::vector<long long>{1000, 2000}));
  EXPECT_EQ(sender->queued(), 0u);
}

TEST_F(kid_command_sender_fixture, AnIdleLinkIsProbedAtMostEveryFifteenSeconds) {
  kid_command_sender_c::set_alive_check_for_tests(true);
  const struct {
    const char* name;
    uint32_t version;
    bool network;
    bool probes;
  } cases[] = {{"current", version_16_5_7, true, true},
               {"16.1.2.0 itself", (16u << 26) | (1u << 20) | (2u << 14), true, true},
               {"16.1.1, last build", version_16_1_1 | 0x3fffu, true, false},
               {"older than 16.1.2", version_16_1_1, true, false},
               {"no network", version_16_5_7, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link->version = c.version;
    link->network = c.network;
    link->commands.clear();
    sender = std::make_unique<kid_command_sender_c>(link.get(), 4, conf.get());
    EXPECT_EQ(has_work(), c.probes);
    if (!c.probes) continue;
    sender->execute_task();
    EXPECT_EQ(link->commands, (std::vector<int32_t>{z_cmd::socket_is_alive_check}));
    standing.clock.advance(14'000);
    // Not due: the pool is told when it will be, and comes back then.
    uint32_t announced = 0;
    EXPECT_FALSE(has_work(&announced));
    EXPECT_GE(announced, 1'000u);
    EXPECT_LE(announced, 1'010u);
    standing.clock.advance(1'000);
    EXPECT_TRUE(has_work());
    // A message from the kid postpones it.
    sender->mark_peer_alive();
    EXPECT_FALSE(has_work());
    standing.clock.advance(15'000);
    EXPECT_TRUE(has_work());
  }
}

TEST_F(kid_command_sender_fixture, TheTenthFailedProbeInARowDropsTheLink) {
  kid_command_sender_c::set_alive_check_for_tests(true);
  link->command_code = 27;
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(has_work());
    sender->execute_task();
    EXPECT_EQ(sender->queued(), 0u);  // a failed probe is not sent again
    EXPECT_EQ(link->broken, i == 10 ? 1 : 0);
    EXPECT_EQ(sender->failed_alive_checks(), i == 10 ? 0u : static_cast<uint32_t>(i));
    standing.clock.advance(15'000);
  }
}

TEST_F(kid_command_sender_fixture, ATimedOutCommandWaitsBehindAProbe) {
  kid_command_sender_c::set_alive_check_for_tests(true);
  sender->mark_peer_alive();
  sender->add_command(new z_command_c(z_cmd::rotate_report, 'R', 4));
  link->command_code = 29;
  standing.clock.advance(15'000);
  sender->execute_task();
  link->command_code = 0;
  sender->execute_task();
  sender->execute_task();
  EXPECT_EQ(link->commands,
            (std::vector<int32_t>{z_cmd::rotate_report, z_cmd::socket_is_alive_check, z_cmd::rotate_report}));
}

// A replica's answer to a new run's Run leaves on the link made for that run,
// however long the failures over the lost link before it made the back-off.
TEST_F(kid_command_sender_fixture, ALinkMadeAgainIsUsedAtOnceWhateverTheBackOff) {
  kid_command_sender_c::set_alive_check_for_tests(false);
  link->connected = false;
  sender->add_command(new z_command_c(z_cmd::rotate_report, 'R', 4));
  uint32_t wait = 0;
  for (uint32_t backoff : {500u, 1000u, 2000u, 4000u}) {
    sender->execute_task();
    ASSERT_TRUE(sender->has_waiting_tasks(&wait));
    EXPECT_EQ(wait, backoff);  // nothing is sent or dropped meanwhile
  }
  EXPECT_TRUE(link->commands.empty());
  link->connected = true;
  ASSERT_TRUE(sender->has_waiting_tasks(&wait));
  EXPECT_EQ(wait, 0u);
  sender->execute_task();
  EXPECT_EQ(link->commands, (std::vector<int32_t>{z_cmd::rotate_report}));
  EXPECT_FALSE(has_work());
}
