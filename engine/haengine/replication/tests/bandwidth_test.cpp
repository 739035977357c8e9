/*
 * Checks when a connection passes the limits of its weekly schedule on to the transport. The tests
 * set the router's clock by hand, and a probe in place of the network object records each limit
 * applied, so the list shows the values and also that nothing was applied in between.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "router_fixture.h"
#include "scenario_conf/bandwidth_throttler.h"

using namespace router_test;

namespace {

// A connection's network object that records the limits given to the transport.
class limit_probe_c : public rep_duplex_c {
 public:
  explicit limit_probe_c(rep_connection_base_c* owner) : rep_duplex_c(owner, 2) {}
  std::vector<uint64_t> applied;

 protected:
  void _apply_bandwidth_limit(uint64_t kbits) override { applied.push_back(kbits); }
};

// The time is built in the local zone, with daylight saving left to mktime, so the hours match the
// schedule wherever the test runs.
int64_t local_monday(int hour, int minute) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;  // a Monday
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

class bandwidth_fixture : public router_fixture {};

}  // namespace

TEST_F(bandwidth_fixture, TheScheduleReachesTheTransportAtSegmentChanges) {
  start();
  limit_probe_c link(router->papa());
  bandwidth_throttler_c first;
  ASSERT_TRUE(first.set_bandwidth_for_time_segment(1, 9, 9, 100));
  ASSERT_TRUE(first.set_bandwidth_for_time_segment(1, 10, 10, 200));
  router->now = local_monday(9, 30);
  link.update_bandwidth_limit(&first);
  EXPECT_EQ(link.applied, std::vector<uint64_t>{100});
  // The same segment again: the limit is not applied a second time.
  link.update_bandwidth_limit();
  EXPECT_EQ(link.applied, std::vector<uint64_t>{100});
  // A new schedule waits for the next segment.
  bandwidth_throttler_c second(first);
  // The copy keeps 100 for hour 9 and replaces 200 by 300 for hour 10, so the value seen at 10:00
  // tells which schedule is in force.
  ASSERT_TRUE(second.set_bandwidth_for_time_segment(1, 10, 10, 300));
  link.update_bandwidth_limit(&second);
  EXPECT_EQ(link.applied, std::vector<uint64_t>{100});
  router->now = local_monday(10, 0);
  link.update_bandwidth_limit();
  EXPECT_EQ(link.applied, (std::vector<uint64_t>{100, 300}));
  // Hours without a limit are unlimited.
  router->now = local_monday(11, 0);
  link.update_bandwidth_limit();
  EXPECT_EQ(link.applied, (std::vector<uint64_t>{100, 300, 0}));
}

TEST_F(bandwidth_fixture, AKidsScheduleFollowsItsClockAndTimeZone) {
  start();
  limit_probe_c link(router->papa());
  bandwidth_throttler_c limits;
  ASSERT_TRUE(limits.set_bandwidth_for_time_segment(1, 9, 9, 100));
  router->now = local_monday(8, 30);
  EXPECT_EQ(link.schedule_time(), router->now);  // the peer's zone is unknown
  const time_t t = static_cast<time_t>(router->now);
  struct tm local {};
  localtime_r(&t, &local);
  // tm_gmtoff counts seconds east of UTC and the bias minutes west: at UTC+2 it is -7200 / 60 =
  // -120. A peer one hour further east has -180.
  const int32_t own_bias = static_cast<int32_t>(-local.tm_gmtoff / 60);
  link.timezone_bias = own_bias - 60;  // one hour east of this host
  link.clock_difference = 5;
  EXPECT_EQ(link.schedule_time(), router->now + 3600 + 5);
  // Here it is 8:30, an hour without a limit, but 9:30:05 at the peer, so the limit of 100 for
  // hour 9 applies.
  link.update_bandwidth_limit(&limits);
  EXPECT_EQ(link.applied, std::vector<uint64_t>{100});
}
