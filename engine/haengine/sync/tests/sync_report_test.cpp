/*
 * Drives a report through init, add_event and close in the fixture's temporary root, then compares
 * its counters with the text it wrote. Closing empties the report's path, so each test that reads
 * the file takes the path between init and close; the counters outlive the close. The cases cover
 * a detailed report, an empty one, one without item lines, a verification, and the failures to
 * create or finish the file.
 */
#include "sync/sync_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "full_disk.h"
#include "host_root_fixture.h"
#include "sync/sync_job.h"

namespace {

class sync_report_test : public host_root_fixture {
 protected:
  // Root 0 has two names: the replica's, which the report prints, and the parent's, which the
  // verification events carry.
  sync_report_c::conf_s conf(bool detailed = true) {
    sync_report_c::conf_s c;
    c.scenario_id = 9;
    c.host_index = 2;
    c.synch_report_detailed = detailed;
    c.root_paths = {"C:/rep"};
    c.parent_root_paths = {"C:/data"};
    return c;
  }
  // A file that cannot be opened reads as empty, so finding a text absent means something only
  // after init and close have succeeded.
  static std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(sync_report_test, CountsEachEventTypeAndWritesItsLine) {
  sync_report_c report(conf(), _root, 1);
  ASSERT_TRUE(report.init(1, true, false));
  const std::string path = report.get_report_path();
  EXPECT_EQ(path.rfind(_root + "/report_", 0), 0u);
  // Kept by its own type to set the fields below; the unique_ptr then takes ownership. The size
  // differs from the dirty length so that the byte count shows which of them was added.
  auto* d = new bin_diff_sync_event_c("big", 7, file_mode_c::s_file, nullptr);
  d->size = 1000000;
  d->all_dirty_data_len = 4096;
  std::unique_ptr<sync_job_event_c> diff(d);
  report.add_event(2, *diff);
  file_update_sync_event_c created("new", 8, file_mode_c::s_file, true);
  created.size = 10;
  report.add_event(2, created);
  report.add_event(2, remove_sync_event_c("gone", true));
  report.add_event(2, create_dir_sync_event_c("d", 9, file_mode_c::s_dir));
  report.add_event(2, change_attr_sync_event_c("a", 9, file_mode_c::s_file));
  report.add_event(2, acl_sync_event_c("a", 9, file_mode_c::s_file));
  report.add_event(2, sym_link_sync_event_c("l", 9, file_mode_c::s_file));
  report.add_event(2, update_hlink_sync_event_c("h", true));
  report.add_event(2, special_file_sync_event_c("s", 9, file_mode_c::s_file));
  report.add_event(2, rename_sync_event_c("r", false));
  report.add_event(2, file_cancel_sync_event_c("c", true));
  const auto c = report.counters();
  // The diff adds its 4096 dirty bytes, not its size of 1000000, and the new file its whole 10.
  EXPECT_EQ(c.bytes_changed, 4096u + 10u);
  // These are big, new, l, h and s; the link and special file events count as modified files too.
  EXPECT_EQ(c.files_modified, 5u);
  EXPECT_EQ(c.files_removed, 1u);
  EXPECT_EQ(c.dirs_created, 1u);
  EXPECT_EQ(c.attrs_modified, 1u);
  EXPECT_EQ(c.security_changes, 1u);
  EXPECT_TRUE(report.close());
  EXPECT_EQ(report.get_report_path(), "");
  const std::string text = text_of(path);
  // One line per counted event: rename and cancel leave none.
  size_t items = 0;
  // The space after the tag name keeps longer names that begin alike out of the count.
  for (size_t at = text.find("<item "); at != std::string::npos; at = text.find("<item ", at + 1)) ++items;
  // Eleven events went in, and all but r and c left a line: 5 modified, 1 removed, 1 directory, 1
  // attribute and 1 security change.
  EXPECT_EQ(items, 9u);
  EXPECT_NE(text.find("<filepath>C:/rep/big</filepath>"), std::string::npos);
  EXPECT_NE(text.find("<bytes>4096</bytes>"), std::string::npos);
  // The '<' ends the path, so only an entry named exactly r would match.
  EXPECT_EQ(text.find("C:/rep/r<"), std::string::npos);
  EXPECT_NE(text.find("was_changed=\"true\""), std::string::npos);
  EXPECT_NE(text.find("<ignore_same_time_size_files>true</ignore_same_time_size_files>"), std::string::npos);
  // Events after close change nothing.
  report.add_event(2, remove_sync_event_c("late", false));
  EXPECT_EQ(report.counters().files_removed, 1u);
}

TEST_F(sync_report_test, NothingChangedClosesWithZeroes) {
  sync_report_c report(conf(), _root, 1);
  ASSERT_TRUE(report.init(0, true, true));
  const std::string path = report.get_report_path();
  ASSERT_TRUE(report.close());
  // Compared as one block, so the order of the fields, the tabs and the CRLF line ends are all
  // fixed here.
  EXPECT_NE(text_of(path).find("<summary was_changed=\"false\">\r\n"
                               "\t\t\t\t\t<files_removed>0</files_removed>\r\n"
                               "\t\t\t\t\t<files_kept>0</files_kept>\r\n"
                               "\t\t\t\t\t<files_modified>0</files_modified>\r\n"
                               "\t\t\t\t\t<dirs_created>0</dirs_created>\r\n"
                               "\t\t\t\t\t<attrs_modified>0</attrs_modified>\r\n"
                               "\t\t\t\t\t<security_changes>0</security_changes>\r\n"
                               "\t\t\t\t\t<bytes_changed>0</bytes_changed>\r\n"
                               "\t\t\t\t</summary>\r\n"),
            std::string::npos);
  // Only the first close can succeed; a second finds no open report.
  EXPECT_FALSE(report.close());
}

TEST_F(sync_report_test, NotDetailedCountsButWritesNoLines) {
  sync_report_c report(conf(false), _root, 1);
  ASSERT_TRUE(report.init(0, true, false));
  const std::string path = report.get_report_path();
  report.add_event(2, remove_sync_event_c("gone", false));
  EXPECT_EQ(report.counters().files_removed, 1u);
  ASSERT_TRUE(report.close());
  EXPECT_EQ(text_of(path).find("<item"), std::string::npos);
  // Verification is always detailed, and the parent's root is cut off.
  sync_report_c verify(conf(false), _root, 1);
  ASSERT_TRUE(verify.init(0, false, false));
  EXPECT_TRUE(verify.detailed());
  const std::string vpath = verify.get_report_path();
  // C:/data gives way to C:/rep and the rest is kept, so this becomes C:/rep/sub/x.
  verify.add_event(4, 0, "C:/data/sub/x", 5, 3, false, true, false);
  // Differs from the call above in its first argument and in its middle flag, so the test does not
  // tell which of the two leaves y out.
  verify.add_event(6, 0, "C:/data/y", 5, 3, false, false, false);
  ASSERT_TRUE(verify.close());
  EXPECT_NE(text_of(vpath).find("<filepath>C:/rep/sub/x</filepath>"), std::string::npos);
  EXPECT_EQ(text_of(vpath).find("C:/rep/y"), std::string::npos);
}

TEST_F(sync_report_test, ActionsAndAFileThatCannotBeMade) {
  // Indexed by event type: type 3 maps to action 7, while 5, 6, 8, 10 and 12 share 15. A new event
  // type needs its entry here and a higher loop bound.
  const uint32_t expected[] = {5, 0, 2, 7, 3, 15, 15, 6, 15, 12, 15, 14, 15};
  for (uint32_t t = 0; t < 13; ++t) EXPECT_EQ(sync_report_c::_from_event_2_report_action(t), expected[t]) << t;
  // The directory does not exist and init does not make it; it fails and leaves the path empty.
  sync_report_c report(conf(), _root + "/missing/dir", 1);
  EXPECT_FALSE(report.init(0, true, false));
  EXPECT_EQ(report.get_report_path(), "");
}

// A report the disk could not take whole closes as a failure, so that the
// synchronisation's owner removes it instead of handing it on.
TEST_F(sync_report_test, CloseOnAFullDiskFails) {
  const std::string dir = _root + "/full";
  // Declared before the report, so it is destroyed after it and the file's directory outlasts the
  // report.
  full_disk_c disk(dir);
  ASSERT_TRUE(disk.ready()) << disk.why();
  sync_report_c report(conf(), dir, 1);
  // Opening still succeeds on the full disk; the loss shows only at close.
  ASSERT_TRUE(report.init(0, true, true));
  const std::string path = report.get_report_path();
  EXPECT_FALSE(report.close());
  // A failed close also ends the report and empties its path, hence the copy taken above for
  // removing the file.
  EXPECT_EQ(report.get_report_path(), "");
  EXPECT_FALSE(report.close());
  ::unlink(path.c_str());
}

}  // namespace
