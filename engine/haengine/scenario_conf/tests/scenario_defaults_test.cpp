#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "generic_conf_fixture.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "trace_capture_scope.h"
#include "utl/root_dir.h"
#include "utl/stream.h"

namespace {

// Rows of the built-in tables.
constexpr uint32_t S_SCENARIO_ID = 0;
constexpr uint32_t S_KELDRANE = 10;
constexpr uint32_t S_TEMPLATE_ID = 28;
constexpr uint32_t S_BUILD_SHARES = 117;
constexpr uint32_t BUILTIN_H_COMPRESS = 6;

vkf_item_c* defaults_find_below(xml_item_c* start, const char* label, bool data) {
  for (xml_item_c* i = start; i; i = static_cast<xml_item_c*>(generic_links_n::next_in_order(i, false, start))) {
    vkf_item_c* v = vkf_item_c::from(i);
    if (!v || (data ? !v->is_data() : !v->is_object())) continue;
    const char* l = v->attribute_text("label");
    if (l && std::strcmp(l, label) == 0) return v;
  }
  return nullptr;
}

std::string defaults_attr(xml_item_c* start, const char* label, bool data, const char* name) {
  vkf_item_c* i = defaults_find_below(start, label, data);
  const char* t = i ? i->attribute_text(name) : nullptr;
  return t ? t : "<none>";
}

class scenario_defaults_test : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    conf = std::make_unique<scenario_conf_c>();
  }
  std::string scenario_text(uint32_t row) {
    vkf_value_c v;
    conf->get_scenario_data(row, v);
    return v.lookup_failed() ? "!" : v.as_text();
  }
  xml_item_c* host(uint64_t index) { return conf->host_tree()->host_item(index); }
  // "path#id" of every root directory of every host.
  std::string dirs() {
    std::string out;
    for (uint64_t h = 1; h; h = conf->next_host_index(h)) {
      out += std::to_string(h) + ":";
      for (uint64_t k = 0; k < conf->root_dir_count(h); ++k)
        out += std::string(" ") + conf->get_root_dir_path(k, h) + "#" + std::to_string(conf->get_root_dir(k, h)->id());
      out += ";";
    }
    return out;
  }
  std::string tree_text() {
    utl_stream_c out;
    conf->save_to_stream(out);
    return std::string(out.c_str(), out.length());
  }

  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(scenario_defaults_test, NewScenarioFromTheDefinition) {
  EXPECT_EQ(conf->config_mode(), 1u);
  EXPECT_EQ(conf->product(), 0u);
  EXPECT_EQ(conf->application(), 0u);
  EXPECT_FALSE(conf->assured_recovery());
  ASSERT_NE(conf->tree()->root(), nullptr);
  EXPECT_STREQ(conf->tree()->root()->attribute_text("label"), "Scenario");
  EXPECT_STREQ(conf->tree()->version(), "1.0");
  EXPECT_EQ(defaults_attr(conf->tree()->root(), "Application", true, "val"), "FileServer");
  EXPECT_EQ(scenario_text(S_BUILD_SHARES), "True");
  // The definition's master and its replica, root directories with one new ID.
  EXPECT_EQ(conf->next_host_index(1), 2u);
  EXPECT_EQ(conf->replica_count(), 1u);
  ASSERT_EQ(conf->master_root_dir_count(), 1u);
  EXPECT_NE(conf->get_root_dir(0, 1)->id(), 0u);
  EXPECT_EQ(conf->get_root_dir(0, 2)->id(), conf->get_root_dir(0, 1)->id());

  // Every new scenario has its own ScenarioID.
  scenario_conf_c other;
  EXPECT_NE(scenario_text(S_SCENARIO_ID), "0");
  vkf_value_c a, b;
  EXPECT_NE(conf->get_scenario_data(S_SCENARIO_ID, a).as_uint(), other.get_scenario_data(S_SCENARIO_ID, b).as_uint());
  EXPECT_NE(other.get_root_dir(0, 1)->id(), conf->get_root_dir(0, 1)->id());
}

TEST_F(scenario_defaults_test, AddReplicaTakesTheMastersRootDirsAndSettings) {
  root_dir_c first("C:/a");
  ASSERT_TRUE(conf->set_root_dir(0, 1, first));
  ASSERT_NE(conf->add_root_dir("C:/b"), 0u);
  ASSERT_NE(conf->add_root_dir("C:/c"), 0u);
  ASSERT_TRUE(conf->set_host_data(BUILTIN_H_COMPRESS, 1, vkf_value_c("True")));
  const uint32_t ids[] = {conf->get_root_dir(0, 1)->id(), conf->get_root_dir(1, 1)->id(), conf->get_root_dir(2, 1)->id()};

  EXPECT_EQ(conf->add_replica(1), 3u);
  EXPECT_EQ(conf->parent_host_index(3), 1u);
  ASSERT_EQ(conf->root_dir_count(3), 3u);
  for (uint64_t k = 0; k < 3; ++k) {
    EXPECT_STREQ(conf->get_root_dir_path(k, 3), conf->get_root_dir_path(k, 1)) << k;
    EXPECT_EQ(conf->get_root_dir(k, 3)->id(), ids[k]) << k;
  }
  EXPECT_EQ(defaults_attr(host(3), "Index", true, "val"), "3");
  EXPECT_EQ(defaults_attr(host(3), "Compress", true, "val"), "True");
  EXPECT_EQ(defaults_attr(host(3), "OffLineShadowCopy", true, "val"), "True");

  // Nested under a replica; the new index is above every index held so far.
  EXPECT_EQ(conf->add_replica(2), 4u);
  EXPECT_EQ(conf->parent_host_index(4), 2u);
  EXPECT_TRUE(generic_links_n::is_ancestor(host(2), host(4)));

  // The text read back gives the same hosts and root directories.
  const std::string before = dirs();
  auto* tree = new mixed_vkf_xml_tree_c();
  ASSERT_TRUE(tree->load_from_text(tree_text().c_str()));
  scenario_conf_c again(tree);
  EXPECT_EQ(again._build_host_tree(nullptr), 4u);
  EXPECT_EQ(again.root_dir_count(4), 3u);
  EXPECT_EQ(again.get_root_dir(2, 4)->id(), ids[2]);

  trace_capture_c trace;
  EXPECT_EQ(conf->add_replica(9), 0u);
  EXPECT_TRUE(trace.holds("Unable to add replica to host #9"));
  EXPECT_EQ(dirs(), before);
}

TEST_F(scenario_defaults_test, AddReplicaFollowsScenarioFlags) {
  ASSERT_TRUE(conf->set_scenario_data(S_KELDRANE, vkf_value_c("True"), true));
  ASSERT_TRUE(conf->set_scenario_data(S_TEMPLATE_ID, vkf_value_c("5"), true));
  trace_capture_c trace;
  EXPECT_EQ(conf->add_replica(1), 3u);
  // No templates directory: the built-in replica is taken.
  EXPECT_TRUE(trace.holds("Unable to use template id=5, templates directory is not set")) << trace.text();
  EXPECT_EQ(defaults_attr(host(3), "OffLineShadowCopy", true, "val"), "False");
  EXPECT_EQ(defaults_attr(host(3), "Suspend", false, "status"), "False");
}

TEST_F(scenario_defaults_test, AddRootDirOnEveryHost) {
  ASSERT_EQ(conf->add_replica(2), 3u);
  const std::string before = dirs();
  const uint32_t id = conf->add_root_dir("C:/new");
  ASSERT_NE(id, 0u);
  // One ID on every host; the path only on the master.
  const std::string n = std::to_string(id);
  std::string expected;
  size_t from = 0;
  for (size_t end = before.find(';'); end != std::string::npos; from = end + 1, end = before.find(';', from))
    expected += before.substr(from, end - from) + (from == 0 ? " C:/new#" : " #") + n + ";";
  EXPECT_EQ(dirs(), expected);
  EXPECT_EQ(conf->root_dir_count(3), 2u);
}

TEST_F(scenario_defaults_test, ReloadObjectPutsTheDefaultBack) {
  vkf_item_c* limit = defaults_find_below(defaults_find_below(host(1), "IOThrottler", false), "23", true);
  ASSERT_NE(limit, nullptr);
  limit->set_attribute("val", "5");
  conf->reload_object(31, 1);
  vkf_item_c* fresh = defaults_find_below(defaults_find_below(host(1), "IOThrottler", false), "23", true);
  ASSERT_NE(fresh, nullptr);
  EXPECT_STREQ(fresh->attribute_text("val"), "0");

  // An object holding root directories stays: the host index points into it.
  const std::string before = tree_text();
  trace_capture_c trace;
  conf->reload_object(18, 1);
  EXPECT_TRUE(trace.holds("Unable to reload Basic object CommonHostProps with index 1")) << trace.text();
  EXPECT_EQ(tree_text(), before);
  EXPECT_EQ(conf->master_root_dir_count(), 1u);
}

TEST(scenario_defaults_no_configurator_test, NewScenarioStaysEmpty) {
  ::generic_conf_test::without_generic_configurator_c no_configurator;
  ASSERT_EQ(generic_configurator(), nullptr);
  trace_capture_c trace;
  scenario_conf_c bare;
  EXPECT_EQ(bare.tree()->root(), nullptr);
  EXPECT_TRUE(trace.holds("Unable to create new scenario, no generic configurator"));
  vkf_value_c v;
  EXPECT_TRUE(bare.get_scenario_data(0, v).lookup_failed());
  EXPECT_EQ(bare.add_root_dir("C:/a"), 0u);
}

}  // namespace
