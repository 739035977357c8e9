// The file and text loaders of scenarios and groups, and new scenarios and
// groups made from the built-in definition.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "generic_conf_fixture.h"
#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_load_test.h"
#include "trace_capture_scope.h"
#include "utl/root_dir.h"

using namespace scenario_load_test;

namespace {

// The loaders need both the generic configurator and the index tables, so SetUp provides them
// before any file is read. Files are written with put under "scen" and read back by the engine
// under "C:/scen".
class scenario_loaders_test_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // A fatal failure in SetUp keeps the test body from running, which is wanted here because
    // without a configurator each load would be refused for that reason alone.
    ASSERT_NE(generic_conf_test::shared_generic_conf(), nullptr);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    plat::make_dirs(host("scen"));
  }
  // Gives "!" for a failed lookup, which can't be mistaken for an id, since ids read as digits.
  std::string scenario_id(scenario_conf_c& conf) {
    vkf_value_c v;
    conf.get_scenario_data(scenario_row::scenario_id, v);
    return v.lookup_failed() ? "!" : v.as_text();
  }
};

// File and buffer loads share one table, as they should accept the same texts and differ only in
// how a refusal names its source.
TEST_F(scenario_loaders_test_c, files_and_texts_load_or_are_refused_with_their_trace) {
  header_s lower;
  lower.root = "scenario";
  header_s group_root;
  group_root.root = "Group";
  put("scen/good.xmc", scenario(lower, "", two_hosts()));
  put("scen/bad.xmc", "this is no XML");
  // A person's note in the file: comments are skipped, before the root too.
  std::string commented = scenario(lower, "", two_hosts());
  // The two characters of "?>" are skipped so the note lands behind the XML declaration, which
  // must stay first. The ">" inside the note checks that a comment ends at its closing mark and
  // not at the first bracket.
  commented.insert(commented.find("?>") + 2, "\n<!-- edited by hand: a > b -->\n");
  put("scen/commented.xmc", commented);
  put("scen/broken.xmc", "<?xml version=\"1.0\"?>\n<scenario>\n</Scenario>\n");
  put("scen/group.xmc", scenario(group_root, "", two_hosts()));
  // One character over the limit by itself; with the seven characters of the surrounding tags the
  // text is eight over. It is well formed, so only its size can get it refused.
  const std::string huge(scenario_conf_c::max_vkf_text + 1, ' ');
  struct case_s {
    const char* name;
    bool from_file;
    std::string source;
    bool loads;
    // Null has two meanings: for a case that loads nothing is checked, for one that is refused no
    // "Unable to load" may be traced.
    const char* trace;
  };
  const case_s cases[] = {
      {"file", true, "C:/scen/good.xmc", true, nullptr},
      {"text", false, scenario(lower, "", two_hosts()), true, nullptr},
      {"not XML", true, "C:/scen/bad.xmc", false, "Unable to load Scenario from file \"C:/scen/bad.xmc\", bad VKF format"},
      {"comments", true, "C:/scen/commented.xmc", true, nullptr},
      {"broken XML", true, "C:/scen/broken.xmc", false,
       "The scenario text cannot be read: line 3: the end tag </Scenario> does not close <scenario>"},
      {"missing file", true, "C:/scen/none.xmc", false, "Unable to load Scenario from file \"C:/scen/none.xmc\""},
      {"group root", true, "C:/scen/group.xmc", false, nullptr},
      {"empty text", false, "", false, "Unable to load Scenario from buffer, bad VKF format"},
      {"oversized text", false, "<a>" + huge + "</a>", false, "Unable to load Scenario from buffer, bad VKF format"},
  };
  for (const case_s& c : cases) {
    trace_capture_c trace;
    bool translated = false;
    std::unique_ptr<scenario_conf_c> conf(
        c.from_file ? scenario_conf_c::load_scenario_from_file(c.source.c_str(), &translated, true)
                    : scenario_conf_c::load_scenario_from_buffer(c.source.c_str(), &translated, true));
    EXPECT_EQ(conf != nullptr, c.loads) << c.name << "\n" << trace.text();
    if (c.trace) {
      EXPECT_TRUE(trace.holds(c.trace)) << c.name << "\n" << trace.text();
    }
    // Only the group root gets here; it is refused silently, just as when its tree is loaded
    // directly.
    if (!c.loads && !c.trace) {
      EXPECT_FALSE(trace.holds("Unable to load")) << c.name << "\n" << trace.text();
    }
  }
}

// A null buffer counts as bad input and gives null with a trace, like the unclosed "<a>" in the
// file.
TEST_F(scenario_loaders_test_c, group_loaders_refuse_what_is_no_group) {
  put("scen/g.xmg", group("3"));
  put("scen/bad.xmg", "<a>");
  bool translated = false;
  std::unique_ptr<scenario_conf_c> loaded(scenario_conf_c::load_group_from_file("C:/scen/g.xmg", &translated));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->is_group());
  trace_capture_c trace;
  EXPECT_FALSE(scenario_conf_c::load_group_from_file("C:/scen/bad.xmg", &translated));
  EXPECT_FALSE(scenario_conf_c::load_group_from_buffer(nullptr, &translated));
  EXPECT_TRUE(trace.holds("Unable to load group from file \"C:/scen/bad.xmg\", bad VKF format")) << trace.text();
  EXPECT_TRUE(trace.holds("Unable to load Scenario from buffer, bad VKF format")) << trace.text();
}

TEST_F(scenario_loaders_test_c, nothing_loads_without_the_configurator) {
  // The pointer is kept and put back before the traces are checked, because the environment is
  // shared and later tests need the configurator. The calls between use EXPECT, so a failure among
  // them can't skip the restoring line.
  generic_conf_c* generic = generic_configurator();
  scenario_conf_env().generic = nullptr;
  trace_capture_c trace;
  bool translated = false;
  const std::string text = scenario(header_s(), "", two_hosts());
  EXPECT_FALSE(scenario_conf_c::load_scenario_from_buffer(text.c_str(), &translated, true));
  EXPECT_FALSE(scenario_conf_c::load_group_from_file("C:/scen/g.xmg", &translated));
  EXPECT_FALSE(scenario_conf_c::create_new_scenario());
  scenario_conf_env().generic = generic;
  EXPECT_TRUE(trace.holds("Unable to load scenario form buffer, Generic Configurator is missing")) << trace.text();
  EXPECT_TRUE(trace.holds("Unable to load scenario form file, Generic Configurator is missing")) << trace.text();
  EXPECT_TRUE(trace.holds("Unable to create scenario, Generic Configurator is missing")) << trace.text();
}

// Follows the ids through a save, a load and a copy. A copy with new ids would no longer stand for
// the same scenario or the same root directories.
TEST_F(scenario_loaders_test_c, a_copy_keeps_the_scenario_id_and_root_dir_ids) {
  std::unique_ptr<scenario_conf_c> made(scenario_conf_c::create_new_scenario());
  ASSERT_TRUE(made);
  ASSERT_NE(made->add_replica(1), 0u);
  ASSERT_NE(made->add_root_dir("C:/data"), 0u);
  plat::make_dirs(host("scen"));
  ASSERT_TRUE(made->save_signed("C:/scen/made.xmc"));
  bool translated = false;
  std::unique_ptr<scenario_conf_c> loaded(scenario_conf_c::load_scenario_from_file("C:/scen/made.xmc", &translated, true));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(translated);
  scenario_conf_c copy(*loaded);
  EXPECT_EQ(scenario_id(copy), scenario_id(*made));
  // Without this, the comparison above would also pass if both ids were 0.
  EXPECT_NE(scenario_id(copy), "0");
  // next_host_index returns 0 after the last host, which ends the loop. The root directory count
  // is asserted first because the entry is dereferenced right after.
  for (uint64_t h = 1; h; h = loaded->next_host_index(h)) {
    ASSERT_TRUE(made->_host_item(h)) << h;
    ASSERT_GT(loaded->root_dir_count(h), 0u) << h;
    EXPECT_EQ(copy.get_root_dir(0, h)->id(), made->get_root_dir(0, h)->id()) << h;
  }
}

TEST_F(scenario_loaders_test_c, new_scenarios_and_groups_come_from_the_definition) {
  std::unique_ptr<scenario_conf_c> regular(scenario_conf_c::create_new_regular_scenario());
  ASSERT_TRUE(regular);
  // A new scenario carries the largest 32 bit number as its id, not 0.
  EXPECT_EQ(scenario_id(*regular), "4294967295");
  std::unique_ptr<scenario_conf_c> group(scenario_conf_c::create_new_group_conf());
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->is_group());
  vkf_value_c v;
  // Rows 1 and 2 are the product and the group version; a new group gets "Ha" and "3", the same
  // version that group("3") uses to load without translation.
  group->get_group_data(1, v);
  EXPECT_STREQ(v.as_text(), "Ha");
  group->get_group_data(2, v);
  EXPECT_STREQ(v.as_text(), "3");
}

}  // namespace
