#include "utl/root_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace_capture_scope.h"
#include "utl/string_list.h"

namespace {

using filter = root_dir_c::filter_c;

struct expr_s {
  int kind;
  bool exclude;
  std::vector<const char*> exprs;
};

struct path_case_s {
  const char* path;
  bool is_dir;
  bool included;
};

struct include_case_s {
  const char* name;
  std::vector<expr_s> filters;
  std::vector<path_case_s> paths;
};

}  // namespace

TEST(root_dir_test, is_path_included_follows_the_filters) {
  const std::vector<include_case_s> cases = {
      {"no filters", {}, {{"anything/at/all.x", false, true}, {"dir", true, true}}},
      {"file mask included, dir excluded",
       {{filter::file_regexpr, false, {"*.doc"}}, {filter::dir_path, true, {"temp"}}},
       {{"a.doc", false, true}, {"temp/a.doc", false, false}, {"a.txt", false, false},
        {"tempest/a.doc", false, true}}},
      {"dir included overrides file mask",
       {{filter::dir_path, false, {"data"}}, {filter::file_regexpr, true, {"*.tmp"}}},
       {{"data/x.tmp", false, true}, {"other/x.doc", false, false}, {"data", true, true}}},
      {"top level excluded",
       {{filter::dir_path, true, {"."}}},
       {{"a.txt", false, false}, {"sub/x.txt", false, true}, {"sub", true, true}}},
      {"dir masks included",
       {{filter::dir_regexpr, false, {"a*", "*b"}}},
       {{"ab/ab", false, true}, {"ab/a", false, false}}},
      {"dir masks excluded",
       {{filter::dir_regexpr, true, {"obj"}}},
       {{"src/obj/x.o", false, false}, {"src/x.c", false, true}, {"obj", true, false}}},
      {"file mask excluded",
       {{filter::file_regexpr, true, {"*.tmp", "~*"}}},
       {{"d/x.tmp", false, false}, {"d/~x", false, false}, {"d/x.tmpl", false, true},
        {"x.tmp", true, true}}},
  };
  for (const auto& c : cases) {
    root_dir_c root("C:/data", true);
    for (const auto& f : c.filters) {
      root.set_filter_exclude(f.kind, f.exclude);
      for (const char* e : f.exprs) ASSERT_TRUE(root._add_expression(f.kind, e)) << c.name << " " << e;
    }
    for (const auto& p : c.paths) {
      EXPECT_EQ(root.is_path_included(p.path, p.is_dir, false), p.included) << c.name << ": " << p.path;
      const std::string full = std::string("C:/data/") + p.path;
      EXPECT_EQ(root.is_path_included(full.c_str(), p.is_dir, true), p.included) << c.name << ": " << full;
    }
  }
}

TEST(root_dir_test, full_paths_outside_the_root_are_not_included) {
  root_dir_c root("C:/data", true);
  EXPECT_FALSE(root.is_path_included("C:/database/x", false, true));
  EXPECT_FALSE(root.is_path_included(nullptr, false, false));
  EXPECT_TRUE(root.is_path_included("C:/data", true, true));
  root_dir_c none(nullptr, true);
  EXPECT_FALSE(none.is_path_included("C:/data/x", false, true));
}

TEST(root_dir_test, relative_path_of_a_full_path) {
  struct {
    const char* root;
    const char* full;
    const char* rel;  // null: not under the root
  } cases[] = {
      {"C:/data", "C:/data//sub/f", "sub/f"}, {"C:/data", "C:/data", ""},
      {"C:/data", "C:/database", nullptr},    {"C:/data", "c:/DATA/x", "x"},
      {"C:/", "C:/x/y", "x/y"},               {"C:/data", "C:/dat", nullptr},
  };
  for (const auto& c : cases) {
    root_dir_c root(c.root, false);
    const char* rel = root._get_rel_path(c.full);
    if (!c.rel) {
      EXPECT_EQ(rel, nullptr) << c.full;
    } else {
      EXPECT_STREQ(rel, c.rel) << c.full;
    }
  }
  root_dir_c exact("C:/data", true);
  exact.set_case_sensitive(true);
  EXPECT_EQ(exact._get_rel_path("c:/DATA/x"), nullptr);
}

TEST(root_dir_test, adding_and_removing_expressions) {
  root_dir_c root("C:/data", true);
  EXPECT_FALSE(root.filters_active());
  EXPECT_TRUE(root._add_expression(filter::file_regexpr, "*.tmp"));
  EXPECT_TRUE(root._add_expression(filter::file_regexpr, "*.tmp"));
  EXPECT_EQ(root.get_expr_count(filter::file_regexpr), 1u);
  EXPECT_TRUE(root.filters_active());

  EXPECT_TRUE(root._add_expression(filter::dir_path, "C:\\data\\logs\\"));
  EXPECT_TRUE(root._add_expression(filter::dir_path, "C:/data/logs"));
  EXPECT_EQ(root.get_expr_count(filter::dir_path), 1u);
  EXPECT_STREQ(root.get_expr(filter::dir_path, 0), "logs");
  EXPECT_TRUE(root.has_expression(filter::dir_path, "C:/data/logs"));

  {
    trace_capture_c trace;
    EXPECT_FALSE(root._add_expression(filter::dir_path, "C:/other/x"));
    EXPECT_TRUE(trace.holds("Unable to add filter \"C:/other/x\", doesn't fit root directory path C:/data"));
  }
  {
    trace_capture_c trace;
    EXPECT_FALSE(root._add_expression(filter::dir_path, "C:/data"));
    EXPECT_TRUE(trace.holds("Unable to add empty relative path as filter to root directory C:/data"));
  }
  {
    trace_capture_c trace;
    EXPECT_FALSE(root._add_expression(filter::file_regexpr, ""));
    EXPECT_TRUE(trace.holds("Unable to add empty string as filter"));
  }
  root_dir_c unrooted(nullptr, true);
  {
    trace_capture_c trace;
    EXPECT_FALSE(unrooted._add_expression(filter::dir_path, "C:/data/x"));
    EXPECT_TRUE(trace.holds("Unable to add DirPath filter \"C:/data/x\", Root Path is not set"));
  }

  EXPECT_TRUE(root._rem_expression(filter::dir_path, "C:/data/logs"));
  EXPECT_FALSE(root._rem_expression(filter::dir_path, "logs"));
  EXPECT_TRUE(root._rem_expression(filter::file_regexpr, "*.tmp"));
  EXPECT_FALSE(root.filters_active());
  EXPECT_EQ(root.get_filter(3), nullptr);
}

TEST(root_dir_test, description_copy_and_equality) {
  root_dir_c root("C:\\data\\", true);
  root.set_id(7);
  root._add_expression(filter::file_regexpr, "*.a");
  root._add_expression(filter::file_regexpr, "*.b");
  root.set_filter_exclude(filter::dir_path, false);
  utl_stream_c out;
  root.describe(out);
  EXPECT_STREQ(out.c_str(),
               "RootDirectory \"C:/data\", UserDefined\", MatchAllKidsVolume\", ID = 7\n"
               "\tExclude FileRegExpr Filter: {*.a, *.b}\n"
               "\tExclude DirRegExpr Filter is Empty\n"
               "\tInclude DirPath Filter is Empty\n");

  root_dir_c copy(root);
  EXPECT_TRUE(copy.is_equal(root, true));
  copy.set_id(8);
  EXPECT_TRUE(copy.is_equal(root, false));
  EXPECT_FALSE(copy.is_equal(root, true));
  copy._add_expression(filter::dir_regexpr, "x");
  EXPECT_FALSE(copy.is_equal(root, false));

  root_dir_c other(nullptr, true);
  other.assign(copy);
  EXPECT_TRUE(other.is_equal(copy, true));
  EXPECT_TRUE(other.filters_active());
  utl_stream_c undefined;
  root_dir_c(nullptr, true).describe(undefined);
  EXPECT_EQ(std::string(undefined.c_str()).rfind("RootDirectory \"Undefined\"", 0), 0u);
}

TEST(root_dir_test, temporary_exclusions) {
  root_dir_c root("C:/data", true);
  ptr_string_list_c extra;
  extra.append("C:/data/stats/cache", nullptr);
  extra.append("C:/elsewhere", nullptr);
  EXPECT_EQ(root._add_temp_exclude_filt(&extra), 2);
  ASSERT_NE(root.temp_filter(), nullptr);
  EXPECT_EQ(root.temp_filter()->count(), 1u);
  EXPECT_STREQ(root.temp_filter()->at(0), "stats/cache");
  EXPECT_TRUE(root.filters_active());
  EXPECT_FALSE(root.is_path_included("C:/data/stats/cache/x", false, true));
  EXPECT_FALSE(root.is_path_included("C:/data/stats/cache", true, true));
  EXPECT_TRUE(root.is_path_included("C:/data/stats/x", false, true));

  utl_stream_c out;
  root.describe(out);
  EXPECT_NE(std::string(out.c_str()).find("Temporary \tExclude DirPath Filter: {stats/cache}\n"), std::string::npos);

  root_dir_c copy(root);
  EXPECT_TRUE(copy.is_equal(root, true));
  EXPECT_FALSE(copy.is_path_included("stats/cache/y", false, false));
}

TEST(root_dir_test, install_temporary_directory) {
  EXPECT_TRUE(root_dir_c("[INSTALL_TMP]/x", false).is_install_tmp_dir());
  EXPECT_FALSE(root_dir_c("C:/data", true).is_install_tmp_dir());
  EXPECT_FALSE(root_dir_c(nullptr, true).is_install_tmp_dir());
}
