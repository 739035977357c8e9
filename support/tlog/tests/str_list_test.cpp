/*
 * Builds one list by adding at both ends, then checks lookup, position and removal against it.
 */
#include <gtest/gtest.h>

#include "str_list.h"

TEST(StrList, CopiesFindAndPosition) {
  str_list_c list;
  list.append_copy("Beta");
  list.insert_copy("alpha");
  list.append_copy("GAMMA");
  ASSERT_EQ(list.num(), 3u);
  EXPECT_STREQ(static_cast<const char*>(list.first()), "alpha");

  EXPECT_STREQ(list.find("gamma", false), "GAMMA");
  EXPECT_EQ(list.find("gamma", true), nullptr);
  // Positions count from 1, which leaves 0 to mean "not found": the order is alpha, Beta, GAMMA,
  // so "beta" without case is 2.
  EXPECT_EQ(list.position("beta", false), 2u);
  EXPECT_EQ(list.position("beta", true), 0u);
  EXPECT_EQ(list.position("delta", false), 0u);

  // A stored string is freed on removal; the rest stay in order.
  EXPECT_STREQ(list.remove_string(list.find("Beta", true)), "GAMMA");
  EXPECT_EQ(list.position("GAMMA", true), 2u);
  EXPECT_EQ(list.remove_string("not stored"), nullptr);
  EXPECT_EQ(list.num(), 2u);
}
