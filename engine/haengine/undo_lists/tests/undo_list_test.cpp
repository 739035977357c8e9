// Undo lists: the answers' chunks, the filter's selection, the points and the
// event-list file.
#include <functional>

#include "journal/execute_events.h"
#include "trace_capture_scope.h"
#include "undo_list_fixture.h"

namespace undo_lists_test {
namespace {

// Feeds hand-made answer chunks to an undo list and checks what it holds, shows, exports and
// refuses. A test sets the filter first and then feeds events, because taking a chunk can also run
// the filter; after a later filter change on held events it calls apply_filter. Two orders meet
// here: at(i) and marks() run from the oldest event, while get_event(i) and the saved pages count
// the shown views from the newest. The rewind checks build on the selection, since a point's id,
// the event count, the exported ids and the consistency answer all depend on which views are
// selected.
class undo_list_test : public undo_list_fixture_c {};

// The copies are identical; chunk_text numbers them from its first id, and the tests tell them
// apart by that id alone.
std::vector<ev_s> writes(size_t n, const std::string& name = "a.txt") {
  return std::vector<ev_s>(n, wr(name, 0, 1));
}

TEST_F(undo_list_test, ChunksGoInFrontAndBadChunksChangeNothing) {
  // Newest chunk first: ids 201-300, then 101-200, then 1-100.
  for (uint64_t c = 0; c < 3; ++c) {
    // The chunks start at ids 201, 101 and 1 and name 2, 3 and 0 as the next one to ask for; 0
    // marks the last chunk.
    ASSERT_TRUE(feed(chunk_text(writes(100), 201 - 100 * c, c < 2 ? c + 2 : 0, 100 * (c + 1), 300), false));
    EXPECT_EQ(newest, 300u);
  }
  ASSERT_EQ(list->events().count(), 300);
  // Although the newest chunk came first, index i must hold id i + 1, so each older chunk has to
  // land before those already held.
  for (int64_t i : {0, 99, 100, 299}) EXPECT_EQ(at(i)->id(), uint64_t(i + 1)) << i;
  EXPECT_EQ(list->events()[300], nullptr);
  struct case_s {
    const char* what;
    std::string text;
    const char* trace;
  };
  // Every generated chunk names 5 as its successor, so more turning false comes from the failure
  // and not from a normal end of the list. The huge Nm still fits a signed 64-bit number, so it
  // reads as a valid count and has to be compared with the children present.
  const std::vector<case_s> bad = {
      {"fewer children than Nm", chunk_text(writes(2), 900, 5, 2, 10, 3), "Chunk of 3 events holds 2"},
      {"Nm beyond any allocation", chunk_text(writes(2), 900, 5, 2, 10, 4000000000000000000), "holds 2"},
      {"a type the journal does not know", chunk_text({ev_s(30, "x")}, 900, 5, 2, 10), "Unknown zkfs event type 30"},
      {"a type without a view", chunk_text({ev_s(11, "x")}, 900, 5, 2, 10),
       "Unable to create event rewind instance for event type Change State."},
      {"a view without its keys", chunk_text({ev_s(2, "x")}, 900, 5, 2, 10),
       "Unable to read event rewind view from xml. Event type Write."},
      {"no type", "<answer><EvLst Nm=\"1\"><ev i=\"1\"/></EvLst></answer>", "Missing event type in xml"},
  };
  for (const auto& c : bad) {
    // A new capture for each case keeps an earlier case's message from satisfying this one's
    // check.
    trace_capture_c trace;
    EXPECT_FALSE(feed(c.text)) << c.what;
    EXPECT_FALSE(more) << c.what;
    EXPECT_TRUE(trace.holds(c.trace)) << c.what << ": " << trace.text();
    EXPECT_EQ(list->events().count(), 300) << c.what;
  }
  // An answer with no EvLst at all is an error, unlike the EvLst of zero events below.
  EXPECT_FALSE(feed("<answer/>"));
  // Nothing in the chunk: taken, nothing changes.
  EXPECT_TRUE(feed("<answer><EvLst Nm=\"0\" Rc=\"0\"/></answer>"));
  EXPECT_EQ(list->events().count(), 300);
  // No message starts over.
  ASSERT_TRUE(list->add_events_and_get_new_command(&next, nullptr, &more, error, true, &newest));
  // With more true and next 0 the list is ready for a loading loop to ask for its first chunk.
  EXPECT_TRUE(more);
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(list->events().count(), 0);
}

TEST_F(undo_list_test, ProgressAndTheShownIndexFollowTheChunks) {
  ASSERT_TRUE(feed(chunk_text(writes(100), 201, 2, 100, 300)));
  EXPECT_TRUE(more);
  EXPECT_EQ(next, 2u);
  // 100 of 300 events have arrived.
  EXPECT_NEAR(list->progress(), 33.33, 0.01);
  const event_rewind_view_c* newest_view = list->get_event(0);
  ASSERT_NE(newest_view, nullptr);
  EXPECT_EQ(newest_view->id(), 300u);
  ASSERT_TRUE(feed(chunk_text(writes(100), 101, 3, 200, 300), false));
  // A hundred older events now sit in front of this view, yet shown index 0 must still lead to the
  // same object. The chunk fed with false is held but not shown, so index 100 stays null until the
  // last chunk brings the count to 300.
  EXPECT_EQ(list->get_event(0), newest_view);
  EXPECT_EQ(list->get_event(99)->id(), 201u);
  EXPECT_EQ(list->get_event(100), nullptr);
  ASSERT_TRUE(feed(chunk_text(writes(100), 1, 0, 300, 300)));
  EXPECT_FALSE(more);
  EXPECT_EQ(list->progress(), 100.0f);
  EXPECT_EQ(list->shown_count(), 300);
  // Times never decrease with the index inside a chunk.
  std::vector<ev_s> late = writes(2);
  // The older event claims time 500 but must read 100: it is lowered to fit the newer one, rather
  // than the newer one being raised.
  late[0].time = 500;
  ASSERT_TRUE(feed_all(late));
  EXPECT_EQ(at(0)->time(), 100u);
}

TEST_F(undo_list_test, LargeListsAreFilteredAfterATenthHasArrived) {
  // 24 chunks of 1000; the filter runs on each while the list holds at most
  // 20000 events, then only after a tenth of the list has come anew.
  std::vector<int64_t> shown;
  for (uint64_t c = 0; c < 24; ++c) {
    const uint64_t first = 23001 - 1000 * c;
    ASSERT_TRUE(feed(chunk_text(writes(1000), first, c < 23 ? c + 2 : 0, 1000 * (c + 1), 24000)));
    shown.push_back(list->shown_count());
  }
  EXPECT_EQ(shown[19], 20000);
  EXPECT_EQ(shown[20], 20000);  // 21000 held, 1000 new
  EXPECT_EQ(shown[21], 20000);  // 2000 new of 22000
  // A tenth of 23000 is 2300, which the 3000 waiting events exceed; one chunk earlier, 2000 fell
  // short of 2200.
  EXPECT_EQ(shown[22], 23000);  // 3000 new of 23000
  // Only 1000 events are new since the last filtering, so it is the end of the list that forces
  // this run.
  EXPECT_EQ(shown[23], 24000);  // the last chunk
}

TEST_F(undo_list_test, TheFilterSelects) {
  using setup_t = std::function<void(undo_filter_c&)>;
  struct case_s {
    const char* what;
    std::vector<ev_s> events;
    setup_t setup;
    // One character per event, oldest first: S is shown, R is removed by time, type, root
    // directory or full path, and a dot is left out by the file patterns or the rename rules.
    const char* marks;
  };
  auto patterns = [](int mode) {
    return [mode](undo_filter_c& f) {
      f.file_pattern_mode = mode;
      f.add_filter("*.doc");
    };
  };
  // The closure keeps only the pointer, which stays valid until the setup runs because the callers
  // pass string literals.
  auto paths = [](int mode, const char* path) {
    return [mode, path](undo_filter_c& f) {
      f.full_path_mode = mode;
      f.add_full_path(path, true);
    };
  };
  // Events without a file, such as usr(), pass the root and pattern filters in both modes.
  // Following a rename has limits: once a.tmp is removed, a later write to that name is another
  // file and gets a dot; going back, the search stops at the create, so the write before it gets a
  // dot too. The followed name x* matches d/X* but not xyz, so the last path component is compared
  // literally and without regard to case.
  const std::vector<case_s> cases = {
      {"no filter", {wr("a", 0, 1), ev_s(0, "b"), usr()}, [](undo_filter_c&) {}, "SSS"},
      {"minimum time",
       {ev_s(0, "a", 1, false, 50), ev_s(0, "b", 1, false, 150)},
       [](undo_filter_c& f) { f.min_time = 100; },
       "RS"},
      {"excluded type", {wr("a", 0, 1), ev_s(0, "b")}, [](undo_filter_c& f) { f.exclude_event_type(2); }, "RS"},
      {"excluded root directory",
       {ev_s(0, "a", 0), ev_s(0, "b", 1), usr()},
       [](undo_filter_c& f) { f.exclude_root_dir(0); },
       "RSS"},
      {"full path kept", {ev_s(0, "keep/a"), ev_s(0, "other/b"), ev_s(0, "keep", 0)}, paths(2, "D:/data/keep"), "SRR"},
      {"full path dropped", {ev_s(0, "keep/a"), ev_s(0, "other/b")}, paths(3, "D:/data/keep"), "RS"},
      {"full path through the second name",
       {ren("pub/a", "secret/a"), ren("pub/b", "pub/c")},
       paths(3, "D:/data/secret"),
       "RS"},
      {"absolute names", {ev_s(0, "D:/data/keep/a", 255), ev_s(0, "C:/x", 255)}, paths(2, "D:/data/keep"), "SR"},
      {"patterns kept", {ev_s(0, "d/a.doc"), ev_s(0, "d/b.txt"), usr(), app()}, patterns(2), "S.SS"},
      {"patterns inverted", {ev_s(0, "d/a.doc"), ev_s(0, "d/b.txt"), usr(), app()}, patterns(3), ".SSS"},
      {"inversion keeps removed views out",
       {ev_s(0, "a.txt", 0), ev_s(0, "b.txt")},
       [](undo_filter_c& f) {
         // a.txt does not match *.doc, so inversion alone would select it; the excluded root
         // directory has to win.
         f.file_pattern_mode = 3;
         f.add_filter("*.doc");
         f.exclude_root_dir(0);
       },
       "RS"},
      {"a rename followed forward",
       {ev_s(0, "a.doc"), ren("a.doc", "a.tmp"), wr("a.tmp", 0, 1), ev_s(5, "a.tmp"), wr("a.tmp", 0, 1)},
       patterns(2),
       "SSSS."},
      {"a followed name is a name, not a pattern",
       {ev_s(0, "a.doc"), ren("a.doc", "x*"), wr("xyz", 0, 1), wr("d/X*", 0, 1)},
       patterns(2),
       "SS.S"},
      {"a rename followed on through another",
       {ren("a.doc", "b.tmp"), ren("b.tmp", "c.tmp"), wr("c.tmp", 0, 1)},
       patterns(2),
       "SSS"},
      {"a rename followed back to a create",
       {wr("a.tmp", 0, 1), ev_s(0, "a.tmp"), wr("a.tmp", 0, 1), wr("c.tmp", 0, 1),
        ren("a.tmp", "a.doc")},
       patterns(2),
       ".SS.S"},
      {"back through an older rename, same root only",
       {ev_s(0, "b.tmp"), ev_s(0, "a.tmp", 0), ren("b.tmp", "a.tmp"), ren("a.tmp", "a.doc")},
       patterns(2),
       "S.SS"},
      {"directory removes and renames stay out",
       {ev_s(5, "docs", 1, true), ren("new", "old", true), ev_s(0, "docs/a.doc")},
       patterns(2),
       "..S"},
  };
  for (const auto& c : cases) {
    // The setups only add to the filter, so the previous case's patterns and paths must go along
    // with its events.
    list->clear(true);
    c.setup(list->filter());
    ASSERT_TRUE(feed_all(c.events)) << c.what << " " << error.c_str();
    EXPECT_EQ(marks(), c.marks) << c.what;
    EXPECT_EQ(list->shown_count(), int64_t(std::count(c.marks, c.marks + strlen(c.marks), 'S'))) << c.what;
  }
  // Other views than the events view.
  const std::vector<std::pair<int, const char*>> views = {
      {2, "DB events view unsupported"}, {3, "File events view unsupported"}, {7, "Internal error: unknown filter view 7"}};
  for (const auto& [view, text] : views) {
    list->filter().view = view;
    error.truncate(0);
    EXPECT_FALSE(list->apply_filter(error));
    EXPECT_STREQ(error.c_str(), text);
  }
}

TEST_F(undo_list_test, PointsAndTheEventListFile) {
  // ids 1..6: a.doc, b.txt, mark, a.doc, b.txt, mark
  const std::vector<ev_s> events = {wr("a.doc", 0, 1), wr("b.txt", 0, 1), usr(),
                                    wr("a.doc", 1, 1), wr("b.txt", 1, 1), usr()};
  list->filter().file_pattern_mode = 2;
  list->filter().add_filter("*.doc");
  ASSERT_TRUE(feed_all(events));
  EXPECT_EQ(marks(), "S.SS.S");
  EXPECT_TRUE(list->need_to_export_files());
  EXPECT_EQ(list->id_to_rewind_to(at(2)), 4u);  // the mark: the first selected newer event
  EXPECT_EQ(list->id_to_rewind_to(at(5)), 0u);  // nothing newer
  // A file event chosen as the point is undone itself, so it answers its own id 4, whereas the
  // mark with id 3 answers the next selected one.
  EXPECT_EQ(list->id_to_rewind_to(at(3)), 4u);
  EXPECT_EQ(list->id_to_rewind_to(nullptr), 0u);
  // From id 4 on, 4 and 6 are selected and 5 is not; from id 1 on, they are 1, 3, 4 and 6.
  EXPECT_EQ(list->num_events_to_execute(4), 2u);
  EXPECT_EQ(list->num_events_to_execute(1), 4u);
  auto ids_of = [&](uint64_t id) {
    const std::string path = c_path("ids");
    EXPECT_TRUE(list->export_id_file(path.c_str(), id));
    read_execute_events_c r;
    EXPECT_TRUE(r._init(path.c_str(), true));
    std::vector<uint64_t> out;
    // Zero ends the reading, so it cannot serve as an event id in the file.
    for (uint64_t i = r.read_next(); i != 0; i = r.read_next()) out.push_back(i);
    return out;
  };
  // The ids come newest first, the order in which changes have to be undone.
  EXPECT_EQ(ids_of(1), (std::vector<uint64_t>{6, 4, 3, 1}));
  // A point-only view as the point is not undone itself.
  EXPECT_EQ(ids_of(3), (std::vector<uint64_t>{6, 4}));
  EXPECT_FALSE(list->export_id_file(c_path("no/such/dir/ids").c_str(), 1));
  // A time window and excluded types need no file.
  list->filter().clear();
  list->filter().min_time = 50;
  list->filter().exclude_event_type(2);
  EXPECT_FALSE(list->need_to_export_files());

  // Pages of the shown views, newest first; pages past the end hold what is there.
  list->filter().clear();
  ASSERT_TRUE(list->apply_filter(error));
  utl_stream_c out;
  // Shown index 0 is id 6, so a page starting at 4 begins with id 2 and finds two views where five
  // were asked for.
  ASSERT_TRUE(list->save_to_buffer(out, 4, 5));
  const std::string page = out.c_str();
  EXPECT_NE(page.find("<undo_list>"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(ID="2")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(ID="1")"), std::string::npos) << page;
  EXPECT_EQ(page.find(R"(ID="3")"), std::string::npos) << page;
  // A start past the end still succeeds with an empty undo_list element, and nothing of the
  // earlier page may remain in the reused buffer.
  ASSERT_TRUE(list->save_to_buffer(out, 10, 2));
  EXPECT_EQ(std::string(out.c_str()).find("<event"), std::string::npos) << out.c_str();
  EXPECT_NE(std::string(out.c_str()).find("undo_list"), std::string::npos) << out.c_str();
}

TEST_F(undo_list_test, PartialRewindsAcrossDirectoryChanges) {
  list->filter().file_pattern_mode = 2;
  list->filter().add_filter("*.doc");
  // A selected directory rename above an unselected file inside it.
  ASSERT_TRUE(feed_all({wr("x.doc/a.txt", 0, 1), ren("old.doc", "x.doc", true), wr("x.doc/b.txt", 0, 1)}));
  EXPECT_EQ(marks(), ".S.");
  // Rewinding to the rename would undo it and take x.doc away, while the later write to
  // x.doc/b.txt stays in force. From index 2 on, nothing selected is left to undo.
  EXPECT_FALSE(list->is_consistent(at(1)));
  EXPECT_TRUE(list->is_consistent(at(2)));
  // A selected file below an unselected directory remove.
  ASSERT_TRUE(feed_all({wr("docs/a.doc", 0, 1), ev_s(5, "docs", 1, true), wr("c.doc", 0, 1)}));
  EXPECT_EQ(marks(), "S.S");
  // The write to docs/a.doc would be undone while the removal of docs stays, leaving the file no
  // directory to return to.
  EXPECT_FALSE(list->is_consistent(at(0)));
  EXPECT_TRUE(list->is_consistent(at(2)));
  // ... in another root directory it does not matter.
  ASSERT_TRUE(feed_all({wr("docs/a.doc", 0, 1, 0), ev_s(5, "docs", 1, true)}));
  EXPECT_TRUE(list->is_consistent(at(0)));
  // Without file patterns every rewind is consistent.
  list->filter().clear();
  ASSERT_TRUE(feed_all({wr("docs/a.doc", 0, 1), ev_s(5, "docs", 1, true)}));
  // Both events are selected now, so the directory comes back before the write inside it is
  // undone.
  EXPECT_TRUE(list->is_consistent(at(0)));
  EXPECT_FALSE(list->is_consistent(nullptr));
}

TEST_F(undo_list_test, APathThatDoesNotFitMatchesNoListedPath) {
  const std::string deep(5000, 'a');
  list->filter().full_path_mode = 3;
  list->filter().add_full_path("D:/data/keep", true);
  {
    trace_capture_c trace;
    ASSERT_TRUE(feed_all({ev_s(0, deep), ev_s(0, "keep/a")}));
    EXPECT_TRUE(trace.holds("Path of event 1 does not fit")) << trace.text().substr(0, 400);
  }
  EXPECT_EQ(marks(), "SR");
  // The same held events are filtered again. An event that matches no listed path is kept by mode
  // 3, which drops matches, and removed by mode 2, which keeps only matches.
  list->filter().full_path_mode = 2;
  ASSERT_TRUE(list->apply_filter(error));
  EXPECT_EQ(marks(), "RS");
}

}  // namespace
}  // namespace undo_lists_test
