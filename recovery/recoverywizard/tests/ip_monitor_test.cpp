// The IP-change monitor over the addresses of a network namespace the test
// makes: one event 4 per change, the thread joined at once when stopped.
#include <gtest/gtest.h>

#include <chrono>

#include "netns.h"
#include "platform/host_root.h"
#include "recoverywizard/context.h"
#include "recoverywizard/ip_monitor.h"
#include "wait_for.h"

namespace {

struct IpMonitor : ::testing::Test {
  ui::message_queue_c q;
  int events = 0;
  ui::window_t w = q.create_window([this](const ui::message_s& m) {
    if (m.msg == wizard::WM_DR_EVENT) {
      auto* e = reinterpret_cast<wizard::IDREventData*>(m.lparam);
      events += e->GetId() == wizard::evt_ip_changed;
      e->Release();
    }
    return int64_t(0);
  });
  wizard::CDRContextImp ctx{&q, nullptr};
  wizard::context_scope_c scope{ctx};
  void SetUp() override { ctx.RegisterWindow(wizard::evt_ip_changed, w); }
  void TearDown() override { q.destroy_window(w); }
  bool wait_events(int n) {
    return ha_test::wait_for([&] {
      q.pump();
      return events >= n;
    });
  }
};

TEST_F(IpMonitor, OneEventPerAddressChangeInTheHostsNamespace) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("ipm", {"10.64.0.1/24"});
  ha_test::netns_world_c::name_for(plat::host_root(), host);
  wizard::CIPMonitor m;
  m.Start();
  ASSERT_TRUE(m.running());
  ASSERT_EQ(net.run(host, "ip addr add 10.64.0.7/24 dev eth0"), 0);
  ASSERT_TRUE(wait_events(1));
  ASSERT_EQ(net.run(host, "ip addr del 10.64.0.7/24 dev eth0"), 0);
  // The kernel keeps the order: a second event for the first change would come first.
  ASSERT_TRUE(wait_events(2));
  m.Stop();
  q.pump();
  EXPECT_EQ(events, 2);
  EXPECT_FALSE(m.running());
}

TEST_F(IpMonitor, StopJoinsAnIdleThreadAndStopWithoutStartDoesNothing) {
  wizard::CIPMonitor never;
  never.Stop();
  wizard::CIPMonitor m;
  m.Start();
  ASSERT_TRUE(m.running());
  const auto t0 = std::chrono::steady_clock::now();
  m.Stop();
  EXPECT_FALSE(m.running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  q.pump();
  EXPECT_EQ(events, 0);
}

}  // namespace
