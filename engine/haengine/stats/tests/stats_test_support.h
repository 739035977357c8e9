// A scenario configuration for the statistics tests, loaded from the shared
// scenario-file builder, and the clock the tests set.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_file.h"
#include "wall_seconds.h"
#include "scenario_conf/vkf_item.h"

namespace stats_test {

// The statistics read the one clock; a test sets it through one of these.
using test_now_c = wall_seconds_c;

inline std::string rewind(bool on) {
  return "<object label=\"SpecificReplicaProps\" id=\"150\">" +
         ha_test::xml_data("DataRewind", on ? "True" : "False", "Bool") + "</object>";
}

class conf_fixture : public ::testing::Test {
 protected:
  void SetUp() override { scenario_conf_env().index_tables = &builtin_vkf_index_tables(); }
  void TearDown() override {
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
  }
  // application: the scenario's application number (11 FullSystem).
  void load(const std::string& hosts, uint32_t application = 1) {
    auto* t = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(t->load_from_text(ha_test::scenario_file({}, "", hosts).c_str()));
    conf = std::make_unique<scenario_conf_c>(t);
    conf->_build_host_tree(nullptr);
    conf->set_header(1, 0, application, false);
  }
  std::unique_ptr<scenario_conf_c> conf;
};

}  // namespace stats_test
