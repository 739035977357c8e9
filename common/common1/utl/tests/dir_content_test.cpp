#include "utl/dir_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/named_streams.h"

namespace {

class dir_content_test : public host_root_fixture {
 protected:
  void mkdir(const std::string& rel) { plat::make_dirs(host(rel)); }
  // put, making the directories on the way.
  void put(const std::string& rel, const std::string& text) {
    const auto slash = rel.rfind('/');
    if (slash != std::string::npos) mkdir(rel.substr(0, slash));
    host_root_fixture::put(rel, text);
  }
  // Names (with full_path, the full names) of a listing, in order.
  static std::vector<std::string> names(const char* dir, bool full, bool full_path, const char* mask = "*") {
    dir_content_c d;
    std::vector<std::string> out;
    if (!d.init(dir, full, mask)) return {"<init failed>"};
    file_prop_data_s e;
    while (d.next_entry(e, full_path)) out.push_back(e.name.c_str());
    if (d.enumeration_error()) out.push_back("<error>");
    return out;
  }
  // The entry of that name in a listing of dir.
  static bool find(const char* dir, bool full, const std::string& name, file_prop_data_s& out) {
    dir_content_c d;
    if (!d.init(dir, full, "*")) return false;
    while (d.next_entry(out, false))
      if (name == out.name.c_str()) return true;
    return false;
  }
};

TEST_F(dir_content_test, empty_missing_and_unmatched_directories) {
  mkdir("empty");
  put("file.txt", "x");
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    dir_content_c d;
    ASSERT_TRUE(d.init("C:/empty", full, "*"));
    file_prop_data_s e;
    EXPECT_FALSE(d.next_entry(e, true));
    EXPECT_FALSE(d.enumeration_error());
    EXPECT_EQ(d.entry_count(), 0u);
    EXPECT_FALSE(d.init("C:/missing", full, "*"));
    EXPECT_FALSE(d.init("C:/file.txt", full, "*"));
    EXPECT_FALSE(d.init(nullptr, full, "*"));
    EXPECT_FALSE(d.init("C:/", full, "*.none"));
    EXPECT_FALSE(d.next_entry(e, false));
  }
  dir_content_c transacted(reinterpret_cast<void*>(1));
  EXPECT_FALSE(transacted.init("C:/empty", true, "*"));
}

TEST_F(dir_content_test, both_modes_give_the_same_entries_in_the_same_order) {
  mkdir("d/sub");
  for (const char* n : {"a.txt", "B.TXT", "c.log", "d.txt"}) put(std::string("d/") + n, n);
  const auto iterated = names("C:/d", false, false);
  ASSERT_EQ(iterated.size(), 5u);
  EXPECT_EQ(names("C:/d", true, false), iterated);
  std::vector<std::string> full;
  for (const auto& n : iterated) full.push_back("C:/d/" + n);
  EXPECT_EQ(names("C:/d", false, true), full);
  EXPECT_EQ(names("C:/d/", true, true), full);

  dir_content_c d;
  ASSERT_TRUE(d.init("C:/d", true, nullptr));
  EXPECT_EQ(d.entry_count(), 5u);

  // Masks match without regard to case.
  auto txt = names("C:/d", true, false, "*.txt");
  std::sort(txt.begin(), txt.end());
  EXPECT_EQ(txt, (std::vector<std::string>{"B.TXT", "a.txt", "d.txt"}));
  EXPECT_EQ(names("C:/d", false, false, "c.*"), std::vector<std::string>{"c.log"});
}

TEST_F(dir_content_test, entries_carry_kind_size_time_and_identity) {
  put("d/f.bin", std::string(1234, 'x'));
  mkdir("d/sub");
  ASSERT_EQ(::link(host("d/f.bin").c_str(), host("d/g.bin").c_str()), 0);
  put("d/single", "s");
  struct stat st{};
  ASSERT_EQ(::stat(host("d/f.bin").c_str(), &st), 0);
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    file_prop_data_s f, g, s, sub;
    ASSERT_TRUE(find("C:/d", full, "f.bin", f));
    ASSERT_TRUE(find("C:/d", full, "g.bin", g));
    ASSERT_TRUE(find("C:/d", full, "single", s));
    ASSERT_TRUE(find("C:/d", full, "sub", sub));
    EXPECT_EQ(f.size, 1234u);
    EXPECT_EQ(f.mtime, int64_t(st.st_mtime));
    EXPECT_TRUE(f.mode.mode() & file_mode_c::s_hlink);
    EXPECT_EQ(f.link_count, 2u);
    EXPECT_EQ(g.link_count, 2u);
    EXPECT_EQ(f.file_id, g.file_id);
    EXPECT_NE(f.file_id, 0u);
    EXPECT_EQ(f.volume_serial, g.volume_serial);
    EXPECT_FALSE(s.mode.mode() & file_mode_c::s_hlink);
    EXPECT_EQ(s.link_count, 1u);
    EXPECT_NE(s.file_id, f.file_id);
    EXPECT_TRUE(sub.mode.is_dir());
    EXPECT_EQ(sub.size, 0u);
    EXPECT_EQ(sub.reparse_kind, 0u);
  }
}

TEST_F(dir_content_test, links_are_listed_as_links_with_their_targets) {
  put("real/inner.txt", "in");
  put("d/target.txt", "t");
  ASSERT_EQ(::symlink(host("real").c_str(), host("d/junction").c_str()), 0);
  ASSERT_EQ(::symlink("target.txt", host("d/link.txt").c_str()), 0);
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    file_prop_data_s j, l;
    ASSERT_TRUE(find("C:/d", full, "junction", j));
    EXPECT_TRUE(j.mode.is_link());
    EXPECT_TRUE(j.mode.is_dir());
    EXPECT_EQ(j.reparse_kind, uint32_t(file_prop_data_s::reparse_junction));
    EXPECT_STREQ(j.link_target.c_str(), "C:/real");
    EXPECT_FALSE(j.file_link);
    ASSERT_TRUE(find("C:/d", full, "link.txt", l));
    EXPECT_TRUE(l.mode.is_link());
    EXPECT_EQ(l.reparse_kind, uint32_t(file_prop_data_s::reparse_symlink));
    EXPECT_STREQ(l.link_target.c_str(), "C:/d/target.txt");
    EXPECT_TRUE(l.file_link);
    // The entry after a link does not keep its target.
    file_prop_data_s t;
    ASSERT_TRUE(find("C:/d", full, "target.txt", t));
    EXPECT_STREQ(t.link_target.c_str(), "");
    EXPECT_FALSE(t.mode.is_link());
  }
  // The listing does not go through the junction.
  auto listed = names("C:/d", true, false);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"junction", "link.txt", "target.txt"}));
}

TEST_F(dir_content_test, directory_sizes_and_tree_walks) {
  put("t/a", std::string(10, 'a'));
  put("t/s/b", std::string(20, 'b'));
  put("t/s/u/c", std::string(30, 'c'));
  put("t/n/d", std::string(40, 'd'));
  EXPECT_EQ(dir_content_c::dir_size("C:/t", false), 10);
  EXPECT_EQ(dir_content_c::dir_size("C:/t", true), 100);
  EXPECT_EQ(dir_content_c::dir_size("C:/missing", true), -1);

  struct seen_s {
    std::vector<std::string> paths;
  } seen;
  // Every directory but "n" is entered.
  dir_content_c::foreach_file(
      "C:/t",
      [](file_prop_data_s* e, void* user) {
        static_cast<seen_s*>(user)->paths.push_back(e->name.c_str());
        return std::string(e->name.c_str()) != "C:/t/n";
      },
      &seen);
  std::sort(seen.paths.begin(), seen.paths.end());
  EXPECT_EQ(seen.paths, (std::vector<std::string>{"C:/t/a", "C:/t/n", "C:/t/s", "C:/t/s/b", "C:/t/s/u", "C:/t/s/u/c"}));
  seen.paths.clear();
  dir_content_c::foreach_file(
      "C:/missing", [](file_prop_data_s*, void*) { return true; }, &seen);
  EXPECT_TRUE(seen.paths.empty());
}

TEST_F(dir_content_test, named_stream_store_is_never_listed) {
  put("f.txt", "x");
  std::string data;
  ASSERT_TRUE(plat::named_stream_path(host("f.txt"), "s1", true, &data));
  // A drive whose directory holds the host root itself.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nR: = " << _root << "\n";
  auto listed = names("R:/", true, false);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"drives", "volumes.cfg"}));
  EXPECT_EQ(names("C:/", false, false), std::vector<std::string>{"f.txt"});
}

}  // namespace
