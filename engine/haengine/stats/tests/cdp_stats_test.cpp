/*
 * Tests two statistics classes through their XML forms. For cdp_stats_c a document describing one
 * run replaces the run's figures and is added to the totals, while from_xml restores totals as
 * written; refused input, the effect of the last status and the status names are tested too. For
 * ar_stats_c a table shows how far reading gets when an attribute is missing, followed by copying,
 * comparing and a round trip.
 */
#include "stats/cdp_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "utl/message.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

const char* const one_run =
    R"(<cdp num_extract_messages="3" feed_real_msgs_size="100" real_feed_msgs="2" failed_by_quota_msgs="1" )"
    R"(db_table_name="t" num_filtered_by_msg_type="4" last_cdp_status="9"/>)";

}  // namespace

TEST(CdpStats, EachRunReadAccumulatesTheTotals) {
  cdp_stats_c cdp;
  ASSERT_TRUE(cdp.set_cdp_stats_str(one_run));
  ASSERT_TRUE(cdp.set_cdp_stats_str(one_run));
  const cdp_stats_c::figures_s f = cdp.figures();
  // The run's own figures are replaced by the second reading, so this stays 3 while the total
  // below becomes 3 + 3 = 6.
  EXPECT_EQ(f.extracted, 3u);
  EXPECT_EQ(f.fed_size, 100u);
  EXPECT_EQ(f.db_table_name, "t");
  EXPECT_EQ(f.last_cdp_status, 6u);  // 9 reads as 6
  EXPECT_EQ(f.total_extracted, 6u);
  EXPECT_EQ(f.total_fed, 4u);
  EXPECT_EQ(f.total_fed_size, 200u);
  EXPECT_EQ(f.total_failed_by_quota, 2u);
  EXPECT_EQ(f.total_filtered, 8u);

  // Written and read back, the totals are taken as they are.
  xml_item_c item("cdp_stats");
  ASSERT_TRUE(cdp.to_xml(&item));
  cdp_stats_c read;
  ASSERT_TRUE(read.from_xml(&item));
  EXPECT_TRUE(read.is_equal(&cdp, false));
  EXPECT_EQ(read.figures().total_extracted, 6u);
  item.set_attribute("db_table_name", "T");  // table names compare without case
  ASSERT_TRUE(read.from_xml(&item));
  EXPECT_TRUE(read.is_equal(&cdp, false));
  cdp_stats_c copied;
  ASSERT_TRUE(copied.copy(&cdp));
  EXPECT_TRUE(copied.is_equal(&cdp, false));
}

TEST(CdpStats, BadDocumentsAreRefused) {
  cdp_stats_c cdp;
  EXPECT_FALSE(cdp.set_cdp_stats_str("<cdp num_extract_messages=\"3\""));
  EXPECT_FALSE(cdp.set_cdp_stats_str(nullptr));
  // Without "num_filtered_by_msg_type" the values are taken and the answer is false.
  EXPECT_FALSE(cdp.set_cdp_stats_str(R"(<cdp num_extract_messages="3"/>)"));
  // The total of 3 comes from this last document alone: the two refused before it added nothing.
  EXPECT_EQ(cdp.figures().extracted, 3u);
  EXPECT_EQ(cdp.figures().total_extracted, 3u);
  ar_stats_c ar;
  // An object of another statistics class is refused by both copy and comparison.
  EXPECT_FALSE(cdp.copy(&ar));
  EXPECT_FALSE(cdp.is_equal(&ar, false));
}

TEST(CdpStats, LastStatusClearsTheRunOnlyFor1To4) {
  for (uint32_t status = 0; status <= 6; ++status) {
    // A new object for each status, so that figures cleared in one pass cannot affect the next.
    // Statuses 0, 5 and 6 keep the run, and the total stays 3 in all seven passes.
    cdp_stats_c cdp;
    ASSERT_TRUE(cdp.set_cdp_stats_str(one_run));
    cdp.set_last_status(status);
    const cdp_stats_c::figures_s f = cdp.figures();
    const bool cleared = status >= 1 && status <= 4;
    EXPECT_EQ(cdp.get_cdp_status(), status);
    EXPECT_EQ(f.extracted, cleared ? 0u : 3u) << status;
    EXPECT_EQ(f.fed_size, cleared ? 0u : 100u) << status;
    EXPECT_EQ(f.filtered, cleared ? 0u : 4u) << status;
    EXPECT_EQ(f.db_table_name.empty(), cleared) << status;
    EXPECT_EQ(f.total_extracted, 3u) << status;
  }
}

TEST(CdpStats, StatusNamesComeFromTheMessageFile) {
  utl_stream_c out;
  EXPECT_STREQ(cdp_stats_c::cdp_status_name(0, out), message_c("IM03091").text());
  // The name is also left in the stream passed in, not just returned.
  EXPECT_STRNE(out.c_str(), "");
  EXPECT_STREQ(cdp_stats_c::cdp_status_name(6, out), message_c("IM03097").text());
  EXPECT_STREQ(cdp_stats_c::cdp_status_name(7, out), "");
}

TEST(ArStats, ReadingEndsAtTheFirstMissingValue) {
  // The expected values are in the order T, St, S, while reading goes St, T, S. Values not reached
  // keep their defaults 0, 3 and 2, so the third case, without "St", shows all three defaults.
  struct case_s {
    const char* attributes;
    bool ok;
    ar_stats_c::values_s read;
  } cases[] = {
      {R"(St="1" T="50" S="0")", true, {50, 1, 0}},
      {R"(St="1" S="0")", false, {0, 1, 2}},  // "St" without "T": "S" is not read
      {R"(T="50" S="0")", false, {0, 3, 2}},
      {R"(St="1" T="50")", false, {50, 1, 2}},
  };
  for (const case_s& c : cases) {
    xml_tree_ct<xml_item_c> tree;
    ASSERT_TRUE(tree.load_from_str((std::string("<State ") + c.attributes + "/>").c_str(), false, true));
    ar_stats_c ar;
    EXPECT_EQ(ar.from_xml(tree.root()), c.ok) << c.attributes;
    EXPECT_EQ(ar.values(), c.read) << c.attributes;
  }
  ar_stats_c a, b;
  a.set_values({7, 1, 1});
  EXPECT_FALSE(a.is_equal(&b, false));
  ASSERT_TRUE(b.copy(&a));
  EXPECT_TRUE(a.is_equal(&b, false));
  xml_item_c item("State");
  ASSERT_TRUE(a.to_xml(&item));
  ar_stats_c read;
  ASSERT_TRUE(read.from_xml(&item));
  EXPECT_TRUE(read.is_equal(&a, false));
}
