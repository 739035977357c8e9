// A partial rewind of a real replica tree: journals with undo applied by the
// replica journal manager, the undo journals' rewind-list answers fed to an
// undo list, a filter chosen, the event-list file exported and executed.
#include <fstream>

#include "undo_fixture.h"
#include "undo_lists/undo_list.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

namespace undo_lists_test {
namespace {

using events_t = std::vector<std::unique_ptr<journal_event_c>>;
using executor_test::tree_t;

class undo_list_rewind_test : public executor_test::undo_fixture_c {
 protected:
  void SetUp() override {
    undo_fixture_c::SetUp();
    // Answers of three events: the list is built from many chunks.
    std::ofstream(_root + "/haengine.cfg") << "NumUndoPointsInList = 3\n";
    ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
    make_manager();
    std::filesystem::create_directories(d_path("docs"));
    std::filesystem::create_directories(c_path("r0"));
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {d_path("docs/a.doc"), "a0"}, {d_path("docs/b.txt"), "b0"}, {d_path("keep.doc"), "k0"},
             {c_path("r0/c.doc"), "c0"}})
      std::ofstream(path) << text;
    // The first journal ends with the point the user rewinds to.
    events_t first;
    write_data(first, "/docs/a.doc", 0, "a1");
    write_data(first, "/docs/b.txt", 0, "b1");
    write_root0(first, "/r0/c.doc", "c1");
    mark = add<usr_event_c>(first, 9, "mark1").event_id;
    write_journal(c_path("1.jnl"), first);
    ASSERT_TRUE(manager->execute_journal(c_path("1.jnl").c_str(), false));
    at_mark = trees();
    ASSERT_EQ(at_mark.count("C:c.doc") + at_mark.count("C:/c.doc"), 1u);
    events_t second;
    add<create_event_c>(second, 0, "/docs/new.doc").mode = executor_test::mode_file;
    write_data(second, "/docs/new.doc", 0, "n1");
    add<rename_event_c>(second, 6, "/keep.doc").set_second_name("/kept.doc", 1);
    write_data(second, "/docs/b.txt", 0, "b2");
    add<remove_event_c>(second, 5, "/r0/c.doc", 0);
    add<usr_event_c>(second, 9, "mark2");
    write_data(second, "/docs/a.doc", 0, "a2");
    write_data(second, "/docs/b.txt", 0, "b3");
    write_journal(c_path("2.jnl"), second);
    ASSERT_TRUE(manager->execute_journal(c_path("2.jnl").c_str(), false));
    at_end = trees();
  }
  void write_root0(events_t& l, const char* name, const std::string& bytes) {
    write_data(l, name, 0, bytes);
    l.back()->root_index = 0;
  }
  // Both roots' trees, the spool left out.
  tree_t trees() {
    tree_t out = snapshot(d_path(""));
    for (auto& [name, entry] : snapshot(c_path("r0"))) out["C:" + name] = entry;
    return out;
  }
  // Every answer of the undo journals into the list.
  void load(undo_list_c& list) {
    uint64_t next = 0, newest = 0;
    bool more = true;
    ASSERT_TRUE(list.add_events_and_get_new_command(&next, nullptr, &more, error, true, &newest));
    int chunks = 0;
    while (more) {
      xml_item_c answer("answer");
      ASSERT_TRUE(manager->undo_manager()->_get_undo_headers_info(next, &answer));
      ASSERT_TRUE(list.add_events_and_get_new_command(&next, &answer, &more, error, true, &newest)) << error.c_str();
      ASSERT_LT(++chunks, 100);
    }
    EXPECT_GT(chunks, 2);
    EXPECT_EQ(list.progress(), 100.0f);
  }
  const event_rewind_view_c* shown_with_id(undo_list_c& list, uint64_t id) {
    for (int64_t i = 0; i < list.shown_count(); ++i)
      if (list.get_event(i)->id() == id) return list.get_event(i);
    return nullptr;
  }

  cfg_file_c cfg;
  utl_stream_c error;
  uint64_t mark = 0;
  tree_t at_mark, at_end;
};

TEST_F(undo_list_rewind_test, TheChosenEventsAloneAreUndone) {
  undo_list_c list(conf.get(), executor_test::replica);
  list.filter().exclude_root_dir(0);
  list.filter().file_pattern_mode = 2;
  list.filter().add_filter("*.doc");
  load(list);
  ASSERT_TRUE(list.need_to_export_files());
  const event_rewind_view_c* point = shown_with_id(list, mark);
  ASSERT_NE(point, nullptr);
  EXPECT_TRUE(list.is_consistent(point));
  const uint64_t id = list.id_to_rewind_to(point);
  ASSERT_GT(id, mark);
  // The new file's create and write, the rename, the second mark and a.doc's last write.
  EXPECT_EQ(list.num_events_to_execute(id), 5u);
  const std::string ids = c_path("ids");
  ASSERT_TRUE(list.export_id_file(ids.c_str(), id));
  ASSERT_TRUE(manager->execute_by_list(ids.c_str()));
  // The .doc files of the data root are back as they were at the mark; b.txt
  // and the other root stay as the journals left them.
  tree_t want = at_end;
  for (const char* name : {"docs/a.doc", "docs/new.doc", "keep.doc", "kept.doc"}) {
    want.erase(name);
    if (at_mark.count(name)) want[name] = at_mark.at(name);
  }
  const tree_t got = trees();
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_file(d_path("docs/a.doc")), "a1");
  EXPECT_EQ(read_file(d_path("docs/b.txt")), "b3");
  EXPECT_EQ(read_file(d_path("keep.doc")), "k0");
  EXPECT_FALSE(std::filesystem::exists(c_path("r0/c.doc")));
}

TEST_F(undo_list_rewind_test, AConsecutiveFilterRewindsToThePointsId) {
  undo_list_c list(conf.get(), executor_test::replica);
  list.filter().min_time = 1;
  list.filter().exclude_event_type(22);
  load(list);
  EXPECT_FALSE(list.need_to_export_files());
  const event_rewind_view_c* point = shown_with_id(list, mark);
  ASSERT_NE(point, nullptr);
  uint64_t id = list.id_to_rewind_to(point);
  ASSERT_GT(id, mark);
  ASSERT_TRUE(manager->execute_untill(&id));
  EXPECT_EQ(trees(), at_mark);
}

}  // namespace
}  // namespace undo_lists_test
