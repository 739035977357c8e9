/*
 * Tests the cluster group list, a text file under the host root in which a [name] line opens a
 * group and the lines after it name its disks. The host counts as a node once the list holds a
 * group. The tests write the file under the fixture's _root, then compare what cluster_groups and
 * is_cluster_node say about it.
 */
#include "platform/cluster.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "platform/last_error.h"

namespace {

class ClusterStandIn : public host_root_fixture {};

TEST_F(ClusterStandIn, WithoutAListTheHostIsNoNode) {
  // The entry put in beforehand shows that a successful read replaces the vector's content and
  // does not add to it.
  std::vector<plat::cluster_group_s> groups{{"x", {"Q:\\"}}};
  EXPECT_TRUE(plat::cluster_groups(&groups));
  EXPECT_TRUE(groups.empty());
  EXPECT_FALSE(plat::is_cluster_node());
  // An empty list is none either.
  std::ofstream(_root + "/" + plat::cluster_file_name) << "# nothing yet\n\n";
  EXPECT_FALSE(plat::is_cluster_node());
}

TEST_F(ClusterStandIn, GroupsKeepTheirDisksInOrder) {
  // Leading blanks, a trailing comment and the CR are dropped, so the G line gives "G:\". "H:"
  // stays as written, with no backslash added.
  std::ofstream(_root + "/" + plat::cluster_file_name) << "# two groups\n[SQL Group]\nF:\\\n  G:\\  # data\r\n\n[Empty]\n[Files]\nH:\n";
  std::vector<plat::cluster_group_s> groups;
  ASSERT_TRUE(plat::cluster_groups(&groups));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].name, "SQL Group");
  EXPECT_EQ(groups[0].disks, (std::vector<std::string>{"F:\\", "G:\\"}));
  EXPECT_TRUE(groups[1].disks.empty());
  EXPECT_EQ(groups[2].disks, std::vector<std::string>{"H:"});
  EXPECT_TRUE(plat::is_cluster_node());

  // Written back and read again the same; an empty list removes the file.
  ASSERT_TRUE(plat::set_cluster_groups(groups));
  std::vector<plat::cluster_group_s> again;
  ASSERT_TRUE(plat::cluster_groups(&again));
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].disks, groups[0].disks);
  ASSERT_TRUE(plat::set_cluster_groups({}));
  EXPECT_FALSE(plat::is_cluster_node());
}

TEST_F(ClusterStandIn, ABadListIsRefusedWhole) {
  const std::string long_line(plat::cluster_max_line + 1, 'F');
  const char* cases[] = {"F:\\\n[G]\n", "[]\n", "[G\nF:\\\n", nullptr};
  // The end less one leaves out the closing nullptr, from which no std::string may be made.
  std::vector<std::string> texts(std::begin(cases), std::end(cases) - 1);
  texts.push_back("[G]\n" + long_line + "\n");
  // The explicit length carries the NUL into the text; without it the string would end at "F:".
  texts.push_back(std::string("[G]\nF:\0x\n", 10));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    std::ofstream(_root + "/" + plat::cluster_file_name, std::ios::binary | std::ios::trunc) << text;
    std::vector<plat::cluster_group_s> groups{{"kept", {}}};
    plat::set_last_error(0);
    EXPECT_FALSE(plat::cluster_groups(&groups));
    EXPECT_EQ(plat::last_error(), 13u);
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_FALSE(plat::is_cluster_node());
  }
}

}  // namespace
