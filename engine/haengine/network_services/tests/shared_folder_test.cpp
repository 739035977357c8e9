// Ordinary shares over the host's share table: the share calls, the share
// XML both ways, the comparison, and the checks of a peer's relative path.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authentication/sid.h"
#include "platform/accounts.h"
#include "host_root_fixture.h"
#include "network_services/shares.h"
#include "platform/scm.h"
#include "platform/shares.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

class shared_folder_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
  static security_descriptor_c everyone_dacl(uint32_t mask) {
    sid_c everyone;
    everyone.set_values_by_Everyone();
    security_descriptor_c sd;
    sd.add_sid_to_dacl(&everyone, mask);
    return sd;
  }
  static std::string text_of(const security_descriptor_c& sd) {
    utl_stream_c out;
    sd.save_to_ascii(out);
    return out.c_str();
  }
  // The share's XML element, and a share read back from it.
  static std::string xml_of(const shared_folder_c& s) {
    auto* item = new xml_item_c("share");
    xml_tree_c tree(item);
    EXPECT_TRUE(s.to_xml(item));
    utl_stream_c out;
    tree.save_to_stream(out, true);
    return out.c_str();
  }
  static bool read_back(const std::string& xml, shared_folder_c* s) {
    xml_tree_c tree;
    const bool loaded = tree.load_from_str(xml.c_str(), xml.rfind("<?xml", 0) == 0, false);
    EXPECT_TRUE(loaded) << tree.load_error();
    return loaded && tree.root() && s->from_xml(tree.root());
  }
  static std::string child_text(const std::string& xml, const char* path) {
    xml_tree_c tree;
    if (!tree.load_from_str(xml.c_str(), xml.rfind("<?xml", 0) == 0, false)) return "<bad>";
    const xml_item_c* at = tree.root();
    for (std::string rest = path; at && !rest.empty();) {
      const std::string part = rest.substr(0, rest.find('/'));
      rest = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
      const xml_item_c* c = at->first_child_item();
      while (c && part != c->name()) c = c->next_sibling_item();
      at = c;
    }
    return at ? (at->text() ? at->text() : "") : "<none>";
  }
};

TEST_F(shared_folder_test, a_share_is_added_with_its_directory_read_changed_listed_and_removed) {
  // The Server service stopped: the share object starts it first.
  ASSERT_TRUE(plat::scm::create_service({"lanmanserver", "Server", "\"/opt/srv\""}));
  ASSERT_TRUE(plat::scm::set_start_script("lanmanserver", {0, 0}));
  EXPECT_EQ(plat::share_add({.name = "early", .path = "C:/early"}), plat::NERR_NetNotStarted);
  shared_folder_c s;
  s.name = "Docs";
  s.path = "C:/data/new/docs";
  s.remark = "team";
  s.permissions = 1;
  s.max_users = 12;
  s.flags = 0x800;
  s.sd = everyone_dacl(0x1F01FF);
  s.sd_valid = true;
  ASSERT_TRUE(s.add_share()) << s.last_result;
  EXPECT_TRUE(exists(host("data/new/docs")));
  shared_folder_c got;
  ASSERT_TRUE(got.get_share_info(u"docs"));
  EXPECT_EQ(got.name, "Docs");
  EXPECT_EQ(got.path, "C:/data/new/docs");
  EXPECT_EQ(got.remark, "team");
  EXPECT_EQ(got.max_users, 12u);
  EXPECT_EQ(got.flags, 0x800u);
  EXPECT_TRUE(got.sd_valid);
  EXPECT_FALSE(got.differ(s));
  got.remark = "changed";
  got.max_users = 0xFFFFFFFFu;
  ASSERT_TRUE(got.set_share_info());
  shared_folder_c again;
  ASSERT_TRUE(again.get_share_info(u"DOCS"));
  EXPECT_EQ(again.remark, "changed");
  EXPECT_EQ(again.max_users, 0xFFFFFFFFu);
  EXPECT_TRUE(again.differ(s));
  std::vector<std::string> names;
  ASSERT_EQ(plat::share_enum(&names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"Docs"});
  ASSERT_TRUE(again.remove_share());
  // A name not shared: false, the share call's code kept.
  shared_folder_c gone;
  EXPECT_FALSE(gone.get_share_info(u"docs"));
  EXPECT_EQ(gone.last_result, plat::NERR_NetNameNotFound);
  EXPECT_FALSE(gone.get_share_info(nullptr));
  EXPECT_FALSE(gone.remove_share());
  EXPECT_EQ(gone.last_result, plat::NERR_NetNameNotFound);
}

TEST_F(shared_folder_test, share_xml_carries_the_path_below_its_root_and_the_dacl_when_valid) {
  struct row_s {
    const char* what;
    std::string path;
    int32_t root;
    uint64_t rel_start;
    bool dacl;
    const char* idx_text;
    const char* rel_text;
  } rows[] = {
      {"at its root", "C:/data", 0, 8, true, "0", "."},
      {"below its root", "C:/data/a/b", 2, 8, false, "2", "a/b"},
      {"without root directory", "C:/x", -1, 0, false, "4294967295", "C:/x"},
  };
  int n = 0;
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    // As the master reads it from its share table.
    const std::string name = "n" + std::to_string(++n);
    ASSERT_EQ(plat::share_add({.name = name, .path = r.path, .remark = "R", .permissions = 3, .max_users = 7,
                               .descriptor = r.dacl ? text_of(everyone_dacl(0x1301BF)) : "", .flags = 2}),
              0u);
    shared_folder_c s;
    ASSERT_TRUE(s.get_share_info(plat::utf8_to_utf16(name).c_str()));
    ASSERT_EQ(s.sd_valid, r.dacl);
    s.root_dir_idx = r.root;
    s.rel_path_start = r.rel_start;
    const std::string xml = xml_of(s);
    EXPECT_EQ(child_text(xml, "path/rel_path"), r.rel_text);
    EXPECT_NE(xml.find(std::string("root_dir_idx=\"") + r.idx_text + "\""), std::string::npos) << xml;
    EXPECT_EQ(child_text(xml, "acl") == "<none>", !r.dacl) << xml;
    shared_folder_c back;
    ASSERT_TRUE(read_back(xml, &back)) << xml;
    EXPECT_EQ(back.root_dir_idx, r.root);
    EXPECT_EQ(back.path, r.rel_text);
    EXPECT_EQ(back.sd_valid, r.dacl);
    EXPECT_FALSE(back.differ(s));
    EXPECT_FALSE(s.differ(back));
  }
}

TEST_F(shared_folder_test, a_descriptor_that_cannot_be_loaded_leaves_the_share_readable_without_acl) {
  ASSERT_EQ(plat::share_add({.name = "odd", .path = "C:/odd", .descriptor = "not a descriptor"}), 0u);
  shared_folder_c s;
  ASSERT_TRUE(s.get_share_info(u"odd"));
  EXPECT_FALSE(s.sd_valid);
  EXPECT_EQ(child_text(xml_of(s), "acl"), "<none>");
  shared_folder_c valid = s;
  valid.sd = everyone_dacl(0x1F01FF);
  valid.sd_valid = true;
  EXPECT_TRUE(s.differ(valid));
  EXPECT_TRUE(valid.differ(s));
  // Two valid DACLs that differ in a mask.
  shared_folder_c other = valid;
  other.sd = everyone_dacl(0x1301BF);
  EXPECT_TRUE(valid.differ(other));
}

TEST_F(shared_folder_test, what_differs_and_what_does_not) {
  shared_folder_c a;
  a.name = "a";
  a.remark = "Team Docs";
  a.path = "C:/a";
  struct row_s {
    const char* what;
    void (*change)(shared_folder_c&);
    bool differs;
  } rows[] = {
      {"remark in another case", [](shared_folder_c& s) { s.remark = "TEAM docs"; }, false},
      {"name, path, type and root", [](shared_folder_c& s) {
         s.name = "b", s.path = "D:/b", s.type = 1, s.root_dir_idx = 3;
       }, false},
      {"remark", [](shared_folder_c& s) { s.remark = "other"; }, true},
      {"permissions", [](shared_folder_c& s) { s.permissions = 1; }, true},
      {"maximum users", [](shared_folder_c& s) { s.max_users = 1; }, true},
      {"flags", [](shared_folder_c& s) { s.flags = 0x800; }, true},
  };
  for (const row_s& r : rows) {
    shared_folder_c b = a;
    r.change(b);
    EXPECT_EQ(a.differ(b), r.differs) << r.what;
  }
}

TEST_F(shared_folder_test, numbers_are_taken_only_when_they_read_as_whole_numbers) {
  struct row_s {
    const char* text;
    uint32_t max_users;  // 5 before
  } rows[] = {{"12", 12}, {"  9", 9}, {"12abc", 12}, {"4294967295", 0xFFFFFFFFu}, {"12.5", 5},
              {"-1", 5},  {"abc", 5}, {"", 5},       {"4294967296", 5},          {"1e3", 5}};
  for (const row_s& r : rows) {
    const std::string xml = std::string("<share share_type=\"0\"><max_users>5</max_users><net_name>n</net_name>") +
                            "<path root_dir_idx=\"0\"><rel_path>.</rel_path></path><MAX_USERS>" + r.text +
                            "</MAX_USERS><perm>" + r.text + "</perm></share>";
    shared_folder_c s;
    ASSERT_TRUE(read_back(xml, &s)) << r.text;
    EXPECT_EQ(s.max_users, r.max_users) << r.text;
    EXPECT_EQ(s.permissions, r.max_users == 5 ? 0u : r.max_users) << r.text;
  }
  // Flags beyond DFS root and access-based enumeration do not reach the share table.
  shared_folder_c s;
  ASSERT_TRUE(read_back("<share share_type=\"0\"><net_name>n</net_name><path root_dir_idx=\"0\"><rel_path>.</rel_path>"
                        "</path><share_info_flags>4294967295</share_info_flags></share>",
                        &s));
  EXPECT_EQ(s.flags, 0x802u);
}

TEST_F(shared_folder_test, share_xml_that_names_no_share_is_refused) {
  const std::string good_path = "<path root_dir_idx=\"0\"><rel_path>a</rel_path></path>";
  for (const std::string& xml : {
           "<share><net_name>n</net_name>" + good_path + "</share>",
           "<share share_type=\"x\"><net_name>n</net_name>" + good_path + "</share>",
           "<share share_type=\"0\"><net_name></net_name>" + good_path + "</share>",
           std::string("<share share_type=\"0\"><net_name>n</net_name><path><rel_path>a</rel_path></path></share>"),
           std::string("<share share_type=\"0\"><net_name>n</net_name><path root_dir_idx=\"0\"/></share>"),
           "<share share_type=\"0\"><net_name>n</net_name>" + good_path + "<acl>garbage</acl></share>",
       }) {
    shared_folder_c s;
    EXPECT_FALSE(read_back(xml, &s)) << xml;
  }
}

TEST_F(shared_folder_test, a_peers_relative_path_is_joined_beneath_the_root_or_refused) {
  plat::make_dirs(host("data/real"));
  ASSERT_EQ(::symlink("/etc", host("data/link").c_str()), 0);
  put("data/file", "x");
  using namespace std::string_literals;
  struct row_s {
    std::string rel;
    const char* full;  // null: refused
  } rows[] = {
      {".", "C:/data"},        {"a", "C:/data/a"},           {"a\\b", "C:/data/a/b"},
      {"real/new", "C:/data/real/new"},
      {"..\\x", nullptr},      {"../x", nullptr},            {"a/../../x", nullptr},
      {"/etc", nullptr},       {"\\etc", nullptr},           {"C:\\x", nullptr},
      {"C:/x", nullptr},       {"a//b", nullptr},            {"a/", nullptr},
      {"", nullptr},           {"./a", nullptr},             {"a/\0b"s, nullptr},
      {"link/x", nullptr},     {"link", nullptr},            {"file/x", nullptr},
  };
  for (const row_s& r : rows) {
    std::string full = "unchanged";
    const uint32_t e = share_join_beneath_root("C:/data", r.rel, &full);
    if (r.full) {
      EXPECT_EQ(e, 0u) << r.rel;
      EXPECT_EQ(full, r.full) << r.rel;
    } else {
      EXPECT_EQ(e, plat::ERROR_INVALID_NAME) << r.rel;
      EXPECT_EQ(full, "unchanged") << r.rel;
    }
  }
  std::string at_drive;
  ASSERT_EQ(share_join_beneath_root("C:/", "a", &at_drive), 0u);
  EXPECT_EQ(at_drive, "C:/a");
}

TEST_F(shared_folder_test, the_worker_group_gets_change_access_to_a_share_with_a_dacl) {
  ASSERT_EQ(plat::share_add({.name = "open", .path = "C:/open"}), 0u);
  ASSERT_EQ(plat::share_add({.name = "secured", .path = "C:/secured", .descriptor = text_of(everyone_dacl(0x1200A9))}),
            0u);
  shared_folder_c s;
  utl_stream_c no_group;
  EXPECT_FALSE(s.set_share_permission(u"secured", no_group));
  EXPECT_STREQ(no_group.c_str(), "\\n user dose not exists! \\n");
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"WSS_WPG"), 0u);
  utl_stream_c no_dacl;
  EXPECT_FALSE(s.set_share_permission(u"open", no_dacl));
  EXPECT_STREQ(no_dacl.c_str(), "\\n invalid shared folder! \\n");
  shared_folder_c before;
  ASSERT_TRUE(before.get_share_info(u"secured"));
  utl_stream_c msg;
  ASSERT_TRUE(s.set_share_permission(u"secured", msg)) << msg.c_str();
  shared_folder_c after;
  ASSERT_TRUE(after.get_share_info(u"secured"));
  EXPECT_TRUE(after.differ(before));
  EXPECT_EQ(after.sd.dacl->ace_count(), before.sd.dacl->ace_count() + 1);
}

}  // namespace
