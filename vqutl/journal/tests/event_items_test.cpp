// Event items: the items file read back item by item, damaged files, the
// queue's references, and what saving a change tree writes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "event_items_fixture.h"
#include "journal/changes_manager.h"
#include "journal/event_items.h"

namespace {

// Sends event items through a spooled file and back: a writer or put_file produces the file, the
// queue takes it together with an item count, and read_all turns what comes out into text lines to
// compare. The spool counts references per file, so the producer's reference has to last until the
// queue has taken its own. The later tests work on change trees, saving a tree as items and
// folding queued items back into one.
class EventItems : public event_items_fixture {};

TEST_F(EventItems, FileReadsBackEveryTypeItemByItem) {
  for (const std::string& path : {std::string("a"), std::string(4096, 'p')}) {
    std::vector<std::string> written;
    {
      // The writer ends with this block and gives up its reference. add_file runs before that, so
      // from then on the queue's reference alone keeps the file, and queue.clear() below deletes
      // it.
      event_item_writer_c w(&spool);
      for (auto& item : one_of_each(path)) {
        ASSERT_TRUE(w.write(*item));
        written.push_back(describe(*item, true));
      }
      EXPECT_EQ(w.written(), written.size());
      queue.add_file(w.file_name(), static_cast<int64_t>(w.written()));
    }
    EXPECT_EQ(read_all(true), written) << path.size();
    queue.clear();
    EXPECT_EQ(spool.files(), 0u);
  }
}

TEST_F(EventItems, OneCloseRecordIsItsFixedFieldsAndThePath) {
  event_item_writer_c w(&spool);
  close_event_item_c c;
  c.path = "x";
  ASSERT_TRUE(w.write(c));
  const std::string name = w.file_name();
  w.finish();
  // Nothing queued it: the writer's release was its last reference.
  EXPECT_EQ(spool.files(), 0u);
  // 31 bytes of fixed fields and 2 for the path "x". The name was copied before finish, because by
  // now the file is gone and the size is looked up among the deleted ones.
  EXPECT_EQ(spool.deleted_sizes[name], 31u + 2u);
}

TEST_F(EventItems, DamagedRecordEndsItsFileWithoutReturningTheHalfItem) {
  struct cut_case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // Offsets count back from the end of the second record. Its path length is four bytes, highest
  // first, at size-19 to size-16; then come 3 bytes for "ab" and 12 for the fields after it.
  // Dropping 13 bytes therefore cuts the path, and adding 1 at size-16 pulls a following byte into
  // the path and leaves the record one byte short.
  const cut_case cases[] = {
      {"cut inside the last record", [](std::string& b) { b.resize(b.size() - 3); }},
      {"cut inside the path", [](std::string& b) { b.resize(b.size() - 13); }},
      {"path length one too long", [](std::string& b) { b[b.size() - 16] += 1; }},
      {"path length far too long", [](std::string& b) { b[b.size() - 19] = 0x7f; }},
  };
  for (const cut_case& c : cases) {
    // The first file holds two writes to "ab"; its second record is damaged.
    std::string first = items_file({write_item("ab", 0, 10), write_item("ab", 10, 5)});
    c.damage(first);
    const std::string a = spool.put_file(first);
    const std::string b = spool.put_file(items_file({write_item("cd", 7, 1)}));
    // The count says 2 although one record is readable, so the reader has to notice the damage
    // itself, give up this file and go on with the next.
    queue.add_file(a, 2);
    queue.add_file(b, 1);
    spool.release_file(a);
    spool.release_file(b);
    EXPECT_EQ(read_all(), (std::vector<std::string>{"2 0:ab @0+10", "2 0:cd @7+1"})) << c.name;
    queue.clear();
  }
}

TEST_F(EventItems, UnknownTypeEndsTheQueue) {
  // A lone byte 1 stands where the second record's type belongs. Unlike damage inside a record,
  // this stops the whole queue, so the intact second file is not read either.
  const std::string a = spool.put_file(items_file({write_item("ab", 0, 10)}) + std::string(1, char(1)));
  const std::string b = spool.put_file(items_file({write_item("cd", 7, 1)}));
  queue.add_file(a, 2);
  queue.add_file(b, 1);
  spool.release_file(a);
  spool.release_file(b);
  EXPECT_EQ(read_all(), std::vector<std::string>{"2 0:ab @0+10"});
}

TEST_F(EventItems, QueueCountsReferencesAndDeletesAtTheLast) {
  const std::string a = spool.put_file(items_file({write_item("a", 0, 1), write_item("a", 1, 1)}));
  const std::string b = spool.put_file(items_file({write_item("b", 0, 1)}));
  queue.add_file(a, 2);
  queue.add_file(b, 1);
  queue.add_file(b, 0);  // nothing
  spool.release_file(a);
  spool.release_file(b);
  EXPECT_EQ(queue.num(), 3u);
  {
    events_queue_c replica(&spool);
    replica.add_files(queue);
    EXPECT_TRUE(replica == queue);
    EXPECT_EQ(spool.refs(a), 2);
    events_queue_c assigned(&spool);
    assigned = replica;
    EXPECT_TRUE(assigned == replica);
    assigned = assigned;
    // One reference each for queue, replica and assigned. If the add with count zero or the
    // self-assignment took or lost one, this would not be 3.
    EXPECT_EQ(spool.refs(b), 3);
    replica.set_removed_events_num(1);
    EXPECT_FALSE(replica == queue);
    // Only wholly consumed files are dropped, and the result is the number still consumed in what
    // stays. One of the first file's two items is consumed, so both files remain and 1 comes back.
    EXPECT_EQ(replica.drop_consumed(), 1u) << "first file partly consumed";
    EXPECT_EQ(replica.files().size(), 2u);
    replica.set_removed_events_num(2);
    // Three items less two consumed. Those two are the whole first file, so the next call drops it
    // and its reference goes from 3 to 2.
    EXPECT_EQ(replica.num(), 1u);
    EXPECT_EQ(replica.drop_consumed(), 0u);
    EXPECT_EQ(spool.refs(a), 2);
    // One item is left after the drop, so 5 is more than the queue holds: num throws rather than
    // go below zero, while drop_consumed empties the queue.
    replica.set_removed_events_num(5);
    EXPECT_THROW(replica.num(), std::logic_error);
    EXPECT_EQ(replica.drop_consumed(), 0u) << "an emptied queue keeps nothing consumed";
    EXPECT_TRUE(replica.files().empty());
  }
  EXPECT_EQ(spool.refs(a), 1);
  EXPECT_EQ(spool.refs(b), 1);
  EXPECT_EQ(spool.files(), 2u);
  queue.clear();
  EXPECT_EQ(spool.files(), 0u);
}

TEST_F(EventItems, ReaderSkipsTheConsumedItems) {
  const std::string a = spool.put_file(items_file({write_item("a", 0, 1), write_item("a", 1, 1)}));
  const std::string b = spool.put_file(items_file({write_item("b", 0, 1), write_item("b", 1, 1)}));
  queue.add_file(a, 2);
  queue.add_file(b, 2);
  spool.release_file(a);
  spool.release_file(b);
  // 1 ends inside the first file, 2 exactly at its end, 3 inside the second. The number replaces
  // the previous one, and reading leaves the queue intact, so one queue serves all rounds.
  for (uint64_t skip : {0, 1, 2, 3}) {
    queue.set_removed_events_num(skip);
    const std::vector<std::string> all = {"2 0:a @0+1", "2 0:a @1+1", "2 0:b @0+1", "2 0:b @1+1"};
    EXPECT_EQ(read_all(), std::vector<std::string>(all.begin() + skip, all.end())) << skip;
  }
}

// What the saver writes for each kind of dirty item, in order.
TEST_F(EventItems, SaverWritesOrderedEventsThenEachItemsChanges) {
  changes_manager_c t(1024);
  t.add_root_dir();
  t.add_root_dir();
  t.create_item(true, 0, "dir");
  // 102400 bytes from offset 10240. The saver cuts them at 65536 bytes: the second record starts
  // at 10240+65536 = 75776 and holds the remaining 36864.
  t.write_to_file(0, "dir/run", 10 * 1024, 100 * 1024);
  t.touch_properties(false, 0, "attrs");
  t.create_item(false, 1, "empty");
  t.remove_item(false, 1, "gone");
  t.rename_file(true, 1, "old", 0, "new");
  t.truncate_file(1, "sub/t", 5);
  t.set_zero_data(1, "sub/t", 0, 4096);
  t.touch_acl(false, 1, "sub/t");
  t.touch_acl(true, 1, "sub");
  // The new directory, the removal and the rename come first, in the order they were made. A new
  // file is not among them: its creation opens its own group. Groups then follow by root and path,
  // with a file's data ended by type 4 and its security change after that.
  EXPECT_EQ(save(t), (std::vector<std::string>{
                         "0 0:dir mode=b7801",
                         "5 1:gone dir=0",
                         "6 1:old->0:new dir=1",
                         "7 0:attrs mode=0",
                         "2 0:dir/run @10240+65536",
                         "2 0:dir/run @75776+36864",
                         "4 0:dir/run",
                         "0 1:empty mode=0",
                         "3 1:empty size=0",
                         "4 1:empty",
                         "8 1:sub info=15 dir=1 flag=1",
                         "3 1:sub/t size=5",
                         "22 1:sub/t 0-4096",
                         "4 1:sub/t",
                         "8 1:sub/t info=15 dir=0 flag=1",
                     }));
}

// Two periods queued as two files fold into the tree of both.
TEST_F(EventItems, MergeOfTwoFilesEqualsTheTreeOfBothPeriods) {
  changes_manager_c p1(1024), p2(1024), both(1024);
  for (auto* t : {&p1, &p2, &both}) t->add_root_dir();
  auto period1 = [](changes_manager_c& t) {
    t.write_to_file(0, "f", 0, 8192);
    t.write_to_file(0, "g", 0, 100);
    t.create_item(false, 0, "h");
  };
  auto period2 = [](changes_manager_c& t) {
    t.truncate_file(0, "f", 0);
    t.write_to_file(0, "g", 2048, 100);
    t.rename_file(false, 0, "h", 0, "i");
  };
  period1(p1);
  period2(p2);
  period1(both);
  period2(both);
  // Queue order is period order. Were the second file queued first, the truncation of "f" would be
  // applied before the write it has to cancel.
  for (auto* t : {&p1, &p2}) {
    event_item_writer_c w(&spool);
    chmgr_saver_c(&w, t, 1024, 65536).save();
    queue.add_file(w.file_name(), static_cast<int64_t>(w.written()));
  }
  changes_manager_c merged(p1);
  event_items_fixture::apply_all(merged);
  EXPECT_EQ(save(merged), save(both));
  // The truncation leaves nothing of the write to "f". The two 100-byte writes to "g" widen to
  // 1024-byte blocks but stay apart, since 1024 to 2047 was not touched. "h" appears only as a new
  // file under its later name "i".
  EXPECT_EQ(save(merged), (std::vector<std::string>{"3 0:f size=0", "4 0:f", "2 0:g @0+1024", "2 0:g @2048+1024",
                                                    "4 0:g", "0 0:i mode=0", "3 0:i size=0", "4 0:i"}));
}

TEST_F(EventItems, WriterWithoutAFileFailsAndWritesNothing) {
  spool.refuse_files = true;
  event_item_writer_c w(&spool);
  EXPECT_FALSE(w.write(write_item("a", 0, 1)));
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.written(), 0u);
  EXPECT_TRUE(w.file_name().empty());
}

}  // namespace
