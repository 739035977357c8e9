// The journal history manager of a replica that keeps undo: what applying
// journals records, the four "GetRewindList" sub-commands answered into the
// reply tree, event times for the undo journals, the recovery scenario's
// history, and calls arriving at once from two tasks.
#include "journal_exec/journal_history_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/history_repository.h"
#include "scenario_conf/vkf_rows.h"
#include "undo_fixture.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

namespace executor_test {
namespace {

using events_t = std::vector<std::unique_ptr<journal_event_c>>;

// Reads the file as raw bytes, so two results can be compared for an exact match. A file that
// can't be opened gives an empty string.
std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test starts with a manager built by the undo fixture. journal() writes a journal, apply()
// runs it through the manager, and ask() sends one sub-command to that manager's history.
class journal_history_manager_test : public undo_fixture_c {
 protected:
  // The base fixture is set up before make_manager(). The assert stops a test early when the
  // manager's history is not the type that history() casts to.
  void SetUp() override {
    undo_fixture_c::SetUp();
    make_manager();
    ASSERT_NE(history(), nullptr);
  }
  // Looked up again on each call because tests replace or reset the manager; a pointer kept across
  // that would dangle. Gives null if the history has another type.
  journal_history_manager_c* history() { return dynamic_cast<journal_history_manager_c*>(manager->history()); }
  // count writes to /f.txt, a bookmark after every `every` of them; the ids.
  std::vector<uint64_t> journal(const std::string& name, int count, int every = 0) {
    events_t l;
    std::vector<uint64_t> ids;
    for (int i = 0; i < count; ++i) {
      // Odd i goes to /f.txt and even i to /g.log, so 30 writes give 15 to each file. The filtered
      // query's expected count rests on this split.
      write_data(l, i % 2 ? "/f.txt" : "/g.log", 0, "v" + std::to_string(i));
      // The capture daemon stamps events in seconds since 1970.
      l.back()->time = 1704067200 + next_id;
      ids.push_back(next_id);
      // With every = 0 no bookmark is written. With count 30 and every 10 they follow i = 9, 19
      // and 29, giving 33 ids; with every 7 there are four, after i = 6, 13, 20 and 27. A bookmark
      // takes its own slot in the returned ids.
      if (every && (i + 1) % every == 0) {
        add<usr_event_c>(l, 9, "mark").user_type = 0;
        l.back()->time = 1704067200 + next_id;
        ids.push_back(next_id);
      }
    }
    write_journal(c_path(name), l);
    return ids;
  }
  bool apply(const std::string& name) { return manager->execute_journal(c_path(name).c_str(), false); }

  // One sub-command into a fresh reply tree.
  struct reply_s {
    bool result = false;
    std::unique_ptr<xml_item_c> gen = std::make_unique<xml_item_c>("Gen");
    xml_item_c* item(const char* name) { return xml_tree_find(gen.get(), name, true); }
    size_t children() { return xml_tree_count_children(gen.get()); }
    // A missing item and a missing attribute both come back as an empty string, so a check on an
    // absent value fails without dereferencing null.
    std::string attr(const char* item_name, const char* attr) {
      xml_item_c* i = item(item_name);
      const char* t = i ? i->attribute_text(attr) : nullptr;
      return t ? t : "";
    }
  };
  // Each call gets its own tree, so children() counts only what this one command added. A start or
  // count left at -1 stands for a value that was not given. The request stays owned by the caller.
  reply_s ask(uint32_t command, int64_t start = -1, int64_t count = -1, xml_item_c* request = nullptr) {
    reply_s r;
    rewind_list_request_s req;
    req.start_from = start;
    req.request_count = count;
    req.request = request;
    r.result = history()->make_undo_events_list(command, req, r.gen.get());
    return r;
  }
  // The caller must keep the returned tree alive while it uses root(), which points into it.
  static std::unique_ptr<xml_tree_ct<xml_item_c>> filter_tree(const std::string& inner) {
    auto tree = std::make_unique<xml_tree_ct<xml_item_c>>();
    EXPECT_TRUE(tree->load_from_str(("<Gen><undo_filter>" + inner + "</undo_filter></Gen>").c_str(), false, true));
    return tree;
  }
};

// Sub-command 0 makes the summary, 1 starts a query, 2 returns a page of records and 3 reports the
// query's status. The blocks depend on their order: the first two need a history that has answered
// no summary or query, and the paging block reads what the summary selected.
TEST_F(journal_history_manager_test, TheSubCommandsAnswerIntoTheReplyTree) {
  const auto ids = journal("a.jnl", 30, 10);  // 30 writes, 3 bookmarks
  ASSERT_TRUE(apply("a.jnl"));
  {
    SCOPED_TRACE("records before any summary or query");
    auto r = ask(2, 0, 10);
    EXPECT_FALSE(r.result);
    // The call fails, yet the reply still carries an undo_list, only with nothing in it.
    ASSERT_NE(r.item("undo_list"), nullptr);
    EXPECT_EQ(xml_tree_count_children(r.item("undo_list")), 0u);
  }
  {
    SCOPED_TRACE("status without a querist");
    auto r = ask(3);
    EXPECT_FALSE(r.result);
    // The status item is filled in even though the call reports failure.
    EXPECT_EQ(r.attr("rewind_point_query_status", "to_be_continued"), "True");
    EXPECT_EQ(r.attr("rewind_point_query_status", "meet_count"), "0");
  }
  {
    SCOPED_TRACE("an unknown sub-command");
    auto r = ask(7);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.children(), 0u);
  }
  {
    SCOPED_TRACE("summary");
    auto r = ask(0);
    EXPECT_TRUE(r.result);
    // The total counts bookmarks as events: 30 writes + 3 bookmarks = 33.
    EXPECT_EQ(r.attr("rewind_point_summary", "total"), "33");
    EXPECT_EQ(r.attr("rewind_point_summary", "consistent_bookmark_number"), "3");
    EXPECT_NE(r.attr("rewind_point_summary", "start_time"), "0");
    EXPECT_FALSE(r.attr("rewind_point_summary", "end_time").empty());
  }
  {
    SCOPED_TRACE("the summary's bookmarks, paged");
    // The summary selected three bookmarks, at positions 0 to 2. Starting at 1 leaves two, fewer
    // than the 10 asked for.
    auto r = ask(2, 1, 10);
    EXPECT_TRUE(r.result);
    xml_item_c* list = r.item("undo_list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(xml_tree_count_children(list), 2u);
    EXPECT_EQ(std::string(list->first_child_item()->name()), "event");
    EXPECT_EQ(list->first_child_item()->attribute_text("Type"), std::string("9"));
    // No start position: nothing there, and no failure.
    auto none = ask(2, -1, 10);
    EXPECT_TRUE(none.result);
    EXPECT_EQ(xml_tree_count_children(none.item("undo_list")), 0u);
    // No count: nothing is allocated for it.
    auto all = ask(2, 0, -1);
    EXPECT_FALSE(all.result);
    EXPECT_EQ(xml_tree_count_children(all.item("undo_list")), 0u);
  }
  {
    SCOPED_TRACE("a filtered query, then its status and records");
    auto tree = filter_tree(R"(<view type="1"/><flt mode="2"><p flt_str_val="*.log"/></flt>)");
    auto start = ask(1, -1, -1, tree->root());
    EXPECT_TRUE(start.result);
    EXPECT_EQ(start.children(), 0u);
    reply_s status;
    // The query goes on after sub-command 1 has returned, so its status is polled until nothing is
    // left to do. The last answer stays in status for the checks below.
    ASSERT_TRUE(ha_test::wait_for([&] {
      status = ask(3);
      return status.attr("rewind_point_query_status", "to_be_continued") == "False";
    }));
    // The 15 writes to g.log and the bookmarks, which name no file.
    EXPECT_EQ(status.attr("rewind_point_query_status", "meet_count"), "18");
    EXPECT_EQ(status.attr("rewind_point_query_status", "proc_ratio"), "100");
    auto page = ask(2, 0, 100);
    EXPECT_TRUE(page.result);
    ASSERT_EQ(xml_tree_count_children(page.item("undo_list")), 18u);
    // Only the type 2 records are checked for the name, since bookmarks are type 9 and pass the
    // filter without one.
    for (xml_item_c* e = page.item("undo_list")->first_child_item(); e; e = e->next_sibling_item())
      if (std::string(e->attribute_text("Type")) == "2") {
        EXPECT_NE(std::string(e->attribute_text("Name") ? e->attribute_text("Name") : "").find("g.log"),
            std::string::npos);
      }
  }
}

TEST_F(journal_history_manager_test, EventTimesComeFromTheHistoryItself) {
  const auto ids = journal("a.jnl", 250);
  ASSERT_TRUE(apply("a.jnl"));
  int64_t t = 0;
  // No query at all, and ids on and beside a page boundary of 100.
  for (size_t at : {size_t(0), size_t(99), size_t(100), size_t(200), size_t(249)}) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(history()->get_eventtime_by_id(ids[at], &t));
    EXPECT_GT(t, 0);
  }
  // After a summary, whose selection holds only bookmarks (none here).
  ask(0);
  // The summary has just left an empty selection, as this journal has no bookmarks. The lookup
  // must still find the event, so it can't depend on what was last selected.
  EXPECT_TRUE(history()->get_eventtime_by_id(ids[150], &t));
  // An id 1000 past the last one written belongs to no event, so the lookup reports failure.
  EXPECT_FALSE(history()->get_eventtime_by_id(ids.back() + 1000, &t));
}

TEST_F(journal_history_manager_test, ARecoveryScenarioOnTheMasterReadsTheReplicasHistoryInQueryMode) {
  journal("a.jnl", 12, 4);
  ASSERT_TRUE(apply("a.jnl"));
  // Copied before the reset, because the history goes away with its manager.
  const std::string replica_dir = history()->directory();
  manager.reset();
  vkf_value_c id;
  conf->get_scenario_data(scenario_row::scenario_id, id);
  // The configuration takes on a new identity: the old scenario id moves to original_id before
  // 4242 replaces it, and the recovery node names the replica. From these the history must arrive
  // at the replica's directory.
  ASSERT_TRUE(conf->set_scenario_data(scenario_row::original_id, vkf_value_c(std::to_string(id.as_uint()).c_str()), true));
  ASSERT_TRUE(conf->set_scenario_data(scenario_row::recovery_node_id, vkf_value_c(std::to_string(replica).c_str()), true));
  ASSERT_TRUE(conf->set_scenario_data(scenario_row::scenario_id, vkf_value_c("4242"), true));
  conf->set_header(5, conf->product(), conf->application(), false);
  ASSERT_TRUE(conf->set_host_data(host_row::spool_directory, 1, vkf_value_c("C:/spool")));
  const std::string sta = host(replica_dir + "/journal_history.sta");
  // The state file is captured before the second history opens. Equal bytes at the end show that
  // opening and summarising in query mode left it alone.
  const std::string before = content_of(sta);
  journal_history_manager_c recovery(conf.get(), 1);
  EXPECT_EQ(recovery.directory(), replica_dir);
  EXPECT_EQ(recovery.repository()->mode(), journal_history_repository_c::query);
  EXPECT_FALSE(recovery.repository()->is_appending());
  reply_s r;
  rewind_list_request_s req;
  ASSERT_TRUE(recovery.make_undo_events_list(0, req, r.gen.get()));
  EXPECT_EQ(r.attr("rewind_point_summary", "total"), "15");
  EXPECT_EQ(content_of(sta), before);
}

// Undo journals dropped by the retention limits take their events out of the
// history: the summary's first time and count move forward with them.
TEST_F(journal_history_manager_test, DroppedUndoJournalsCutTheHistory) {
  // Set before make_manager(), so the new manager starts under the limit.
  ASSERT_TRUE(conf->set_host_data(host_row::max_disk_size, replica, vkf_value_c("1")));
  make_manager();
  // The file exists up front, so even the first overwrite has 600 KB of earlier content to keep
  // for undo.
  std::ofstream(d_path("big.bin")) << std::string(600 * 1024, 'o');
  std::vector<int64_t> times;
  for (int i = 0; i < 3; ++i) {
    events_t l;
    write_data(l, "/big.bin", 0, std::string(600 * 1024, char('a' + i)));
    l.back()->time = 1704067200 + next_id;
    // Only the first event's time is noted, because start_time must be that of the oldest journal
    // still kept.
    times.push_back(static_cast<int64_t>(l.back()->time));
    write_data(l, "/small.txt", 0, "v" + std::to_string(i));
    l.back()->time = 1704067200 + next_id;
    write_journal(c_path("big.jnl"), l);
    ASSERT_TRUE(apply("big.jnl"));
    auto r = ask(0);
    // Each dropped undo journal takes its two events with it.
    const size_t kept = manager->undo_manager()->listed();
    EXPECT_EQ(r.attr("rewind_point_summary", "total"), std::to_string(2 * kept)) << i;
    // With i = 2 and one journal kept, the index is 2 + 1 - 1 = 2, the newest journal; with two
    // kept it would be 1.
    EXPECT_EQ(r.attr("rewind_point_summary", "start_time"), std::to_string(times[i + 1 - kept])) << i;
  }
  EXPECT_EQ(manager->undo_manager()->listed(), 1u);
}

TEST_F(journal_history_manager_test, AppendsRequestsAndCutsArriveAtOnce) {
  const auto first = journal("a.jnl", 40, 5);
  ASSERT_TRUE(apply("a.jnl"));
  std::atomic<bool> done{false};
  // The command task: summaries, queries, pages and statuses while journals apply.
  std::thread command([&] {
    auto tree = filter_tree(R"(<flt mode="2"><p flt_str_val="*.txt"/></flt>)");
    while (!done.load()) {
      ask(0);
      ask(2, 0, 20);
      ask(1, -1, -1, tree->root());
      ask(3);
      ask(2, 0, 20);
    }
  });
  for (int i = 0; i < 6; ++i) {
    journal("b" + std::to_string(i) + ".jnl", 30, 7);
    ASSERT_TRUE(apply("b" + std::to_string(i) + ".jnl"));
  }
  // Cuts up to and including index 10, which is 11 records, while the command task is still
  // asking.
  EXPECT_TRUE(history()->remove_history_records_up_until(first[10]));
  done.store(true);
  // Joined before the last summary, so no other request can change the selection or the count.
  command.join();
  auto r = ask(0);
  // 40 + 8 and 6 x (30 + 4) appended, the first 11 cut.
  EXPECT_EQ(r.attr("rewind_point_summary", "total"), std::to_string(48 + 6 * 34 - 11));
}

}  // namespace
}  // namespace executor_test
