// Loading scenarios and groups from parsed trees, and the modes a scenario
// may be derived into.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/derived_modes.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_load_test.h"
#include "trace_capture_scope.h"
#include "utl/config.h"

using namespace scenario_load_test;

namespace {

// Every loader call in these tests reads the index tables through the shared environment, so the
// fixture installs them before a test and takes them out after it. Tests that use parse or load
// without this fixture would run with whatever tables the environment happens to hold.
class scenario_load_test_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The environment keeps a plain pointer, so nothing is copied or owned here. TearDown sets it
    // back to null before the base fixture is taken down, which keeps one test's tables from
    // reaching the next.
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
  void TearDown() override {
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  // The tree comes back as a raw pointer because the loaders take it over; no test deletes it. The
  // check is EXPECT and not ASSERT since a fatal assertion can only stand in a function returning
  // void, so after a parse failure the tree is still handed on.
  static mixed_vkf_xml_tree_c* parse(const std::string& text) {
    auto* tree = new mixed_vkf_xml_tree_c();
    EXPECT_TRUE(tree->load_from_text(text.c_str()));
    return tree;
  }
  // Wraps the loader's raw result so that a loaded scenario is freed at the end of the test, and a
  // refused one is simply an empty pointer that EXPECT_FALSE can read.
  static std::unique_ptr<scenario_conf_c> load(const std::string& text, bool* translated, bool translate) {
    return std::unique_ptr<scenario_conf_c>(
        scenario_conf_c::_load_scenario_from_tree(parse(text), translated, translate));
  }
};

// Each header text turns into its number: "SQL" is application 4, "Dr" product 0 and "Template"
// mode 0. The two nested hosts become an index tree in which host 2 has parent 1.
TEST_F(scenario_load_test_c, header_fields_come_from_the_root_items) {
  header_s h;
  h.root = "scenario";  // the root label compares without regard to case
  h.application = "SQL";
  h.product = "Dr";
  h.assured_recovery = "True";
  h.mode = "Template";
  // Starts as true on purpose: a loader that cleared the flag for a current scenario would be
  // caught by the last check, while a false start would hide it.
  bool translated = true;
  auto conf = load(scenario(h, "", two_hosts()), &translated, true);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->application(), 4u);
  EXPECT_EQ(conf->product(), 0u);
  EXPECT_TRUE(conf->assured_recovery());
  EXPECT_EQ(conf->config_mode(), 0u);
  EXPECT_EQ(conf->host_tree()->parent_index(2), 1u);
  EXPECT_TRUE(translated) << "a current scenario leaves the caller's flag alone";
}

// A group root is refused without an error trace, since such a tree is just no scenario, whereas a
// scenario root with bad content has to say what was wrong.
TEST_F(scenario_load_test_c, refused_trees_give_null_with_their_trace) {
  struct case_s {
    const char* name;
    std::string text;
    const char* trace;  // null: nothing at all is traced as an error
  };
  header_s group_root;
  group_root.root = "Group";
  header_s bad_product;
  bad_product.product = "ha";  // names compare exactly
  // This host has a Host item but no Index, and the replication tree is built from indexes, so the
  // load fails although a ReplNode is present.
  const std::string no_index = "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
                               data("Host", "m", "String") + "</object></object>";
  const case_s cases[] = {
      {"group root", scenario(group_root, "", two_hosts()), nullptr},
      {"unknown product", scenario(bad_product, "", two_hosts()), "Unable to load Scenario, bad VKF format"},
      {"no hosts", scenario(header_s(), "", no_index), "Unable to Build Replication Tree"},
  };
  for (const case_s& c : cases) {
    trace_capture_c trace;
    bool translated = false;
    EXPECT_FALSE(load(c.text, &translated, true)) << c.name;
    if (c.trace) {
      EXPECT_TRUE(trace.holds(c.trace)) << c.name << "\n" << trace.text();
    } else {
      EXPECT_FALSE(trace.holds("Unable")) << c.name << "\n" << trace.text();
    }
  }
}

// Version "150" is older than the "169" the other headers carry. The flag turns true even though
// the load then fails for want of hosts, so a true flag alone doesn't mean there is a scenario to
// use.
TEST_F(scenario_load_test_c, no_hosts_names_the_missing_node_and_reports_an_old_version) {
  header_s old;
  old.version = "150";
  const std::string no_index = "<object label=\"ReplNode\" id=\"5000\"/>";
  trace_capture_c trace;
  bool translated = false;
  EXPECT_FALSE(load(scenario(old, "", no_index), &translated, true));
  EXPECT_TRUE(trace.holds("Unable to find any node \"ReplNode\" having prop. \"Index\"")) << trace.text();
  EXPECT_TRUE(translated);
}

// A single master still loads in both modes; only the trace differs. The comparison runs both
// ways: Regular has to give the warning and Assessment must not.
TEST_F(scenario_load_test_c, a_lone_master_is_a_warning_except_in_assessment) {
  for (const char* mode : {"Regular", "Assessment"}) {
    header_s h;
    h.mode = mode;
    trace_capture_c trace;
    bool translated = false;
    auto conf = load(scenario(h, "", repl_node(1, "m", "", "")), &translated, true);
    ASSERT_TRUE(conf) << mode;
    EXPECT_EQ(trace.holds("Found only one node \"ReplNode\" having prop. \"Index\""), std::string(mode) == "Regular")
        << mode << "\n" << trace.text();
  }
}

TEST_F(scenario_load_test_c, an_old_scenario_stays_untranslated_when_translation_is_off) {
  // Without a version item the header needs only the other four.
  header_s old;
  // A null version leaves the item out of the text altogether, and the loader treats that as an
  // old scenario.
  old.version = nullptr;
  {
    // Here the flag goes from true to false, unlike with a current scenario, where it keeps its
    // value.
    bool translated = true;
    auto conf = load(scenario(old, "", two_hosts()), &translated, false);
    ASSERT_TRUE(conf);
    EXPECT_FALSE(translated);
  }
  // The engine's setting overrides the caller's wish.
  cfg_file_c cfg;
  // With this value set, passing true for translation gives the same result as passing false
  // above: the scenario loads and the flag is cleared.
  cfg.add_value("TransEarlyVersion", false);
  bool translated = true;
  auto conf = load(scenario(old, "", two_hosts()), &translated, true);
  ASSERT_TRUE(conf);
  EXPECT_FALSE(translated);
  EXPECT_STREQ(conf->_get_scenario_name(), "Alpha");
}

// The version item decides: group("3") loads as a group and needs no translation, while
// group(nullptr) omits the item and is refused as bad format.
TEST_F(scenario_load_test_c, groups_load_by_their_version) {
  bool translated = false;
  std::unique_ptr<scenario_conf_c> loaded(scenario_conf_c::_load_group_from_tree(parse(group("3")), &translated));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->is_group());
  EXPECT_FALSE(translated);

  trace_capture_c trace;
  EXPECT_FALSE(scenario_conf_c::_load_group_from_tree(parse(group(nullptr)), &translated));
  EXPECT_TRUE(trace.holds("Unable to load Group, bad VKF format")) << trace.text();
}

// The values after reset are defaults, not zeros: mode 1 is Regular, and product 4 lies one past
// the last product, Rw at 3. With the tree gone, a lookup must report its error in the value
// instead of touching the old items.
TEST_F(scenario_load_test_c, reset_forgets_header_hosts_and_tree) {
  bool translated = false;
  auto conf = load(scenario(header_s(), "", two_hosts()), &translated, true);
  ASSERT_TRUE(conf);
  conf->reset();
  EXPECT_EQ(conf->config_mode(), 1u);
  EXPECT_EQ(conf->product(), 4u);
  EXPECT_EQ(conf->application(), 13u);
  EXPECT_FALSE(conf->_host_item(2));
  trace_capture_c trace;
  vkf_value_c v;
  EXPECT_FALSE(conf->_check_mixed_tree(&v));
  EXPECT_TRUE(v.lookup_failed());
  EXPECT_STREQ(v.error_text(), "VKF tree is missing");
}

TEST(derived_mode_test, table_and_product_rules) {
  // The order matters, as these numbers index the rows and columns of derived_mode_table; Rewind
  // is 7, so 8 in the cases below is the first value outside the range.
  enum mode_e : uint32_t { TEMPLATE, REGULAR, SYNCHRON, VERIFIC, ASSESSMENT, RECOVERY, BACKWARD, REWIND };
  enum product_e : uint32_t { DR, HA, CD, RW };
  struct case_s {
    uint32_t source, target, product;
    bool ar, allowed;
  };
  // The table alone doesn't settle a case. Regular to Rewind for Ha is allowed only with assured
  // recovery, while Regular to Synchron for Cd is allowed only without it. Out of range modes are
  // refused on either side.
  const case_s cases[] = {
      {TEMPLATE, REGULAR, HA, false, true},     {TEMPLATE, SYNCHRON, HA, false, false},
      {REGULAR, BACKWARD, DR, false, false},    {REGULAR, BACKWARD, HA, false, true},
      {REGULAR, REWIND, HA, false, false},      {REGULAR, REWIND, HA, true, true},
      {REGULAR, REWIND, DR, true, true},        {REGULAR, SYNCHRON, CD, true, false},
      {REGULAR, SYNCHRON, CD, false, true},     {REGULAR, RECOVERY, RW, false, false},
      {REGULAR, ASSESSMENT, RW, false, true},   {BACKWARD, BACKWARD, HA, false, false},
      {BACKWARD, VERIFIC, DR, false, true},     {RECOVERY, REGULAR, HA, false, false},
      {REGULAR, 8, HA, false, false},           {8, REGULAR, HA, false, false},
  };
  for (const case_s& c : cases)
    EXPECT_EQ(scenario_conf_c::is_derived_mode_allowed(c.source, c.target, c.product, c.ar), c.allowed)
        << c.source << " -> " << c.target << " product " << c.product << " ar " << c.ar;
  // Only Regular and Backward scenarios derive more than a Regular one.
  for (uint32_t s = 0; s < config_mode_count; ++s) {
    int allowed = 0;
    // Sums the raw table, before product and assured recovery narrow it, so a changed cell shows
    // up even if no case above reaches it.
    for (uint32_t t = 0; t < config_mode_count; ++t) allowed += derived_mode_table[s][t];
    EXPECT_EQ(allowed, s == REGULAR ? 7 : s == BACKWARD ? 6 : s == TEMPLATE ? 1 : 0) << s;
  }
}

// Of the numbers 0 to 13, the three refused are 0, 11 and 13; the last is also what application()
// gives after a reset.
TEST(derived_mode_test, application_scenario_types) {
  for (uint32_t a = 0; a <= 13; ++a)
    EXPECT_EQ(scenario_conf_c::is_application_scenario_type(a), a != 0 && a != 11 && a != 13) << a;
}

}  // namespace
