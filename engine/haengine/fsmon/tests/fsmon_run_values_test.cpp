// A scenario whose root directory lacks a value the run needs, through a
// misspelt label or type, is refused at the start of capture with a message
// that names the item and the label.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "capture_fixture.h"
#include "fsmon/fsmon.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_text.h"

namespace {

using fsmon_run_values_test = host_root_fixture;

// Takes malformed root directories, one case at a time, along the whole way of a scenario: the
// entries are wrapped in a RootDir object, that object goes into both nodes of a scenario text,
// the text is parsed into a tree, and a conf built on the tree is given to a monitor. The run must
// return false and leave the refusal among the monitor's notes.
TEST_F(fsmon_run_values_test, a_root_directory_without_a_needed_value_is_refused_by_name) {
  struct case_s {
    const char* what;
    const char* entries;
    const char* label;  // named in the refusal
  } cases[] = {
      {"misspelt label", "<data label=\"Pth\" val=\"C:\\data\" type=\"FullPath\"/>", "Path"},
      {"unknown type of the path", "<data label=\"Path\" val=\"C:\\data\" type=\"FulPath\"/>", "Path"},
      {"unknown type of the id",
       "<data label=\"Path\" val=\"C:\\data\" type=\"FullPath\"/><data label=\"ID\" val=\"1\" type=\"Numbr\"/>", "ID"},
      {"empty path", "<data label=\"Path\" val=\"\" type=\"FullPath\"/>", "Path"},
      {"no path", "<data label=\"ID\" val=\"1\" type=\"Number\"/>", "Path"},
  };
  scenario_conf_env_s env;
  env.index_tables = &builtin_vkf_index_tables();
  // Installed before the first tree is loaded and alive until after the loop, so parsing and the
  // run both have the built-in index tables.
  scenario_conf_env_scope_c scope(env);
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dirs = std::string("<object label=\"RootDir\" id=\"3010\">") + c.entries + "</object>";
    auto* tree = new mixed_vkf_xml_tree_c();
    const std::string text = router_test::scenario(router_test::node(1, router_test::node(2, "", false, dirs), false, dirs));
    ASSERT_TRUE(tree->load_from_text(text.c_str())) << text;
    scenario_conf_c conf(tree);
    conf._build_host_tree(nullptr);
    capture_test::notes_c notes;
    fsmon_c monitor(&notes);
    EXPECT_FALSE(monitor.run_scenario(conf, {}, false));
    // For the misspelt label this is CR00091|RootDir|Path: the label that was needed, not the Pth
    // that was written.
    const std::string refusal = std::string("CR00091|RootDir|") + c.label;
    EXPECT_NE(std::find(notes.all.begin(), notes.all.end(), refusal), notes.all.end())
        << (notes.all.empty() ? std::string("no notification") : notes.all.front());
  }
}

}  // namespace
