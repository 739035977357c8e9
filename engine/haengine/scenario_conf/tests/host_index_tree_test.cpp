#include "scenario_conf/host_index_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utl/root_dir.h"
#include "utl/stream.h"

namespace {

// A configuration tree with one "ReplNode" item per host, nested as the
// hosts are, below a title that also holds an unrelated item before them.
class hosts_fixture_c : public ::testing::Test {
 protected:
  hosts_fixture_c() : top("title"), before(new xml_item_c("data")) {
    top.set_attribute("label", "ReplicationTree");
    before->set_attribute("label", "Before");
    xml_tree_attach(before, &top);
  }

  xml_item_c* node_item(uint64_t index, xml_item_c* parent) {
    xml_item_c* item = new xml_item_c("object");
    item->set_attribute("label", "ReplNode");
    item->set_attribute("host", static_cast<unsigned long long>(index));
    xml_item_c* props = new xml_item_c("object");
    props->set_attribute("label", "CommonHostProps");
    xml_tree_attach(props, item);
    xml_item_c* idx = new xml_item_c("data");
    idx->set_attribute("Index", static_cast<unsigned long long>(index));
    xml_tree_attach(idx, item);
    xml_tree_attach(item, parent);
    return item;
  }

  // Host index 1 at the master item; each (index, parent) in order.
  void build(const std::vector<std::pair<uint64_t, uint64_t>>& hosts) {
    ASSERT_TRUE(tree.set_host(node_item(1, &top), nullptr, 1, 0));
    for (auto& h : hosts) ASSERT_TRUE(tree.set_host(node_item(h.first, tree.host_item(h.second)), nullptr, h.first, h.second));
  }

  // Host numbers of the "ReplNode" items in document order, with their depth.
  std::string items() {
    std::string out;
    walk(&top, 0, out);
    return out;
  }
  void walk(const xml_item_c* item, int depth, std::string& out) {
    for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
      if (!c->attribute_text("host")) continue;
      out += std::string(static_cast<size_t>(depth), '-') + c->attribute_text("host") + " ";
      walk(c, depth + 1, out);
    }
  }

  // The "Index" the item of the host carries.
  std::string index_of(uint64_t host) {
    xml_item_c* item = tree.host_item(host);
    for (xml_item_c* c = item ? item->first_child_item() : nullptr; c; c = c->next_sibling_item())
      if (const char* t = c->attribute_text("Index")) return t;
    return "<none>";
  }

  // Node indexes in depth-first order with their depth.
  std::string nodes() {
    std::string out = "1 ";
    for (uint64_t i = tree.next_host_index(1); i; i = tree.next_host_index(i)) {
      int depth = 0;
      for (uint64_t p = tree.parent_index(i); p; p = tree.parent_index(p)) ++depth;
      out += std::string(static_cast<size_t>(depth), '-') + std::to_string(i) + " ";
    }
    return out;
  }

  xml_item_c top;
  xml_item_c* before;
  host_index_tree_c tree;
};

array_ct<root_dir_c>* dirs(size_t n) {
  auto* a = new array_ct<root_dir_c>();
  for (size_t i = 0; i < n; ++i) a->add(new root_dir_c("/data"));
  return a;
}

}  // namespace

TEST(HostIndexTree, NewTreeAndAddingHosts) {
  host_index_tree_c tree;
  ASSERT_NE(tree.find_host_node(1), nullptr);
  EXPECT_EQ(tree.find_host_node(1)->index, 1u);
  EXPECT_EQ(tree.next_host_index(1), 0u);
  EXPECT_EQ(tree.count_hosts(), 0u);
  EXPECT_EQ(tree.add_host(1, 0), 2u);
  EXPECT_EQ(tree.add_host(1, 0), 3u);
  EXPECT_EQ(tree.add_host(1, 0), 4u);
  EXPECT_TRUE(tree.remove_host(4));
  EXPECT_EQ(tree.add_host(1, 0), 5u);
  EXPECT_EQ(tree.add_host(1, 3), 0u);  // taken
  EXPECT_EQ(tree.add_host(9, 0), 0u);  // no such parent
  EXPECT_EQ(tree.add_host(3, 7), 7u);
  EXPECT_EQ(tree.add_host(1, 0), 8u);
  EXPECT_FALSE(tree.remove_host(1));
  EXPECT_FALSE(tree.remove_host(4));
  EXPECT_EQ(tree.count_hosts(), 5u);
  EXPECT_EQ(tree.count_children(1, false), 4u);
  EXPECT_EQ(tree.count_children(3, true), 1u);
  EXPECT_EQ(tree.first_child_index(3), 7u);
  EXPECT_EQ(tree.next_sibling_index(3), 5u);
  EXPECT_EQ(tree.parent_index(7), 3u);
  EXPECT_EQ(tree.parent_index(1), 0u);
  EXPECT_EQ(tree.next_host_index(7), 5u);
  EXPECT_EQ(tree.next_host_index(42), 0u);
  EXPECT_EQ(tree.find_host_node(0), nullptr);

  utl_stream_c text;
  EXPECT_STREQ(tree.tree_text(text, ">"),
               "> 1\n>     2 . 1\n>     3 . 1\n>       7 . 3 . 1\n>     5 . 1\n>     8 . 1\n");

  // A copy has the shape only, and continues the numbering.
  host_index_tree_c copy(tree);
  EXPECT_EQ(copy.count_hosts(), 5u);
  EXPECT_EQ(copy.parent_index(7), 3u);
  EXPECT_EQ(copy.add_host(1, 0), 9u);

  tree.clear();
  EXPECT_EQ(tree.count_hosts(), 0u);
  EXPECT_EQ(tree.add_host(1, 0), 9u);
}

TEST_F(hosts_fixture_c, SetHostAndRenumber) {
  build({{2, 1}, {3, 1}});
  EXPECT_EQ(tree.index_of_item(tree.host_item(3)), 3u);
  EXPECT_EQ(tree.index_of_item(&top), 0u);
  // Wrong parent: nothing changes, the caller keeps its root directories.
  array_ct<root_dir_c>* mine = dirs(1);
  EXPECT_FALSE(tree.set_host(nullptr, mine, 3, 2));
  EXPECT_FALSE(tree.set_host(nullptr, mine, 6, 9));
  EXPECT_EQ(tree.host_root_dirs(3), nullptr);
  EXPECT_TRUE(tree.set_host(tree.host_item(3), mine, 3, 1));
  EXPECT_EQ(tree.host_root_dirs(3), mine);
  EXPECT_TRUE(tree.set_host(tree.host_item(3), dirs(2), 3, 1));  // the old ones go
  EXPECT_EQ(tree.host_root_dirs(3)->count(), 2u);
  EXPECT_EQ(tree.highest_index(), 3u);

  tree.renumber_host(3, 1);
  tree.renumber_host(3, 4294967294ull);
  tree.renumber_host(3, 0);
  EXPECT_NE(tree.find_host_node(3), nullptr);
  xml_item_c* item = tree.host_item(3);
  tree.renumber_host(3, 11);
  EXPECT_EQ(tree.find_host_node(3), nullptr);
  EXPECT_EQ(tree.host_item(11), item);
  EXPECT_STREQ(item->first_child_item()->next_sibling_item()->attribute_text("Index"), "11");
  EXPECT_EQ(tree.add_host(1, 0), 12u);
}

TEST_F(hosts_fixture_c, RootDirectoryIds) {
  build({{2, 1}, {3, 2}});
  tree.set_root_dir_ids(nullptr);  // the master has none: nothing to do
  EXPECT_EQ(tree.master_root_dir_position(0), -1);
  ASSERT_TRUE(tree.set_host(tree.host_item(1), dirs(2), 1, 0));
  ASSERT_TRUE(tree.set_host(tree.host_item(2), dirs(3), 2, 1));
  ASSERT_TRUE(tree.set_host(tree.host_item(3), dirs(1), 3, 2));
  tree.set_root_dir_ids(nullptr);
  array_ct<root_dir_c>* m = tree.host_root_dirs(1);
  uint32_t a = m->at(0)->id();
  uint32_t b = m->at(1)->id();
  EXPECT_NE(a, b);
  EXPECT_EQ(tree.host_root_dirs(2)->at(0)->id(), a);
  EXPECT_EQ(tree.host_root_dirs(2)->at(1)->id(), b);
  EXPECT_EQ(tree.host_root_dirs(2)->at(2)->id(), 0u);
  EXPECT_EQ(tree.host_root_dirs(3)->at(0)->id(), a);
  EXPECT_EQ(tree.master_root_dir_position(b), 1);
  EXPECT_EQ(tree.master_root_dir_position(b + 1 == a ? b + 2 : b + 1), -1);

  // Taken from another tree's master where it has the position.
  host_index_tree_c other;
  array_ct<root_dir_c>* source = dirs(1);
  source->at(0)->set_id(77);
  ASSERT_TRUE(other.set_host(nullptr, source, 1, 0));
  tree.set_root_dir_ids(&other);
  EXPECT_EQ(m->at(0)->id(), 77u);
  EXPECT_NE(m->at(1)->id(), 77u);
  EXPECT_EQ(tree.host_root_dirs(3)->at(0)->id(), 77u);
}

TEST_F(hosts_fixture_c, KeepOnlyHost) {
  build({{2, 1}, {3, 1}, {5, 3}, {4, 1}});
  EXPECT_EQ(items(), "1 -2 -3 --5 -4 ");
  EXPECT_FALSE(tree.keep_only_host(1));
  EXPECT_FALSE(tree.keep_only_host(9));
  EXPECT_TRUE(tree.keep_only_host(3));
  EXPECT_EQ(nodes(), "1 -2 ");
  EXPECT_EQ(items(), "1 -3 ");  // the item keeps its text; the node has index 2
  EXPECT_EQ(tree.index_of_item(tree.host_item(2)), 2u);
  EXPECT_STREQ(tree.host_item(2)->attribute_text("host"), "3");
  EXPECT_EQ(index_of(2), "2");
  // One replica only: nothing to do.
  EXPECT_TRUE(tree.keep_only_host(2));
  EXPECT_EQ(nodes(), "1 -2 ");
}

TEST_F(hosts_fixture_c, MakeRootKeepingBranches) {
  build({{2, 1}, {3, 1}, {5, 3}});
  EXPECT_FALSE(tree.make_root(1, 1));
  EXPECT_FALSE(tree.make_root(9, 1));
  ASSERT_TRUE(tree.make_root(3, 1));
  // The old master was placed while it still had index 1: before 5.
  EXPECT_EQ(nodes(), "1 -3 --2 -5 ");
  EXPECT_EQ(index_of(1), "1");
  EXPECT_EQ(index_of(3), "3");
  EXPECT_EQ(index_of(2), "2");
  EXPECT_EQ(items(), "3 -1 --2 -5 ");
  EXPECT_EQ(top.first_child_item(), before);
  EXPECT_STREQ(top.first_child_item()->next_sibling_item()->attribute_text("host"), "3");
}

TEST_F(hosts_fixture_c, MakeRootKeepingOnlyThePath) {
  build({{2, 1}, {3, 1}, {5, 3}});
  ASSERT_TRUE(tree.make_root(3, 0));
  EXPECT_EQ(nodes(), "1 -3 ");
  EXPECT_EQ(items(), "3 -1 ");
  EXPECT_EQ(tree.find_host_node(5), nullptr);
}

TEST_F(hosts_fixture_c, MakeRootMovingTheOldMastersChildren) {
  build({{2, 1}, {3, 1}, {5, 3}, {6, 1}});
  ASSERT_TRUE(tree.make_root(3, 2));
  EXPECT_EQ(nodes(), "1 -3 -2 -6 -5 ");
  EXPECT_EQ(items(), "3 -1 -2 -6 -5 ");
}

TEST_F(hosts_fixture_c, MakeRootOfTheOnlyReplica) {
  build({{2, 1}});
  ASSERT_TRUE(tree.make_root(2, 1));
  EXPECT_EQ(nodes(), "1 -2 ");
  EXPECT_EQ(items(), "2 -1 ");
  EXPECT_STREQ(tree.host_item(1)->attribute_text("host"), "2");
}

TEST_F(hosts_fixture_c, MakeRootDeepInTheTree) {
  build({{2, 1}, {3, 2}, {4, 3}, {7, 3}, {5, 1}});
  ASSERT_TRUE(tree.make_root(4, 1));
  // 4 becomes the master; the path 3, 2, 1 hangs below it in reverse.
  EXPECT_EQ(nodes(), "1 -3 --2 ---4 ----5 --7 ");
  EXPECT_EQ(items(), "4 -3 --2 ---1 ----5 --7 ");
}
