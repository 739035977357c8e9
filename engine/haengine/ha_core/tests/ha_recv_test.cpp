// The HA command receiver, one command at a time: what it answers at once,
// what it refuses, and the commands whose task is not on this host.
#include "ha_core/ha_recv.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ha_core_fixture.h"
#include "notification_trace.h"
#include "stats/ha_stats.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"
#include "utl/stream.h"

using namespace ha_core_test;

namespace {

class ha_recv : public fixture_c {
 protected:
  // Runs one command through a receiver of scenario id (host 2 sent it); the
  // receiver goes with its connection, as on the wire.
  bool receive(uint32_t id, z_command_c& command, std::unique_ptr<z_command_c>& answer) {
    auto* receiver = new ha_recv_c(the_core(), id, 2);
    z_command_c* made = nullptr;
    const bool handled = receiver->_on_receive_z_command(command, &made);
    answer.reset(made);
    delete receiver->duplex();
    return handled;
  }
};

// Held, unheld and blocked: the pair's two timestamps, zeros, and the
// blocked mark 0 / 4294967295.
TEST_F(ha_recv, GetHATimestampReportsThePairsTimestamps) {
  recording_core_c& core = the_core();
  auto forward = pair_conf(false), backward = pair_conf(true);
  core.add_running_scenario(*forward, 1, 100);
  core.add_running_scenario(*backward, 1, 200);
  struct case_s {
    const char* what;
    uint32_t id;
    bool block;
    uint32_t ha_timestamp;
    uint32_t timestamp;
  } cases[] = {{"held", 10, false, 100, 200}, {"held backward", 11, false, 200, 100},
               {"unheld", 99, false, 0, 0},   {"blocked", 10, true, 0, 4294967295u}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.block) core.block_scenario(c.id);
    z_command_c command(z_cmd::get_ha_timestamp, 'P', 1);
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(c.id, command, answer));
    ASSERT_NE(answer, nullptr);
    uint32_t ha = 1, other = 1;
    EXPECT_TRUE(answer->data()->get_generic_value("HATimestamp", ha));
    EXPECT_TRUE(answer->data()->get_generic_value("Timestamp", other));
    EXPECT_EQ(ha, c.ha_timestamp);
    EXPECT_EQ(other, c.timestamp);
  }
}

// A type outside the HA table: false, no answer, ER00177 with the type.
TEST_F(ha_recv, AnUnhandledTypeIsRefusedAndNotified) {
  ha_test::register_entries(10, {1, 2});
  for (const int32_t type : {31, z_cmd::run, 29}) {
    SCOPED_TRACE(type);
    z_command_c command(type, 'P', 1);
    std::unique_ptr<z_command_c> answer;
    const size_t before = ha_test::listed().size();
    EXPECT_FALSE(receive(10, command, answer));
    EXPECT_EQ(answer, nullptr);
    const auto filed = ha_test::listed();
    ASSERT_EQ(filed.size(), before + 1);
    EXPECT_EQ(filed.back().id, "ER00177");
    EXPECT_NE(filed.back().text.find(ha_test::message_text("ER00177", {std::to_string(type)})), std::string::npos)
        << filed.back().text;
  }
}

// SetHAState takes 0 to 2; 3 and a missing "State" leave the state.
TEST_F(ha_recv, SetHAStateTakesTheThreeStatesOnly) {
  ha_host_stats_c* stats = ha_host_stats_c::create_host_stats(10, 11);
  ASSERT_NE(stats, nullptr);
  struct case_s {
    bool has;
    int state;
    uint32_t after;
  } cases[] = {{true, 1, 1}, {true, 2, 2}, {true, 0, 0}, {true, 3, 0}, {true, -1, 0}, {false, 2, 0}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.state);
    z_command_c command(z_cmd::set_ha_state, 'P', 1);
    if (c.has) command.data()->add_generic_value("State", c.state);
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(10, command, answer));
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(stats->get_state(), c.after);
  }
  stats->release();
}

// HAIsAlive without a usable "DBType" answers without a result; with one,
// the application check this host lacks gives no result either, but why.
TEST_F(ha_recv, HAIsAliveWithoutAUsableTypeHasNoResult) {
  struct case_s {
    bool has;
    int type;
    bool message;
  } cases[] = {{false, 0, false}, {true, 13, false}, {true, -1, false}, {true, 4, true}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.type);
    z_command_c command(z_cmd::ha_is_alive, 'P', 1);
    if (c.has) command.data()->add_generic_value("DBType", c.type);
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(10, command, answer));
    ASSERT_NE(answer, nullptr);
    unsigned result = 0;
    EXPECT_FALSE(answer->data()->get_generic_value("Result", result));
    EXPECT_EQ(answer->data()->get_generic_value("Message"), c.message);
  }
}

// A command whose task is not on this host: "Result" false and why, never a
// silent success; nothing is queued.
TEST_F(ha_recv, ADeferredCommandAnswersNotAvailable) {
  for (const int32_t type : {z_cmd::start_ha_scenario, z_cmd::ha_recover_res, z_cmd::ha_reboot,
                             z_cmd::ha_change_dns_flag, z_cmd::ha_move_ha_resources, z_cmd::ha_changes_replicated}) {
    SCOPED_TRACE(type);
    z_command_c command(type, 'P', 1);
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(10, command, answer));
    ASSERT_NE(answer, nullptr);
    bool result = true;
    EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
    EXPECT_FALSE(result);
    utl_stream_c message;
    EXPECT_TRUE(answer->data()->get_generic_value("Message", message));
    EXPECT_EQ(std::string(message.c_str()), ha_test::message_text("ER09901", {z_command_c::name_by_type(type)}));
  }
}

// StopIsAlive answers empty; HAAnnounceNetRes has no answer.
TEST_F(ha_recv, StopIsAliveAnswersAndAnnounceHasNoAnswer) {
  z_command_c stop(z_cmd::stop_is_alive, 'P', 1);
  std::unique_ptr<z_command_c> answer;
  EXPECT_TRUE(receive(10, stop, answer));
  EXPECT_NE(answer, nullptr);
  z_command_c announce(z_cmd::ha_announce_net_res, 'P', 1);
  EXPECT_TRUE(receive(10, announce, answer));
  EXPECT_EQ(answer, nullptr);
}

}  // namespace
