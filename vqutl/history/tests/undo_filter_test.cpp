// The undo filter: its element, the file-name patterns, the full paths and
// the event types.
#include "history/undo_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Loads undo filters from small XML texts or through their setters, then checks what they hold and
// which paths and event types they exclude. The XML cases go through read_text into a filter, and
// settings_of flattens that filter into plain values that can be compared field by field. The
// defaults here are those of a filter whose element sets nothing, so a case with empty braces
// expects its input to be ignored. Matching is tested separately for name patterns, full paths and
// event types.
struct settings_s {
  int view = 1;
  int mode = 1;
  int64_t min = 0;
  int64_t max = 0;
  std::vector<std::string> patterns;
  std::vector<int64_t> roots;
  std::vector<int> types;
};

settings_s settings_of(const undo_filter_c& f) {
  settings_s s;
  s.view = f.view;
  s.mode = f.file_pattern_mode;
  s.min = f.min_time;
  s.max = f.max_time;
  // The position in the pattern list is the pattern last returned, while the root dir walk takes
  // no argument and relies on a position the filter keeps itself. Root dirs end at -1 because 0 is
  // a valid id.
  for (const char* p = f.first_filter(); p; p = f.next_filter(p)) s.patterns.emplace_back(p);
  for (int64_t r = f.first_excluded_root_dir(); r != -1; r = f.next_excluded_root_dir()) s.roots.push_back(r);
  // Valid types are 0 to 40. Probing from -1 to 42 would also show an out-of-range type that had
  // been let in.
  for (int t = -1; t <= 42; ++t)
    if (f.is_event_type_excluded(t)) s.types.push_back(t);
  return s;
}

bool read_text(undo_filter_c& f, const std::string& xml) {
  // The tree is gone when this returns, so the filter must own whatever it took from the elements.
  xml_tree_ct<xml_item_c> tree;
  if (!tree.load_from_str(xml.c_str(), false, true)) return false;
  return f.read(tree.root());
}

TEST(UndoFilter, ElementsGiveTheirSettings) {
  struct case_s {
    const char* what;
    const char* inner;
    settings_s want;
  };
  // A count of 0 switches a list off, but other counts do not limit it: count 2 still yields three
  // dirs, the last 0 for its missing value, and 40 is found as the fourth word. Bad or
  // out-of-range types are skipped one by one. Patterns are ignored in mode 1, quotes keep a
  // pattern with spaces whole, and times need "checked" to be exactly "True".
  const std::vector<case_s> cases = {
      {"empty", "", {}},
      {"view", R"(<view type="4"/>)", {4, 1, 0, 0, {}, {}, {}}},
      {"view without type", R"(<view/>)", {}},
      {"excluded dirs", R"(<excl_dirs count="2"><d value="3"/><d value="7"/><d/></excl_dirs>)",
       {1, 1, 0, 0, {}, {3, 7, 0}, {}}},
      {"excluded dirs with count 0", R"(<excl_dirs count="0"><d value="3"/></excl_dirs>)", {}},
      {"patterns", R"(<flt mode="2"><p flt_str_val="*.log &quot;my file.txt&quot; a?c"/></flt>)",
       {1, 2, 0, 0, {"*.log", "my file.txt", "a?c"}, {}, {}}},
      {"patterns in mode 1", R"(<flt mode="1"><p flt_str_val="*.log"/></flt>)", {}},
      {"patterns without a child", R"(<flt mode="3"/>)", {1, 3, 0, 0, {}, {}, {}}},
      {"patterns without the attribute", R"(<flt mode="3"><p/></flt>)", {1, 3, 0, 0, {}, {}, {}}},
      {"times checked", R"(<min_time checked="True" value="100"/><max_time checked="True" value="200"/>)",
       {1, 1, 100, 200, {}, {}, {}}},
      {"times in other cases", R"(<min_time checked="true" value="100"/><max_time checked="TRUE" value="200"/>)",
       {}},
      {"time without a value", R"(<min_time checked="True"/>)", {}},
      {"event types", R"(<excl_ev_types count="3" value="2 41 7"/>)", {1, 1, 0, 0, {}, {}, {2, 7}}},
      {"event types out of range", R"(<excl_ev_types count="2" value="-1 42 x 40"/>)", {1, 1, 0, 0, {}, {}, {40}}},
      {"event types with count 0", R"(<excl_ev_types count="0" value="2"/>)", {}},
      {"event types without value", R"(<excl_ev_types count="1"/>)", {}},
      {"unknown children and flt_str", R"(<what x="1"/><flt_str value="*.x"/><View type="3"/>)", {}},
      {"together",
       R"(<view type="2"/><excl_dirs count="1"><d value="5"/></excl_dirs><flt mode="3"><p flt_str_val="*.tmp"/></flt>)"
       R"(<min_time checked="True" value="10"/><excl_ev_types count="1" value="9"/>)",
       {2, 3, 10, 0, {"*.tmp"}, {5}, {9}}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    undo_filter_c f;
    ASSERT_TRUE(read_text(f, std::string("<undo_filter>") + c.inner + "</undo_filter>"));
    const settings_s got = settings_of(f);
    EXPECT_EQ(got.view, c.want.view);
    EXPECT_EQ(got.mode, c.want.mode);
    EXPECT_EQ(got.min, c.want.min);
    EXPECT_EQ(got.max, c.want.max);
    EXPECT_EQ(got.patterns, c.want.patterns);
    EXPECT_EQ(got.roots, c.want.roots);
    EXPECT_EQ(got.types, c.want.types);
  }
  undo_filter_c f;
  EXPECT_FALSE(f.read(nullptr));
}

TEST(UndoFilter, EmptyAndConsecutive) {
  undo_filter_c f;
  ASSERT_TRUE(read_text(f, "<undo_filter/>"));
  EXPECT_TRUE(f.is_filter_empty());
  EXPECT_TRUE(f.is_filter_consecutive());
  // A time limit makes the filter non-empty yet leaves it consecutive; an excluded root dir or a
  // listed full path does not.
  f.min_time = 5;
  EXPECT_FALSE(f.is_filter_empty());
  EXPECT_TRUE(f.is_filter_consecutive());
  f.min_time = 0;
  f.exclude_event_type(3);
  EXPECT_FALSE(f.is_filter_empty());
  // Code 41 stands for all types when cancelling, so the exclusion of 3 goes too.
  f.cancel_exclude_event_type(41);
  EXPECT_TRUE(f.is_filter_empty());
  f.exclude_root_dir(0);
  EXPECT_FALSE(f.is_filter_consecutive());
  f.include_root_dir(0);
  f.add_full_path("C:/data", true);
  EXPECT_FALSE(f.is_filter_consecutive());
  EXPECT_EQ(undo_filter_c().first_excluded_root_dir(), -1);
}

TEST(UndoFilter, TypeCodeAllTypesAndOutOfRange) {
  undo_filter_c f;
  // Excluding ignores 41 just as it ignores 42 and -1; the all-types meaning exists only for
  // cancelling.
  f.exclude_event_type(41);
  f.exclude_event_type(42);
  f.exclude_event_type(-1);
  EXPECT_TRUE(f.is_filter_empty());
  EXPECT_FALSE(f.is_event_type_excluded(41));
  for (int t : {0, 5, 40}) f.exclude_event_type(t);
  EXPECT_TRUE(f.is_event_type_excluded(40));
  f.cancel_exclude_event_type(5);
  EXPECT_FALSE(f.is_event_type_excluded(5));
  EXPECT_TRUE(f.is_event_type_excluded(0));
  // Out of range, so nothing changes, unlike 41 below, which clears 0 and 40 together.
  f.cancel_exclude_event_type(42);
  EXPECT_TRUE(f.is_event_type_excluded(0));
  f.cancel_exclude_event_type(41);
  EXPECT_FALSE(f.is_event_type_excluded(0));
  EXPECT_FALSE(f.is_event_type_excluded(40));
}

TEST(UndoFilter, PatternsMatchTheFileNameOnly) {
  struct case_s {
    const char* pattern;
    const char* path;
    bool case_sensitive;
    bool match;
  };
  // Only the part after the last slash or backslash is compared: "dir*" meets "a.log" and fails. A
  // path ending in a slash has an empty name, which even "*" does not match.
  const std::vector<case_s> cases = {
      {"*.log", "dir/a.log", false, true},     {"dir*", "dir/a.log", false, false},
      {"*.LOG", "dir/a.log", false, true},     {"*.LOG", "dir/a.log", true, false},
      {"a?c", "x\\y\\abc", false, true},       {"*", "dir/", false, false},
      {"my file.txt", "d/my file.txt", false, true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    undo_filter_c f;
    f.case_sensitive = c.case_sensitive;
    f.add_filter(c.pattern);
    EXPECT_EQ(f._is_file_included_in_filter(c.path), c.match);
  }
  undo_filter_c f;
  f.add_filter("*.a");
  // A repeated pattern is kept once, so "*.b" follows the first directly and a single removal is
  // enough to drop "*.a".
  f.add_filter("*.a");
  f.add_filter("*.b");
  EXPECT_STREQ(f.next_filter(f.first_filter()), "*.b");
  EXPECT_EQ(f.next_filter("*.b"), nullptr);
  f.remove_filter("*.a");
  EXPECT_STREQ(f.first_filter(), "*.b");
  EXPECT_FALSE(f._is_file_included_in_filter("x.a"));
}

TEST(UndoFilter, FullPathsInModesTwoAndThree) {
  struct case_s {
    const char* listed;
    bool subdirs;
    int mode;
    bool case_sensitive;
    const char* path;
    bool excluded;
  };
  // Mode 3 excludes what the list covers, mode 2 excludes what it does not cover, and mode 1
  // excludes nothing. Without subdirs an entry covers just the path itself, so "C:/data/x" is
  // outside "C:/data" and mode 2 excludes it. Slash direction and a trailing slash make no
  // difference, and letter case counts only when case_sensitive is set.
  const std::vector<case_s> cases = {
      {"C:/data", true, 3, false, "C:/data/x/y.txt", true},
      {"C:/data", true, 2, false, "C:/other/z", true},
      {"C:/data", true, 2, false, "C:/data/x/y.txt", false},
      {"C:/data", true, 3, false, "C:/other/z", false},
      {"C:/data", false, 3, false, "C:/data/x/y.txt", false},
      {"C:/data", false, 3, false, "C:/data", true},
      {"C:/data", false, 2, false, "C:/data/x", true},
      {"C:\\Data\\", true, 3, false, "c:/data/x", true},
      {"C:/Data", true, 3, true, "C:/data/x", false},
      {"C:/Data", true, 3, true, "C:/Data/x", true},
      {"C:/Data", false, 2, true, "C:/data", true},
      {"C:/data", true, 1, false, "C:/data/x", false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.listed) + " mode " + std::to_string(c.mode) + " " + c.path);
    undo_filter_c f;
    f.case_sensitive = c.case_sensitive;
    f.full_path_mode = c.mode;
    f.add_full_path(c.listed, c.subdirs);
    EXPECT_EQ(f._is_full_path_excluded(c.path), c.excluded);
  }
  undo_filter_c f;
  f.full_path_mode = 2;
  // An empty list excludes nothing, even in mode 2, where otherwise every path would count as
  // uncovered.
  EXPECT_FALSE(f._is_full_path_excluded("C:/x"));  // no paths listed
  f.add_full_path("C:/a", false);
  // The entry keeps its place ahead of "C:/b" and its first spelling; only the subdirs flag
  // becomes true.
  f.add_full_path("C:/a/", true);  // the same path: its value changes
  f.add_full_path("C:/b", false);
  bool sub = false;
  const char* p = f.first_full_path(&sub);
  EXPECT_STREQ(p, "C:/a");
  EXPECT_TRUE(sub);
  EXPECT_STREQ(f.next_full_path(p, &sub), "C:/b");
  EXPECT_FALSE(sub);
  f.remove_full_path("C:/a");
  EXPECT_STREQ(f.first_full_path(nullptr), "C:/b");
}

TEST(UndoFilter, CopyAndCaseCodes) {
  undo_filter_c f;
  f.view = 4;
  f.file_pattern_mode = 2;
  f.full_path_mode = 3;
  f.min_time = 1;
  f.max_time = 2;
  f.set_case_sensitivity(18);
  f.add_filter("*.x");
  f.exclude_root_dir(9);
  f.add_full_path("C:/p", true);
  f.exclude_event_type(6);
  undo_filter_c g;
  // The copy must replace the target's own patterns, not add to them.
  g.add_filter("*.stale");
  g.copy(f);
  const settings_s a = settings_of(f), b = settings_of(g);
  EXPECT_EQ(b.patterns, a.patterns);
  EXPECT_EQ(b.roots, a.roots);
  EXPECT_EQ(b.types, a.types);
  EXPECT_EQ(g.view, 4);
  EXPECT_EQ(g.full_path_mode, 3);
  EXPECT_TRUE(g.case_sensitive);
  EXPECT_STREQ(g.first_full_path(nullptr), "C:/p");
  // The copied filter starts case sensitive, so 17 has to switch that off, and 40 has to do so
  // again after 39.
  for (int code : {17, 18, 39, 40}) {
    g.set_case_sensitivity(code);
    EXPECT_EQ(g.case_sensitive, code == 18 || code == 39) << code;
  }
  // Clearing also puts view back to its default of 1, although view is no part of being empty.
  g.clear();
  EXPECT_TRUE(g.is_filter_empty());
  EXPECT_EQ(g.view, 1);
}

}  // namespace
