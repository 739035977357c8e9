#include <gtest/gtest.h>

#include "transport/scenario_receivers_store.h"

namespace store = scenario_receivers_store_n;

namespace {

// The store never looks at a receiver, so distinct addresses stand for them.
char slots[4];
z_receiver_c* fake(int i) { return reinterpret_cast<z_receiver_c*>(&slots[i]); }

TEST(ScenarioReceiversStore, FindsByBothKeyPartsAndAnyScenarioGivesTheFirst) {
  EXPECT_EQ(store::find_receiver(store::any_scenario, 0), nullptr);
  EXPECT_EQ(store::find_receiver(1, 1), nullptr);
  store::add_receiver(fake(0), 1, 1);
  store::add_receiver(fake(1), 1, 2);
  store::add_receiver(fake(2), 2, 1);
  EXPECT_EQ(store::find_receiver(1, 2), fake(1));
  EXPECT_EQ(store::find_receiver(2, 1), fake(2));
  EXPECT_EQ(store::find_receiver(1, 1), fake(0));
  EXPECT_EQ(store::find_receiver(2, 2), nullptr);
  EXPECT_EQ(store::find_receiver(store::any_scenario, 77), fake(0));
  store::remove_receiver(1, 1);
  EXPECT_EQ(store::find_receiver(store::any_scenario, 0), fake(1));
  store::remove_receiver(9, 9);  // absent: nothing happens
  store::remove_receiver(1, 2);
  store::remove_receiver(2, 1);
  EXPECT_EQ(store::find_receiver(store::any_scenario, 0), nullptr);
}

TEST(ScenarioReceiversStore, SameKeyTwiceFindsAndRemovesTheFirstEvenWithTheCursorOnTheSecond) {
  store::add_receiver(fake(0), 5, 3);
  store::add_receiver(fake(1), 5, 3);  // the cursor now stands on this one
  EXPECT_EQ(store::find_receiver(5, 3), fake(0));
  store::find_receiver(store::any_scenario, 0);
  store::add_receiver(fake(2), 6, 0);
  EXPECT_EQ(store::find_receiver(5, 3), fake(0));
  store::remove_receiver(5, 3);
  EXPECT_EQ(store::find_receiver(5, 3), fake(1));
  store::remove_receiver(5, 3);
  EXPECT_EQ(store::find_receiver(5, 3), nullptr);
  store::remove_receiver(6, 0);
}

}  // namespace
