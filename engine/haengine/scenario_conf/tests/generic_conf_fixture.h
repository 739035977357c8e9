// The engine's generic configurator for tests: built once per test process
// (every test case runs in its own process) from the built-in schema and
// kept until the process ends. The built-in index tables are installed with it.
//
//   class my_test : public generic_conf_fixture_c {};
//   TEST_F(my_test, NewScenario) {
//     scenario_conf_c conf;  // a default scenario from the definition
//   }
#pragma once
#include <gtest/gtest.h>

#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"

namespace generic_conf_test {

// The configurator of this process; null when the built-in schema failed.
inline generic_conf_c* shared_generic_conf() {
  static generic_conf_builder_c builder;
  return builder.configurator();
}

}  // namespace generic_conf_test

class generic_conf_fixture_c : public testing::Test {
 protected:
  void SetUp() override {
    generic = generic_conf_test::shared_generic_conf();
    ASSERT_NE(generic, nullptr);
    ASSERT_EQ(generic_configurator(), generic);
    // Another fixture of the same process may have replaced the tables.
    set_vkf_index_tables(&builtin_vkf_index_tables());
  }

  generic_conf_c* generic = nullptr;
};
