/*
 * Runs the executor with a small limit on open files and checks eviction, the notices sent at the
 * limit and below it, and how open files are saved and loaded. The limit and the count belong to
 * the whole process, while eviction stays within one executor and one root. The saved state is an
 * XML tree in which each open file is an entry, and loading drops entries whose name does not fit
 * their root index.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "executor_fixture.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace executor_test {
namespace {

class executor_limit_test : public executor_fixture_c {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // Half of 24 descriptors: a limit of 12, three quarters 9.
    std::ofstream(_root + "/open_files.cfg") << "limit = 24\n";
    // The configuration file has to be written before this half of the set-up for the limit to
    // apply.
    executor_fixture_c::SetUp_after_root();
  }
};

TEST_F(executor_limit_test, TheLimitEvictsOtherFilesOfTheSameRoot) {
  ASSERT_EQ(event_executor_c::process_open_file_limit(), 12);
  // Keeps the events alive to the end of the test, beyond the call that executed them.
  std::vector<std::unique_ptr<write_event_c>> writes;
  auto put = [&](const std::string& name, uint16_t root) {
    writes.push_back(write_ev(name.c_str(), root, 0, name));
    return writes.back()->execute(ex.get());
  };
  ASSERT_TRUE(put("/c0", 0));
  ASSERT_TRUE(put("/c1", 0));
  // Two files of root 0 and ten of root 1 make 12, which reaches the limit and sends the first
  // notice.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(put("/d" + std::to_string(i), 1));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, "IR00042");
  EXPECT_EQ(notices[0].params, std::vector<std::string>{"12"});
  observed.seen.clear();
  ASSERT_TRUE(put("/d10", 1));
  // The thirteenth open closed one other file of root 1, so the count stays at 12.
  EXPECT_EQ(event_executor_c::process_open_file_count(), 12);
  ASSERT_EQ(observed.count(4), 1);
  const std::string evicted = observed.seen[1].name;
  EXPECT_EQ(observed.seen[1].root, 1);
  // The file just opened must not be the one that gives way, or its write would lose its
  // descriptor.
  EXPECT_NE(evicted, "d10");
  EXPECT_EQ(notices.size(), 1u);
  // The one just opened and root 0's files stay open: writing them opens nothing.
  observed.seen.clear();
  ASSERT_TRUE(put("/d10", 1));
  ASSERT_TRUE(put("/c0", 0));
  EXPECT_EQ(observed.count(1), 0);
  // A second executor shares the count; it evicts only its own files.
  auto second = make_executor();
  auto w = write_ev("/other", 1, 0, "x");
  ASSERT_TRUE(w->execute(second.get()));
  // The second executor has no other file to evict, so the count goes over the limit, to 13.
  EXPECT_EQ(event_executor_c::process_open_file_count(), 13);
  second.reset();
  EXPECT_EQ(event_executor_c::process_open_file_count(), 12);
  // Falling to three quarters is told once.
  for (int i = 0; i <= 10; ++i) {
    // One of these eleven names was already evicted, and its close still succeeds. The other ten
    // take the count from 12 to 2, passing 9 once.
    auto c = std::make_unique<close_event_c>(("/d" + std::to_string(i)).c_str(), 1, 0);
    ASSERT_TRUE(c->execute(ex.get()));
  }
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].id, "IR00041");
  EXPECT_EQ(notices[1].params, std::vector<std::string>{"9"});
}

TEST_F(executor_limit_test, SavedStateGivesBackEveryOperator) {
  for (const char* n : {"/a", "/b/c"}) ASSERT_TRUE(write_ev(n, 1, 0, "x")->execute(ex.get()));
  ASSERT_TRUE(write_ev("/top", 0, 0, "y")->execute(ex.get()));
  xml_item_c saved("Executor");
  ASSERT_TRUE(ex->save_state(&saved));
  xml_item_c* files = xml_tree_find_child("Open_files", &saved);
  ASSERT_NE(files, nullptr);
  int n = 0;
  for (xml_item_c* c = files->first_child_item(); c; c = c->next_sibling_item())
    n += std::string(c->name()) == "OpenFile";
  // Two files under root 1 and one under root 0.
  EXPECT_EQ(n, 3);
  ASSERT_NE(xml_tree_find_child("Files_to_replace", &saved), nullptr);
  auto fresh = make_executor();
  ASSERT_TRUE(fresh->load_state(&saved));
  EXPECT_EQ(fresh->_num_open_files(), 3u);
  // A loaded operator is used by the next event on its path.
  ASSERT_TRUE(write_ev("/b/c", 1, 1, "z")->execute(fresh.get()));
  EXPECT_EQ(fresh->_num_open_files(), 3u);
  EXPECT_EQ(read_file(d_path("b/c")), "xz");
}

TEST_F(executor_limit_test, SavedNamesOutsideTheirRootAreDropped) {
  xml_tree_c doc;
  ASSERT_TRUE(
      doc.load_from_str("<?xml version=\"1.0\"?><Executor><Open_files>"
                        "<OpenFile OpenFileName=\"D:/data/ok.txt\" Root_index=\"1\"/>"
                        "<OpenFile OpenFileName=\"D:/data/../escape.txt\" Root_index=\"1\"/>"
                        "<OpenFile OpenFileName=\"D:/database/x\" Root_index=\"1\"/>"
                        "<OpenFile OpenFileName=\"C:/x\" Root_index=\"65535\"/>"
                        "<OpenFile OpenFileName=\"D:/data/x\" Root_index=\"0\"/>"
                        // nor the root itself, which would save as a name that does not load
                        "<OpenFile OpenFileName=\"D:/data/\" Root_index=\"1\"/>"
                        "</Open_files><Files_to_replace/></Executor>"));
  ASSERT_TRUE(ex->load_state(doc.root()));
  // Only ok.txt remains. "D:/data/../escape.txt" climbs out, "D:/database/x" merely begins with
  // the same letters, "D:/data/x" does not lie under root 0, and the entry with root index 65535
  // is dropped too.
  EXPECT_EQ(ex->_num_open_files(), 1u);
  xml_item_c none("Executor");
  // An element without the expected children fails to load, unlike one whose entries are merely
  // dropped.
  EXPECT_FALSE(ex->load_state(&none));
}

}  // namespace
}  // namespace executor_test
