// The scenario context's reads of the configuration: a host's replicas, root
// directories and name, and nothing at all before a configuration is loaded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_context_double.h"
#include "scenario_text.h"

namespace {

using namespace router_test;

// Loads a small configuration from text and reads it back through scenario_context_d, without
// starting a router.
class scenario_context_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The tables have to be in place before load() parses the scenario text.
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
  // 1 -> {2 -> {4, 5}, 3}, host 2 with two root directories.
  void load() {
    const std::string dirs = root_dir("C:/data") + root_dir("C:/logs");
    auto* t = new mixed_vkf_xml_tree_c();
    const std::string text = scenario(node(1, node(2, node(4, "") + node(5, ""), false, dirs) + node(3, "")));
    ASSERT_TRUE(t->load_from_text(text.c_str()));
    conf = std::make_unique<scenario_conf_c>(t);
    // Links the parsed hosts into the parent and kid tree that the replica lists are read from.
    conf->_build_host_tree(nullptr);
  }
  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(scenario_context_test, ReadsEachHostsReplicasRootsAndName) {
  load();
  struct case_s {
    uint64_t host;
    std::vector<uint64_t> kids;
    std::vector<std::string> roots;
  };
  // Host 1 has kids but no root directories, host 2 has both, and host 4 is a leaf with neither.
  // The vectors are compared in order, so kids and roots must come back in the order the scenario
  // lists them.
  const case_s cases[] = {
      {1, {2, 3}, {}},
      {2, {4, 5}, {"C:/data", "C:/logs"}},
      {4, {}, {}},
  };
  for (const case_s& c : cases) {
    scenario_context_d context(12, c.host, conf.get());
    EXPECT_EQ(context.kids(), c.kids) << c.host;
    EXPECT_EQ(context.root_dirs(c.host), c.roots) << c.host;
    EXPECT_EQ(context.host_name(c.host), "h" + std::to_string(c.host));
  }
  // Another host's roots, asked from this one.
  EXPECT_EQ(scenario_context_d(12, 1, conf.get()).root_dirs(2), cases[1].roots);
}

TEST_F(scenario_context_test, WithoutAConfigurationNothingIsRead) {
  scenario_context_d context(12, 2, nullptr);
  bool ran = false;
  // With a null configuration the callback is not called at all, and false tells the caller so.
  // The reads below then give empty results instead of failing.
  EXPECT_FALSE(context.with_conf([&](scenario_conf_c&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(context.kids().empty());
  EXPECT_TRUE(context.root_dirs(2).empty());
  EXPECT_EQ(context.host_name(2), "");
}

}  // namespace
