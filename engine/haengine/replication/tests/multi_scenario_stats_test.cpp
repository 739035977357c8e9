// The statistics of all scenarios in one "AllSt" answer.
#include "replication/multi_scenario_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "mtk/thread.h"
#include "replication/scenario_stats.h"
#include "utl/basic_file.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The tree only borrows the item: the caller passes one from its own stack and goes on using it
// afterwards.
std::string text_of(xml_item_c* item) {
  xml_tree_ct<xml_item_c> tree(item, false);
  utl_stream_c out;
  tree.save_to_stream(out, false);
  // A std::string must not be built from a null pointer, so a stream without text gives an empty
  // string.
  return out.c_str() ? out.c_str() : "";
}

// Counts direct children only, which is one per scenario entry in an "AllSt" item.
size_t children(xml_item_c& item) {
  size_t n = 0;
  for (xml_item_c* c = item.first_child_item(); c; c = c->next_sibling_item()) ++n;
  return n;
}

}  // namespace

TEST(MultiScenarioStats, WritesThisProcessesFiguresAndOneScenPerEntry) {
  // A collection without entries still writes the process attributes, just no children.
  multi_scenario_stats_c empty;
  xml_item_c none("AllSt");
  ASSERT_TRUE(empty.to_xml(&none));
  for (const char* name : {"Thr", "OpenFl", "DisTimes", "MemSize"}) EXPECT_NE(none.find_attribute(name), nullptr) << name;
  EXPECT_EQ(children(none), 0u);

  scenario_stats_c running(12, 1), stopped(13, 2);  // borrowed: never deleted by the collection
  // Gives the two scenarios different states, so the state read back below shows which entry it
  // came from.
  running.set_state(scenario_stats_c::st_running, false);
  multi_scenario_stats_c all;
  all.add_statistics(&running, "S12");
  all.add_statistics(&stopped, "S13");
  all.set_disorder_count(4);
  all.set_memory_size(4096);
  xml_item_c item("AllSt");
  ASSERT_TRUE(all.to_xml(&item));
  // Compared with the live process counters, not with constants, so the check holds whatever else
  // runs in the test process.
  EXPECT_EQ(item.find_attribute("Thr")->as_uint64(), mtk_thread_c::total_num_threads());
  EXPECT_EQ(item.find_attribute("OpenFl")->as_int(), basic_file_c::num_open_files());
  EXPECT_EQ(item.find_attribute("DisTimes")->as_uint(), 4u);
  EXPECT_EQ(item.find_attribute("MemSize")->as_uint64(), 4096u);
  ASSERT_EQ(children(item), 2u);
  EXPECT_NE(text_of(&item).find("<Scen ScNm=\"S12\" Ver="), std::string::npos) << text_of(&item);

  // Read back: owned statistics found by id and host index; "Thr" is read, and written again as this process's.
  item.set_attribute("Thr", 5ull);
  multi_scenario_stats_c read;
  ASSERT_TRUE(read.from_xml(&item));
  // The 5 put into the item is what a reader sees, although writing the collection again gives
  // this process's own total.
  EXPECT_EQ(read.get_num_threads(), 5u);
  EXPECT_EQ(read.get_disorder_count(), 4u);
  const auto* s13 = read.find_statistics(13, 2);
  ASSERT_NE(s13, nullptr);
  EXPECT_EQ(s13->name, "S13");
  EXPECT_TRUE(s13->stats->is_equal(&stopped, false));
  // Id and host index must both match: scenario 13 is there, but only for host 2.
  EXPECT_EQ(read.find_statistics(13, 1), nullptr);
  EXPECT_EQ(read.find_statistics(12, 1)->stats->get_state(), scenario_stats_c::st_running);
  xml_item_c again("AllSt");
  ASSERT_TRUE(read.to_xml(&again));
  EXPECT_EQ(again.find_attribute("Thr")->as_uint64(), mtk_thread_c::total_num_threads());

  // Copies own theirs too; the order of the entries counts.
  multi_scenario_stats_c copied;
  ASSERT_TRUE(copied.copy(&read));
  EXPECT_TRUE(copied.is_equal(&read, false));
  // The disorder count stays behind in a copy, and the equality check above passes although one
  // side has 0 and the other 4.
  EXPECT_EQ(copied.get_disorder_count(), 0u);
  multi_scenario_stats_c reversed;
  reversed.copy(&read);
  reversed.clear_statistics();
  // These entries are borrowed from read, which is declared earlier and so outlives reversed. The
  // same two statistics in the opposite order are enough to make the collections unequal.
  reversed.add_statistics(s13->stats, "S13");
  reversed.add_statistics(read.find_statistics(12, 1)->stats, "S12");
  EXPECT_FALSE(reversed.is_equal(&read, false));
  const auto* first = read.get_first_statistics();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "S12");
  // The walk follows the order in which entries were read and ends with null after the last one.
  EXPECT_EQ(read.get_next_statistics(first), s13);
  EXPECT_EQ(read.get_next_statistics(s13), nullptr);
  // Statistics of another class are refused as the source of a copy.
  scenario_stats_c other(1, 1);
  EXPECT_FALSE(read.copy(&other));
}

// The answer and the number of entries are checked apart, because a bad scenario makes the read
// answer false while the good ones are still kept: scenario 4 without "Ind" is dropped and
// scenario 5 after it is read, giving false with one entry. A missing "Thr" or "OpenFl" fails the
// read with no entries.
TEST(MultiScenarioStats, BadScenariosAreDroppedAndTheRestRead) {
  struct case_s {
    const char* name;
    const char* document;
    bool ok;
    size_t entries;
  } cases[] = {
      {"no Thr", R"(<AllSt OpenFl="1"/>)", false, 0},
      {"no OpenFl", R"(<AllSt Thr="1"/>)", false, 0},
      {"empty", R"(<AllSt Thr="1" OpenFl="2"/>)", true, 0},
      {"ScId 0", R"(<AllSt Thr="1" OpenFl="2"><Scen ScNm="a" ScId="0" Ind="1"/><Other/></AllSt>)", false, 0},
      {"no Ind and one good",
       R"(<AllSt Thr="1" OpenFl="2"><Scen ScNm="a" ScId="4"/>)"
       R"(<Scen ScNm="b" ScId="5" Ind="1" Pend="0" AutoMan="1" State="0" SessionId="0" ChangeStateCount="0" Mode="8" PrevState="1"/></AllSt>)",
       false, 1},
      {"no ScNm",
       R"(<AllSt Thr="1" OpenFl="2"><Scen ScId="5" Ind="1" Pend="0" AutoMan="1" State="0" SessionId="0" ChangeStateCount="0" Mode="8" PrevState="1"/></AllSt>)",
       false, 0},
  };
  for (const case_s& c : cases) {
    xml_tree_ct<xml_item_c> tree;
    ASSERT_TRUE(tree.load_from_str(c.document, false, true)) << c.name;
    // A new collection for each document, so the count holds nothing from the case before.
    multi_scenario_stats_c read;
    EXPECT_EQ(read.from_xml(tree.root()), c.ok) << c.name;
    EXPECT_EQ(read.count(), c.entries) << c.name;
  }
}
