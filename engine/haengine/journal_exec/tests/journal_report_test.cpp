/*
 * Drives the journal report through its observer and reads back the XML files it leaves in a
 * temporary root. Events are fed one by one, a rotation ends the period and hands over the path of
 * its file, and that text is parsed into items and a summary. An empty path means that there is no
 * file to hand on, which is how the failure tests tell a lost or never started report.
 */
#include "journal_exec/journal_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "full_disk.h"
#include "host_root_fixture.h"
#include "journal/journal_event.h"
#include "report_text.h"
#include "trace_capture_scope.h"

namespace {

// Portable modes of a file and a directory.
constexpr uint32_t mode_file = 0x2 | 0x800 | 0x1000;
constexpr uint32_t mode_dir = 0x1 | 0x800 | 0x1000 | 0x2000;

// A file that cannot be opened gives an empty string, so the tests check the path before they
// trust the text.
std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class journal_report_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    facts.scenario_id = 5;
    facts.hosts[1] = {"h1", 0, {}};
    // Events name root 0, so a file "f" must show up in the report as C:/data/f.
    facts.hosts[2] = {"h2", 1, {"C:/data", "C:/other"}};
  }
  std::unique_ptr<journal_report_c> report(bool detailed) {
    auto r = std::make_unique<journal_report_c>(&facts, 2, &scenario_stats, _root, 1000, 2);
    EXPECT_TRUE(r->init(detailed));
    return r;
  }
  // The type number is passed apart from the class, which lets one class stand in for other event
  // types. A length above 64 would run past the shared zeros; 0 leaves the event without data.
  template <class E>
  std::unique_ptr<journal_event_c> event(uint8_t type, const char* name, uint32_t length = 0) {
    auto e = std::make_unique<E>();
    e->type = type;
    e->root_index = 0;
    e->set_name(name);
    e->time = 1700000000;
    e->journal_timestamp = 1700000000;
    if (length) {
      e->data = zeros;
      e->data_length = length;
    }
    return e;
  }
  void feed(journal_report_c& r, const std::unique_ptr<journal_event_c>& e) {
    r.observer()->update_on_success(e.get(), 1700000000);
  }
  // Ends the period and lets the next one start. The string starts empty and stays so when no file
  // is handed on.
  std::string rotated(journal_report_c& r) {
    std::string path;
    r.rotate(path, false);
    return path;
  }

  static inline const unsigned char zeros[64] = {};
  // Reports get the addresses of this and of the statistics below, so a report must not outlive
  // the fixture.
  report_conf_s facts;
  base_journal_stats_c scenario_stats{2};
};

TEST_F(journal_report_test, WritesAndCloseMakeOneWriteItemAndOnlyTheSummaryWhenNotDetailed) {
  for (bool detailed : {false, true}) {
    auto r = report(detailed);
    feed(*r, event<write_event_c>(2, "f", 10));
    // Both writes are gathered until the Close, which makes one item of 10 + 7 = 17 bytes.
    feed(*r, event<write_event_c>(2, "f", 7));
    feed(*r, event<close_event_c>(4, "f"));
    feed(*r, event<write_event_c>(2, "open", 5));  // no Close in this period
    auto rename = event<rename_event_c>(6, "dir");
    static_cast<rename_event_c*>(rename.get())->directory = 1;
    static_cast<rename_event_c*>(rename.get())->set_second_name("moved", 0);
    feed(*r, rename);
    const std::string path = rotated(*r);
    ASSERT_FALSE(path.empty());
    const std::string text = text_of(path);
    const std::vector<ha_test::report_item_s> items = ha_test::report_items(text);
    const std::map<std::string, std::string> summary = ha_test::report_summary(text);
    // 10 + 7 + 5: the bytes of the file left open count in the summary although it gets no item.
    EXPECT_EQ(summary.at("bytes_changed"), "22") << text;
    if (!detailed) {
      EXPECT_TRUE(items.empty()) << text;
      continue;
    }
    // The closed file and the renamed directory, in the order in which they were completed.
    ASSERT_EQ(items.size(), 2u) << text;
    EXPECT_EQ(items[0].path, "C:/data/f");
    EXPECT_EQ(items[0].bytes, 17);
    EXPECT_EQ(items[0].event, "IM03055");
    EXPECT_EQ(items[1].path, "C:/data/dir");
    EXPECT_EQ(items[1].new_path, "C:/data/moved");
    EXPECT_EQ(items[1].event, "IM03060");
  }
}

TEST_F(journal_report_test, RotationsHandOnEachPeriodsFile) {
  auto r = report(true);
  // A period without a counted event.
  const std::string first = rotated(*r);
  // A directory created counts, without bytes.
  auto created = event<create_event_c>(0, "new");
  static_cast<create_event_c*>(created.get())->mode = mode_dir;
  feed(*r, created);
  const std::string second = rotated(*r);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  // A period without a counted event reports -1, while one whose events carried no bytes reports
  // 0. Readers of the report can thus tell an idle period from one with changes only to names.
  EXPECT_EQ(ha_test::report_summary(text_of(first)).at("bytes_changed"), "-1");
  EXPECT_NE(text_of(first).find("tbc=\"-1\""), std::string::npos);
  EXPECT_EQ(ha_test::report_summary(text_of(second)).at("bytes_changed"), "0");
  EXPECT_EQ(ha_test::report_items(text_of(second)).size(), 1u);
  EXPECT_NE(text_of(second).find("<host>h2(2)</host>"), std::string::npos);

  // Stopped: the last file is handed on and none follows.
  std::string last;
  r->rotate(last, true);
  ASSERT_FALSE(last.empty());
  EXPECT_TRUE(std::filesystem::exists(last));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(_root)) files += e.path().extension() == ".xml";
  // The two files handed on before and the one the second rotation had opened for the third
  // period. A fourth would mean that the stopping rotation had started a new period.
  EXPECT_EQ(files, 3u);
  // Filled beforehand, so the check proves that rotate clears the string and does not just leave
  // it alone.
  std::string none = "x";
  r->rotate(none, false);
  EXPECT_EQ(none, "");
  EXPECT_FALSE(r->close());
}

// The action follows from the type number, not from the class: each row is built as a create
// event. Only for type 0 does the table set file against directory, giving 4 or 5; types 4 and 9
// both give 15.
TEST_F(journal_report_test, ActionsAndFailures) {
  struct {
    uint8_t type;
    bool dir;
    uint32_t action;
  } cases[] = {{0, false, 4}, {0, true, 5}, {21, false, 4}, {2, false, 3}, {23, false, 3}, {5, false, 0},
               {6, false, 8}, {8, false, 7},  {26, false, 12}, {4, false, 15}, {9, false, 15}};
  for (const auto& c : cases) {
    auto e = event<create_event_c>(c.type, "x");
    static_cast<create_event_c*>(e.get())->mode = c.dir ? mode_dir : mode_file;
    EXPECT_EQ(journal_report_c::_from_event_2_report_action(e.get()), c.action) << int(c.type);
  }
  auto r = report(false);
  {
    trace_capture_c trace;
    // A report that already has its writer refuses a second init and traces its scenario id.
    EXPECT_FALSE(r->init(true));
    EXPECT_TRUE(trace.holds("assert(_jrnl_report_writer) sc id: 5.")) << trace.text();
  }
  // The directory does not exist, so no file can be created. A later rotate must cope with a
  // report that never started and hand on nothing.
  journal_report_c missing(&facts, 2, nullptr, _root + "/missing", 1000, 2);
  trace_capture_c trace;
  EXPECT_FALSE(missing.init(true));
  EXPECT_TRUE(trace.holds("journal/replication report file cannot be created " + _root + "/missing/report_"));
  EXPECT_TRUE(trace.holds("journal report _reinitialize() failed, sc id: 5."));
  std::string path = "x";
  missing.rotate(path, false);
  EXPECT_EQ(path, "");
}

// A period's file the disk could not take whole is removed, and no path is
// handed on for the notifier, whether the next period starts or not.
TEST_F(journal_report_test, FileCutShortByAFullDiskIsRemovedNotHandedOn) {
  const std::string dir = _root + "/full";
  full_disk_c disk(dir);
  ASSERT_TRUE(disk.ready()) << disk.why();
  journal_report_c r(&facts, 2, &scenario_stats, dir, 1000, 2);
  ASSERT_TRUE(r.init(true));
  // Both turns expect a failed close, so the first rotation must have opened a new file after
  // losing the old one.
  for (bool keep_closed : {false, true}) {
    SCOPED_TRACE(keep_closed);
    trace_capture_c trace;
    std::string path = "x";
    r.rotate(path, keep_closed);
    EXPECT_EQ(path, "");
    EXPECT_TRUE(trace.holds("Failed to close replication report " + dir + "/report_")) << trace.text();
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.path().extension() == ".xml";
  EXPECT_EQ(files, 0u);
}

}  // namespace
