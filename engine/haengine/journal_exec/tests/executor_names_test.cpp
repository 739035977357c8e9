/*
 * Checks how the executor turns an event's name and root index into a full path, and how it finds
 * the root that holds a given full path. A root index without a configured directory is refused
 * with a trace message and fails the event with error 3.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor_fixture.h"
#include "trace_capture_scope.h"

namespace executor_test {
namespace {

class executor_names_test : public executor_fixture_c {};

TEST_F(executor_names_test, FullNamesOfEventNames) {
  struct case_s {
    const char* name;
    uint64_t root;
    const char* full;  // null: refused
  } cases[] = {
      {"/name", 0, "C:/name"},
      {"name", 0, "C:/name"},
      {"/sub/a.txt", 1, "D:/data/sub/a.txt"},
      {"E:/elsewhere/x", 0xFFFF, "E:/elsewhere/x"},
      {"/x", 7, nullptr},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    char out[event_executor_c::max_path];
    trace_capture_c trace;
    const bool ok = ex->_combine_full_name(c.name, c.root, out);
    ASSERT_EQ(ok, c.full != nullptr);
    if (ok) {
      EXPECT_STREQ(out, c.full);
    } else {
      EXPECT_TRUE(trace.holds("Unable to retrieve root dir path from configuration: root index 7, host index 2."));
    }
  }
}

TEST_F(executor_names_test, TheDeepestRootHoldsAPath) {
  // Root 0 now lies inside root 1, so a path can be under both. The executor is made anew after
  // the change of configuration.
  ASSERT_TRUE(conf->set_root_dir(0, replica, root_dir_c("D:/data/sub")));
  ex = make_executor();
  struct case_s {
    const char* path;
    bool found;
    uint64_t index;
    const char* root;
  } cases[] = {
      {"D:/data/sub/a.txt", true, 0, "D:/data/sub"},
      {"d:/DATA\\x.txt", true, 1, "D:/data"},
      {"D:/data", false, 0, ""},
      {"D:/database/x", false, 0, ""},
      {"D:/data/subway/x", true, 1, "D:/data"},
  };
  // The longest root wins, but only on whole components: "D:/data/subway/x" belongs to "D:/data",
  // not to "D:/data/sub". Case and the kind of slash do not matter, and a root is not held by
  // itself.
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.path);
    // A start value that no case expects, so an index left unset is noticed.
    uint64_t index = 99;
    std::string root;
    EXPECT_EQ(ex->find_root_path(c.path, &index, &root), c.found);
    if (c.found) {
      EXPECT_EQ(index, c.index);
      EXPECT_EQ(root, c.root);
    }
  }
}

TEST_F(executor_names_test, AnIndexWithoutARootFailsItsEvent) {
  auto e = create_ev("/x", 5, mode_file);
  trace_capture_c trace;
  EXPECT_FALSE(e->execute(ex.get()));
  EXPECT_TRUE(trace.holds("Unable to retrieve root dir path from configuration: root index 5, host index 2."));
  EXPECT_EQ(ex->last_error(), 3u);
}

}  // namespace
}  // namespace executor_test
