#include <gtest/gtest.h>

#include "service/scenario_subsystems.h"
#include "subsystem_doubles.h"

TEST(scenario_subsystems, AbsentWithoutProviderAndReachedThroughOne) {
  EXPECT_EQ(fsmon_c::get_instance(), nullptr);
  EXPECT_EQ(zkha_c::get_instance(), nullptr);
  EXPECT_EQ(rep_db_mng_n::get_instance(), nullptr);
  {
    subsystem_doubles_c doubles;
    ASSERT_NE(fsmon_c::get_instance(), nullptr);
    ASSERT_NE(zkha_c::get_instance(), nullptr);
    ASSERT_NE(rep_db_mng_n::get_instance(), nullptr);
    doubles.with_fsmon = false;
    EXPECT_EQ(fsmon_c::get_instance(), nullptr);
  }
  EXPECT_EQ(fsmon_c::get_instance(), nullptr);
}
