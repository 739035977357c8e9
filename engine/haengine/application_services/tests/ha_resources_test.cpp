// What each application type's family is to the HA core, as the program
// registers them: the core's tasks choose their roads and messages by these
// answers, so a family that answers otherwise changes the switch-over.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "application_services/ha_resource.h"
#include "scenario_conf/vkf_enums.h"

TEST(ha_resources, EachTypesFamilySaysWhatItIs) {
  struct case_s {
    int32_t type;
    bool carries, own, known, without_tree, whole, vm, shares;
  } cases[] = {
      {VKF_APP_FILE_SERVER, true, false, false, false, false, false, true},
      {VKF_APP_EXCHANGE, true, true, true, false, false, false, false},
      {VKF_APP_SQL, true, true, true, false, false, false, false},
      {VKF_APP_HYPER_V, true, true, true, false, false, true, false},
      {VKF_APP_CRM, true, true, true, false, false, false, false},
      {VKF_APP_FULL_SYSTEM, false, false, false, false, true, false, false},
      {VKF_APP_CUSTOM, true, true, false, true, false, false, false},
      {VKF_APP_NONE, false, false, false, false, false, false, false},
  };
  ha_resources_c resources;
  add_ha_resources(resources);
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.type);
    const std::shared_ptr<ha_resource_i> f = resources.find(c.type);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->carries_steps(), c.carries);
    EXPECT_EQ(f->own_services(), c.own);
    EXPECT_EQ(f->known_application(), c.known);
    EXPECT_EQ(f->checked_without_tree(), c.without_tree);
    EXPECT_EQ(f->whole_machine(), c.whole);
    EXPECT_EQ(f->virtual_machine(), c.vm);
    EXPECT_EQ(f->file_shares(), c.shares);
  }
  // Every type the switch-over names by its application is known; none
  // beyond the types has a family.
  for (int32_t type = VKF_APP_EXCHANGE; type <= int32_t(VKF_APP_CRM); ++type)
    EXPECT_TRUE(resources.find(type)->known_application()) << type;
  EXPECT_EQ(resources.find(int32_t(VKF_APP_NONE) + 1), nullptr);
}
