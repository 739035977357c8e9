// The journal consolidator: intake of capture's events by type, its flushes
// (threshold, "Change State", the consistency bookmark), a flush that cannot
// write and what it holds back, the configured sizes, and sending a replica's
// queue as maps.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_item_spool.h"
#include "fsmon/journal_consolidator.h"
#include "full_disk.h"
#include "host_root_fixture.h"
#include "replica_queue_observer.h"
#include "journal/journal_event.h"
#include "platform/fault_fs.h"
#include "utl/config.h"

namespace {

// Feeds hand-built events to a consolidator with two root directories, 0 and 1, and reads back as
// text what its flushes wrote. Events gather in a tree; a flush turns the tree into items in a
// spool file that joins the queue, and a bookmark hands that queue to the observer. Consolidator,
// observer and readers share one spool, and the fixture keeps the events alive while the
// consolidator works on plain pointers to them. TearDown checks that no spool file is still held.
class JournalConsolidator : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    put(".keep", "");
    make();
  }
  void make() {
    // The old consolidator goes first, so that it lets go of its spool files before a new one
    // starts on the same spool.
    c.reset();
    c = std::make_unique<std_journal_consolidator_c>(std_journal_consolidator_c::sizes_s{});
    c->set_file_manipulator(&spool);
    observer = new replica_queue_observer_c(&spool);
    c->set_observer(observer);
    c->add_root_dir();
    c->add_root_dir();
  }
  void TearDown() override {
    // The consolidator's queue holds files of the spool, so it has to go before they are counted.
    c.reset();
    EXPECT_EQ(spool.files(), 0u) << "a file kept a reference";
    host_root_fixture::TearDown();
  }

  // Callers cast the result to the struct of its type without a check, so type and cast must
  // agree. Ids run 1, 2, 3 in the order of the calls and the times rise with them. Fields special
  // to a type are set before the event is given to the consolidator.
  journal_event_c* ev(uint8_t type, const char* name, uint64_t tx = 0) {
    journal_event_c* e = new_journal_event(type);
    e->type = type;
    e->event_id = ++id;
    e->time = 1700000000 + id;
    e->transaction_id = tx;
    if (name) e->set_name(name);
    events.emplace_back(e);
    return e;
  }
  void give(journal_event_c* e, uint16_t root = 0) { c->add_event(e, root, e->get_name(), nullptr); }
  void write(const char* path, uint64_t offset, uint32_t length, uint64_t tx = 0, uint16_t root = 0) {
    auto* w = static_cast<write_event_c*>(ev(jtype::write, path, tx));
    w->write_offset = offset;
    w->written_size = length;
    give(w, root);
  }
  void user(const char* text, uint32_t uid = 7) {
    auto* u = static_cast<usr_event_c*>(ev(jtype::user, text));
    u->user_id = uid;
    u->user_type = 4;
    // A user event has no path and no root directory, so 0xFFFF stands in place of the index and
    // both names are null.
    c->add_event(u, 0xFFFF, nullptr, nullptr);
  }
  void change_state() { c->add_event(ev(jtype::change_state, nullptr), 0xFFFF, nullptr, nullptr); }
  enum class flush_point { threshold, change_state, bookmark };
  void reach(flush_point p) {
    if (p == flush_point::change_state) return change_state();
    if (p == flush_point::bookmark) return user("consistency bookmark", 43);
    // With a threshold of 1 the single write to g sets off the flush, which is why g turns up in
    // the results expected after this point and not after the other two.
    c->set_flush_threshold(1);
    write("g", 0, 1);
  }
  // The items of a queue, read back.
  std::vector<std::string> items(events_queue_c& q) {
    std::vector<std::string> out;
    event_item_factory_c f;
    event_item_reader_c r(&q, &spool, &f);
    for (event_item_c* i = r.first(); i; i = r.next()) out.push_back(describe_item(*i));
    return out;
  }

  // The path is worked out at each call, not here: the spool is constructed before SetUp has
  // prepared the host root.
  spool_manipulator_c spool{[this](const std::string& rel) { return host(rel); }};
  std::unique_ptr<std_journal_consolidator_c> c;
  replica_queue_observer_c* observer = nullptr;
  // Owns what ev() builds. TearDown destroys the consolidator before these are freed, so it never
  // outlives an event it was given.
  std::vector<std::unique_ptr<journal_event_c>> events;
  uint64_t id = 0;
};

TEST_F(JournalConsolidator, EventsFoldIntoTheTreeByType) {
  auto* cr = static_cast<create_event_c*>(ev(jtype::create, "d/f"));
  cr->mode = 0x2;
  give(cr);
  write("d/f", 0, 100);
  // Overlaps the first write: bytes 0 to 150 are changed, the truncation below cuts them to 120,
  // and one block remains, listed as @0+1024.
  write("d/f", 50, 100);
  auto* t = static_cast<truncate_event_c*>(ev(jtype::truncate, "d/f"));
  t->new_length = 120;
  give(t);
  give(ev(jtype::close, "d/f"));
  give(ev(jtype::open, "d/f"));
  auto* rm = static_cast<remove_event_c*>(ev(jtype::remove, "x"));
  rm->directory = 1;
  give(rm);
  auto* at = static_cast<change_attributes_event_c*>(ev(jtype::change_attributes, "d"));
  at->mode = 0x1;
  give(at);
  auto* sec = static_cast<change_security_event_c*>(ev(jtype::change_security, "d/f"));
  sec->security_information = 4;
  give(sec);
  auto* z = static_cast<set_zero_data_event_c*>(ev(jtype::set_zero_data, "d/f"));
  z->zero_offset = 0;
  z->zero_end = 10;
  give(z);
  auto* whole = static_cast<whole_file_create_c*>(ev(jtype::whole_file_create, "w"));
  // 3000 bytes round up to three blocks of 1024, hence the 3072 in the item for w.
  whole->file_size = 3000;
  c->add_event(whole, 1, "w", nullptr);
  auto* mv = static_cast<rename_event_c*>(ev(jtype::rename, "a"));
  mv->set_second_name("b", 0);
  c->add_two_path_event(mv, 0, "a", 1, "b", nullptr);
  auto* out = static_cast<rename_event_c*>(ev(jtype::rename, "gone/out"));
  out->set_second_name("elsewhere", 0);
  out->directory = 1;
  // Unlike the rename above, which keeps both paths as one item, a rename out of the roots ends up
  // as a removal (type 5) of the old name.
  c->add_rename_out(out, 0, "gone/out", nullptr);
  change_state();
  ASSERT_EQ(observer->change_states.size(), 1u);
  // The number of items queued ahead of the change state, the thirteen listed below. It is not an
  // event id: the change state's own is 14.
  EXPECT_EQ(observer->change_states[0], 13u);
  EXPECT_EQ(items(c->queue()), (std::vector<std::string>{
                                   "5 0:x dir=1",
                                   "6 0:a->1:b dir=0",
                                   "5 0:gone/out dir=1",
                                   "7 0:d mode=0",
                                   "0 0:d/f mode=0",
                                   "3 0:d/f size=0",
                                   "3 0:d/f size=120",
                                   "22 0:d/f 0-10",
                                   "2 0:d/f @0+1024",
                                   "4 0:d/f",
                                   "8 0:d/f info=15 dir=0 flag=1",
                                   "2 1:w @0+3072",
                                   "4 1:w",
                               }));
  EXPECT_EQ(c->tree().count(), 0u) << "the tree is cleared by the flush";
}

TEST_F(JournalConsolidator, OpenAndCloseWithoutATransactionChangeNothing) {
  const std::string empty = c->tree().dump();
  give(ev(jtype::open, "f"));
  give(ev(jtype::close, "f"));
  EXPECT_EQ(c->tree().dump(), empty);
  // An open with a transaction holds the changes until its commit.
  give(ev(jtype::open, "f", 5));
  // The write carries transaction 5 as well, so it is held back with the open and the tree stays
  // as it was.
  write("f", 0, 1, 5);
  EXPECT_EQ(c->tree().dump(), empty);
  // The commit has no name; the transaction id alone ties it to the held events.
  give(ev(jtype::transaction_commit, nullptr, 5));
  EXPECT_NE(c->tree().dump(), empty);
}

TEST_F(JournalConsolidator, TreeIsFlushedAtTheThresholdOnlyWhenOneIsSet) {
  c->set_flush_threshold(3);
  write("f", 0, 1);
  write("f", 1, 1);
  EXPECT_TRUE(c->queue().files().empty());
  write("g", 0, 1);
  ASSERT_EQ(c->queue().files().size(), 1u);
  // A write and a close for each of the two files. The two adjoining one-byte writes to f count
  // separately towards the threshold but share a block, so they give one write item.
  EXPECT_EQ(c->queue().num(), 4u);
  c->set_flush_threshold(0);
  // The offsets lie 4096 apart, so the ten ranges stay separate. A threshold of 0 turns this kind
  // of flush off: the tree just grows.
  for (int i = 0; i < 10; ++i) write("h", uint64_t(i) * 4096, 1);
  EXPECT_EQ(c->queue().files().size(), 1u);
  EXPECT_EQ(c->tree().count(), 10u);
}

// A threshold flush that fails goes again only once the tree has grown by
// another threshold (each try writes the whole tree), or at the next switch.
TEST_F(JournalConsolidator, AFailedThresholdFlushWaitsForAnotherThreshold) {
  c->set_flush_threshold(3);
  plat::fault_fs_c faults;
  // Fails the sync of the items file, so the flush gets as far as writing its items before it is
  // found to have failed.
  faults.add({plat::fs_step_e::sync, "*/spool/*", EIO, 1, 0});
  {
    plat::fs_scope_c installed(faults);
    for (uint64_t i = 0; i < 8; ++i) write("h", i * 4096, 1);
    EXPECT_EQ(faults.failures(), 2u) << "at 3 and at 6 ranges, not at each of 3 to 8";
    change_state();
    EXPECT_EQ(faults.failures(), 3u);
  }
  // The faults are gone with their scope, so this flush writes the eight ranges kept through three
  // failures.
  change_state();
  EXPECT_EQ(c->tree().count(), 0u);
  ASSERT_EQ(c->queue().files().size(), 1u);
  // Two ranges are enough only if the mark raised by the failures was dropped; a mark still put
  // off would leave the queue at one file.
  c->set_flush_threshold(2);
  write("h", 0, 1);
  write("h", 4096, 1);
  EXPECT_EQ(c->queue().files().size(), 2u) << "after a flush that succeeded, the threshold as set";
}

TEST_F(JournalConsolidator, BookmarkHandsTheQueueOverAndMovesPendingUserEvents) {
  write("f", 0, 1);
  user("first");
  // This text is acted on at once, through the spool, and is not kept as a pending event: the
  // count below is 1, for "first" alone.
  user("vss auto recover complete");
  EXPECT_EQ(spool.auto_recover_calls, 1);
  EXPECT_EQ(c->pending_user_events(), 1u);
  EXPECT_FALSE(c->is_bookmark_reached());
  user("consistency bookmark", 42);
  EXPECT_TRUE(c->is_bookmark_reached());
  EXPECT_EQ(observer->bookmarks, 1);
  EXPECT_EQ(items(observer->queue), (std::vector<std::string>{"2 0:f @0+1024", "4 0:f"}));
  EXPECT_TRUE(c->queue().files().empty()) << "the consolidator's references are dropped";
  EXPECT_EQ(c->pending_user_events(), 0u);
  // The pending event moved behind the bookmark. The bookmark itself is not counted there.
  EXPECT_EQ(c->bookmark_user_events(), 1u);
  c->reset_bookmark();
  EXPECT_FALSE(c->is_bookmark_reached());
  EXPECT_EQ(c->bookmark_user_events(), 0u);
  // The queue handed over holds the items file; it is let go before TearDown counts the spool's
  // files.
  observer->queue.clear();
}

TEST_F(JournalConsolidator, FlushWithoutAnItemsFileKeepsTheTreeAndReports) {
  write("f", 0, 1);
  spool.refuse_files = true;
  change_state();
  EXPECT_EQ(c->errors(), std::vector<std::string>{"ER10401"});
  EXPECT_TRUE(c->queue().files().empty());
  spool.refuse_files = false;
  // f is still in the tree from the failed flush, so the next one writes f and g together, into
  // one file.
  write("g", 0, 1);
  change_state();
  EXPECT_EQ(items(c->queue()), (std::vector<std::string>{"2 0:f @0+1024", "4 0:f", "2 0:g @0+1024", "4 0:g"}));
}

// A bookmark or change state whose flush fails is not handed on ahead of the
// changes before it. The change state waits for the next flush that succeeds;
// the bookmark is given up (the cycle that waits for it is told), and its
// changes and user events go with the next bookmark. The spool is full (the
// buffered items fail at their flush) or the items file's sync fails.
TEST_F(JournalConsolidator, AHandOffWhoseFlushFailsIsNotHandedOnAheadOfItsChanges) {
  const std::vector<std::string> f = {"2 0:f @0+1024", "4 0:f"};
  const std::vector<std::string> fg = {"2 0:f @0+1024", "4 0:f", "2 0:g @0+1024", "4 0:g"};
  struct held_case {
    const char* name;
    bool full;                              // else the sync fails
    bool bookmark;                          // failed: a bookmark, else a change state
    flush_point next;                       // reached with the spool taking files again
    bool handed_bookmark;                   // at the next point
    std::vector<std::string> handed;        // with the bookmark
    std::vector<std::string> queued;        // left in the consolidator's queue
    // User events moved behind the bookmark and those still waiting for one. "before" and "after"
    // make two, and they move together: 2 and 0 when a bookmark gets through, 0 and 2 otherwise.
    size_t behind_bookmark, pending;
    // The item counts reported with change states. A failed one and the next are reported once,
    // with the 2 items of f. When a threshold flush puts f and g into one file, the held one is
    // reported with 0, the start of that file.
    std::vector<uint64_t> change_states;
  };
  const held_case cases[] = {
      // The next bookmark takes the first one's changes and user events.
      {"full, a second bookmark", true, true, flush_point::bookmark, true, f, {}, 2, 0, {}},
      {"sync, the threshold", false, true, flush_point::threshold, false, {}, fg, 0, 2, {}},
      {"sync, a change state", false, true, flush_point::change_state, false, {}, f, 0, 2, {2}},
      {"full change state, another", true, false, flush_point::change_state, false, {}, f, 0, 2, {2}},
      // g shares the file with f: a replica starting there must not skip it.
      {"sync change state, the threshold", false, false, flush_point::threshold, false, {}, fg, 0, 2, {0}},
  };
  for (const held_case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new consolidator and observer bring errors, bookmarks and change states back to zero for
    // the case. The spool is shared, so the check for no files below also covers what the case
    // before left.
    make();
    write("f", 0, 1);
    user("before");
    {
      std::optional<full_disk_c> disk;
      plat::fault_fs_c faults;
      // Declared after the faults it refers to, so it is taken down before them. Both end with
      // this block, and the next flush point finds a working spool.
      std::optional<plat::fs_scope_c> installed;
      if (k.full) {
        disk.emplace(host("spool"));
        ASSERT_TRUE(disk->ready()) << disk->why();
      } else {
        faults.add({plat::fs_step_e::sync, "*/spool/*", EIO, 1, 0});
        installed.emplace(faults);
      }
      if (k.bookmark)
        user("consistency bookmark", 42);
      else
        change_state();
      EXPECT_EQ(c->errors(), std::vector<std::string>{"ER10401"});
      EXPECT_EQ(observer->bookmarks, 0);
      EXPECT_FALSE(c->is_bookmark_reached());
      // Set by a failed bookmark and not by a failed change state. Taking it clears it, so the
      // second call gives false.
      EXPECT_EQ(c->take_bookmark_failure(), k.bookmark);
      EXPECT_FALSE(c->take_bookmark_failure()) << "told once";
      EXPECT_TRUE(observer->change_states.empty());
      EXPECT_TRUE(c->queue().files().empty());
      EXPECT_EQ(spool.files(), 0u) << "no cut items file kept";
      // The bookmark that was given up did not take "before" with it.
      EXPECT_EQ(c->pending_user_events(), 1u);
      user("after");
    }
    reach(k.next);
    EXPECT_EQ(observer->bookmarks, k.handed_bookmark ? 1 : 0);
    EXPECT_EQ(c->is_bookmark_reached(), k.handed_bookmark);
    EXPECT_FALSE(c->take_bookmark_failure());
    EXPECT_EQ(items(observer->queue), k.handed);
    EXPECT_EQ(items(c->queue()), k.queued);
    EXPECT_EQ(c->bookmark_user_events(), k.behind_bookmark);
    EXPECT_EQ(c->pending_user_events(), k.pending);
    EXPECT_EQ(observer->change_states, k.change_states);
    // Still the one error of the failed flush: the one that went through added none.
    EXPECT_EQ(c->errors().size(), 1u);
  }
}

// A merge whose file cannot be synced is not sent: the queue keeps its files.
TEST_F(JournalConsolidator, AMergeThatFailsLeavesTheQueueAsItWas) {
  write("f", 0, 1);
  change_state();
  write("g", 0, 1);
  // Flushes g into a second file and hands over both, so the observer's queue has two files to
  // merge.
  user("consistency bookmark", 42);
  ASSERT_EQ(observer->queue.files().size(), 2u);
  {
    plat::fault_fs_c faults;
    faults.add({plat::fs_step_e::sync, "*/spool/*", EIO, 1, 0});
    plat::fs_scope_c installed(faults);
    c->consolidate(&observer->queue);
  }
  EXPECT_EQ(c->errors(), std::vector<std::string>{"ER10401"});
  EXPECT_EQ(observer->queue.files().size(), 2u);
  // The same call once the sync works: the failed try left both inputs whole, and the merged file
  // keeps their order, f before g.
  c->consolidate(&observer->queue);
  EXPECT_EQ(observer->queue.files().size(), 1u);
  EXPECT_EQ(items(observer->queue), (std::vector<std::string>{"2 0:f @0+1024", "4 0:f", "2 0:g @0+1024", "4 0:g"}));
  observer->queue.clear();
}

TEST_F(JournalConsolidator, SizesComeFromTheConfigurationClamped) {
  struct size_case {
    const char* block;
    const char* write;
    const char* map;
    std_journal_consolidator_c::sizes_s want;
  };
  // The block size is held between 1024 and 1048576, and each later size is at least the one
  // before it: a block of 5000000 becomes 1048576 and lifts the write block to the same, a write
  // block of 512 rises to the block's 4096, and a map size of 70000 rises to the write block's
  // 131072.
  const size_case cases[] = {
      {nullptr, nullptr, nullptr, {1024, 65536, 1048576}},
      {"100", nullptr, nullptr, {1024, 65536, 1048576}},
      {"5000000", nullptr, nullptr, {1048576, 1048576, 1048576}},
      {"4096", "512", nullptr, {4096, 4096, 1048576}},
      {nullptr, "131072", "70000", {1024, 131072, 131072}},
  };
  for (const size_case& k : cases) {
    // Built anew in each round, so a value set for one case does not reach the next. A null in the
    // table leaves its key unset and the default applies.
    cfg_file_c cfg;
    if (k.block) cfg.add_value("bitmapblocksize", k.block);
    if (k.write) cfg.add_value("WriteBlockSize", k.write);
    if (k.map) cfg.add_value("ConsolidatedJournalMapSize", k.map);
    const auto got = std_journal_consolidator_c::configured_sizes();
    EXPECT_EQ(got.block_size, k.want.block_size) << (k.block ? k.block : "-");
    EXPECT_EQ(got.write_block_size, k.want.write_block_size);
    EXPECT_EQ(got.map_size, k.want.map_size);
  }
}

// Two periods in one replica's queue are merged first; the last map carries
// the bookmark and the user events that were pending at it.
TEST_F(JournalConsolidator, SendMergesTheQueueAndEndsWithTheBookmark) {
  plat::make_dirs(host("snap0"));
  plat::make_dirs(host("snap1"));
  put("snap0/f", "");
  // Longer than the 10 bytes recorded as written, so the whole first block can be read from the
  // snapshot.
  put("snap0/g", std::string(3000, 'g'));
  write("f", 0, 8192);
  write("g", 0, 10);
  change_state();
  auto* t = static_cast<truncate_event_c*>(ev(jtype::truncate, "f"));
  // Comes in the second period and cuts off the 8192 bytes written in the first: after the merge f
  // has a truncate and a close but no write.
  t->new_length = 0;
  give(t);
  user("after");
  user("consistency bookmark", 42);
  ASSERT_EQ(observer->queue.files().size(), 2u);
  kept_maps_c maps;
  ASSERT_TRUE(c->send(&maps, {"C:/snap0", "C:/snap1"}, nullptr, &observer->queue));
  ASSERT_EQ(observer->queue.files().size(), 1u) << "merged into one file";
  // The items' map is closed after its last item; the bookmark opens the next.
  ASSERT_EQ(maps.maps.size(), 2u);
  std::vector<int> types;
  std::vector<std::string> names;
  for (auto& m : maps.maps) {
    for (content_map_entry_c* e = m->get_first_entry(); e; e = m->get_next_entry()) {
      std::vector<char> b(8192);
      uint64_t n = b.size();
      ASSERT_TRUE(e->write_prefix(b.data(), &n));
      // The first byte of an entry's prefix is its type; the cast keeps it from turning negative.
      types.push_back(static_cast<unsigned char>(b[0]));
      names.push_back(static_cast<journal_consolidate_content_map_entry_c*>(e)->path);
    }
  }
  EXPECT_EQ(types, (std::vector<int>{0, 3, 4, 2, 4, 0, 9, 9}));
  // The unnamed entries of type 0 open the two maps. The bookmark goes ahead of "after", although
  // that event was given first.
  EXPECT_EQ(names, (std::vector<std::string>{"", "f", "f", "g", "g", "", "consistency bookmark", "after"}));
  // The truncate and close of f and the write and close of g. The second map, with the bookmark
  // and the user event, leaves the figure at 4.
  EXPECT_EQ(maps.items, (std::vector<uint64_t>{4, 4}));
  // One block for g. Nothing of f is read or sent, since its writes fell to the truncate.
  EXPECT_EQ(c->data_bytes_sent(), 1024u);
  observer->queue.clear();
}

}  // namespace
