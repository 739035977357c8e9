/*
 * Tests ha_stats_c and the record it refers to, ha_host_stats_c, which holds the state. Objects
 * made with the same two ids share one listed record that lives until its last holder releases it,
 * whereas copying or reading XML gives an object a record of its own. The remaining cases cover
 * suspend reasons, the age of the last good check, the attributes reading requires, what a
 * comparison takes into account, and use from two threads. A test clock is moved by hand where
 * ages matter.
 */
#include "stats/ha_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "stats_test_support.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using stats_test::test_now_c;

namespace {

// The caller must keep the returned tree for as long as it uses the root item. The check is an
// EXPECT because ASSERT works only in functions returning void.
std::unique_ptr<xml_tree_ct<xml_item_c>> parse(const std::string& text) {
  auto tree = std::make_unique<xml_tree_ct<xml_item_c>>();
  EXPECT_TRUE(tree->load_from_str(text.c_str(), false, true)) << text;
  return tree;
}

}  // namespace

TEST(HaStats, ForwardAndBackwardShareOneRecordUntilTheLastHolderGoes) {
  // The tests compare with this starting count instead of fixed numbers, so records already listed
  // do no harm.
  const size_t before = ha_host_stats_c::listed_count();
  // Scenario 5 with descendant 9, and its backward scenario 9 with
  // descendant 5, whose ids the scenario statistics swap.
  auto* forward = new ha_stats_c(5, 9);
  // Made with new so that the test can end one holder's life while the other is still in use.
  auto* backward = new ha_stats_c(5, 9);
  ha_stats_c other(6, 10);
  EXPECT_NE(other.host_stats(), forward->host_stats());
  ASSERT_NE(forward->host_stats(), nullptr);
  EXPECT_EQ(forward->host_stats(), backward->host_stats());
  // Three objects but two new records: one shared by forward and backward, one for other.
  EXPECT_EQ(ha_host_stats_c::listed_count(), before + 2);
  for (uint32_t id : {5u, 9u}) {
    ha_host_stats_c* found = ha_host_stats_c::get_host_stats(id);
    EXPECT_EQ(found, forward->host_stats()) << id;
    // The lookup hands out a reference of its own. Without this release the record would stay
    // listed after both objects are deleted, and the last checks would fail.
    found->release();
  }
  forward->host_stats()->set_state(ha_host_stats_c::st_taking_over);
  EXPECT_EQ(backward->get_ha_state(), 1u);
  // Called without an argument, it puts the shared state back to 0, which the other holder sees at
  // once.
  backward->set_ha_state();
  EXPECT_EQ(forward->get_ha_state(), 0u);
  delete forward;
  EXPECT_EQ(backward->get_ha_state(), 0u);
  EXPECT_EQ(ha_host_stats_c::listed_count(), before + 2);
  delete backward;  // AddressSanitizer sees a record used after its last release
  EXPECT_EQ(ha_host_stats_c::listed_count(), before + 1);
  EXPECT_EQ(ha_host_stats_c::get_host_stats(5), nullptr);
}

TEST(HaStats, AZeroIdGivesNoRecordAndState3) {
  for (auto [first, second] : {std::pair{0u, 9u}, {5u, 0u}, {0u, 0u}}) {
    ha_stats_c ha(first, second);
    EXPECT_EQ(ha.host_stats(), nullptr);
    EXPECT_EQ(ha.get_ha_state(), 3u);
    ha.set_ha_state();
    EXPECT_EQ(ha.get_ha_state(), 3u);
    xml_item_c item("HAStats");
    ASSERT_TRUE(ha.to_xml(&item));
    // Without a record the getter answers 3, but the XML gets 0; from_xml refuses a "State" of 3.
    EXPECT_EQ(item.find_attribute("State")->as_uint(), 0u);
  }
}

TEST(HaStats, SuspendAndResumeReasons) {
  ha_stats_c ha(5, 9);
  // Starts at a value that is no reason, so the check below proves that the call wrote to it.
  uint32_t reason = 99;
  EXPECT_FALSE(ha.is_alive_active(&reason));
  EXPECT_EQ(reason, 3u);
  ha.resume_is_alive();
  EXPECT_TRUE(ha.is_alive_active(&reason));
  EXPECT_EQ(reason, 3u);
  ha.suspend_is_alive(true);
  EXPECT_FALSE(ha.is_alive_active(&reason));
  EXPECT_EQ(reason, 0u);
  ha.suspend_is_alive(false);
  // The reason pointer may be null when the caller needs just the answer.
  EXPECT_FALSE(ha.is_alive_active(nullptr));
  ha.is_alive_active(&reason);
  EXPECT_EQ(reason, 1u);
  ha.set_suspend_reason(2);
  ha.is_alive_active(&reason);
  EXPECT_EQ(reason, 2u);
  ha.resume_is_alive();
  EXPECT_TRUE(ha.is_alive_active(&reason));
  EXPECT_EQ(reason, 3u);
}

TEST(HaStats, XmlRoundTripKeepsTheAgeOfTheLastGoodCheck) {
  test_now_c test_now;
  ha_stats_c ha(5, 9);
  // The XML carries an age, not a time: a check 40 before the clock is written as 40.
  ha.set_last_good_check(test_now - 40);
  ha.resume_is_alive();
  ha.set_last_check_result(true);
  ha.set_switched_over_vm_running(true);
  ha.set_switchover_time(77);
  ha.host_stats()->set_state(2);
  xml_item_c first("HAStats");
  ASSERT_TRUE(ha.to_xml(&first));
  EXPECT_EQ(first.find_attribute("LastOKTm")->as_int64(), 40);
  EXPECT_EQ(first.find_attribute("State")->as_uint(), 2u);

  test_now += 100;  // read and written again later, on another engine
  ha_stats_c read(0, 0);
  ASSERT_TRUE(read.from_xml(&first));
  EXPECT_NE(read.host_stats(), nullptr);
  EXPECT_NE(read.host_stats(), ha.host_stats());
  EXPECT_EQ(read.get_ha_state(), 2u);
  EXPECT_TRUE(read.if_last_check_ok());
  EXPECT_TRUE(read.is_switched_over_vm_running());
  EXPECT_EQ(read.get_switchover_time(), 77);
  xml_item_c second("HAStats");
  // Reading at 100 later turned the age 40 into a time 40 before the new clock, so 40 is written
  // again. A stored absolute time would have given 140.
  ASSERT_TRUE(read.to_xml(&second));
  EXPECT_EQ(second.find_attribute("LastOKTm")->as_int64(), 40);
  EXPECT_EQ(ha_host_stats_c::get_host_stats(0), nullptr);  // the read record is not listed
}

TEST(HaStats, AnAgeFromAnotherEngineAtTheEndsOfTheRangeStaysInIt) {
  struct case_s {
    const char* age;
    // With the largest age, 100 more would pass INT64_MAX, so the age is held there. The negative
    // age means a check in the future: the clock minus that age passes INT64_MAX once the clock is
    // above 854775807.
    bool older;  // written again later: the oldest age, or one still below 0
  } cases[] = {{"9223372036854775807", true}, {"-9223372036000000000", false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.age);
    test_now_c test_now;
    auto tree = parse(std::string(R"(<HAStats State="0" IsAlive="1" ManSusp="0" LastOKTm=")") + c.age + "\"/>");
    ha_stats_c read(0, 0);
    ASSERT_TRUE(read.from_xml(tree->root()));
    test_now += 100;
    xml_item_c again("HAStats");
    ASSERT_TRUE(read.to_xml(&again));
    const int64_t age = again.find_attribute("LastOKTm")->as_int64();
    if (c.older)
      EXPECT_EQ(age, INT64_MAX);
    else
      EXPECT_LT(age, 0);
  }
}

TEST(HaStats, FromXmlRequiredAttributesAndRanges) {
  // Everything required except "State", which the first cases add or leave out.
  const std::string full = R"(IsAlive="1" LastOKTm="3" ManSusp="1")";
  struct case_s {
    const char* name;
    std::string attributes;
    bool ok;
  } cases[] = {
      {"complete", full + R"( State="1")", true},
      {"no State", full, false},
      {"State 3", full + R"( State="3")", false},
      {"no IsAlive", R"(State="0" LastOKTm="3" ManSusp="1")", false},
      {"no LastOKTm", R"(State="0" IsAlive="1" ManSusp="1")", false},
      {"no ManSusp", R"(State="0" IsAlive="1" LastOKTm="3")", false},
      {"ManSusp 3", R"(State="0" IsAlive="1" LastOKTm="3" ManSusp="3")", true},
      {"ManSusp 4", R"(State="0" IsAlive="1" LastOKTm="3" ManSusp="4")", false},
  };
  for (const case_s& c : cases) {
    auto tree = parse("<HAStats " + c.attributes + "/>");
    ha_stats_c ha(0, 0);
    // Set beforehand so that the check below shows reading resets the flag, not that it was false
    // all along.
    ha.set_switched_over_vm_running(true);
    EXPECT_EQ(ha.from_xml(tree->root()), c.ok) << c.name;
    if (c.ok) {
      EXPECT_FALSE(ha.is_switched_over_vm_running()) << c.name << ": absent IsSWVMRunning reads false";
    }
  }
}

TEST(HaStats, CopyAndCompareLeaveOutCheckResultAndSwitchoverTime) {
  test_now_c test_now;
  ha_stats_c ha(5, 9);
  ha.suspend_is_alive(true);
  ha.set_last_good_check(123);
  ha.set_switched_over_vm_running(true);
  ha.set_last_check_result(true);
  ha.set_switchover_time(55);
  ha_stats_c copied(0, 0);
  ASSERT_TRUE(copied.copy(&ha));
  EXPECT_NE(copied.host_stats(), ha.host_stats());
  EXPECT_EQ(copied.get_last_good_check(), 123);
  EXPECT_TRUE(copied.is_switched_over_vm_running());
  // The source had true and 55 here; the copy keeps its own initial values.
  EXPECT_FALSE(copied.if_last_check_ok());
  EXPECT_EQ(copied.get_switchover_time(), 0);
  EXPECT_TRUE(copied.is_equal(&ha, false));
  EXPECT_TRUE(ha.is_equal(&copied, false));

  copied.set_last_check_result(false);
  copied.set_switchover_time(1);
  EXPECT_TRUE(ha.is_equal(&copied, false));
  copied.set_suspend_reason(1);  // compared while the checks are suspended
  EXPECT_FALSE(ha.is_equal(&copied, false));
  ha.resume_is_alive();
  // Copied again after the resume, so that the reason set next is the one difference.
  copied.copy(&ha);
  copied.set_suspend_reason(1);  // not compared while they run
  EXPECT_TRUE(ha.is_equal(&copied, false));
  // The copy has a record of its own, so this state does not reach ha.
  copied.host_stats()->set_state(1);
  EXPECT_FALSE(ha.is_equal(&copied, false));
  ha_stats_c none(0, 0);
  EXPECT_FALSE(ha.is_equal(&none, false));
  EXPECT_FALSE(none.copy(nullptr));
}

// Statistics on records of their own are equal only when the records are:
// both ids and the state.
TEST(HaStats, RecordsOfTheirOwnCompareTheirIdsAndState) {
  struct case_s {
    const char* name;
    uint32_t first, second, state;
    bool equal;
  } cases[] = {
      {"same ids and state", 5, 9, 0, true},
      {"another first id", 6, 9, 0, false},
      {"another second id", 5, 8, 0, false},
      {"another state", 5, 9, 1, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // A record of its own (a copy) with the case's ids and state; the shared
    // record it came from gone first, as a record matches on either id.
    ha_stats_c other(0, 0);
    {
      // Were this source with ids 5 and 8 still alive, ha(5, 9) below would match it on 5 and
      // share its record instead of getting one with 5 and 9.
      ha_stats_c source(c.first, c.second);
      source.host_stats()->set_state(c.state);
      ASSERT_TRUE(other.copy(&source));
    }
    ha_stats_c ha(5, 9);
    ASSERT_NE(other.host_stats(), nullptr);
    ASSERT_NE(other.host_stats(), ha.host_stats());
    EXPECT_EQ(ha.is_equal(&other, false), c.equal);
    EXPECT_EQ(other.is_equal(&ha, false), c.equal);
  }
}

// Two scenarios' objects on two threads set and read one shared state
// (ThreadSanitizer: scripts/tsan.sh).
TEST(HaStats, TwoThreadsShareTheStateOfOneRecord) {
  ha_stats_c forward(15, 19), backward(15, 19);
  std::thread setter([&] {
    for (int i = 0; i < 2000; ++i) forward.host_stats()->set_state(static_cast<uint32_t>(i % 3));
    // The loop ends on 1999 % 3 = 1, so this call is what makes the final state 0.
    forward.set_ha_state();
  });
  uint32_t seen = 0;
  // Each state seen sets one bit, so states 0 to 2 give at most 7, and the 3 of a missing record
  // would set bit 8.
  for (int i = 0; i < 2000; ++i) seen |= 1u << backward.get_ha_state();
  setter.join();
  EXPECT_EQ(seen & ~7u, 0u);
  EXPECT_EQ(backward.get_ha_state(), 0u);
  std::thread holder([] {
    // The zero id leaves third without a record although 15 is listed, while fourth joins the
    // existing record and releases it on this thread.
    ha_stats_c third(15, 0), fourth(15, 19);
    EXPECT_EQ(fourth.get_ha_state(), 0u);
  });
  holder.join();
}
