#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scenario_conf/scenario_conf.h"
#include "scenario_test_support.h"
#include "trace_capture_scope.h"

namespace {

using namespace scenario_test;

class scenario_updates_test : public scenario_fixture_c {
 protected:
  void SetUp() override {
    scenario_fixture_c::SetUp();
    received = std::make_unique<scenario_conf_c>(*conf);
  }
  void TearDown() override {
    received.reset();
    scenario_fixture_c::TearDown();
  }
  std::unique_ptr<scenario_conf_c> received;
};

TEST_F(scenario_updates_test, OnlyTheIdDiffers) {
  ASSERT_TRUE(received->set_scenario_data(S_ID, vkf_value_c("999"), true));
  const std::string before = text();
  for (uint32_t row = S_ID; row <= S_REPORT_STATUS; ++row)
    EXPECT_TRUE(conf->update_scenario_general_properties(*received, row)) << row;
  EXPECT_EQ(text(), before);
  EXPECT_EQ(scenario_value(S_ID), "111");
}

TEST_F(scenario_updates_test, ChangedScenarioPropertiesAreCopied) {
  ASSERT_TRUE(received->set_scenario_data(S_COMMENT, vkf_value_c("changed"), false));
  ASSERT_TRUE(received->set_scenario_data(S_REPORT_STATUS, vkf_value_c("True"), false));
  vkf_string_array_c ports;
  ports.add("7");
  ASSERT_TRUE(received->set_scenario_data(S_PORTS, vkf_value_c(ports), false));
  for (uint32_t row : {S_COMMENT, S_REPORT_STATUS, S_PORTS})
    EXPECT_TRUE(conf->update_scenario_general_properties(*received, row)) << row;
  EXPECT_EQ(scenario_value(S_COMMENT), "changed");
  EXPECT_EQ(scenario_value(S_REPORT_STATUS), "True");
  EXPECT_EQ(scenario_value(S_PORTS), "7");
}

TEST_F(scenario_updates_test, EqualValuesAreNotStored) {
  // Both hold a text the type refuses: a store would fail, so success means
  // nothing was stored.
  auto* bad = conf->_find_object("AutoStart", vkf_conf_c::FIND_DATA, nullptr, false);
  auto* bad_received = received->_find_object("AutoStart", vkf_conf_c::FIND_DATA, nullptr, false);
  ASSERT_TRUE(bad && bad_received);
  bad->set_attribute("val", "maybe");
  bad_received->set_attribute("val", "maybe");
  EXPECT_TRUE(conf->update_scenario_general_properties(*received, S_AUTO));
  EXPECT_TRUE(conf->_property_equal(*received, S_AUTO, false, 0));
  EXPECT_TRUE(conf->update_scenario_host_properties(*received, H_HOST, 2));
  bad_received->set_attribute("val", "sometimes");
  EXPECT_FALSE(conf->_property_equal(*received, S_AUTO, false, 0));
  trace_capture_c trace;
  EXPECT_FALSE(conf->update_scenario_general_properties(*received, S_AUTO));
  EXPECT_TRUE(trace.holds("Can't update the scenario property,index is 6,name is AutoStart"));
  EXPECT_EQ(scenario_value(S_AUTO), "maybe");
}

TEST_F(scenario_updates_test, HostPropertyOfOneReplica) {
  ASSERT_TRUE(received->set_host_data(H_COMPRESS, 3, vkf_value_c("True")));
  EXPECT_FALSE(conf->_property_equal(*received, H_COMPRESS, true, 3));
  EXPECT_TRUE(conf->_property_equal(*received, H_COMPRESS, true, 2));
  EXPECT_TRUE(conf->update_scenario_host_properties(*received, H_COMPRESS, 3));
  EXPECT_EQ(host_value(H_COMPRESS, 3), "True");
  EXPECT_EQ(host_value(H_COMPRESS, 2), "False");
  EXPECT_EQ(host_value(H_COMPRESS, 1), "False");
}

TEST_F(scenario_updates_test, NothingToCopyFromAMissingProperty) {
  // The received configuration lacks replica 3: the running one keeps its
  // values instead of taking an empty text.
  ASSERT_TRUE(received->rem_replica(3));
  EXPECT_FALSE(conf->update_scenario_host_properties(*received, H_HOST, 3));
  EXPECT_EQ(host_value(H_HOST, 3), "r3");
}

}  // namespace
