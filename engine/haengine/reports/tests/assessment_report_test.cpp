/*
 * Runs assessment reports against a clock the test sets and checks the XML they leave on disk. The
 * fixture's run() takes a report from start to close, feeding it journals at given times, then
 * reads the file back into periods and summary values that can be compared. The other tests drive
 * the report directly to see how it fails: a second init, a missing directory, bad settings and a
 * full disk. Times are written as UTC text, matching the time zone the base fixture sets.
 */
#include "reports/assessment_report.h"

#include <gtest/gtest.h>

#include <atomic>

#include "full_disk.h"
#include "report_fixture.h"
#include "reports/reports.h"
#include "trace_capture_scope.h"
#include "utl/config.h"

namespace {

// UTC seconds of a "YYYY-MM-DDTHH:MM:SS" text.
int64_t at(const char* text) {
  // Zeroed because strptime fills only the fields its format names; timegm then reads them as UTC
  // whatever TZ says.
  struct tm t {};
  strptime(text, "%Y-%m-%dT%H:%M:%S", &t);
  return int64_t(timegm(&t));
}

// One item of the report's data. The start stays text, so the comparison covers the form in which
// the file shows it.
struct period_s {
  std::string start;
  int64_t data;
  int64_t compressed;
  uint32_t ratio;
  bool operator==(const period_s& o) const {
    return start == o.start && data == o.data && compressed == o.compressed && ratio == o.ratio;
  }
};

// Lets gtest print a mismatch in readable form, such as "2026-03-07T10:03:00 100/50 50%".
std::ostream& operator<<(std::ostream& out, const period_s& p) {
  return out << p.start << " " << p.data << "/" << p.compressed << " " << p.ratio << "%";
}

class assessment_report_test : public report_fixture {
 protected:
  // A reference to the fixture's clock, not a copy: assigning to it moves the time the reports
  // read.
  wall_seconds_c& test_now = _wall;
  struct journal_s {
    const char* time;
    int64_t data;
    int64_t compressed;
  };
  struct run_s {
    std::vector<period_s> periods;
    std::map<std::string, std::string> summary;
    std::string text;
  };
  // A report started at start that gets the journals and is closed at end.
  run_s run(const char* start, std::vector<journal_s> journals, const char* end, int sample = 0) {
    cfg_file_c cfg;
    // A sample of 0 leaves the setting out altogether, so the report falls back on its own period
    // length.
    if (sample) cfg.add_value("AssessmentTimeSample", sample);
    assessment_report_c report(&conf, 1, _root, at(start));
    test_now = at(start);
    EXPECT_TRUE(report.init());
    for (const journal_s& j : journals) {
      // The clock moves along with the journal, so the wall time and the event's time agree.
      test_now = at(j.time);
      report.report_on_journal_event(at(j.time), j.data, j.compressed, false);
    }
    test_now = at(end);
    // The path has to be fetched before close, since the report gives an empty one afterwards.
    std::string path;
    report.get_report_path(path);
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(report.close());
    std::string after;
    report.get_report_path(after);
    EXPECT_EQ(after, "");
    run_s r;
    r.text = text_of(path);
    // Matches an item only with these three children in this order. One of another shape is passed
    // over and shows up as a missing period.
    static const std::regex item(
        "<item event_time=\"([^\"]*)\">\\s*<data_size>(-?\\d+)</data_size>\\s*<compressed_data_size>(-?\\d+)"
        "</compressed_data_size>\\s*<compression_ratio>(\\d+)</compression_ratio>\\s*</item>");
    for (auto i = std::sregex_iterator(r.text.begin(), r.text.end(), item); i != std::sregex_iterator(); ++i)
      r.periods.push_back({(*i)[1], std::stoll((*i)[2]), std::stoll((*i)[3]), uint32_t(std::stoul((*i)[4]))});
    // The back reference pairs a tag with its own end, so only elements holding plain text match,
    // not the ones around them.
    static const std::regex child("<(\\w+)>([^<]*)</\\1>");
    // Without a summary the map stays empty and the comparison with the expected sums fails.
    const size_t s = r.text.find("<summary>");
    const std::string summary = s == std::string::npos ? "" : r.text.substr(s, r.text.find("</summary>") - s);
    for (auto c = std::sregex_iterator(summary.begin(), summary.end(), child); c != std::sregex_iterator(); ++c)
      r.summary[(*c)[1]] = (*c)[2];
    EXPECT_TRUE(well_formed(r.text));
    return r;
  }
  // The whole map is compared, so an element too many in the summary fails a case just like a
  // wrong number.
  static std::map<std::string, std::string> sums(int64_t max, int64_t min, int64_t avg, int64_t cmax, int64_t cmin,
                                                 int64_t cavg) {
    return {{"data_max_size", std::to_string(max)},
            {"data_min_size", std::to_string(min)},
            {"data_average_size", std::to_string(avg)},
            {"compressed_data_max_size", std::to_string(cmax)},
            {"compressed_data_min_size", std::to_string(cmin)},
            {"compressed_data_average_size", std::to_string(cavg)},
            {"notice",
             "This report is a basis for calculating required spool size and bandwidth for Ferrova scenario. "
             "Please consult Keldrane TDX technical support for more information."}};
  }
};

// Periods include their start but not their end: with ten minutes from 10:03, a journal at
// 10:12:59 counts in the first and one at 10:13:00 in the second. Empty periods count in the
// averages, which drop the fraction: 1000 bytes over four periods give 250, and 250 compressed
// give 62. Closing also adds the periods reached since the last journal, as the one at 00:15 in
// the case of the year's turn.
TEST_F(assessment_report_test, PeriodsOfTheSample) {
  struct {
    const char* name;
    int sample;
    const char* start;
    std::vector<journal_s> journals;
    const char* end;
    std::vector<period_s> periods;
    std::map<std::string, std::string> summary;
  } cases[] = {
      {"sample 10 starts at the minute of the start",
       10,
       "2026-03-07T10:03:27",
       {{"2026-03-07T10:12:59", 100, 50}, {"2026-03-07T10:13:00", 200, 20}},
       "2026-03-07T10:14:00",
       {{"2026-03-07T10:03:00", 100, 50, 50}, {"2026-03-07T10:13:00", 200, 20, 90}},
       sums(200, 100, 150, 50, 20, 35)},
      {"sample 60 starts on the hour",
       60,
       "2026-03-07T10:03:27",
       {{"2026-03-07T10:59:59", 100, 50}, {"2026-03-07T11:00:00", 300, 30}},
       "2026-03-07T11:30:00",
       {{"2026-03-07T10:00:00", 100, 50, 50}, {"2026-03-07T11:00:00", 300, 30, 90}},
       sums(300, 100, 200, 50, 30, 40)},
      {"a journal past several periods leaves empty ones between",
       0,
       "2026-03-07T10:00:00",
       {{"2026-03-07T10:35:00", 1000, 250}},
       "2026-03-07T10:36:00",
       {{"2026-03-07T10:00:00", 0, 0, 0},
        {"2026-03-07T10:10:00", 0, 0, 0},
        {"2026-03-07T10:20:00", 0, 0, 0},
        {"2026-03-07T10:30:00", 1000, 250, 75}},
       sums(1000, 0, 250, 250, 0, 62)},
      {"the turn of a year keeps the periods going on",
       10,
       "2026-12-31T23:55:10",
       {{"2026-12-31T23:58:00", 7, 7}, {"2027-01-01T00:07:00", 5, 1}},
       "2027-01-01T00:16:00",
       {{"2026-12-31T23:55:00", 7, 7, 0}, {"2027-01-01T00:05:00", 5, 1, 80}, {"2027-01-01T00:15:00", 0, 0, 0}},
       sums(7, 0, 4, 7, 0, 2)},
      {"closed within the first period without a journal",
       10,
       "2026-03-07T10:00:00",
       {},
       "2026-03-07T10:05:00",
       {{"2026-03-07T10:00:00", 0, 0, 0}},
       sums(0, 0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    const run_s r = run(c.start, c.journals, c.end, c.sample);
    EXPECT_EQ(r.periods, c.periods) << c.name;
    EXPECT_EQ(r.summary, c.summary) << c.name;
  }
}

// The ratio is the share saved, rounded to the nearest percent: 250 left of 1000 is 75, and 1 left
// of 3 is 66.7, so 67. No data, nothing compressed, growth and negative sizes all give 0.
TEST_F(assessment_report_test, CompressionRatios) {
  struct {
    int64_t data, compressed;
    uint32_t ratio;
  } cases[] = {{1000, 250, 75}, {3, 1, 67}, {0, 5, 0}, {100, 0, 0}, {100, 100, 0}, {100, 200, 0}, {-5, -1, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(assessment_xml_report_c::compression_ratio(c.data, c.compressed), c.ratio) << c.data << "/" << c.compressed;
}

TEST_F(assessment_report_test, HeaderMetadataAndFailures) {
  const run_s r = run("2026-03-07T10:00:00", {{"2026-03-07T10:01:00", 10, 5}}, "2026-03-07T10:02:00");
  EXPECT_NE(r.text.find("<report_details id=\""), std::string::npos);
  EXPECT_NE(r.text.find("type=\"Assessment Mode\">"), std::string::npos);
  EXPECT_NE(r.text.find("sync_report.xsd"), std::string::npos);
  // An assessment has no total of changed bytes, so tbc keeps the -1 it was reset to.
  EXPECT_NE(r.text.find("tbc=\"-1\""), std::string::npos);

  // run() left the clock at its end time.
  test_now = at("2026-03-07T10:00:00");
  {
    assessment_report_c report(&conf, 1, _root, test_now);
    ASSERT_TRUE(report.init());
    // Capturing starts after the first init, so the trace holds only what the second one says.
    trace_capture_c trace;
    EXPECT_FALSE(report.init());
    EXPECT_TRUE(trace.holds("assert(_assmnt_report_writer) sc id: 7.")) << trace.text();
  }
  {
    assessment_report_c report(&conf, 1, _root + "/missing", test_now);
    trace_capture_c trace;
    EXPECT_FALSE(report.init());
    EXPECT_TRUE(trace.holds("assessment report file cannot be created " + _root + "/missing/report_"));
    // Filled beforehand to show that the call clears the text when there is no report file.
    std::string path = "x";
    report.get_report_path(path);
    EXPECT_EQ(path, "");
    EXPECT_FALSE(report.close());
    EXPECT_FALSE(report.close());
  }
  // Unlike the 0 passed to run(), these values really are in the configuration. They are traced
  // and replaced by ten minutes, and init still succeeds.
  for (int bad : {0, -3}) {
    cfg_file_c cfg;
    cfg.add_value("AssessmentTimeSample", bad);
    assessment_report_c report(&conf, 1, _root, test_now);
    trace_capture_c trace;
    ASSERT_TRUE(report.init());
    EXPECT_EQ(report.sample_minutes(), 10);
    EXPECT_TRUE(trace.holds("AssessmentTimeSample")) << bad;
  }
}

// A report the disk could not take whole is no report: its close fails (and
// says so) so that its owner removes the file instead of filing it.
TEST_F(assessment_report_test, CloseOnAFullDiskFails) {
  const std::string dir = _root + "/full";
  full_disk_c disk(dir);
  ASSERT_TRUE(disk.ready()) << disk.why();
  test_now = at("2026-03-07T10:00:00");
  assessment_report_c report(&conf, 1, dir, test_now);
  // Creating the file needs no room for data, so the lack of space must come out at close.
  ASSERT_TRUE(report.init()) << "the file is made; its bytes find no room";
  report.report_on_journal_event(at("2026-03-07T10:01:00"), 10, 5, false);
  test_now = at("2026-03-07T10:02:00");
  std::string path;
  report.get_report_path(path);
  trace_capture_c trace;
  EXPECT_FALSE(report.close());
  EXPECT_TRUE(trace.holds("report file is incomplete")) << trace.text();
  // The path is looked for separately because the "incomplete" message itself carries just an
  // error number.
  EXPECT_TRUE(trace.holds(path)) << "the trace names the file";
  // A failed close is final: a second call does not turn into success.
  EXPECT_FALSE(report.close());
  ::unlink(path.c_str());
}

}  // namespace
