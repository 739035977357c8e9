// The connector's two queries against the test peer: the engine's version over
// 79 (reached late, never reached, cut texts, the default port) and the
// restore progress over 120 (no scenario, a finished synchronisation, an
// engine gone between two polls).
#include <future>

#include "netns.h"
#include "recoverylink_fixture.h"

using namespace recoverylink_test;
using recoverylink_version = recoverylink;
using recoverylink_progress = recoverylink;

TEST_F(recoverylink_version, TheVersionTextBecomesFourNumbersAndACutFullText) {
  script_s s;
  peer_listener_c peer(s);
  ASSERT_TRUE(peer.ok());
  engine_port(peer.port());
  struct case_s {
    std::string version, full;
    int32_t want[4];
    size_t full_units;
  } cases[] = {
      {"2.10.0.77", "Engine 2.10.0.77", {2, 10, 0, 77}, 16},
      {"2..10", "", {2, 10, 0, 0}, 0},
      {"16.5.1234.9.8", std::string(200, 'v'), {16, 5, 1234, 9}, recoverylink_n::full_version_chars},
  };
  for (const case_s& c : cases) {
    {
      std::lock_guard<std::mutex> l(s.m);
      s.version = c.version;
      s.full = c.full;
    }
    int32_t v[4] = {-1, -1, -1, -1};
    char16_t full[128];
    std::fill(std::begin(full), std::end(full), u'#');
    ASSERT_TRUE(x.get_tdx_engine_version(&v[0], &v[1], &v[2], &v[3], full)) << c.version;
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), std::vector<int32_t>(c.want, c.want + 4)) << c.version;
    EXPECT_EQ(u16(full).size(), c.full_units) << c.version;
  }
  // One connection served every query.
  EXPECT_EQ(peer.connections(), 1);
  // A refusal by the engine's gate is no answer: false, the numbers untouched.
  {
    std::lock_guard<std::mutex> l(s.m);
    s.refuse = true;
  }
  int32_t v[4] = {-1, -1, -1, -1};
  char16_t full[128] = u"kept";
  EXPECT_FALSE(x.get_tdx_engine_version(&v[0], &v[1], &v[2], &v[3], full));
  EXPECT_EQ(v[0], -1);
}

TEST_F(recoverylink_version, AnEngineThatListensLateIsReachedAndOneThatNeverDoesIsNot) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  // A free port, listened on only once ten attempts have failed.
  uint16_t port = 0;
  {
    zknet_server_c probe;
    ASSERT_EQ(probe.init(0), zknet_ok);
    port = probe.port();
  }
  engine_port(port);
  script_s s;
  int32_t v[4] = {};
  char16_t full[128] = {};
  auto late = std::async(std::launch::async, [&] { return x.get_tdx_engine_version(&v[0], &v[1], &v[2], &v[3], full); });
  for (int second = 0; second < 10; ++second) {
    ASSERT_TRUE(clock.await_waiting(1));
    clock.advance(1000);
  }
  ASSERT_TRUE(clock.await_waiting(1));
  peer_listener_c peer(s, port);
  ASSERT_TRUE(peer.ok());
  clock.advance(1000);
  EXPECT_TRUE(late.get());
  EXPECT_EQ(v[1], 10);
  peer.stop();
  x.uninitialize();
  // Nobody listens: 300 attempts, 1 s apart on the clock, then false.
  const int64_t start = clock.mono_ms();
  auto never = std::async(std::launch::async, [&] { return x.get_tdx_engine_version(&v[0], &v[1], &v[2], &v[3], full); });
  while (never.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.await_waiting(1, 200)) clock.advance(1000);
  }
  EXPECT_FALSE(never.get());
  // Each failed attempt slept its second (the transport's own waits may move the clock further).
  EXPECT_GE(clock.mono_ms() - start, 299 * 1000);
}

TEST_F(recoverylink_version, WithoutItsConfigurationTheEngineIsOnPort25000) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("pe", {"10.61.0.1/24"});
  script_s s;
  bool answered = false;
  int32_t v[4] = {};
  char16_t full[128] = {};
  ha_test::netns_world_c::in(host, [&] {
    peer_listener_c peer(s, 25000);
    if (!peer.ok()) return;
    answered = x.get_tdx_engine_version(&v[0], &v[1], &v[2], &v[3], full);
    x.uninitialize();
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(v[3], 77);
}

using recoverylink_test::stats_item;

TEST_F(recoverylink_progress, TheRestoreProgressAsRecords) {
  script_s s;
  peer_listener_c peer(s);
  ASSERT_TRUE(peer.ok());
  engine_port(peer.port());
  // No restore scenario: an empty answer.
  bmr_scenario_stats_s* r = x.pull_progress_status();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->scenario_name, nullptr);
  EXPECT_EQ(r->master_host_name, nullptr);
  EXPECT_EQ(r->root_dir_count, 0u);
  EXPECT_EQ(r->root_dirs, nullptr);
  x.destroy_scenario_stats(&r);
  EXPECT_EQ(r, nullptr);
  x.destroy_scenario_stats(&r);
  EXPECT_EQ(r, nullptr);
  // Running, and not yet finished, then finished: every entry whole.
  for (const auto& [sync_state, status] : {std::pair{4, 1}, std::pair{5, 2}}) {
    {
      std::lock_guard<std::mutex> l(s.m);
      s.stats = [st = sync_state] { return stats_item(st, true); };
    }
    r = x.pull_progress_status_ex("127.0.0.1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->scenario_id, 7u);
    EXPECT_EQ(u16(r->scenario_name), u"Restore \u00e9");
    EXPECT_EQ(u16(r->master_host_name), u"master.test");
    ASSERT_EQ(r->root_dir_count, 2u);
    ASSERT_NE(r->root_dirs, nullptr);
    for (uint32_t i = 0; i < 2; ++i) {
      EXPECT_GT(r->root_dirs[i].total_bytes, 0) << i;
      if (status == 2) EXPECT_EQ(r->root_dirs[i].synced_bytes, r->root_dirs[i].total_bytes) << i;
    }
    if (status == 1) EXPECT_LT(r->root_dirs[1].synced_bytes, r->root_dirs[1].total_bytes);
    x.destroy_scenario_stats(&r);
  }
  // A stopped scenario's entries are read, its status stays 3.
  {
    std::lock_guard<std::mutex> l(s.m);
    s.stats = [] { return stats_item(5, false); };
  }
  r = x.pull_progress_status();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->root_dir_count, 2u);
  x.destroy_scenario_stats(&r);
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(recoverylink_progress, AnEngineGoneBetweenTwoPollsGivesNullThenTheNextPollReconnects) {
  script_s s;
  peer_listener_c peer(s);
  ASSERT_TRUE(peer.ok());
  engine_port(peer.port());
  bmr_scenario_stats_s* r = x.pull_progress_status();
  ASSERT_NE(r, nullptr);
  x.destroy_scenario_stats(&r);
  // The engine ends; its port is closed too.
  const uint16_t port = peer.port();
  peer.stop();
  EXPECT_EQ(x.pull_progress_status(), nullptr);
  peer_listener_c again(s, port);
  ASSERT_TRUE(again.ok());
  r = x.pull_progress_status();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 3);
  x.destroy_scenario_stats(&r);
  // A connection to another port is not reused for this one.
  peer_listener_c other(s);
  ASSERT_TRUE(other.ok());
  engine_port(other.port());
  r = x.pull_progress_status();
  ASSERT_NE(r, nullptr);
  x.destroy_scenario_stats(&r);
  EXPECT_EQ(other.connections(), 1);
}
