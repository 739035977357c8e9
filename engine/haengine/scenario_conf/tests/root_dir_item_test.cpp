#include "scenario_conf/root_dir_item.h"

#include <gtest/gtest.h>

#include <string>

#include "scenario_conf/vkf_item.h"
#include "scenario_test_support.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"

namespace {

using scenario_test::filter;
using scenario_test::root_dir;

// One "RootDir" item as the root of its own tree.
class root_dir_item_test : public ::testing::Test {
 protected:
  vkf_item_c* load(const std::string& text) {
    tree = std::make_unique<mixed_vkf_xml_tree_c>();
    EXPECT_TRUE(tree->load_from_text(("<?xml version=\"1.0\"?>" + text).c_str()));
    return tree->root();
  }
  std::string text() {
    utl_stream_c out;
    tree->save_to_stream(out, false);
    return std::string(out.c_str(), out.length());
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The "status" of a filter object and the "val" of its "ExcludeFilter".
  std::string filter_state(int kind) {
    static const char* const labels[3] = {"FileRegExpr", "DirRegExpr", "DirPath"};
    for (xml_item_c* c = tree->root()->first_child_item(); c; c = c->next_sibling_item()) {
      const char* label = c->attribute_text("label");
      if (label && std::string(label) == labels[kind])
        return std::string(c->attribute_text("status")) + "/" + c->first_child_item()->attribute_text("val");
    }
    return "none";
  }
  std::unique_ptr<mixed_vkf_xml_tree_c> tree;
};

TEST_F(root_dir_item_test, ReadsTheItem) {
  const std::string item =
      "<object label=\"RootDir\" id=\"3010\">"
      "<data label=\"Path\" val=\"C:/data\" type=\"FullPath\"/>"
      "<relevant/>"
      "<data label=\"Path\" val=\"C:/other\" type=\"FullPath\"/>"
      "<data label=\"ID\" val=\"42\" type=\"Number\"/>"
      "<data label=\"DBdir\" val=\"True\" type=\"Bool\"/>"
      "<data label=\"MatchAllKidsVolume\" val=\"False\" type=\"Bool\"/>"
      "<object label=\"FileRegExpr\" id=\"500\" status=\"False\">"
      "<data label=\"ExcludeFilter\" val=\"False\" type=\"Bool\"/>"
      "<data label=\"ListFilters\" val=\"String\" type=\"MultiEntry\">"
      "<data label=\"ListFilters\" val=\"*.log\" type=\"String\"/></data></object>" +
      filter("DirRegExpr") + "</object>";
  trace_capture_c trace;
  vkf_root_dir_c dir(load(item));
  EXPECT_TRUE(trace.holds("Inconsistent field Path is found under RootDir node"));
  EXPECT_STREQ(dir.path(), "C:/data");
  EXPECT_EQ(dir.id(), 42u);
  EXPECT_TRUE(dir.is_auto_created());
  EXPECT_FALSE(dir.is_match_all_kids_volume());
  ASSERT_EQ(dir.get_expr_count(0), 1u);
  EXPECT_STREQ(dir.get_expr(0, 0), "*.log");
  EXPECT_FALSE(dir.get_filter(0)->is_exclude());
  // The status follows what the filter holds.
  EXPECT_EQ(filter_state(0), "True/False");
  EXPECT_TRUE(dir.filters_active());
  // The item after "Path" is the first one that follows it.
  ASSERT_NE(dir.item_after_path(), nullptr);
  EXPECT_STREQ(dir.item_after_path()->name(), "relevant");
}

TEST_F(root_dir_item_test, ExpressionsWriteTheirEntries) {
  vkf_root_dir_c dir(load(root_dir("C:/a", "7")));
  EXPECT_TRUE(dir._add_expression(0, "*.tmp"));
  EXPECT_EQ(count(text(), "<data label=\"ListFilters\" val=\"*.tmp\" type=\"String\"/>"), 1u);
  EXPECT_EQ(filter_state(0), "True/True");
  // An expression already held adds no second entry.
  EXPECT_TRUE(dir._add_expression(0, "*.tmp"));
  EXPECT_EQ(count(text(), "val=\"*.tmp\""), 1u);
  EXPECT_EQ(dir.get_expr_count(0), 1u);

  EXPECT_FALSE(dir._add_expression(0, nullptr));
  EXPECT_FALSE(dir._rem_expression(0, nullptr));
  EXPECT_TRUE(dir._rem_expression(0, "*.tmp"));
  EXPECT_EQ(count(text(), "*.tmp"), 0u);
  EXPECT_EQ(filter_state(0), "False/True");

  dir.set_filter_exclude(1, false);
  EXPECT_EQ(filter_state(1), "False/False");
}

TEST_F(root_dir_item_test, SettersWriteOnlyChanges) {
  vkf_root_dir_c dir(load(root_dir("C:/a", "7")));
  const std::string before = text();
  dir.set_id(7);
  dir.set_path("C:/a");
  dir.set_auto_created(false);
  dir.set_match_all_kids_volume(true);
  EXPECT_EQ(text(), before);
  dir.set_id(4000000000u);
  dir.set_path("C:/b");
  dir.set_auto_created(true);
  dir.set_match_all_kids_volume(false);
  const std::string after = text();
  EXPECT_NE(after.find("<data label=\"ID\" val=\"4000000000\""), std::string::npos);
  EXPECT_NE(after.find("<data label=\"Path\" val=\"C:/b\""), std::string::npos);
  EXPECT_NE(after.find("<data label=\"DBdir\" val=\"True\""), std::string::npos);
  EXPECT_NE(after.find("<data label=\"MatchAllKidsVolume\" val=\"False\""), std::string::npos);
  // Changes reach the object even without items to write.
  vkf_root_dir_c unbound(nullptr);
  unbound.set_id(5);
  EXPECT_EQ(unbound.id(), 5u);
}

TEST_F(root_dir_item_test, CopyFiltersRewritesOnlyDifferentFilters) {
  vkf_root_dir_c dir(load(root_dir("C:/a", "7")));
  root_dir_c equal("C:/x");
  const std::string before = text();
  dir.copy_filters(3, equal);
  EXPECT_EQ(text(), before);

  root_dir_c source("C:/x");
  source._add_expression(1, "tmp*");
  source._add_expression(1, "cache");
  source.set_filter_exclude(1, false);
  dir.copy_filters(3, source);
  ASSERT_EQ(dir.get_expr_count(1), 2u);
  const std::string after = text();
  const size_t first = after.find("<data label=\"ListFilters\" val=\"tmp*\" type=\"String\"/>");
  const size_t second = after.find("<data label=\"ListFilters\" val=\"cache\" type=\"String\"/>");
  ASSERT_NE(first, std::string::npos) << after;
  ASSERT_NE(second, std::string::npos) << after;
  EXPECT_LT(first, second);
  EXPECT_EQ(filter_state(1), "True/False");
  EXPECT_EQ(filter_state(0), "False/True");
}

TEST_F(root_dir_item_test, ValidityCheck) {
  struct case_s {
    std::string item;
    bool ok;
    const char* trace;
  } cases[] = {
      {root_dir("C:/a", "7"), true, nullptr},
      {root_dir("C:/a", "0"), false, "Zero ID value is found under RootDir node for ID, for host 2"},
      {"<object label=\"RootDir\"><data label=\"DBdir\" val=\"yes\" type=\"Bool\"/></object>", false,
       "Bad Boolean value is found under RootDir node for DBdir, for host 2"},
      {"<object label=\"RootDir\"><data label=\"Path\" type=\"FullPath\"/></object>", false,
       "No value is found under RootDir node for Path, for host 2"},
      {"<object label=\"RootDir\"><data label=\"Path\" val=\"C:/a\"/><data label=\"Path\" val=\"C:/b\"/></object>",
       false, "Second entry Path is found under RootDir node for host 2"},
      {"<object label=\"RootDir\"><data val=\"x\"/></object>", false, "Unnamed entry is found under RootDir node for host 2"},
      // Extra labels are traced but do not fail the check.
      {"<object label=\"RootDir\"><data label=\"Other\" val=\"x\"/></object>", true, "Other"},
  };
  for (const auto& c : cases) {
    trace_capture_c trace;
    EXPECT_EQ(vkf_root_dir_c::check_dir_validity(load(c.item), 2), c.ok) << c.item;
    if (c.trace) {
      EXPECT_TRUE(trace.holds(c.trace)) << c.item << "\n" << trace.text();
    }
  }
  trace_capture_c trace;
  EXPECT_FALSE(vkf_root_dir_c::check_dir_validity(nullptr, 1));
  EXPECT_TRUE(trace.holds("Zero xml node has been passed"));
}

}  // namespace
