/*
 * Checks the statistics object of a synchronisation and the two forms its records can take, a
 * holder with root directory records per host or a set of sub-states, mostly on a chain of three
 * hosts. The holder's own rules come first, then what concerns both forms: writing to XML, reading
 * back into an object of either form, copying and comparing. Root directories are addressed by
 * index 0 and 1, hosts by their number 1 to 3. The fixture sets the configuration and the clock
 * before each of its tests, and some tests move the clock on.
 */
#include "stats/sync_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "stats/journal_stats.h"
#include "stats/sync_stats_holder.h"
#include "stats_test_support.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

using namespace stats_test;
using ha_test::repl_node;
using ha_test::root_dir;
using form_e = sync_stats_c::form_e;

namespace {

xml_item_c* stats_child(xml_item_c* item, const char* name) {
  // Looks at direct children and gives the first match or null, so a nested element is reached by
  // chaining calls.
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (c->name_equals(name)) return c;
  return nullptr;
}

size_t count(xml_item_c* item, const char* name) {
  size_t n = 0;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) n += c->name_equals(name);
  return n;
}

// Host 2 in the middle has both a parent and a replica, so one object built for it shows both
// sides. Statistics built on conf are locals of the test bodies and are gone before TearDown()
// drops the configuration.
class SyncStats : public conf_fixture {
 protected:
  // 1 -> 2 -> 3, two root directories.
  void SetUp() override {
    // The base puts the index tables in place, and this has to happen before load() builds the
    // configuration.
    conf_fixture::SetUp();
    load(repl_node(1, root_dir("C:/a", "1") + root_dir("C:/b", "2"),
                   repl_node(2, root_dir("D:/a", "1") + root_dir("D:/b", "2"),
                             repl_node(3, root_dir("E:/a", "1") + root_dir("E:/b", "2")))));
    test_now = 5000;
  }
  test_now_c test_now;
};

}  // namespace

TEST_F(SyncStats, HolderHostsFollowTheTree) {
  synch_stats_holder_c master(conf.get(), 1);
  EXPECT_FALSE(master.has_parent());
  EXPECT_EQ(master.replica_count(), 1u);
  xml_item_c m("SynchData");
  ASSERT_TRUE(master.to_xml(&m));
  EXPECT_EQ(stats_child(&m, "Master"), nullptr);
  EXPECT_EQ(count(&m, "Replica"), 1u);
  // The names are those of the host the holder belongs to: C:/a of host 1, not D:/a of its
  // replica.
  EXPECT_STREQ(stats_child(stats_child(&m, "Replica"), "RootDir")->attribute_text("FileName"), "C:/a");

  synch_stats_holder_c last(conf.get(), 3);
  xml_item_c l("SynchData");
  ASSERT_TRUE(last.to_xml(&l));
  ASSERT_NE(stats_child(&l, "Master"), nullptr);
  EXPECT_EQ(stats_child(&l, "Master")->find_attribute("ID")->as_uint64(), 2u);
  EXPECT_EQ(count(&l, "Replica"), 0u);

  // Updates addressed to the parent or to the host itself (a replica's job
  // executor counts its events so) find nothing and say nothing.
  synch_stats_holder_c middle(conf.get(), 2);
  for (uint64_t host : {1, 2}) {
    trace_capture_c trace;
    middle.file_sent(host, 0, "D:/a/x", 10, false);
    middle.update_overall_data(host, 0, 1, 10, false, "D:/a/x");
    EXPECT_FALSE(trace.holds("Unable to find root dir")) << host;
  }
  {
    trace_capture_c trace;
    // Host 9 is neither a neighbour of host 2 nor host 2 itself, and here the failed search is
    // traced.
    middle.file_sent(9, 0, "D:/a/x", 10, false);
    EXPECT_TRUE(trace.holds("Unable to find root dir. 0 of host #9"));
  }
  middle.file_sent(3, 1, "D:/b/x", 10, false);
  EXPECT_EQ(middle.get_overall_data(3, 1)->synch_file, 1u);
  // Received files go to the record for the parent, written under Master, while file_sent() above
  // counted for replica 3. Receiving bytes does not move the state; finish_received_root() does
  // that.
  middle.add_received_file(0, 70);
  xml_item_c w("SynchData");
  ASSERT_TRUE(middle.to_xml(&w));
  EXPECT_EQ(stats_child(stats_child(&w, "Master"), "RootDir")->find_attribute("synch_byte")->as_int64(), 70);
  EXPECT_STREQ(stats_child(stats_child(&w, "Master"), "RootDir")->attribute_text("State"), "Initial");
  // A root received whole reads so; one beyond the root directories changes nothing.
  middle.finish_received_root(0);
  middle.finish_received_root(9);
  xml_item_c done("SynchData");
  ASSERT_TRUE(middle.to_xml(&done));
  EXPECT_STREQ(stats_child(stats_child(&done, "Master"), "RootDir")->attribute_text("State"), "Finished");
  // A new synchronisation starts it again.
  middle.reset_content_clean(-1);
  xml_item_c again("SynchData");
  ASSERT_TRUE(middle.to_xml(&again));
  EXPECT_STREQ(stats_child(stats_child(&again, "Master"), "RootDir")->attribute_text("State"), "Initial");
}

TEST_F(SyncStats, HolderResetsAndRenamesRootDirectories) {
  synch_stats_holder_c h(conf.get(), 2);
  for (uint32_t r = 0; r < 2; ++r) h.file_sent(3, r, nullptr, 1, false);
  h.add_received_file(1, 5);
  h.reset_content_clean(7);  // beyond the root directories: nothing
  EXPECT_EQ(h.get_overall_data(3, 0)->synch_file, 1u);
  // -1 resets both root directories, where 7 matched none. The overload with a name applies to the
  // one index given, so root 0 keeps D:/a.
  h.reset_content_clean(-1);
  EXPECT_EQ(h.get_overall_data(3, 0)->synch_file, 0u);
  EXPECT_EQ(h.get_overall_data(3, 1)->synch_file, 0u);
  h.reset_content_clean("F:/moved", 1);
  EXPECT_EQ(h.get_overall_data(3, 1)->file_name, "F:/moved");
  EXPECT_EQ(h.get_overall_data(3, 0)->file_name, "D:/a");
}

TEST_F(SyncStats, HolderReadsEveryGoodReplica) {
  synch_stats_holder_c h(conf.get(), 1);
  xml_item_c item("SynchData");
  ASSERT_TRUE(h.to_xml(&item));
  // A second replica whose root directories are numbered wrongly.
  auto* bad = new xml_item_c("Replica");
  bad->set_attribute("ID", 7ull);
  generic_links_n::link_before(bad, &item, nullptr);
  auto* dir = new xml_item_c("RootDir");
  dir->set_attribute("ID", 3ull);
  generic_links_n::link_before(dir, bad, nullptr);
  synch_stats_holder_c read;
  // One bad replica makes the result false but does not cost the good one ahead of it: replica 7,
  // whose first root directory is numbered 3, is left out and the count stays 1.
  EXPECT_FALSE(read.from_xml(&item));
  EXPECT_EQ(read.replica_count(), 1u);

  // No children: unchanged.
  xml_item_c empty("SynchData");
  EXPECT_TRUE(read.from_xml(&empty));
  EXPECT_EQ(read.replica_count(), 1u);
}

TEST_F(SyncStats, TypeThreeWritesOnlyTheStateAndTheReplicatedFlag) {
  for (form_e form : {form_e::holder, form_e::sub_states}) {
    sync_stats_c stats(conf.get(), 2, form);
    xml_item_c item("SyncSt");
    ASSERT_TRUE(stats.to_xml(&item));
    std::string names;
    for (size_t i = 0; i < item.attribute_count(); ++i) names += std::string(item.attribute_at(i)->get_label()) + ",";
    // The names are joined in the order written, so the check covers order as well as presence.
    // The holder form adds Changed at the end; Type and its flags are absent in both.
    EXPECT_EQ(names, form == form_e::holder ? "State,IsSyncReplicated,IsSyncReplicatedTime,Changed,"
                                            : "State,IsSyncReplicated,IsSyncReplicatedTime,");
    ASSERT_NE(stats_child(&item, "SynchData"), nullptr);
    sync_stats_c read(form);
    EXPECT_TRUE(read.from_xml(&item));
  }
}

TEST_F(SyncStats, EachFormRoundTripsAndADocumentBringsItsForm) {
  sync_stats_c holder(conf.get(), 2, form_e::holder);
  holder.set_sync_vs_verif(true);
  holder.set_current_md5_flag(true);
  // With type 1 the document also carries the type and its flags, which type 3 would leave out.
  holder.set_current_sync_type(1);
  holder.set_state(sync_stats_c::st_sync_with_kids);
  holder.set_is_sync_master(true);
  holder.holder()->add_found_file(0, "D:/a/big", 60000000);
  holder.update_overall_data(3, 0, 1, 100, false, "D:/a/big");
  holder.add_sent_file(3, 1, "D:/b/small", 10, false);

  sync_stats_c sub(conf.get(), 2, form_e::sub_states);
  sub.set_state(sync_stats_c::st_sync_with_parent);
  sub.set_current_sync_type(1);
  auto data = sub.sub_states();
  data->init_overall_data(1, 0, 4, 400);
  data->update_overall_data(1, 0, 1, 100, true);
  // The overload with a path takes a byte count, not a sub-state: the size and the file name go to
  // ss_prep_file.
  data->set_sub_state(1, 0, 50, "D:/a/file");
  data->change_sub_state(1, 1, sync_stats_data_c::ss_comp_sir, 15, 15, 10, 1);
  data->update_sub_state(1, 1, sync_stats_data_c::ss_comp_sir, 5, 1);

  for (sync_stats_c* original : {&holder, &sub}) {
    xml_item_c item("SyncSt");
    ASSERT_TRUE(original->to_xml(&item));
    // Four readings: each document goes into an object started in either form. The document
    // decides, so holder() is non-null just for the holder's document and sub_states() just for
    // the other. Equality is asked from both sides, since each object runs its own comparison.
    for (form_e start : {form_e::holder, form_e::sub_states}) {
      sync_stats_c read(start);
      ASSERT_TRUE(read.from_xml(&item));
      EXPECT_TRUE(read.is_equal(original, false));
      EXPECT_TRUE(original->is_equal(&read, false));
      EXPECT_EQ(read.holder() != nullptr, original == &holder);
      EXPECT_EQ(read.sub_states() != nullptr, original == &sub);
    }
  }
  // A different counter makes the forms unequal.
  sync_stats_c copy(form_e::holder);
  ASSERT_TRUE(copy.copy(&holder));
  EXPECT_TRUE(copy.is_equal(&holder, false));
  copy.add_sent_file(3, 1, "D:/b/other", 10, false);
  EXPECT_FALSE(copy.is_equal(&holder, false));

  sync_stats_c sub_copy(form_e::holder);
  // copy() replaces the form along with the values, so the holder this object started with is
  // gone.
  ASSERT_TRUE(sub_copy.copy(&sub));
  EXPECT_EQ(sub_copy.holder(), nullptr);
  sub_copy.sub_states()->update_sub_state(1, 1, sync_stats_data_c::ss_comp_sir, 1, 0);
  EXPECT_FALSE(sub_copy.is_equal(&sub, false));
}

TEST_F(SyncStats, ReadingRefusesBadStatesAndTypes) {
  const struct {
    const char* attribute;
    unsigned value;
    bool ok;
  } cases[] = {{"State", 5, true}, {"State", 6, false}, {"State", 9, false}, {"Type", 5, true}, {"Type", 6, false}};
  for (const auto& c : cases) {
    xml_item_c item("SyncSt");
    item.set_attribute("State", 1u);
    // For a State case this replaces the 1 set above. For a Type case State stays valid, and the
    // three flags are added so that the outcome hangs on the type's value alone.
    item.set_attribute(c.attribute, c.value);
    if (std::string(c.attribute) == "Type") {
      item.set_attribute("CalcMD5", false);
      item.set_attribute("IsSync", true);
      item.set_attribute("IsSyncMaster", false);
    }
    sync_stats_c read(form_e::holder);
    EXPECT_EQ(read.from_xml(&item), c.ok) << c.attribute << " " << c.value;
  }
  // State 6 is written as it is.
  sync_stats_c stats(form_e::holder);
  // Writing does not check the range: st_stopped goes out as 6, a value that reading refused
  // above.
  stats.set_state(sync_stats_c::st_stopped);
  xml_item_c item("SyncSt");
  ASSERT_TRUE(stats.to_xml(&item));
  EXPECT_EQ(item.find_attribute("State")->as_uint(), 6u);
  // A type other than 3 needs its flags.
  xml_item_c flagless("SyncSt");
  flagless.set_attribute("State", 2u);
  flagless.set_attribute("Type", 1u);
  trace_capture_c trace;
  EXPECT_FALSE(stats.from_xml(&flagless));
  EXPECT_TRUE(trace.holds("No CalcMD5 flag in sync stats"));
}

TEST_F(SyncStats, StateTextsAndActivity) {
  const struct {
    int32_t state;
    const char* text;
    bool active;
  } cases[] = {{0, "No synchronization", false},
               {1, "Synchronization start", false},
               {2, "Synchronize with parent", true},
               {3, "Synchronize with parent finished", true},
               {4, "Synchronize with kids", true},
               {5, "Synchronization finished", false},
               {6, "", false},
               {-1, "", false},
               {99, "", false}};
  // Finishing with the parent does not end the activity: 3 is active like 2 and 4, and the numbers
  // without a text are not.
  sync_stats_c stats(form_e::holder);
  for (const auto& c : cases) {
    EXPECT_STREQ(sync_stats_c::state_text(c.state), c.text) << c.state;
    stats.set_state(c.state);
    EXPECT_EQ(stats.is_active(), c.active) << c.state;
  }
}

TEST_F(SyncStats, ChangeSubStateAndItsGuard) {
  sync_stats_data_c data(conf.get(), 2);
  using d = sync_stats_data_c;
  // Clearing all (15) sets the new one even with the guard on.
  data.set_sub_state(3, 0, d::ss_proc_files_from_master);
  data.set_sub_state(3, 0, d::ss_comp_sir);
  data.change_sub_state(3, 0, d::ss_wait_files_from_master, 15, d::ss_proc_files_from_master, 0, 0);
  for (int32_t s = 0; s < d::ss_count; ++s)
    EXPECT_EQ(data.is_sub_state_on(3, 0, s), s == d::ss_wait_files_from_master) << s;
  // Another sub-state to clear: the set guard stops the change.
  data.change_sub_state(3, 0, d::ss_proc_files_from_master, 15, 15, 0, 0);
  data.set_sub_state(3, 0, d::ss_comp_sir);
  data.change_sub_state(3, 0, d::ss_wait_files_from_master, d::ss_comp_sir, d::ss_proc_files_from_master, 0, 0);
  // The clearing is done even though the guard holds the new sub-state back: ss_comp_sir is off,
  // ss_wait_files_from_master was not set and the guard itself stays on.
  EXPECT_FALSE(data.is_sub_state_on(3, 0, d::ss_comp_sir));
  EXPECT_FALSE(data.is_sub_state_on(3, 0, d::ss_wait_files_from_master));
  EXPECT_TRUE(data.is_sub_state_on(3, 0, d::ss_proc_files_from_master));

  // Re-entering restarts the times and counters but keeps the file name.
  data.set_sub_state(3, 1, 100, "D:/b/f");
  data.update_sub_state(3, 1, d::ss_prep_file, 40, 1);
  test_now = 6000;
  // The clock has moved from 5000 to 6000, so init_time shows that the sub-state was entered anew.
  // The 100 and 40 bytes are gone, while the name from the first entry stays because this call
  // brings none.
  data.set_sub_state(3, 1, d::ss_prep_file);
  auto s = data.sub_state_data(3, 1, d::ss_prep_file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->file_name, "D:/b/f");
  EXPECT_EQ(s->curr_byte, 0);
  EXPECT_EQ(s->init_time, 6000);
  EXPECT_EQ(s->init_byte, 0);
}

TEST_F(SyncStats, SubStateReadingIsStrictAboutOrder) {
  xml_item_c item("ProcFileSS");
  item.set_attribute("CurrTime", 1ll);
  item.set_attribute("InitTime", 2ll);
  sync_stats_data_c::sub_state_data_s s;
  s.index = 9;
  {
    trace_capture_c trace;
    // InitTime is due at position 0. Both attributes are present, but in swapped order, and that
    // is enough to fail.
    EXPECT_FALSE(s.from_xml(&item));
    EXPECT_TRUE(trace.holds("No InitTime field in attribute #0 in sync stats for ProcFileSS"));
  }

  xml_item_c total("TotalData");
  total.set_attribute("InitTime", 1ll);
  total.set_attribute("Bogus", 1ll);
  total.set_attribute("InitByte", 9ll);
  sync_stats_data_c::overall_data_s o;
  trace_capture_c trace;
  EXPECT_FALSE(o.from_xml(&total));
  // Bogus stands where CurrTime is due, which makes the result false, but the reading goes on and
  // still takes InitByte. A failed read can therefore leave a partly filled record.
  EXPECT_EQ(o.init_byte, 9);
  EXPECT_TRUE(trace.holds("Fiel CurrTime is missing in overall synchron. statistics"));
}

TEST_F(SyncStats, ADifferentKindIsRefused) {
  sync_stats_c stats(form_e::holder);
  stats.set_state(2);
  base_journal_stats_c journal;
  trace_capture_c trace;
  EXPECT_FALSE(stats.copy(&journal));
  EXPECT_FALSE(stats.is_equal(&journal, false));
  EXPECT_TRUE(trace.holds("pointer of wrong type passed to sync_stats_c::copy"));
  EXPECT_EQ(stats.get_state(), 2);
}

TEST_F(SyncStats, TheReplicatedFlagIsNeitherComparedNorCopied) {
  sync_stats_c a(form_e::holder), b(form_e::holder);
  test_now = 111;
  a.set_is_sync_and_replicated(false);
  test_now = 222;
  b.set_is_sync_and_replicated(true);
  // Flag and time differ, false at 111 against true at 222, and the two still compare equal. After
  // the copy, a has kept its own pair.
  EXPECT_TRUE(a.is_equal(&b, false));
  ASSERT_TRUE(a.copy(&b));
  EXPECT_FALSE(a.is_sync_and_replicated());
  EXPECT_EQ(a.get_is_sync_and_replicated_time(), 111);
}

TEST_F(SyncStats, HolderCopiesComparesAndDumps) {
  synch_stats_holder_c middle(conf.get(), 2);
  middle.add_found_file(0, "D:/a/big", 60000000);
  middle.file_sent(3, 1, "D:/b/x", 10, false);
  middle.add_received_file(0, 70);
  {
    // A replica without the root directory is skipped with a trace.
    trace_capture_c trace;
    middle.add_found_file(5, "D:/a/x", 1);
    EXPECT_TRUE(trace.holds("array_ct(last = 1), received index 5"));
  }

  auto* source = new synch_stats_holder_c(conf.get(), 2);
  *source = middle;
  synch_stats_holder_c copy;
  copy = *source;
  delete source;  // the copy owns its file records
  EXPECT_TRUE(copy == middle);
  ASSERT_EQ(copy.get_overall_data(3, 0)->files.size(), 1u);
  EXPECT_EQ(copy.get_overall_data(3, 0)->files[0].file_name, "big");
  copy.add_received_file(1, 1);
  EXPECT_FALSE(copy == middle);

  utl_stream_c dump;
  middle.dump(dump);
  const std::string text = dump.c_str();
  // Host 2 opens its dump with Master although it has a parent too; host 3, which has no replica,
  // opens with its parent's number instead.
  EXPECT_EQ(text.find("Master\n"), 0u) << text;
  EXPECT_NE(text.find("\t\tSynch length=70 Synch files=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nReplica index=3\n\tRood Directory D:/a Initial C\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\tFile big Initial C XML Yes\n"), std::string::npos) << text;

  synch_stats_holder_c last(conf.get(), 3);
  utl_stream_c parent;
  last.dump(parent);
  EXPECT_EQ(std::string(parent.c_str()).find("Parent Host index=2\n"), 0u) << parent.c_str();
}

TEST_F(SyncStats, TheChangedMarkAndAMissingSynchDataChooseWhatIsRead) {
  sync_stats_c holder(conf.get(), 2, form_e::holder);
  holder.add_sent_file(3, 0, nullptr, 10, false);
  xml_item_c item("SyncSt");
  ASSERT_TRUE(holder.to_xml(&item));

  // "Changed" false still brings the holder form.
  item.set_attribute("Changed", false);
  sync_stats_c read(form_e::sub_states);
  ASSERT_TRUE(read.from_xml(&item));
  // The object started with sub-states and has switched. Sub-state documents carry no Changed
  // attribute, so its mere presence can tell the forms apart.
  ASSERT_NE(read.holder(), nullptr);
  EXPECT_EQ(read.sub_states(), nullptr);
  EXPECT_EQ(read.holder()->get_overall_data(3, 0)->synch_file, 1u);

  // Without "SynchData" the records are left as they are.
  xml_item_c bare("SyncSt");
  bare.set_attribute("State", 5u);
  // The state is replaced by 5 while the count of 1 from the earlier document stays: a document
  // may bring the state alone.
  ASSERT_TRUE(read.from_xml(&bare));
  EXPECT_EQ(read.get_state(), 5);
  ASSERT_NE(read.holder(), nullptr);
  EXPECT_EQ(read.holder()->get_overall_data(3, 0)->synch_file, 1u);
}

// "NumRootDirs" of a document sizes nothing: records follow the elements present.
TEST_F(SyncStats, SubStateCountsInTheDocumentSizeNothing) {
  sync_stats_data_c data(conf.get(), 2);
  data.init_overall_data(1, 1, 2, 20);
  xml_item_c item("SynchData");
  ASSERT_TRUE(data.to_xml(&item));
  EXPECT_EQ(item.find_attribute("NumRootDirs")->as_uint64(), 2u);
  // A reader that allocated by this number would ask for four trillion entries. The records read
  // still equal the two roots written, and index 2 has none.
  item.set_attribute("NumRootDirs", 4000000000000ull);
  sync_stats_data_c read;
  ASSERT_TRUE(read.from_xml(&item));
  EXPECT_TRUE(read == data);
  EXPECT_EQ(read.get_overall_data(1, 1)->init_byte, 20);
  EXPECT_FALSE(read.get_overall_data(1, 2));
}

TEST(SyncOverallData, TimeLeftOfCountersAtTheEndsOfTheRange) {
  constexpr int64_t max = INT64_MAX;
  struct case_s {
    const char* name;
    // The ordinary record shows the sum: 200 + 50 of 1000 bytes in 10 seconds leave 750, and 750 *
    // 10 / 250 = 30. In the first case max + max would overflow, but the total is covered and 0 is
    // left. In the second the span is max - (-max), twice the range, and the result is held at
    // INT64_MAX.
    int64_t init_time, curr_time, init_byte, curr_byte, sync_byte, left;
  } cases[] = {
      {"skipped and synchronised bytes whose sum leaves the range", 0, 10, max, max, max, 0},
      {"a span of times beyond the range", -max, max, max, 1, 0, INT64_MAX},
      {"an ordinary record", 100, 110, 1000, 200, 50, 30},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    sync_stats_data_c::overall_data_s written;
    written.init_time = c.init_time, written.curr_time = c.curr_time, written.init_byte = c.init_byte;
    written.curr_byte = c.curr_byte, written.sync_byte = c.sync_byte;
    xml_item_c item("TotalData");
    ASSERT_TRUE(written.to_xml(&item));
    sync_stats_data_c::overall_data_s read;
    ASSERT_TRUE(read.from_xml(&item));
    EXPECT_EQ(read.time_left(), c.left);
  }
}
