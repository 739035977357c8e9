/*
 * Checks how event log sources are chosen by application number, how registrations are counted and
 * undone, and how a log record becomes an application event. The monitor gets its sink at
 * construction and its scenario from add_monitor, so that call comes before any record is handed
 * in.
 */
#include "sync/evlog_mon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

struct sink_c : application_event_sink_i {
  bool add_application_event(uint32_t scenario, uint32_t type, uint32_t id, const char* d1, const char*) override {
    events.push_back(std::to_string(scenario) + " " + std::to_string(type) + " " + std::to_string(id) + " " + d1);
    return true;
  }
  std::vector<std::string> events;
};

TEST(evlog_mon_test, SourcesFollowTheApplication) {
  struct case_s {
    uint32_t application;
    size_t names;
  } cases[] = {{0, 0}, {1, 8}, {4, 4}, {2, 0}, {11, 0}};
  for (const case_s& c : cases) EXPECT_EQ(evlog_mon_c::_get_source_list(c.application).size(), c.names);

  // A file server registers nothing and succeeds.
  evlog_mon_c files(nullptr);
  EXPECT_TRUE(files.add_monitor(3, 0));
  EXPECT_EQ(files.num_sources(), 0u);
  EXPECT_TRUE(files.remove_monitor());

  // Twice the same application: the names twice, one registration each.
  evlog_mon_c sql(nullptr);
  EXPECT_TRUE(sql.add_monitor(3, 4));
  EXPECT_TRUE(sql.add_monitor(3, 4));
  EXPECT_EQ(sql.num_sources(), 4u);
  EXPECT_EQ(sql.names().size(), 8u);
  EXPECT_TRUE(sql.remove_monitor());
  EXPECT_EQ(sql.num_sources(), 0u);
}

TEST(evlog_mon_test, EventsJoinTheScenarioStream) {
  sink_c sink;
  evlog_mon_c mon(&sink);
  mon.add_monitor(7, 0);
  char source[] = "MSSQLSERVER", message[] = "started";
  eventlog_record_info_s info;
  info.source = source;
  info.message = message;
  info.event_code = 17;
  info.event_type = 2;
  mon.on_new_event(&info);
  // The sink's text is scenario, type, code and first string: 7 from add_monitor, then 2, 17 and
  // the source from the record. It drops its last argument, so the message is not compared.
  EXPECT_EQ(sink.events, (std::vector<std::string>{"7 2 17 MSSQLSERVER"}));
  evlog_mon_c none(nullptr);
  none.on_new_event(&info);  // no change capture: traced only
}

}  // namespace
