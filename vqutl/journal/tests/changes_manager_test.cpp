// The change tree: change rules as a table of event sequences against the
// tree and its ordered events, transactions, the walk and the dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "journal/changes_manager.h"
#include "trace_capture_scope.h"

namespace {

// One line per item of the walk: kind, path, flags, blocks, truncations, zeroed ranges.
std::string describe(changes_manager_c& t) {
  std::string out;
  for (uint64_t r = 0; r < t.roots_num(); ++r) {
    for (dirty_item_c* i = t.first_dirty_item(r); i; i = t.next_dirty_item(r, i)) {
      // An item without a parent is the root directory itself. It has no path to print, so the
      // expected texts never hold it.
      if (!i->parent) continue;
      char flags[16];
      // The flags print in hexadecimal. The 24 of a created and written file joins the 20 that a
      // create alone leaves with the 4 of a write.
      std::snprintf(flags, sizeof flags, "%x", i->flags);
      out += (i->is_file() ? "F " : "D ") + std::to_string(r) + ":" + i->path() + " " + flags;
      if (i->is_file()) {
        auto* f = static_cast<dirty_file_c*>(i);
        // The map is tested for presence and not for bits, so a map left allocated with no bit set
        // would show as a bare " b" and fail the comparison.
        if (f->block_map) {
          out += " b";
          for (uint64_t b = f->block_map->first(); b != sparse_bitmap_c::no_bit; b = f->block_map->next())
            out += "," + std::to_string(b);
        }
        if (!f->truncate_sizes.empty()) {
          out += " t";
          for (int64_t s : f->truncate_sizes) out += "," + std::to_string(s);
        }
        // Ranges print as stored, in the order of the calls and unmerged, so overlapping ones stay
        // visible as separate pairs.
        for (auto& z : f->zero_ranges) out += " z" + std::to_string(z.first) + "-" + std::to_string(z.second);
      }
      out += "\n";
    }
  }
  return out;
}

std::string events(changes_manager_c& t) {
  std::string out;
  for (auto& e : t.ordered_events()) {
    // Whatever is neither a remove nor a rename prints as mkdir. A file's create gives no line in
    // the cases below; it shows only in the tree text.
    out += (e->kind == rrc_event_c::remove ? "rm " : e->kind == rrc_event_c::rename ? "mv " : "mkdir ");
    out += (e->is_dir ? "d " : "f ") + std::to_string(e->root_index) + ":" + e->path;
    if (e->kind == rrc_event_c::rename) out += " " + std::to_string(e->second_root_index) + ":" + e->second_path;
    out += "\n";
  }
  return out;
}

using ops_t = std::function<void(changes_manager_c&)>;

// One row of the table: the calls to make, then the whole text expected from describe and from
// events. Both texts are compared in full, so an extra item or event fails the row as surely as a
// missing one.
struct rule_case {
  const char* name;
  ops_t ops;
  const char* tree;
  const char* ordered;
};

TEST(ChangeTree, RulesGiveTheTreeAndOrderedEvents) {
  const rule_case cases[] = {
      {"overlapping writes share a block",
       [](changes_manager_c& t) {
         t.write_to_file(0, "f", 0, 10);
         t.write_to_file(0, "f", 5, 10);
       },
       "F 0:f 4 b,0\n", ""},
      {"an empty write only marks content", [](changes_manager_c& t) { t.write_to_file(0, "f", 3000, 0); },
       "F 0:f 4\n", ""},
      {"a write ending on a block boundary", [](changes_manager_c& t) { t.write_to_file(0, "f", 0, 2048); },
       "F 0:f 4 b,0,1\n", ""},
      {"repeated writes and one across blocks",
       [](changes_manager_c& t) {
         // With blocks of 1024 bytes, bytes 1023 and 1024 lie in blocks 0 and 1, and byte 5000
         // lies in block 4 (5000 / 1024). Repeating the write sets the same two bits again.
         for (int i = 0; i < 5; ++i) t.write_to_file(0, "f", 1023, 2);
         t.write_to_file(0, "f", 5000, 1);
       },
       "F 0:f 4 b,0,1,4\n", ""},
      {"truncations keep the partial block and record every size",
       [](changes_manager_c& t) {
         // The write marks blocks 0 to 3. Cutting at 1500 leaves block 0 and the partly kept block
         // 1; growing to 9000 adds a size but no blocks, since nothing was written there.
         t.write_to_file(0, "f", 0, 4096);
         t.truncate_file(0, "f", 1500);
         t.truncate_file(0, "f", 9000);
       },
       "F 0:f 4 b,0,1 t,1500,9000\n", ""},
      {"a truncation to 0 drops the block map",
       [](changes_manager_c& t) {
         t.write_to_file(0, "f", 0, 4096);
         t.truncate_file(0, "f", 0);
       },
       "F 0:f 4 t,0\n", ""},
      {"zeroed ranges stay apart from blocks",
       [](changes_manager_c& t) {
         // The middle call, with 0 as its last argument, succeeds in leaving no range, and the
         // overlapping first and third are kept as given.
         t.set_zero_data(0, "f", 0, 100);
         t.set_zero_data(0, "f", 50, 0);
         t.set_zero_data(0, "f", 50, 2000);
       },
       "F 0:f 4 z0-100 z50-2000\n", ""},
      {"parents are marked",
       [](changes_manager_c& t) { t.write_to_file(0, "a/b/f", 0, 1); },
       "D 0:a 2\nD 0:a/b 6\nF 0:a/b/f 4 b,0\n", ""},
      {"a created file carries the size 0",
       [](changes_manager_c& t) {
         // The create is recorded as a truncation to 0, which is where "t,0" comes from. The later
         // write adds block 0 and leaves that size in place.
         t.create_item(false, 0, "f");
         t.write_to_file(0, "f", 0, 1);
       },
       "F 0:f 24 b,0 t,0\n", ""},
      {"a created, written, removed file leaves a remove",
       [](changes_manager_c& t) {
         // The remove is recorded even though the file was created in this same tree. The
         // directory keeps the marks it got from the file after the file's item is gone.
         t.create_item(false, 0, "d/f");
         t.write_to_file(0, "d/f", 0, 100);
         t.remove_item(false, 0, "d/f");
       },
       "D 0:d 6\n", "rm f 0:d/f\n"},
      {"a created and removed directory leaves both events",
       [](changes_manager_c& t) {
         // The file written inside goes with its directory and gets no remove of its own.
         t.create_item(true, 0, "d");
         t.write_to_file(0, "d/f", 0, 1);
         t.remove_item(true, 0, "d");
       },
       "", "mkdir d 0:d\nrm d 0:d\n"},
      {"creating a written file again truncates it",
       [](changes_manager_c& t) {
         // The second create of a known file succeeds, drops its four blocks and records size 0,
         // but does not add the 20 of a new file. A directory differs: its second create is
         // refused and adds no second mkdir event.
         t.write_to_file(0, "f", 0, 4096);
         EXPECT_TRUE(t.create_item(false, 0, "f"));
         EXPECT_TRUE(t.create_item(true, 0, "d"));
         EXPECT_FALSE(t.create_item(true, 0, "d")) << "second directory create";
       },
       "F 0:f 4 t,0\nD 0:d 20\n", "mkdir d 0:d\n"},
      {"a renamed created file travels under its new name",
       [](changes_manager_c& t) {
         // No rename event is expected: the item moves to root 1 with its blocks and its created
         // flag, and its new parent is marked there.
         t.create_item(false, 0, "a");
         t.write_to_file(0, "a", 0, 10);
         t.rename_file(false, 0, "a", 1, "x/b");
       },
       "D 1:x 6\nF 1:x/b 24 b,0 t,0\n", ""},
      {"a renamed old file keeps its blocks and records the rename",
       [](changes_manager_c& t) {
         // Byte 2048 is the start of block 2. The second rename names a file the tree does not
         // hold: it gives an event but no item.
         t.write_to_file(0, "a", 2048, 10);
         t.rename_file(false, 0, "a", 0, "b");
         t.rename_file(false, 0, "c", 0, "d");
       },
       "F 0:b 4 b,2\n", "mv f 0:a 0:b\nmv f 0:c 0:d\n"},
      {"a renamed directory holding a created file",
       [](changes_manager_c& t) {
         // The mkdir keeps the name the directory had when it was made, so the events replay in
         // order: d first, then d to e. The file inside takes its new path from its parent and
         // needs no event.
         t.create_item(true, 0, "d");
         t.create_item(false, 0, "d/f");
         t.rename_file(true, 0, "d", 0, "e");
       },
       "D 0:e 26\nF 0:e/f 20 t,0\n", "mkdir d 0:d\nmv d 0:d 0:e\n"},
      {"a rename onto a held target removes the target first",
       [](changes_manager_c& t) {
         // The target's blocks 0 to 4 go with it; the surviving item has only the source's block
         // 0.
         t.write_to_file(0, "t", 0, 5000);
         t.write_to_file(0, "s", 0, 1);
         EXPECT_TRUE(t.rename_file(false, 0, "s", 0, "t"));
       },
       "F 0:t 4 b,0\n", "rm f 0:t\nmv f 0:s 0:t\n"},
      {"a change of case renames the item itself",
       [](changes_manager_c& t) {
         t.write_to_file(0, "Name", 0, 1);
         t.rename_file(false, 0, "Name", 0, "name");
       },
       "F 0:name 4 b,0\n", "mv f 0:Name 0:name\n"},
      {"attributes and security are flagged",
       [](changes_manager_c& t) {
         // The directory's 42 is its own 40 for properties plus 2 for a changed item below. The
         // file's 80 for security adds no 4 to the parent, unlike a content change.
         t.touch_properties(true, 0, "d");
         t.touch_acl(false, 0, "d/f");
       },
       "D 0:d 42\nF 0:d/f 80\n", ""},
      {"paths are normalised and bad ones refused",
       [](changes_manager_c& t) {
         EXPECT_TRUE(t.write_to_file(0, "/a//", 0, 1));
         EXPECT_TRUE(t.write_to_file(0, "b\\c", 0, 1));
         const std::string long_path(4096, 'x');
         // These are paths with nothing left after the slashes, paths that climb above the root,
         // and one of 4096 characters. The tree text then shows that refused calls left no item
         // behind.
         for (const char* bad : {"/", "", "//", "../x", "a/../../x", long_path.c_str()})
           EXPECT_FALSE(t.write_to_file(0, bad, 0, 1)) << bad;
         EXPECT_FALSE(t.write_to_file(2, "a", 0, 1));
         EXPECT_FALSE(t.rename_file(false, 0, "a", 2, "a"));
         EXPECT_FALSE(t.write_to_file(0, "a", -1, 1));
       },
       "F 0:a 4 b,0\nD 0:b 6\nF 0:b/c 4 b,0\n", ""},
  };
  for (const rule_case& c : cases) {
    // Each case gets a fresh tree with roots 0 and 1, so renames can cross roots and index 2 is
    // out of range.
    changes_manager_c t(1024);
    t.add_root_dir();
    t.add_root_dir();
    c.ops(t);
    EXPECT_EQ(describe(t), c.tree) << c.name;
    EXPECT_EQ(events(t), c.ordered) << c.name;
  }
}

TEST(ChangeTree, TransactionsWaitForCommitAndReplayInOrder) {
  changes_manager_c t(1024);
  t.add_root_dir();
  // The last argument is the transaction number. A change for a number that was not opened is
  // refused, not applied directly.
  EXPECT_FALSE(t.write_to_file(0, "f", 0, 1, 7)) << "not open";
  ASSERT_TRUE(t.transaction_open(7));
  ASSERT_TRUE(t.transaction_open(3));
  EXPECT_FALSE(t.transaction_open(7));
  EXPECT_TRUE(t.create_item(false, 0, "f", 7));
  EXPECT_TRUE(t.write_to_file(0, "f", 0, 3000, 7));
  EXPECT_TRUE(t.truncate_file(0, "f", 1024, 7));
  EXPECT_TRUE(t.rename_file(false, 0, "f", 0, "g", 7));
  EXPECT_TRUE(t.touch_acl(true, 0, "d", 7));
  EXPECT_TRUE(t.remove_item(false, 0, "x", 3));
  EXPECT_EQ(describe(t), "") << "held until commit";
  EXPECT_EQ(t.count(), 1u);
  ASSERT_TRUE(t.transaction_commit(7));
  // The replay matches direct calls: 3000 bytes mark blocks 0 to 2, and the cut at 1024 leaves
  // block 0 alone. The sizes are 0 from the create and 1024 from the cut.
  EXPECT_EQ(describe(t), "F 0:g 24 b,0 t,0,1024\nD 0:d 80\n");
  EXPECT_EQ(t.count(), 1u) << "replay does not count";
  ASSERT_TRUE(t.transaction_rollback(3));
  EXPECT_EQ(events(t), "");
  trace_capture_c trace;
  // Both numbers are finished by now, 3 by rollback and 7 by commit, and neither can be ended
  // twice.
  EXPECT_FALSE(t.transaction_commit(3));
  EXPECT_FALSE(t.transaction_rollback(7));
  EXPECT_TRUE(trace.holds("Unable to find transaction #3")) << trace.text();
}

TEST(ChangeTree, WalkVisitsFilesThenSubdirectoriesDepthFirst) {
  changes_manager_c t(1024);
  t.add_root_dir();
  t.add_root_dir();
  // The paths go in unsorted, so the expected order comes from the tree. B2 follows b, though a
  // capital sorts lower by byte. Directory b/a holds only a subdirectory and shows 2; q holds the
  // file and shows 6.
  for (const char* p : {"b/y", "a", "b/x", "b/c/z", "b/a/q/w", "c", "B2/k"}) t.write_to_file(0, p, 0, 1);
  t.write_to_file(1, "other", 0, 1);
  EXPECT_EQ(describe(t),
            "F 0:a 4 b,0\nF 0:c 4 b,0\nD 0:b 6\nF 0:b/x 4 b,0\nF 0:b/y 4 b,0\nD 0:b/a 2\nD 0:b/a/q 6\n"
            "F 0:b/a/q/w 4 b,0\nD 0:b/c 6\nF 0:b/c/z 4 b,0\nD 0:B2 6\nF 0:B2/k 4 b,0\n"
            "F 1:other 4 b,0\n");
  EXPECT_EQ(t.first_dirty_item(2), nullptr);
  // A file taken out of the tree ends the walk with a trace.
  dirty_file_c stray("lost", nullptr);
  trace_capture_c trace;
  EXPECT_EQ(t.next_dirty_item(0, &stray), nullptr);
  EXPECT_TRUE(trace.holds("Invalid item lost with Papa = NULL")) << trace.text();
}

TEST(ChangeTree, ClearKeepsRootsAndStatistics) {
  changes_manager_c t(1024);
  t.add_root_dir();
  t.add_root_dir();
  t.write_to_file(1, "f", 0, 3000);
  t.truncate_file(1, "f", 100);
  t.transaction_open(1);
  t.create_item(true, 1, "d");
  // Bytes written past a truncation are pending; a later truncation takes them back.
  t.truncate_file(1, "g", 0);
  t.write_to_file(1, "g", 0, 100);
  EXPECT_EQ(t.get_statistics(1).pending_estimate, 100u);
  t.truncate_file(1, "g", 0);
  const statistic_c s = t.get_statistics(1);
  EXPECT_EQ(s.pending_estimate, 0u);
  // The total is 3000 for f plus 100 for g. Truncations lower the pending estimate but not the
  // bytes written.
  EXPECT_EQ(s.bytes_written, 3100u);
  t.clear();
  EXPECT_EQ(t.roots_num(), 2u);
  EXPECT_EQ(describe(t), "");
  EXPECT_EQ(t.count(), 0u);
  // Transaction 1 was open before the clear, so this refusal shows that clear drops open
  // transactions too.
  EXPECT_FALSE(t.transaction_commit(1));
  EXPECT_EQ(t.get_statistics(1).bytes_written, 3100u);
  changes_manager_c copy(t);
  EXPECT_EQ(copy.roots_num(), 2u);
  EXPECT_EQ(copy.block_size(), 1024u);
  t.remove_root_dir(0);
  EXPECT_EQ(t.roots_num(), 1u);
}

TEST(ChangeTree, DumpNamesEachItemsAction) {
  changes_manager_c t(1024);
  t.add_root_dir();
  EXPECT_EQ(t.dump_events(), "List RRC events is Empty\n");
  t.create_item(false, 0, "new");
  t.write_to_file(0, "blocks", 0, 2048);
  t.write_to_file(0, "cut", 0, 1);
  t.truncate_file(0, "cut", 10);
  t.touch_acl(false, 0, "cut");
  t.truncate_file(0, "short", 5);
  t.touch_properties(false, 0, "prop");
  // Neither directory is in the tree, so the rename appears in the event dump alone and the tree
  // dump has no line for it.
  t.rename_file(true, 0, "d1", 0, "d2");
  EXPECT_EQ(t.dump(),
            "Dir. . \"do nothing\"\n"
            "  File blocks \"copy blocks\" 2 touched blocks; \n"
            "  File cut \"copy blocks and set truncated size and acl\" 1 touched block;  trucated_length = 10\n"
            "  File new \"copy wholly\" trucated_length = 0\n"
            "  File prop \"update propert\"\n"
            "  File short \"set truncated size\" trucated_length = 5\n");
  EXPECT_EQ(t.dump_events(), "List RRC events 1\nDr.  Renamed 0 \"d1\" => 0 \"d2\"\n");
}

}  // namespace
