// Rewind points across real engine processes: a master with the capture
// daemon and a replica with "DataRewind" on, each with its own host root and
// port. The replica's history offers the events it applied ("GetRewindList"),
// a filtered query lists only what it matches, and a rewind to a bookmark or to
// the first event of a batch gives back the tree the master had then. The
// master's host root is an XFS file system with reflinks (a loop-mounted image
// the test makes), so a bookmark is a consistency bookmark with its shadow copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_rewind_engines.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_rewind);

using namespace engine_test;

namespace {

class e2e_rewind : public rewind_engines {
 protected:
  void SetUp() override {
    rewind_engines::SetUp();
    ASSERT_NO_FATAL_FAILURE(mount_xfs(_root + "/m"));
    ASSERT_NO_FATAL_FAILURE(start_rewind_pair(_root + "/m"));
  }
  bool equal() const { return replica_equal(data(), copy()); }

  std::vector<std::map<std::string, std::string>> page(int from, int count) {
    return items_of(command("GetRewindList", {"rewind_cmd=2", "start_from=" + std::to_string(from),
                                              "request_count=" + std::to_string(count)}),
                    "event");
  }
  // Until the replica's query (of a summary or of its own) has ended.
  bool query_done() {
    return ha_test::wait_for([&] {
      const auto st = items_of(command("GetRewindList", {"rewind_cmd=3"}), "rewind_point_query_status");
      return !st.empty() && st[0].at("to_be_continued") == "False";
    });
  }
  // A consistency bookmark on the master; the master's tree as it was then.
  std::map<std::string, std::string> bookmark(const std::string& text) {
    const size_t made = ha_test::count_of(master.notifications(), "IR04010");
    const std::string answer = command("AddUserEvent", {"Message=" + text}, 1);
    EXPECT_EQ(answer.find("Result=\"False\""), std::string::npos) << answer << traces();
    EXPECT_TRUE(ha_test::wait_for([&] { return ha_test::count_of(master.notifications(), "IR04010") > made; }))
        << traces();
    EXPECT_EQ(ha_test::count_of(master.notifications(), "ER00213"), 0u) << master.notifications();
    return content_digests(data());
  }
};

}  // namespace

TEST_F(e2e_rewind, PointsAreOfferedQueriedAndARewindGivesBackTheirTree) {
  const std::string d = data();
  write_file(d + "/a.txt", "first");
  write_file(d + "/b.log", "log one");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << traces();
  const auto at_one = content_digests(d);
  EXPECT_EQ(bookmark("after the first batch"), at_one);
  write_file(d + "/c.log", "log two");
  write_file(d + "/a.txt", "second");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << traces();
  const auto at_second_bookmark = bookmark("after the second batch");
  write_file(d + "/d.txt", "after");
  std::filesystem::remove(d + "/b.log");
  write_file(d + "/e.log", "log three");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << traces();

  // 0: the summary, once the replica has recorded both bookmarks.
  std::map<std::string, std::string> s;
  ASSERT_TRUE(ha_test::wait_for([&] {
    s = summary();
    return !s.empty() && s.at("consistent_bookmark_number") == "2";
  })) << ::testing::PrintToString(s) << traces();
  const uint64_t total = std::stoull(s.at("total"));
  EXPECT_GT(total, 8u);
  EXPECT_LE(std::stoll(s.at("start_time")), std::stoll(s.at("end_time")));
  EXPECT_GT(std::stoll(s.at("start_time")), 0);
  // 2 pages through the bookmarks the summary prepared: the consistency
  // points (kind 4), oldest first.
  ASSERT_TRUE(query_done());
  const auto bookmarks = page(0, 1000);
  ASSERT_EQ(bookmarks.size(), 2u) << traces();
  for (const auto& b : bookmarks) {
    EXPECT_EQ(b.at("Type"), "9");
    EXPECT_EQ(b.at("y"), "4");
  }
  EXPECT_EQ(bookmarks[0].at("Name"), "after the first batch");
  EXPECT_EQ(bookmarks[1].at("Name"), "after the second batch");
  EXPECT_LT(std::stoull(bookmarks[0].at("ID")), std::stoull(bookmarks[1].at("ID")));
  EXPECT_EQ(page(1, 1).at(0).at("ID"), bookmarks[1].at("ID"));
  EXPECT_TRUE(page(2, 10).empty());
  const std::string second_bookmark = bookmarks[1].at("ID");

  // 1 with a filter: names "*.log", an excluded root that is not ours and a
  // time window from the first record on; 3 until done, then 2.
  const std::string filter = "<undo_filter><flt mode=\"2\"><p flt_str_val=\"*.log\"/></flt>"
                             "<excl_dirs count=\"1\"><d value=\"7\"/></excl_dirs>"
                             "<min_time checked=\"True\" value=\"" + s.at("start_time") + "\"/></undo_filter>";
  auto query = [&](const std::string& f) {
    command("GetRewindList", {"rewind_cmd=1", "xml=" + f});
    EXPECT_TRUE(query_done());
    return page(0, 1000);
  };
  const auto logs = query(filter);
  ASSERT_FALSE(logs.empty()) << traces();
  std::string first_of_second;  // the first event on c.log: where the second batch starts
  size_t bookmarks_passed = 0;  // a user event passes every name filter
  for (const auto& e : logs) {
    if (e.at("Type") == "9") {
      ++bookmarks_passed;
      continue;
    }
    EXPECT_NE(e.at("Name").find(".log"), std::string::npos) << e.at("Name");
    if (first_of_second.empty() && e.at("Name").find("c.log") != std::string::npos) first_of_second = e.at("ID");
  }
  ASSERT_FALSE(first_of_second.empty());
  EXPECT_EQ(bookmarks_passed, 2u);
  const std::string everything = "<undo_filter><flt mode=\"3\"><p flt_str_val=\"*.none\"/></flt></undo_filter>";
  ASSERT_EQ(query(everything).size(), total);

  // Suspended, the replica is rewound to the second bookmark, then further
  // back to that event; each rewind gives back the master's tree of then and
  // offers no point from it on any more.
  const std::string suspended = command("Suspend", {});
  EXPECT_NE(suspended.find("Result=\"True\""), std::string::npos) << suspended << traces();
  struct rewind_s {
    const char* what;
    std::string id;
    std::map<std::string, std::string> tree;
    const char* bookmarks_left;
  };
  const rewind_s rewinds[] = {{"to the second bookmark", second_bookmark, at_second_bookmark, "1"},
                              {"to the first event of the second batch", first_of_second, at_one, "1"}};
  uint64_t offered = total;
  for (const rewind_s& r : rewinds) {
    SCOPED_TRACE(r.what);
    const size_t begun = ha_test::count_of(replica.notifications(), "SR00494");
    const size_t ended = ha_test::count_of(replica.notifications(), "SR00488");
    const std::string rewound = command("Rewind", {"ID=" + r.id});
    EXPECT_NE(rewound.find("Result=\"True\""), std::string::npos) << rewound << traces();
    EXPECT_EQ(content_digests(copy()), r.tree) << traces();
    EXPECT_EQ(ha_test::count_of(replica.notifications(), "SR00494"), begun + 1) << replica.notifications();
    EXPECT_EQ(ha_test::count_of(replica.notifications(), "SR00488"), ended + 1) << replica.notifications();
    const auto left = query(everything);
    EXPECT_LT(left.size(), offered);
    offered = left.size();
    for (const auto& e : left) EXPECT_LT(std::stoull(e.at("ID")), std::stoull(r.id)) << e.at("Name");
    const auto after = summary();
    EXPECT_EQ(std::stoull(after.at("total")), left.size());
    EXPECT_EQ(after.at("consistent_bookmark_number"), r.bookmarks_left);
  }

  // Resumed and resynchronised, replication goes on and is recorded again.
  const std::string resumed = command("Resume", {"SuspendMode=True"});
  EXPECT_NE(resumed.find("Result=\"True\""), std::string::npos) << resumed << traces();
  // The synchronisation's end, not only equal trees: a change written while it
  // runs may reach the replica by the synchronisation instead of a journal.
  auto synchronised = [&] { return ha_test::count_of(master.notifications(), "SR00202"); };
  const size_t synchronised_before = synchronised();
  const std::string synced =
      command("Synchronize", {"Type=0", "IsSync=True", "MD5=True"}, 1);
  EXPECT_NE(synced.find("Result=\"True\""), std::string::npos) << synced << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return synchronised() > synchronised_before; }, std::chrono::seconds(240)))
      << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); }, std::chrono::seconds(240))) << traces();
  write_file(d + "/f.txt", "later");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << traces();
  // The resynchronisation rewrote what the undo journals would undo: it drops
  // them with the history, and the points offered are those applied since.
  std::vector<std::map<std::string, std::string>> since;
  ASSERT_TRUE(ha_test::wait_for([&] {
    since = query(everything);
    for (const auto& e : since)
      if (e.at("Name").find("f.txt") != std::string::npos) return true;
    return false;
  })) << traces();
  for (const auto& e : since) EXPECT_EQ(e.at("Name").find("c.log"), std::string::npos) << e.at("Name");
  EXPECT_EQ(std::stoull(summary().at("total")), since.size());
  for (engine_host_s* h : {&master, &replica}) EXPECT_EQ(h->process.stop(), 0) << h->process.output();
}
