#include "stats/journal_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "stats_test_support.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_item.h"

using namespace stats_test;
using ha_test::repl_node;
using ha_test::root_dir;

namespace {

using dir_s = base_journal_stats_c::root_dir_stats_s;

xml_item_c* child(xml_item_c* item, const char* name) {
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (c->name_equals(name)) return c;
  return nullptr;
}

class JournalStats : public conf_fixture {
 protected:
  // Master with three root directories, one replica with DataRewind as given.
  void three_dirs(bool data_rewind, uint32_t application = 1) {
    load(repl_node(1, root_dir("C:/a", "1") + root_dir("C:/b", "2") + root_dir("C:/c", "3"),
                   repl_node(2, root_dir("C:/x", "1") + root_dir("C:/y", "2") + root_dir("C:/z", "3") +
                                    rewind(data_rewind))),
         application);
  }
  test_now_c test_now;
};

}  // namespace

TEST_F(JournalStats, ThreeRootDirectoriesWriteThreeNumberedRecords) {
  three_dirs(true);
  base_journal_stats_c stats(conf.get(), 2);
  xml_item_c item("JrnlStats");
  ASSERT_TRUE(stats.to_xml(&item));
  xml_item_c* dirs = child(&item, "RootDirs");
  ASSERT_NE(dirs, nullptr);
  EXPECT_EQ(dirs->find_attribute("DirsN")->as_uint64(), 3u);
  unsigned n = 0;
  for (xml_item_c* d = dirs->first_child_item(); d; d = d->next_sibling_item(), ++n) {
    EXPECT_TRUE(d->name_equals("Dir"));
    EXPECT_EQ(d->find_attribute("DirN")->as_uint(), n);
  }
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(item.find_attribute("Undo")->as_bool());
  EXPECT_NE(child(&item, "undo_journal_stats"), nullptr);
}

TEST_F(JournalStats, UndoStatisticsOnlyWithDataRewindOutsideFullSystem) {
  const struct {
    bool rewind;
    uint32_t application;
    uint64_t host;
    bool undo;
  } cases[] = {{true, 1, 2, true}, {false, 1, 2, false}, {true, 11, 2, false}, {true, 1, 1, false}};
  for (const auto& c : cases) {
    three_dirs(c.rewind, c.application);
    base_journal_stats_c stats(conf.get(), c.host);
    EXPECT_EQ(stats.undo_stats() != nullptr, c.undo) << c.rewind << " " << c.application << " " << c.host;
    xml_item_c item("JrnlStats");
    ASSERT_TRUE(stats.to_xml(&item));
    EXPECT_EQ(item.find_attribute("Undo")->as_bool(), c.undo);
    EXPECT_EQ(child(&item, "undo_journal_stats") != nullptr, c.undo);
  }
  base_journal_stats_c none(nullptr, 2);
  EXPECT_EQ(none.root_dir_count(), 0u);
  EXPECT_EQ(none.undo_stats(), nullptr);
}

TEST_F(JournalStats, RoundTripIntoStatisticsWithoutConfiguration) {
  three_dirs(true);
  base_journal_stats_c stats(conf.get(), 2);
  stats.set_root_dir(0, dir_s{10, 1, 2, 3, 4, 5, 600});
  stats.set_root_dir(2, dir_s{7, 0, 0, 0, 0, 9, 601});
  stats.undo_stats()->spool_begin_time = 5;
  stats.undo_stats()->spool_size = 77;
  stats.set_ideal_stop();
  xml_item_c item("JrnlStats");
  ASSERT_TRUE(stats.to_xml(&item));

  base_journal_stats_c read;
  ASSERT_TRUE(read.from_xml(&item));
  EXPECT_TRUE(read.is_equal(&stats, false));
  EXPECT_TRUE(stats.is_equal(&read, false));
  EXPECT_EQ(read.root_dir(2).errors, 9u);
  int64_t when = 0;
  EXPECT_TRUE(read.get_ideal_stop(&when));
  EXPECT_EQ(when, test_now);

  // "ErrN" is compared like every other counter.
  read.set_root_dir(2, dir_s{7, 0, 0, 0, 0, 8, 601});
  EXPECT_FALSE(read.is_equal(&stats, false));

  base_journal_stats_c copied;
  ASSERT_TRUE(copied.copy(&stats));
  EXPECT_TRUE(copied.is_equal(&stats, false));
}

TEST_F(JournalStats, ReadingStopsAtAnIncompleteRecord) {
  base_journal_stats_c stats(size_t{2});
  stats.set_root_dir(0, dir_s{1, 1, 1, 1, 1, 1, 1});
  xml_item_c item("JrnlStats");
  ASSERT_TRUE(stats.to_xml(&item));
  xml_item_c* dirs = child(&item, "RootDirs");
  xml_item_c* second = dirs->first_child_item()->next_sibling_item();
  xml_item_c copy(*second, false);
  // Rebuild the second record without "RenFileN".
  generic_links_n::unlink(second);
  delete second;
  auto* broken = new xml_item_c("Dir");
  for (const char* name : {"DirN", "Bytes", "NewFileN", "UpdFileN", "RemFileN", "ErrN", "LastTime"})
    broken->set_attribute(*copy.find_attribute(name));
  generic_links_n::link_before(broken, dirs, nullptr);

  base_journal_stats_c read;
  EXPECT_FALSE(read.from_xml(&item));
  EXPECT_EQ(read.root_dir_count(), 1u);
  EXPECT_EQ(read.root_dir(0).bytes, 1u);
}

TEST_F(JournalStats, CountsInTheDocumentSizeNothing) {
  xml_item_c item("JrnlStats");
  xml_item_c* dirs = new xml_item_c("RootDirs");
  generic_links_n::link_before(dirs, &item, nullptr);
  dirs->set_attribute("DirsN", 4000000000000ull);
  auto* extra = new xml_item_c("Bogus");
  generic_links_n::link_before(extra, dirs, nullptr);
  base_journal_stats_c read;
  EXPECT_TRUE(read.from_xml(&item));
  EXPECT_EQ(read.root_dir_count(), 0u);
  dirs->set_attribute("DirsN", 0ull);
  EXPECT_TRUE(read.from_xml(&item));
  xml_item_c bare("JrnlStats");
  EXPECT_FALSE(read.from_xml(&bare));
  EXPECT_FALSE(read.from_xml(nullptr));
  EXPECT_FALSE(read.to_xml(nullptr));
}

// An undo journal manager keeps the undo statistics' address across clears
// (the AddressSanitizer build reads through it after each).
TEST_F(JournalStats, ClearKeepsRecordsIdealStopAndTheUndoObject) {
  three_dirs(true);
  base_journal_stats_c stats(conf.get(), 2);
  undo_journal_stats_c* held = stats.undo_stats();
  ASSERT_NE(held, nullptr);
  held->spool_size = 123;
  stats.set_root_dir(1, dir_s{5, 5, 5, 5, 5, 5, 5});
  stats.set_ideal_stop();
  stats.clear();
  EXPECT_EQ(stats.undo_stats(), held);
  EXPECT_EQ(held->spool_size, 0u);
  EXPECT_EQ(stats.root_dir_count(), 3u);
  EXPECT_EQ(stats.root_dir(1), dir_s{});
  EXPECT_TRUE(stats.get_ideal_stop());

  // Reading and copying keep the object too.
  xml_item_c item("JrnlStats");
  held->spool_size = 9;
  ASSERT_TRUE(stats.to_xml(&item));
  base_journal_stats_c fresh;
  ASSERT_TRUE(stats.from_xml(&item));
  EXPECT_EQ(stats.undo_stats(), held);
  EXPECT_EQ(held->spool_size, 9u);
  ASSERT_TRUE(stats.copy(&fresh));
  EXPECT_EQ(stats.undo_stats(), held);
  held->spool_size = 1;
  EXPECT_EQ(stats.undo_stats()->spool_size, 1u);
}

TEST(UndoJournalStats, SizesDifferMeansNotEqual) {
  undo_journal_stats_c a, b;
  a.spool_begin_time = b.spool_begin_time = 1;
  a.spool_end_time = b.spool_end_time = 2;
  a.spool_size = 3;
  b.spool_size = 4;
  EXPECT_FALSE(a.is_equal(&b, false));
  b.spool_size = 3;
  EXPECT_TRUE(a.is_equal(&b, false));
  xml_item_c item("undo_journal_stats");
  ASSERT_TRUE(a.to_xml(&item));
  undo_journal_stats_c c;
  ASSERT_TRUE(c.from_xml(&item));
  EXPECT_TRUE(c.is_equal(&a, false));
}

// copy and is_equal handed another kind of statistics answer false, trace the
// receiving class and leave the receiver unchanged.
TEST(StatsBase, AnotherKindIsRefusedWithATrace) {
  base_journal_stats_c journal(size_t{1});
  journal.set_root_dir(0, dir_s{3, 0, 0, 0, 0, 0, 0});
  undo_journal_stats_c undo;
  undo.spool_size = 8;
  const struct {
    base_stats_c* receiver;
    base_stats_c* other;
    const char* name;
  } cases[] = {{&journal, &undo, "base_journal_stats_c"}, {&undo, &journal, "undo_journal_stats_c"}};
  for (const auto& c : cases) {
    {
      trace_capture_c trace;
      EXPECT_FALSE(c.receiver->copy(c.other));
      EXPECT_TRUE(trace.holds(std::string("pointer of wrong type passed to ") + c.name + "::copy")) << c.name;
    }
    {
      trace_capture_c trace;
      EXPECT_FALSE(c.receiver->is_equal(c.other, false));
      EXPECT_TRUE(trace.holds(std::string("pointer of wrong type passed to ") + c.name + "::copy")) << c.name;
    }
  }
  EXPECT_EQ(journal.root_dir(0).bytes, 3u);
  EXPECT_EQ(undo.spool_size, 8u);
  EXPECT_FALSE(journal.copy(nullptr));
  EXPECT_TRUE(journal.copy(&journal));
  EXPECT_TRUE(journal.is_equal(&journal, false));

  // Kinds without a summary of their own leave the stream as it was.
  utl_stream_c info;
  info << "before";
  journal.get_runtime_info(info);
  undo.get_runtime_info(info);
  EXPECT_STREQ(info.c_str(), "before");
}
