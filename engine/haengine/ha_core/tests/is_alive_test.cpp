// The is-alive checks' manual and automatic suspensions: each kind of start
// resumes only the kind of stop it answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ha_core_fixture.h"
#include "notification_trace.h"
#include "stats/ha_stats.h"

using namespace ha_core_test;

namespace {

class is_alive_checks : public fixture_c {};

// Steps of one sequence: a start or a stop, manual or automatic (or mode 2).
struct step_s {
  bool start;
  uint32_t mode;  // a start: 0 manual, 1 automatic; a stop: its mode
};

TEST_F(is_alive_checks, SuspensionsWaitForTheirOwnKindOfStart) {
  // Stops are filed under 10, starts under the backward scenario 11.
  ha_test::register_entries(10, {1, 2});
  ha_test::register_entries(11, {1, 2});
  struct case_s {
    const char* what;
    bool active_first;
    std::vector<step_s> steps;
    uint32_t reason;
    bool active;
    std::vector<std::string> messages;
  } cases[] = {
      {"manual stop, automatic stop", true, {{false, 0}, {false, 1}}, ha_stats_c::susp_both, false, {"SR00407"}},
      {"... then automatic start", true, {{false, 0}, {false, 1}, {true, 1}}, ha_stats_c::susp_manual, false,
       {"SR00407"}},
      {"... then manual start", true, {{false, 0}, {false, 1}, {true, 1}, {true, 0}}, ha_stats_c::susp_none, true,
       {"SR00407", "SR00406"}},
      {"automatic stop, manual stop", true, {{false, 1}, {false, 0}}, ha_stats_c::susp_both, false, {}},
      {"... then manual start", true, {{false, 1}, {false, 0}, {true, 0}}, ha_stats_c::susp_auto, false,
       {"SR00352"}},
      {"... then automatic start", true, {{false, 1}, {false, 0}, {true, 0}, {true, 1}}, ha_stats_c::susp_none,
       true, {"SR00352"}},
      {"mode 2 on suspended checks", true, {{false, 0}, {false, 2}}, ha_stats_c::susp_manual, false, {"SR00407"}},
      {"mode 2 on active checks", true, {{false, 2}}, ha_stats_c::susp_auto, false, {}},
      {"manual start while automatic", true, {{false, 1}, {true, 0}}, ha_stats_c::susp_auto, false, {}},
      {"a start of active checks", true, {{true, 0}}, ha_stats_c::susp_none, true, {}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    recording_core_c core;
    auto conf = pair_conf(true);
    ASSERT_NE(conf, nullptr);
    ha_stats_c stats(10, 11);
    if (c.active_first) stats.resume_is_alive();
    const size_t before = ha_test::listed().size();
    for (const step_s& s : c.steps) {
      if (s.start)
        core.start_is_alive_checks(*conf, stats, s.mode == 1);
      else
        core.stop_is_alive_checks(10, 2, &stats, s.mode);
    }
    uint32_t reason = 99;
    EXPECT_EQ(stats.is_alive_active(&reason), c.active);
    EXPECT_EQ(reason, c.reason);
    std::vector<std::string> ids;
    const auto filed = ha_test::listed();
    for (size_t i = before; i < filed.size(); ++i) ids.push_back(filed[i].id);
    EXPECT_EQ(ids, c.messages);
    // A resumed check's task uses the statistics: it ends before they go.
    core.end_queues();
  }
}

TEST(master_host_state, EachStateHasItsName) {
  const std::pair<uint32_t, const char*> names[] = {{0, "No Connection"}, {1, "Net Check Script Error"},
                                                    {2, "DB Check Script Error"}, {3, "DB Down"},
                                                    {4, "Unknown"}, {5, "OK"}, {6, "Unknown"}};
  for (const auto& [state, name] : names) EXPECT_STREQ(zkha_c::master_host_state_name(state), name);
}

}  // namespace
