// The engine-tree fixture's own pieces that need no engine: a seeded host,
// scenario 12's hosts, the synchronisation states read from a trace, tree digests.
#include "engine_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Checks the engine-tree helpers on plain files in a fresh folder under /tmp, which is removed
// after each test. kind() describes an engine whose paths lie in that folder, engine_tree_c seeds
// host roots below it, and the tests read the results back as text. The trace and digest tests
// need no seeded host: they hand hand-made input to free functions and compare the results.
class engine_tree_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/engine_tree_test_XXXXXX";
    // mkdtemp writes the final name over the X's in tmpl, so dir can be taken from it only after
    // the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  ha_test::engine_kind_s kind(const std::string& volumes) const {
    ha_test::engine_kind_s k;
    k.program = "/bin/true";
    k.name = "prog";
    k.messages = dir + "/messages";
    k.settings = "ConfigDir = \"C:/cfg\"\n";
    k.volumes = volumes;
    k.dirs = {"data", "copy"};
    return k;
  }
  std::string dir;
};

TEST_F(engine_tree_test, ASeededHostHasTheKindsSettingsTraceFoldersAndVolumeTableOnlyWhenGiven) {
  // kind() names this file as its messages; its text is expected again as mess.txt in each seeded
  // root.
  ha_test::write_text(dir + "/messages", "$ texts\n");
  struct case_s {
    const char* host;
    const char* volumes;
    uint16_t port;
  };
  // Host a has a volume table and a port, host b neither, so the two optional parts of seeding are
  // seen both present and absent.
  for (const case_s& c : {case_s{"a", "C: = drives/C\n", 4711}, case_s{"b", "", 0}}) {
    const std::string root = dir + "/" + c.host;
    ha_test::engine_tree_c(kind(c.volumes)).seed(root, c.port, "Extra = 1\n");
    EXPECT_EQ(ha_test::read_text(root + "/prog.cfg"), "ConfigDir = \"C:/cfg\"\nExtra = 1\n") << c.host;
    EXPECT_EQ(ha_test::read_text(root + "/prog.tlog"), "LogDirectoryName " + root + "/log\nDefaultLoggingRank all\nLogFileSize 1000000000\n");
    EXPECT_EQ(ha_test::read_text(root + "/mess.txt"), "$ texts\n");
    EXPECT_EQ(ha_test::read_text(root + "/services/backend"), "standin\n");
    EXPECT_EQ(ha_test::read_text(root + "/ping.cfg"), "127.0.0.1 = 1\n");
    // An empty table must give no file at all. The text comparison below cannot show that, as
    // read_text returns "" for a missing file as well as for an empty one.
    EXPECT_EQ(std::filesystem::exists(root + "/volumes.cfg"), *c.volumes != 0) << c.host;
    EXPECT_EQ(ha_test::read_text(root + "/volumes.cfg"), c.volumes);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/drives/C/data"));
    EXPECT_TRUE(std::filesystem::is_directory(root + "/drives/C/copy"));
    // The folder is looked up for port 4711 in both roots: host b, seeded with port 0, must not
    // have it.
    EXPECT_EQ(std::filesystem::is_directory(ha_test::engine_tree_c::config_dir(root, 4711)), c.port != 0) << c.host;
  }
}

TEST_F(engine_tree_test, TheScenarioNamesEachHostsLoopbackPortAndRootWithItsReplicasInside) {
  const std::string root = dir + "/m";
  ha_test::engine_tree_c tree(kind(""));
  tree.seed(root, 100);
  // Host 2 is passed as the last argument of host 1's node, which nests it. "<p/>" and "<b/>" are
  // mere markers whose places in the written text are checked below.
  tree.write_scenario(root, 100, ha_test::local_node(1, 100, "C:/data", "<p/>", ha_test::local_node(2, 200, "C:/copy")),
                      "<b/>");
  const std::string text = ha_test::read_text(ha_test::engine_tree_c::config_dir(root, 100) + "/12_1.vkf");
  const std::string port_100 = "<data label=\"Port\" val=\"100\" type=\"Number\"/>";
  const std::string port_200 = "<data label=\"Port\" val=\"200\" type=\"Number\"/>";
  EXPECT_NE(text.find("<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("<b/><title label=\"ReplicationTree\">"), std::string::npos) << text;
  // Host 2 lies inside host 1, after its port, root directory and more properties.
  const size_t h1 = text.find(port_100), p = text.find("<p/>"), h2 = text.find(port_200);
  ASSERT_NE(h1, std::string::npos);
  // npos is the largest size_t, so a missing C:/data, "<p/>" or second port fails the comparison
  // that has it on the left.
  EXPECT_LT(h1, text.find("C:/data"));
  EXPECT_LT(text.find("C:/data"), p);
  EXPECT_LT(p, h2);
  EXPECT_LT(h2, text.find("C:/copy"));
  EXPECT_EQ(ha_test::count_of(text, "<data label=\"Data_IP\" val=\"127.0.0.1\" type=\"IPAddr\"/>"), 2u);
}

TEST_F(engine_tree_test, SyncStatesAreTheHostsOwnInOrder) {
  const std::string trace =
      "Synchronization state of scenario 12 on host 2: 0 -> 1\n"
      "Synchronization state of scenario 12 on host 1: 0 -> 4\n"
      "Synchronization state of scenario 12 on host 2: 1 -> 2\n"
      "Synchronization state of scenario 13 on host 2: 2 -> 6\n"
      "Synchronization state of scenario 12 on host 2: garbled\n"
      "Synchronization state of scenario 12 on host 2: 2 -> 5\n";
  EXPECT_EQ(ha_test::sync_states(trace, 2), (std::vector<int>{0, 1, 2, 5}));
  EXPECT_EQ(ha_test::sync_states(trace, 1), (std::vector<int>{0, 4}));
  EXPECT_TRUE(ha_test::sync_states(trace, 3).empty());
}

TEST_F(engine_tree_test, TreesAreComparedByTheContentOfTheirRegularFiles) {
  ha_test::write_at(dir + "/l/a/b.txt", "one");
  ha_test::write_at(dir + "/l/c", "");
  ha_test::write_at(dir + "/r/a/b.txt", "one");
  ha_test::write_at(dir + "/r/c", "");
  // Only the right tree has this folder; the digests must still be equal, since a folder without
  // files adds no entry.
  std::filesystem::create_directories(dir + "/r/empty");
  EXPECT_EQ(ha_test::files_of(dir + "/l"), (std::map<std::string, std::string>{{"a/b.txt", "one"}, {"c", ""}}));
  EXPECT_EQ(ha_test::content_digests(dir + "/l"), ha_test::content_digests(dir + "/r"));
  // The names stay the same and only the content of c changes, which must be enough to tell the
  // trees apart.
  ha_test::write_text(dir + "/r/c", "x");
  EXPECT_NE(ha_test::content_digests(dir + "/l"), ha_test::content_digests(dir + "/r"));
  EXPECT_EQ(ha_test::content_digests(dir + "/l").at("a/b.txt"), ha_test::file_sha256(dir + "/l/a/b.txt"));
}

}  // namespace
