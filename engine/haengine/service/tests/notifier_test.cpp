// The notifier stand-in keeps what recorded() and recorded_reports() give for the
// life of the process: bounded, the oldest going first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/notifier.h"
#include "utl/message_store.h"

TEST(notifier, KeepsTheLastNotificationsAndReportsUpToItsLimit) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  ASSERT_TRUE(notifier_c::init());
  // Three more than the limit, so entries 0, 1 and 2 have to go and the oldest one left is number
  // 3. The newest is filed - 1.
  const size_t filed = notifier_c::recorded_limit + 3;
  for (size_t i = 0; i < filed; ++i) {
    // Each round files one notification and one report with the same number. Both lists have the
    // same limit, each counted for itself: if they shared one, neither could still hold
    // recorded_limit entries at the end.
    ASSERT_TRUE(notifier_c::notify(12, 1, "IR00094", {std::to_string(i)}));
    report_notification_s report;
    report.scenario_id = 12;
    report.host_index = 1;
    report.path = "/reports/" + std::to_string(i);
    report.kind = 2;
    ASSERT_TRUE(notifier_c::handle_report(report));
  }
  const std::vector<notification_s> kept = notifier_c::recorded();
  ASSERT_EQ(kept.size(), notifier_c::recorded_limit);
  EXPECT_EQ(kept.front().params, std::vector<std::string>{"3"});
  EXPECT_EQ(kept.back().params, std::vector<std::string>{std::to_string(filed - 1)});
  const std::vector<report_notification_s> reports = notifier_c::recorded_reports();
  ASSERT_EQ(reports.size(), notifier_c::recorded_limit);
  EXPECT_EQ(reports.front().path, "/reports/3");
  EXPECT_EQ(reports.back().path, "/reports/" + std::to_string(filed - 1));
  notifier_c::done();
}
