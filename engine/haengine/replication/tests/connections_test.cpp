#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "parent_link.h"
#include "platform/clock.h"
#include "router_fixture.h"
#include "standing_clock.h"
#include "replication/rep_spool.h"
#include "sync/sync_job.h"
#include "transport/ack.h"
#include "transport/z_connect_data.h"
#include "transport/z_connection_manager.h"
#include "transport/zknet_status.h"
#include "held_clock.h"
#include "listening.h"
#include "test_process.h"

using namespace router_test;

TEST(ReconnectTimeout, BacksOffAndSuccessClears) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  reconnect_timeout_c backoff;
  EXPECT_EQ(backoff.get_time_till_next_reconnect(), 0u);
  const uint32_t waits[] = {500, 1000, 2000, 4000, 8000, 8000};
  for (uint32_t wait : waits) {
    backoff.connect_failure();
    EXPECT_EQ(backoff.get_time_till_next_reconnect(), wait);
    clock.advance(100);
    EXPECT_EQ(backoff.get_time_till_next_reconnect(), wait - 100);
    clock.advance(wait);  // past it: 0, never negative
    EXPECT_EQ(backoff.get_time_till_next_reconnect(), 0u);
  }
  backoff.connect_failure();
  backoff.connect_success();
  EXPECT_EQ(backoff.get_time_till_next_reconnect(), 0u);
  backoff.connect_failure();
  EXPECT_EQ(backoff.get_time_till_next_reconnect(), 500u);
  // An HA pair's heartbeat caps it: a peer back is tried within a heartbeat.
  backoff.connect_success();
  backoff.set_cap_ms(3000);
  for (uint32_t wait : {500u, 1000u, 2000u, 3000u, 3000u}) {
    backoff.connect_failure();
    EXPECT_EQ(backoff.get_time_till_next_reconnect(), wait);
    clock.advance(wait);
  }
}

TEST(CommandSender, OnlyTheLatestStateAnswerPerHostWaits) {
  // The wait is read against the clock: held, it is exactly the back-off.
  ha_test::standing_clock_ct<held_clock_c> standing;
  rep_duplex_c* no_link = nullptr;
  command_sender_c sender(no_link, "papa");
  auto state_answer = [](unsigned long long ind, uint64_t id = 0) {
    auto* c = new z_command_c(8, 'R', rep_router_c::papa_of_master);
    c->set_answer(true);
    c->set_id(id);
    c->data()->add_generic_value("Ind", ind);
    return c;
  };
  for (uint64_t i = 1; i <= 3; ++i) sender.add_command(state_answer(3, i));
  EXPECT_EQ(sender.queued(), 1u);
  ASSERT_NE(sender.front(), nullptr);
  EXPECT_EQ(sender.front()->id(), 3u);  // the newest stays
  sender.add_command(state_answer(4));
  EXPECT_EQ(sender.queued(), 2u);
  sender.add_command(new z_command_c(16, 'P', 0));
  EXPECT_EQ(sender.queued(), 3u);
  // Without a link nothing is sent or dropped; the wait grows.
  sender.execute_task();
  EXPECT_EQ(sender.queued(), 3u);
  uint32_t wait = 0;
  EXPECT_TRUE(sender.has_waiting_tasks(&wait));
  EXPECT_EQ(wait, 500u);
}

TEST_F(router_fixture, ParentConnectionCarriesCommandsBothWaysAndPlacesTheConfiguration) {
  cfg_file_c cfg;
  cfg.add_value("CommandTimeout", 10);
  zknet_ack_processor_c::forget_settings();
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  router->config_dir = host("cfg");
  plat::make_dirs(router->config_dir);
  parent_manager_c manager(router->receiver());
  ha_test::listening_c listening;
  std::thread accepting([&, told = listening.callback()] { manager.receiver_manager()->start_accept(0, told); });
  uint16_t port = listening.port();
  ASSERT_NE(port, 0);

  parent_c parent;
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.cfg_id = 12;
  cd.host_id = 2;
  ASSERT_EQ(parent.connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);

  // Down the tree: it arrives with the parent's index, runs here and goes to both kids.
  z_command_c all(16, 'A', 0);
  z_command_c reply;
  ASSERT_EQ(parent.send_command_sync(all, &reply), zknet_ok);
  EXPECT_EQ(router->kid(4)->command_count(), 1u);
  EXPECT_EQ(router->kid(5)->command_count(), 1u);
  EXPECT_EQ(to_parent(), 0u);

  // Up the tree: routed to host 1, it goes back over this connection.
  z_command_c up(16, 'R', 1);
  router->send_command(up);
  {
    std::unique_lock<std::mutex> l(parent.m);
    ASSERT_TRUE(parent.cv.wait_for(l, std::chrono::seconds(60), [&] { return !parent.received.empty(); }));
    EXPECT_EQ(parent.received.front(), 16);
  }

  // A configuration lands at its spool name.
  put("scenario.vkf", "<scenario/>");
  z_file_c config(zft_config, host("scenario.vkf").c_str(), 'P', 0);
  config.data()->add_generic_value("ScenarioID", 12u);
  config.data()->add_generic_value("HostIndex", 2ull);
  z_data_c file_reply;
  EXPECT_EQ(parent.send_file_sync(config, &file_reply), zknet_ok);
  std::ifstream landed(router->config_dir + "/12_2.vkf");
  std::string text((std::istreambuf_iterator<char>(landed)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "<scenario/>");

  // Jobs and their data land whole at their spool names: a new name, and one
  // where an older, longer part of another try still lies. Data under a new
  // name for this host alone stays in memory with its spool entry instead,
  // its file empty.
  const struct {
    int32_t kind;
    uint32_t id;
    std::string old_part;
    std::string content;
    bool held;
  } jobs[] = {
      {zft_sync_job, 41, "", "<job id='41'/>", false},
      {zft_sync_job_data, 41, "", std::string(70000, 'd') + "end", true},
      {zft_sync_job, 42, std::string(5000, 'o'), "<job id='42'/>", false},
      {zft_sync_job_data, 42, std::string(90000, 'o'), "short", false},
  };
  for (const auto& c : jobs) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.id));
    char name[4096] = "";
    ASSERT_TRUE(router->create_spool_file_name(c.kind, 1, c.id, name, 0));
    if (!c.old_part.empty()) std::ofstream(name, std::ios::binary) << c.old_part;
    put("job.bin", c.content);
    z_file_c job(c.kind, host("job.bin").c_str(), 'P', 0);
    job.data()->add_generic_value("ID", c.id);
    z_data_c job_reply;
    ASSERT_EQ(parent.send_file_sync(job, &job_reply), zknet_ok);
    std::ifstream in(name, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto* entry = dynamic_cast<z_spool_file_c*>(router->spool()->find_file_by_name(name));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->bytes() != nullptr, c.held);
    if (const std::shared_ptr<const job_bytes_c>& held = entry->bytes()) {
      EXPECT_EQ(got, "");
      got.clear();
      for (uint64_t at = 0; at < held->size(); at += held->piece_size())
        got.append(held->pieces()[at / held->piece_size()], std::min(held->piece_size(), held->size() - at));
    }
    EXPECT_EQ(got.size(), c.content.size());
    EXPECT_TRUE(got == c.content);
  }

  manager.receiver_manager()->_interrupt();
  accepting.join();
  parent.duplex()->disconnect();
  zknet_ack_processor_c::forget_settings();
}
