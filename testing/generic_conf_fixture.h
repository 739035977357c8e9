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

#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"

namespace generic_conf_test {

// The configurator of this process; null when the built-in schema failed.
inline generic_conf_c* shared_generic_conf() {
  static generic_conf_builder_c builder;
  // A test of the missing-configurator paths may have taken it away.
  scenario_conf_env().generic = builder.configurator();
  return builder.configurator();
}

// Takes the process's configurator away for a scope and puts it back, so the
// tests of the missing-configurator paths hold in any order in one process.
class without_generic_configurator_c {
 public:
  without_generic_configurator_c() : _saved(generic_configurator()) { scenario_conf_env().generic = nullptr; }
  ~without_generic_configurator_c() { scenario_conf_env().generic = _saved; }
  without_generic_configurator_c(const without_generic_configurator_c&) = delete;
  without_generic_configurator_c& operator=(const without_generic_configurator_c&) = delete;

 private:
  generic_conf_c* _saved;
};

}  // namespace generic_conf_test

// Each test also gets a host root of its own, so keys and files it derives
// never land beside the test program.
class generic_conf_fixture_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    generic = generic_conf_test::shared_generic_conf();
    ASSERT_NE(generic, nullptr);
    ASSERT_EQ(generic_configurator(), generic);
    // Another fixture of the same process may have replaced the tables.
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }

  generic_conf_c* generic = nullptr;
};
