// Which opens keep a node's pages and which pages a change drops, and when.
#include "vazed/kept_pages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait_for.h"

namespace {

using vazed::kept_pages_c;

std::mutex g_mu;
std::vector<std::string> g_drops;  // "node@offset+length"
std::vector<std::thread::id> g_droppers;  // the thread of each

void record_drop(fuse_session*, uint64_t node, off_t offset, off_t length) {
  std::lock_guard<std::mutex> g(g_mu);
  g_drops.push_back(std::to_string(node) + "@" + std::to_string(offset) + "+" + std::to_string(length));
  g_droppers.push_back(std::this_thread::get_id());
}

std::vector<std::string> drops() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_drops;
}

// The drops a thread made itself: the drop thread's may come at any time.
std::vector<std::string> drops_made_by(std::thread::id t) {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<std::string> out;
  for (size_t i = 0; i < g_drops.size(); ++i)
    if (g_droppers[i] == t) out.push_back(g_drops[i]);
  return out;
}

struct stat file(ino_t ino, off_t size, long mtime, long ctime) {
  struct stat st {};
  st.st_dev = 8;
  st.st_ino = ino;
  st.st_size = size;
  st.st_mtim.tv_sec = mtime;
  st.st_ctim.tv_sec = ctime;
  return st;
}

// The drop of node 9 waits until the gate opens: the drops queued behind it wait too.
std::condition_variable g_gate_cv;
bool g_gate_open = true;

void gated_drop(fuse_session* se, uint64_t node, off_t offset, off_t length) {
  if (node == 9) {
    std::unique_lock<std::mutex> lock(g_mu);
    g_gate_cv.wait(lock, [] { return g_gate_open; });
  }
  record_drop(se, node, offset, length);
}

void set_gate(bool open) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_gate_open = open;
  }
  g_gate_cv.notify_all();
}

// Any non-null session: the drops only pass it on.
fuse_session* const session = reinterpret_cast<fuse_session*>(&g_mu);

class kept_pages_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> g(g_mu);
    g_drops.clear();
    g_droppers.clear();
  }
};

TEST_F(kept_pages_test, an_open_keeps_the_pages_while_the_file_below_is_as_its_node_last_saw_it) {
  struct case_s {
    const char* what;
    struct stat second;
    bool kept;
  };
  const struct stat first = file(5, 100, 10, 10);
  const case_s cases[] = {
      {"unchanged", first, true},
      {"another size", file(5, 101, 10, 10), false},
      {"another modification time", file(5, 100, 11, 10), false},
      {"its times set back after a change (the change time tells)", file(5, 100, 10, 12), false},
      {"another file put in its place", file(6, 100, 10, 10), false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    kept_pages_c pages(record_drop);
    pages.start(session);
    EXPECT_FALSE(pages.opened(1, first)) << "a node's first open has no pages of its file";
    pages.closed(1);
    EXPECT_EQ(pages.opened(1, c.second), c.kept);
    pages.closed(1);
    // Whatever the second open found, the node's pages are its file's again.
    EXPECT_TRUE(pages.opened(1, c.second));
  }
  EXPECT_TRUE(drops().empty());
}

// Node 1 and node 2 are two names of one file, node 3 another file; node 1 changes it.
TEST_F(kept_pages_test, a_change_drops_the_pages_of_the_files_other_nodes_and_its_own_where_the_kernel_does_not) {
  struct case_s {
    const char* what;
    kept_pages_c::how_e how;
    std::vector<std::string> at_once;  // before changed returns
    std::vector<std::string> after;    // also, soon after
  };
  const case_s cases[] = {
      {"a direct write", kept_pages_c::how_e::direct_write, {"1@4096+8192", "2@0+0"}, {}},
      {"a cached write (its pages locked by the kernel)", kept_pages_c::how_e::cached_write, {}, {"2@0+0"}},
      {"a cut", kept_pages_c::how_e::resized, {"2@0+0"}, {}},
      {"its attributes", kept_pages_c::how_e::attributes, {}, {}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    kept_pages_c pages(record_drop);
    pages.start(session);
    const struct stat before = file(5, 100, 10, 10), after = file(5, 100, 11, 11);
    pages.opened(1, before);
    pages.opened(2, before);
    pages.opened(3, file(7, 100, 10, 10));
    pages.changed(1, after, c.how, 4096, 8192);
    EXPECT_EQ(drops_made_by(std::this_thread::get_id()), c.at_once);
    std::vector<std::string> all = c.at_once;
    all.insert(all.end(), c.after.begin(), c.after.end());
    EXPECT_TRUE(ha_test::wait_for([&] { return drops() == all; })) << drops().size();
    pages.stop();
    EXPECT_EQ(drops(), all) << "nothing else is dropped";
    // The changing node's pages are the file's after the change; the others'
    // were dropped, so their next open drops what they read since.
    pages.closed(1);
    pages.closed(2);
    EXPECT_TRUE(pages.opened(1, after));
    EXPECT_FALSE(pages.opened(2, after));
  }
}

// A change by name reaches the file the name leads to now: a node whose
// pages are of the file that was there before keeps none of them.
TEST_F(kept_pages_test, a_change_through_a_node_whose_file_was_replaced_below_stamps_nothing) {
  kept_pages_c pages(record_drop);
  pages.start(session);
  pages.opened(1, file(5, 100, 10, 10));
  pages.closed(1);
  for (const auto how : {kept_pages_c::how_e::attributes, kept_pages_c::how_e::resized}) {
    pages.changed(1, file(6, 100, 12, 12), how, 0, 0);
    EXPECT_FALSE(pages.opened(1, file(6, 100, 12, 12)));
    pages.closed(1);
    pages.opened(1, file(5, 100, 10, 10));
    pages.closed(1);
  }
}

// Nodes 9 and 10 name file 5, nodes 1 and 2 file 6. A cached write through 10
// holds the drops' thread at node 9, so a cached write's drop of node 2 waits
// behind it.
class kept_pages_queued_test : public kept_pages_test {
 protected:
  void SetUp() override {
    kept_pages_test::SetUp();
    pages.start(session);
    for (const uint64_t node : {9, 10}) pages.opened(node, file(5, 100, 10, 10));
    for (const uint64_t node : {1, 2}) pages.opened(node, file(6, 100, 10, 10));
    set_gate(false);
    pages.changed(10, file(5, 100, 11, 11), kept_pages_c::how_e::cached_write, 0, 100);
    EXPECT_TRUE(ha_test::wait_for([&] { return pages.dropping() == 9; }));
    pages.changed(1, file(6, 100, 11, 11), kept_pages_c::how_e::cached_write, 0, 100);
  }
  void TearDown() override { set_gate(true); }
  kept_pages_c pages{gated_drop};
};

TEST_F(kept_pages_queued_test, an_open_that_finds_its_pages_unfit_makes_its_queued_drop_before_its_answer) {
  pages.closed(2);
  EXPECT_FALSE(pages.opened(2, file(6, 100, 11, 11)));
  EXPECT_EQ(drops(), std::vector<std::string>{"2@0+0"});
  // What node 2 reads from here on is the file's: a drop made now would take it.
  set_gate(true);
  pages.stop();
  EXPECT_EQ(drops(), (std::vector<std::string>{"2@0+0", "9@0+0"}));
}

TEST_F(kept_pages_queued_test, a_change_through_a_node_whose_drop_waits_leaves_its_pages_unfit) {
  // Node 2's own write mends the pages it wrote, not the rest node 1's write left old.
  pages.changed(2, file(6, 100, 12, 12), kept_pages_c::how_e::cached_write, 0, 10);
  pages.closed(2);
  EXPECT_FALSE(pages.opened(2, file(6, 100, 12, 12)));
}

// Adopted inside a cached write whose pages the kernel holds locked: a drop
// made or waited for there would wait for that very write.
TEST_F(kept_pages_queued_test, an_adopting_request_drops_nothing_and_leaves_pages_that_wait_for_a_drop_unfit) {
  pages.adopted(2, file(6, 100, 11, 11));
  EXPECT_TRUE(drops().empty());
  pages.closed(2);
  pages.closed(2);
  EXPECT_FALSE(pages.opened(2, file(6, 100, 11, 11)));
}

TEST_F(kept_pages_test, a_node_no_handle_holds_is_forgotten_past_the_bound_its_pages_dropped) {
  kept_pages_c pages(record_drop, 2);
  pages.start(session);
  pages.opened(1, file(5, 1, 1, 1));
  pages.closed(1);
  pages.opened(2, file(6, 1, 1, 1));  // still open
  EXPECT_TRUE(pages.any());
  pages.opened(3, file(7, 1, 1, 1));
  ASSERT_TRUE(ha_test::wait_for([&] { return drops().size() == 1; }));
  EXPECT_EQ(drops()[0], "1@0+0");
  EXPECT_FALSE(pages.opened(1, file(5, 1, 1, 1))) << "a forgotten node's open keeps nothing";
  // A change of a file no node knows looks at nothing.
  kept_pages_c none(record_drop);
  EXPECT_FALSE(none.any());
}

}  // namespace
