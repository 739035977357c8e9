// The message kinds the notifier files: their text form (what a keeper stores),
// their wire form (what another host files) and their readable texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "haengine_notifier/notif_message.h"
#include "transport/z_message.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

class notif_message_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static void TearDownTestSuite() {
    unsetenv("TZ");
    tzset();
  }
};

notif_message_c sample() {
  notif_message_c m(1551949500, 12, 2, "ER00002", 'E', "text, with, commas", 77);
  m.set_recipient(1);
  m.set_host_name("h2");
  m.set_global(true);
  return m;
}

}  // namespace

TEST_F(notif_message_test, TextFormGivesBackEveryFieldItCarries) {
  std::string line;
  sample().to_str(line, false, 0);
  EXPECT_EQ(line, "1,0,0,12,77,2,1,1551949500,E,ER00002,h2,2019y3m7d 9:5:0,text, with, commas\r\n");
  notif_message_c back;
  back.from_str(line);
  EXPECT_TRUE(back.is_global());
  EXPECT_EQ(back.scenario_id(), 12u);
  EXPECT_EQ(back.sequential_id(), 77u);
  EXPECT_EQ(back.host_index(), 2u);
  EXPECT_EQ(back.recipient(), 1u);
  EXPECT_EQ(back.timestamp(), 1551949500);
  EXPECT_EQ(back.type(), 'E');
  EXPECT_EQ(back.id(), "ER00002");
  EXPECT_EQ(back.host_name(), "h2");
  EXPECT_EQ(back.message(), "text, with, commas");

  // A group line carries the group's id, whatever the caller passes.
  group_message_c g(1551949500, 41, 12, 2, "IR00001", 'I', "g", 5);
  g.to_str(line, false, 0);
  EXPECT_EQ(line.rfind("0,1,41,12,5,", 0), 0u) << line;
  group_message_c gb;
  gb.from_str(line);
  EXPECT_EQ(gb.scen_group_id(), 41u);
  EXPECT_EQ(gb.message(), "g");

  // A host name with a comma is cut there; a short line leaves the rest empty.
  notif_message_c cut(1, 1, 1, "ER00002", 'E', "m", 0);
  cut.set_host_name("a,b");
  cut.to_str(line, false, 0);
  notif_message_c cb;
  cb.from_str(line);
  EXPECT_EQ(cb.host_name(), "a");
  notif_message_c bad;
  bad.from_str("x,1");
  EXPECT_EQ(bad.scenario_id(), 0u);
  EXPECT_EQ(bad.id(), "");
  EXPECT_EQ(bad.message(), "");
}

TEST_F(notif_message_test, ReportHasNoTextForm) {
  report_message_c r(5, 12, 2, "/tmp/r.xml", 4);
  std::string line = "kept";
  r.to_str(line, false, 0);
  EXPECT_EQ(line, "kept");
  r.from_str("1,0,0,99,1,1,1,1,E,ER00002,h,x,m");
  EXPECT_EQ(r.scenario_id(), 12u);
  EXPECT_EQ(r.file(), "/tmp/r.xml");
}

TEST_F(notif_message_test, WireFormOfEachKindRoundTripsIntoAFreshObject) {
  notif_message_c n = sample();
  n.add_processed_policy(8);
  z_data_c nd;
  n.to_z(nd);
  utl_stream_c severity;
  ASSERT_TRUE(nd.get_generic_value("Severity", severity));
  EXPECT_STREQ(severity.c_str(), "Error");
  notif_message_c nb;
  nb.from_z(nd);
  EXPECT_EQ(nb.id(), "ER00002");
  EXPECT_EQ(nb.message(), n.message());
  EXPECT_EQ(nb.type(), 'E');
  EXPECT_EQ(nb.recipient(), 1u);
  EXPECT_EQ(nb.host_name(), "h2");
  EXPECT_EQ(nb.timestamp(), n.timestamp());
  EXPECT_EQ(nb.sequential_id(), 77u);
  EXPECT_EQ(nb.processed_policies(), 0u);

  group_message_c g(9, 41, 12, 2, "IR00001", 'I', "g", 5);
  z_data_c gd;
  g.to_z(gd);
  group_message_c gb;
  gb.add_processed_policy(2);
  gb.from_z(gd);
  EXPECT_EQ(gb.scen_group_id(), 41u);
  EXPECT_EQ(gb.processed_policies(), 0u);

  report_message_c r(9, 12, 3, "/tmp/r.xml", 4);
  r.set_report_result(2);
  r.set_host_name("h3");
  z_data_c rd;
  r.to_z(rd);
  ASSERT_TRUE(rd.get_generic_value("Severity", severity));
  EXPECT_STREQ(severity.c_str(), "Assured Recovery");
  report_message_c rb;
  rb.add_processed_policy(16);
  rb.from_z(rd);
  EXPECT_EQ(rb.file(), "/tmp/r.xml");
  EXPECT_EQ(rb.report_type(), 4);
  EXPECT_EQ(rb.report_result(), 2);
  EXPECT_EQ(rb.host_index(), 3u);
  EXPECT_EQ(rb.processed_policies(), 0u);

  // Without "Type" the type is 0.
  z_data_c empty;
  empty.add_generic_value("ID", "ER00002");
  notif_message_c eb = sample();
  eb.from_z(empty);
  EXPECT_EQ(eb.type(), 0);
  EXPECT_EQ(eb.host_name(), "h2");  // absent values leave their member
}

TEST_F(notif_message_test, SeverityAndReportTypeNames) {
  const struct {
    int32_t letter;
    const char* name;
    const char* display;
  } severities[] = {{'C', "Critical", "Critical"},           {'E', "Error", "Error"},
                    {'I', "Info", "Information"},            {'S', "SignificantInfo", "Significant information"},
                    {'W', "Warning", "Warning"},             {'X', "type not found", "Unknown"}};
  for (const auto& s : severities) {
    notif_message_c m(0, 1, 1, "ID", s.letter, "", 0);
    EXPECT_STREQ(m.type_name(), s.name) << char(s.letter);
    EXPECT_EQ(notif_message_c::get_string_by_type(s.letter), s.display) << char(s.letter);
  }
  const struct {
    int32_t type;
    const char* name;
    const char* display;
  } reports[] = {{0, "Assessment Mode", "Assessment report"},   {2, "Synchronization", "Synchronization report"},
                 {4, "Assured Recovery", "Assured recovery report"}, {5, "CDP", "CDP report"},
                 {-1, "type not found", "Unknown"},              {9, "type not found", "Unknown"}};
  for (const auto& r : reports) {
    EXPECT_STREQ(report_type_name(r.type), r.name) << r.type;
    EXPECT_EQ(report_message_c::get_report_type_string(r.type), r.display) << r.type;
  }
}

TEST_F(notif_message_test, HumanTextsShowTheManagementSide) {
  notif_message_c m(1551949500, 12, 2, "ER00002", 'E', "text", 0);
  m.set_scenario_name("S1");
  m.set_host_name("h2");
  std::string out;
  m.to_string(out);
  EXPECT_EQ(out,
            "Scenario ID\t:: 12\r\nScenario name\t:: S1\r\nHost index\t\t:: 2\r\nHost name\t:: h2\r\n"
            "Time\t\t:: 03/07/19 09:05:00\r\nType\t\t:: Error\r\nMessage ID\t:: ER00002\r\nMessage\t:: text\r\n");
  m.set_host_index(notif_group_host_index);
  m.to_string(out);
  EXPECT_NE(out.find("Host name\t:: Manager\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Host index"), std::string::npos) << out;

  report_message_c r(1551949500, 12, notif_group_host_index, "/tmp/r.xml", 2);
  r.set_host_name("h1");
  r.to_string(out);
  EXPECT_EQ(out,
            "Report host\t\t:: h1\r\nScenario ID\t:: 12\r\nHost index\t\t:: Manager\r\n"
            "Time\t\t:: 03/07/19 09:05:00\r\nType\t\t:: Synchronization report\r\n");
}
