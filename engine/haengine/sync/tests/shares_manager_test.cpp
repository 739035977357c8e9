// Shares under the root directories: what the sending side writes, and the
// replica's merge onto its own root directories over the host's share table.
#include "sync/shares_manager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "network_services/cluster_shares.h"
#include "platform/host_root.h"
#include "platform/shares.h"
#include "snapshot_builder_support.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Runs shares_manager_c over a share table kept in a file below _root, once as the sending side
// and once as the replica. A test calls make() first, because the manager is built from conf, then
// seeds the table with add(). On the sending side it checks which shares are collected and how
// they are written. On the replica it builds a received document with share_xml() and file(),
// hands it to the merge, and compares what table() reads back. Since the table is a plain file,
// some tests overwrite it directly to make it unreadable.
class shares_test : public snap_test::builder_fixture {
 protected:
  // A failed ASSERT in here returns from this helper alone, so the calling test is marked as
  // failed but still runs on.
  void add(const std::string& name, const std::string& path, uint32_t type = 0, const std::string& remark = "") {
    ASSERT_EQ(plat::share_add({.name = name, .path = path, .type = type, .remark = remark}), 0u) << name;
  }
  // Gives name to path, with the remark after a space when there is one, as in "E:/docs new". The
  // map sorts by name, so comparisons do not depend on the order of the table.
  std::map<std::string, std::string> table() {
    std::map<std::string, std::string> out;
    std::vector<std::string> names;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(plat::share_enum(&names), 0u);
    for (const auto& n : names) {
      plat::share_s s;
      EXPECT_EQ(plat::share_get(n, &s), 0u);
      out[s.name] = s.path + (s.remark.empty() ? "" : " " + s.remark);
    }
    return out;
  }
  // A shares file as the sending side writes it.
  static std::string share_xml(const std::string& name, const std::string& rel, const std::string& remark = "",
                               int root = 0) {
    // The parts are joined without escaping, so names, paths and remarks must hold no XML markup
    // characters.
    return "<share share_type=\"0\"><net_name>" + name + "</net_name><path root_dir_idx=\"" + std::to_string(root) +
           "\"><rel_path>" + rel + "</rel_path></path><remark>" + remark +
           "</remark><perm>0</perm><max_users>-1</max_users><share_info_flags>0</share_info_flags></share>";
  }
  // With an empty argument this is a document that loads and lists no shares.
  static std::string file(const std::string& shares) {
    return "<?xml version=\"1.0\"?><shares_root version=\"16.5\" scenario_id=\"12\" is_cluster=\"False\">" + shares +
           "</shares_root>";
  }
  // Each call overwrites the same file. The temporary stream closes at the end of its statement,
  // so the text is on disk before the path is returned.
  std::string write(const std::string& text) {
    const std::string p = _root + "/received.xml";
    std::ofstream(p) << text;
    return p;
  }
};

TEST_F(shares_test, the_sending_side_writes_the_shares_under_its_roots_relative_to_them) {
  make({"C:/data", "C:/more"}, {"E:/", "E:/more"}, 1);
  add("root", "C:/data");
  add("docs", "C:/data/docs");
  add("Zed", "C:/more/z");
  add("outside", "C:/other");
  // Its path is beneath the first root, so it is not the path that keeps it out of the three
  // shares counted below; its type has the top bit set.
  add("admin$", "C:/data/adm", 0x80000000u);
  shares_manager_c m(conf.get(), 1);
  ASSERT_TRUE(m.enum_shares());
  ASSERT_EQ(m.shares().size(), 3u);
  const std::string path = _root + "/sent.xml";
  ASSERT_TRUE(m.save(path));
  xml_tree_c tree;
  ASSERT_TRUE(tree.load(path.c_str()));
  xml_item_c* root = tree.root();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->attribute_text("version"), "16.5");
  EXPECT_STREQ(root->attribute_text("scenario_id"), "12");
  EXPECT_STREQ(root->attribute_text("is_cluster"), "False");
  std::vector<std::string> seen;
  // Children are read by position: the name comes first, then the path element, whose first child
  // holds the relative path. A change in the written order breaks this loop.
  for (xml_item_c* s = root->first_child_item(); s; s = s->next_sibling_item()) {
    xml_item_c* name = s->first_child_item();
    xml_item_c* p = name->next_sibling_item();
    seen.push_back(std::string(name->text()) + " " + p->attribute_text("root_dir_idx") + " " +
                   p->first_child_item()->text());
  }
  // Byte order of the names; the root itself is ".".
  EXPECT_EQ(seen, (std::vector<std::string>{"Zed 1 z", "docs 0 docs", "root 0 ."}));
}

// The clustered shares the cluster look-up read: one beneath a root is taken
// with its root's index and relative start, one outside stays in the list.
TEST_F(shares_test, clustered_shares_beneath_a_root_are_taken_with_their_root) {
  make({"C:/data", "C:/more"}, {"E:/", "E:/more"}, 1);
  cluster_share_list_c list;
  for (const char* path : {"C:/more/docs", "F:/x"}) {
    list.shares.push_back(std::make_unique<cluster_shared_folder_c>("10.0.0.5"));
    list.shares.back()->name = path;
    list.shares.back()->path = path;
  }
  shares_manager_c m(conf.get(), 1);
  // The share taken moves from the list to the manager, so the list shrinks from two to one and
  // nothing is held twice.
  EXPECT_EQ(m.add_cluster_shares(list), 1u);
  ASSERT_EQ(m.shares().size(), 1u);
  EXPECT_EQ(m.shares()[0]->path, "C:/more/docs");
  EXPECT_EQ(m.shares()[0]->root_dir_idx, 1);
  EXPECT_EQ(m.shares()[0]->rel_path_start, 8u);  // "C:/more/"
  ASSERT_EQ(list.shares.size(), 1u);
  EXPECT_EQ(list.shares[0]->path, "F:/x");
}

// "docs" matches "DOCS" regardless of case: the host's spelling stays and the remark is replaced.
// "stale" is beneath a root but not received, so it goes. "climbs" starts with a root's text but
// its ".." steps lead out, so it counts as outside and stays.
TEST_F(shares_test, the_replica_merges_onto_its_roots_and_leaves_outside_shares_alone) {
  make({"C:/data", "C:/more"}, {"E:/", "E:/more"}, 2);
  add("DOCS", "E:/docs", 0, "old");
  add("stale", "E:/stale");
  add("moved", "E:/more/a");
  add("outside", "F:/x");
  add("climbs", "E:/more/../../x");
  const std::string received = write(file(share_xml("Apple", "new/sub") + share_xml("docs", "docs", "new") +
                                          share_xml("moved", "b", "", 1) + share_xml("root", ".")));
  shares_manager_c m(conf.get(), 2);
  ASSERT_TRUE(m.sync_shares(received)) << m.error_text();
  EXPECT_EQ(table(), (std::map<std::string, std::string>{{"Apple", "E:/new/sub"},
                                                         {"DOCS", "E:/docs new"},
                                                         {"climbs", "E:/more/../../x"},
                                                         {"moved", "E:/more/b"},
                                                         {"outside", "F:/x"},
                                                         {"root", "E:/"}}));
}

// "E:/data" needs a slash before "docs", while the root "E:/" in the test above already ends in
// one and gives "E:/new/sub".
TEST_F(shares_test, below_a_root_directory_the_share_gets_a_single_slash) {
  make({"C:/data"}, {"E:/data"}, 2);
  shares_manager_c m(conf.get(), 2);
  ASSERT_TRUE(m.sync_shares(write(file(share_xml("docs", "docs")))));
  EXPECT_EQ(table(), (std::map<std::string, std::string>{{"docs", "E:/data/docs"}}));
}

TEST_F(shares_test, hostile_relative_paths_are_refused_and_the_rest_goes_on) {
  make({"C:/data"}, {"E:/data"}, 2);
  add("keep", "E:/data/keep");
  // "a/../../b" starts inside and climbs out later, and "a//b" has an empty part. The last one is
  // refused although, with backslashes as separators, it would resolve to "b" inside the root.
  for (const char* bad : {"../etc", "/etc", "a/../../b", "E:/x", "a//b", "a\\..\\b"}) {
    SCOPED_TRACE(bad);
    // A new manager each round, so the error text checked below cannot be left over from the path
    // before.
    shares_manager_c m(conf.get(), 2);
    EXPECT_FALSE(m.sync_shares(write(file(share_xml("evil", bad) + share_xml("keep", "keep")))));
    EXPECT_FALSE(m.error_text().empty());
    EXPECT_EQ(table(), (std::map<std::string, std::string>{{"keep", "E:/data/keep"}}));
  }
  // An unknown root directory index names nothing either.
  shares_manager_c m(conf.get(), 2);
  // There is one root, so index 7 matches none. "keep" is sent again because a share beneath a
  // root that is not received would be removed.
  EXPECT_FALSE(m.sync_shares(write(file(share_xml("evil", "x", "", 7) + share_xml("keep", "keep")))));
  EXPECT_EQ(table(), (std::map<std::string, std::string>{{"keep", "E:/data/keep"}}));
}

// A peer's share makes its directory beneath the replica's root directory of
// its index and nowhere else; one whose relative path leaves that root (also
// through a link below it) is refused before anything is made.
TEST_F(shares_test, a_peer_share_is_made_beneath_its_own_root_directory_only) {
  make({"C:/m0", "C:/m1"}, {"C:/r0", "C:/r1"}, 2);
  plat::make_dirs(host("r0"));
  plat::make_dirs(host("r1"));
  plat::make_dirs(_root + "/outside");
  // "lnk/x" looks harmless as text; just the link on disk shows that it leaves the root.
  ASSERT_EQ(::symlink((_root + "/outside").c_str(), host("r1/lnk").c_str()), 0);
  std::string shares;
  int n = 0;
  // The running number gives each bad share its own name, so none can replace or hide another.
  for (const char* bad : {"..\\x", "../x", "/etc", "\\etc", "C:\\x", "C:/x", "a//b", "lnk/x"})
    shares += share_xml("evil" + std::to_string(++n), bad, "", 1);
  // Placed after the eight refused shares, it shows that a refusal does not end the merge.
  shares += share_xml("good", "made/here", "", 1);
  shares_manager_c m(conf.get(), 2);
  // False here means that something was refused, not that nothing was merged: "good" is in the
  // table afterwards.
  EXPECT_FALSE(m.sync_shares(write(file(shares))));
  EXPECT_FALSE(m.error_text().empty());
  EXPECT_EQ(table(), (std::map<std::string, std::string>{{"good", "C:/r1/made/here"}}));
  std::vector<std::string> made;
  // The iterator lists a link to a directory but does not enter it by default, so the link's
  // target needs its own check at the end. Iteration order is unspecified, hence the sort.
  for (auto it = std::filesystem::recursive_directory_iterator(host("")); it != decltype(it)(); ++it)
    made.push_back(it->path().string().substr(host("").size()));
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"r0", "r1", "r1/lnk", "r1/made", "r1/made/here"}));
  EXPECT_TRUE(std::filesystem::is_empty(_root + "/outside"));
}

// The same document is passed from memory, without a file in between.
TEST_F(shares_test, the_shares_files_text_merges_as_the_file_does) {
  make({"C:/data"}, {"E:/data"}, 2);
  shares_manager_c m(conf.get(), 2);
  ASSERT_TRUE(m.sync_shares_text(file(share_xml("docs", "a/b", "r")), "text"))
      << m.error_text();
  EXPECT_EQ(table(), (std::map<std::string, std::string>{{"docs", "E:/data/a/b r"}}));
}

// An unreadable document must not pass for an empty list, since a merge of no shares would remove
// "keep".
TEST_F(shares_test, a_file_that_does_not_load_changes_nothing) {
  make({"C:/data"}, {"E:/data"}, 2);
  add("keep", "E:/data/keep");
  shares_manager_c m(conf.get(), 2);
  EXPECT_FALSE(m.sync_shares(_root + "/missing.xml"));
  EXPECT_FALSE(m.sync_shares(write("<shares_root")));
  EXPECT_EQ(table(), (std::map<std::string, std::string>{{"keep", "E:/data/keep"}}));
}

TEST_F(shares_test, a_share_table_with_a_nul_in_a_path_is_left_as_it_is) {
  // "E:/daTa\0" lies outside the root "E:/data" by its bytes, beneath it as a C string.
  make({"C:/data"}, {"E:/data"}, 2);
  const std::string table_file = plat::host_path(plat::shares_file_name);
  const char raw[] = "<shares><share name=\"x\" path=\"E:/daTa\0\"/></shares>";
  // The explicit length keeps the NUL inside the path and drops just the terminator; building from
  // the bare pointer would stop at the first NUL.
  const std::string text(raw, sizeof raw - 1);
  std::ofstream(table_file, std::ios::binary) << text;
  shares_manager_c m(conf.get(), 2);
  // The received list is empty, so a merge that took the share as beneath the root would delete
  // it.
  EXPECT_FALSE(m.sync_shares(write(file(""))));
  std::ifstream in(table_file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(shares_test, the_builder_writes_the_shares_file_or_reports_why_not) {
  put_file("data/a.txt", "a");
  make({"C:/data"}, {"E:/data"}, 1, ha_test::xml_data("BuildShares", "True", "Bool"));
  add("docs", "C:/data");
  snapshot_build_s b;
  b.parent_side = true;
  ASSERT_TRUE(builder().start(b));
  ASSERT_TRUE(wait_idle());
  // Both start at the opposite of what is expected, so a call that leaves them unset fails the
  // checks.
  bool failed = true, wanted = false;
  z_spool_file_c* f = builder().get_shares_snapshot(&failed, &wanted);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(wanted);
  // The cast relies on the spool files in this fixture being snap_test::spooled_s objects.
  EXPECT_EQ(reinterpret_cast<snap_test::spooled_s*>(f)->kind, 10);
  // A share table that cannot be read: "ER00378", failed, no file.
  std::ofstream(_root + "/" + plat::shares_file_name) << "<share name=\"x";
  ASSERT_TRUE(builder().start(b));
  ASSERT_TRUE(wait_idle());
  // "failed" is still false from the first build, so the check below proves that this call sets
  // it.
  EXPECT_EQ(builder().get_shares_snapshot(&failed, &wanted), nullptr);
  EXPECT_TRUE(failed);
  EXPECT_EQ(rec.count_notes("ER00378"), 1u);
}

TEST_F(shares_test, every_share_of_the_host_for_the_management_query) {
  make({"C:/data"}, {"E:/data"}, 1);
  add("docs", "C:/data/docs");
  add("outside", "F:/x");
  add("admin$", "C:/", 0x80000000u);
  shares_manager_c m(conf.get(), 1);
  ASSERT_TRUE(m.enum_local_shares());
  std::vector<std::string> names;
  for (const auto& s : m.shares()) names.push_back(s->name);
  // No filter by root or type applies here, unlike enum_shares(). The order is that of adding;
  // sorted by name, "admin$" would come first.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "outside", "admin$"}));
  // A table that cannot be read is an error with its text.
  std::ofstream(_root + "/" + plat::shares_file_name) << "<share name=\"x";
  // A fresh manager, so the text and code below can come from this failed read alone.
  shares_manager_c broken(conf.get(), 1);
  EXPECT_FALSE(broken.enum_local_shares());
  EXPECT_FALSE(broken.error_text().empty());
  EXPECT_EQ(broken.error_code(), 13);
}

}  // namespace
