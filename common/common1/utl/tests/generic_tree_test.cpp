/*
 * Checks tree_c and node_c on a small tree that the fixture builds afresh for the tests that use
 * it. The helpers turn sibling order and document order into strings, so one comparison covers the
 * names and, for siblings, the links too. A node linked into the tree is deleted through the
 * tree's virtual delete_node, which the fixture overrides to count removals. Nodes that a call
 * refuses or that are unlinked stay usable, and the tests link them again or delete them. The last
 * test sorts with a comparison of its own to tell the sort types apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "utl/generic_tree.h"

namespace {

// Names of the children of a node, joined.
std::string kids(const node_c* n) {
  // A next sibling whose back link is wrong adds "!", and a child with another parent adds "^". A
  // match with plain names such as "abc" therefore also shows that the links are consistent.
  std::string s;
  for (node_c* c = n->first_child(); c; c = c->next_sibling()) {
    s += c->name() ? c->name() : "-";
    if (c->next_sibling() && c->next_sibling()->previous_sibling() != c) s += "!";
    if (c->parent() != n) s += "^";
  }
  return s;
}

std::string walk(const tree_c& t) {
  std::string s;
  for (node_c* n = t.root(); n; n = tree_c::next_in_order(n)) s += n->name() ? n->name() : "-";
  return s;
}

// Counts deletions through the tree's slot.
struct counting_tree_c : tree_c {
  int deleted = 0;
  // The base call does the deleting, so leaving it out would leak the nodes. Null is passed on but
  // not counted. Calls made from the base destructor no longer reach this override, so the count
  // has to be read while the object lives.
  void delete_node(node_c* node) override {
    if (node) ++deleted;
    tree_c::delete_node(node);
  }
};

// root r with children a b c; a has a1 a2.
struct GenericTree : ::testing::Test {
  counting_tree_c t;
  node_c *r, *a, *b, *c, *a1, *a2;
  void SetUp() override {
    r = new node_c(nullptr, "r");
    // A null parent makes the node the root, which works only while the tree has none.
    ASSERT_TRUE(t.add_child(r, nullptr, 1));
    a = new node_c(nullptr, "a");
    b = new node_c(nullptr, "b");
    c = new node_c(nullptr, "c");
    a1 = new node_c(nullptr, "a1");
    a2 = new node_c(nullptr, "a2");
    for (node_c* n : {a, b, c}) ASSERT_TRUE(t.add_child(n, r, 1));
    ASSERT_TRUE(t.add_child(a1, a, 1));
    ASSERT_TRUE(t.add_child(a2, a, 1));
  }
};

}  // namespace

TEST_F(GenericTree, DocumentOrderWalks) {
  EXPECT_EQ(walk(t), "raa1a2bc");
  EXPECT_EQ(tree_c::previous_in_order(b), a2);
  EXPECT_EQ(tree_c::previous_in_order(a), r);
  EXPECT_EQ(tree_c::previous_in_order(r), nullptr);
  EXPECT_EQ(t.last(), c);
  EXPECT_EQ(tree_c::last_descendant(a), a2);
  EXPECT_EQ(t.first(), a);
  EXPECT_EQ(a2->depth(), 2u);
  EXPECT_EQ(t.count_children(nullptr, false), 3u);
  // Null counts from the root, which is not counted itself: a, b and c give 3, and with a1 and a2
  // below them 5.
  EXPECT_EQ(t.count_children(nullptr, true), 5u);
  EXPECT_EQ(t.max_fan_out(r), 3u);
  EXPECT_TRUE(tree_c::is_ancestor(r, a2));
  EXPECT_FALSE(tree_c::is_ancestor(b, a2));
}

TEST_F(GenericTree, LinkingRules) {
  node_c* x = new node_c(nullptr, "x");
  EXPECT_FALSE(t.add_child(x, nullptr, 1)) << "a tree with a root takes no second root";
  EXPECT_EQ(t.root(), r);
  EXPECT_EQ(x->parent(), nullptr);
  EXPECT_FALSE(t.add_child(a1, b, 1)) << "node under another parent";
  EXPECT_TRUE(t.add_child(a1, a, 0)) << "already under this parent: kept where it is";
  EXPECT_EQ(kids(a), "a1a2");
  EXPECT_FALSE(t.add_child(a, a2, 1)) << "an ancestor under its descendant";
  // Type 0 puts the child in front of its siblings, where the fixture's type 1 appends. The
  // refusal above left x intact, so it can be linked now.
  EXPECT_TRUE(t.add_child(x, r, 0));
  EXPECT_EQ(kids(r), "xabc");
  t.unlink(x);
  // The last argument picks the side: true puts x behind b, false puts it in front.
  EXPECT_TRUE(t.insert_sibling(x, b, true));
  EXPECT_EQ(kids(r), "abxc");
  EXPECT_TRUE(t.insert_sibling(x, a, false)) << "a sibling moves";
  EXPECT_EQ(kids(r), "xabc");
  EXPECT_TRUE(t.insert_sibling(x, c, true));
  EXPECT_EQ(kids(r), "abcx");
  EXPECT_EQ(r->last_child(), x);
  EXPECT_FALSE(t.insert_sibling(x, r, true)) << "the root has no parent";
  EXPECT_FALSE(t.insert_sibling(a, a1, true)) << "beside its own child";
}

TEST_F(GenericTree, OrderedInsertion) {
  node_c* p = new node_c(nullptr, "p");
  ASSERT_TRUE(t.add_child(p, r, 1));
  // Type 2 inserts by name, so m, c, x, a end up as acmx whatever the order of arrival.
  for (const char* n : {"m", "c", "x", "a"}) ASSERT_TRUE(t.add_child(new node_c(nullptr, n), p, 2));
  EXPECT_EQ(kids(p), "acmx");
  node_c* second_m = new node_c(nullptr, "m");
  ASSERT_TRUE(t.add_child(second_m, p, 3));
  // The second node after "a" is the one behind "c", which is where the new "m" must stand, ahead
  // of the old one.
  EXPECT_EQ(tree_c::next_sibling(tree_c::next_sibling(p->first_child())), second_m)
      << "an equal key goes before the existing ones";
  ASSERT_TRUE(t.add_child(new node_c(nullptr, nullptr), p, 4));
  EXPECT_EQ(kids(p), "-acmmx");
}

TEST_F(GenericTree, RenameKeepsBufferAndAbsentNamesAreFound) {
  const char* before = a->name();
  a->set_name("z");
  // EXPECT_EQ on two char pointers compares addresses: the new name went into the same buffer, so
  // a pointer taken before the rename now shows "z".
  EXPECT_EQ(a->name(), before);
  EXPECT_STREQ(a->name(), "z");
  a->set_name("");
  EXPECT_STREQ(a->name(), "");
  b->set_name(nullptr);
  EXPECT_EQ(b->name(), nullptr);
  EXPECT_EQ(t.find_node(nullptr, nullptr, true), b);
  EXPECT_EQ(b->compare_name(nullptr, true), 0);
  // An absent name equals another absent name and sorts before any present one, hence -1 here and
  // 1 for the reverse case.
  EXPECT_EQ(b->compare_name("a", true), -1);
  EXPECT_EQ(c->compare_name(nullptr, true), 1);
}

TEST_F(GenericTree, Searches) {
  EXPECT_EQ(t.find_node("a", a, true), a) << "the start node is checked first";
  EXPECT_EQ(t.find_node("A2", nullptr, true), nullptr);
  EXPECT_EQ(t.find_node("A2", nullptr, false), a2);
  // The start node limits the search: from b, the earlier sibling a is out of reach.
  EXPECT_EQ(t.find_node("a", b, true), nullptr);
  int tag = 0;
  c->set_user_data(&tag);
  EXPECT_EQ(t.find_by_data(&tag, nullptr), c);
  // The key lives on the stack and is never linked; the searches compare it by name with the nodes
  // of the tree.
  node_c key(nullptr, "b");
  EXPECT_EQ(t.find_by_key(&key, nullptr), b);
  EXPECT_EQ(t.find_by_tree_key(&key, nullptr), b);
  EXPECT_EQ(tree_c::parent(nullptr), nullptr);
  EXPECT_EQ(tree_c::first_child(nullptr), nullptr);
}

TEST_F(GenericTree, Removal) {
  t.remove_children(a);
  EXPECT_EQ(t.deleted, 2);
  EXPECT_EQ(a->first_child(), nullptr);
  t.remove_node(b);
  EXPECT_EQ(t.deleted, 3);
  EXPECT_EQ(kids(r), "ac");
  t.remove_node(nullptr);
  t.clear();
  // Two children of a, then b, make 3. The null call adds nothing, and clear deletes the remaining
  // r, a and c.
  EXPECT_EQ(t.deleted, 6);
  EXPECT_EQ(t.root(), nullptr);
}

TEST_F(GenericTree, UnlinkingTheRootLeavesItToTheCaller) {
  t.unlink(r);
  EXPECT_EQ(t.root(), nullptr);
  EXPECT_EQ(kids(r), "abc");
  EXPECT_EQ(kids(a), "a1a2");
  // The subtree stayed whole but root() is null, so the tree no longer leads to these nodes and
  // the test has to delete them.
  delete r;
}

TEST(GenericTreeSort, TypesAndStability) {
  struct by_first_letter_c : tree_c {
    // Only the first letter counts, so "b2" and "b1" are equal and their order after a sort shows
    // whether it is stable. Names must not be null here. Unsigned bytes keep values from 0x80 up
    // above ASCII.
    int compare_nodes(const node_c* x, const node_c* y) const override {
      unsigned char p = x->name()[0], q = y->name()[0];
      return p < q ? -1 : (p > q ? 1 : 0);
    }
  } t;
  node_c* r = new node_c(nullptr, "r");
  t.add_child(r, nullptr, 1);
  for (const char* n : {"b2", "a1", "b1", "a2"}) t.add_child(new node_c(nullptr, n), r, 1);
  node_c* deep = new node_c(nullptr, "deep");
  t.add_child(deep, r->first_child(), 1);
  for (const char* n : {"z", "y"}) t.add_child(new node_c(nullptr, n), deep, 1);

  t.sort(nullptr, false, 0);
  // Types 0 and 1 leave the children as they are.
  t.sort(nullptr, false, 1);
  EXPECT_EQ(kids(r), "b2a1b1a2");
  t.sort(nullptr, false, 4);
  EXPECT_EQ(kids(r), "a1a2b2b1") << "type 4 keeps equal keys in their old order";
  t.sort(nullptr, false, 2);
  // Type 2 compares whole names, so b1 now comes before b2, which type 4 held equal.
  EXPECT_EQ(kids(r), "a1a2b1b2");
  EXPECT_EQ(kids(deep), "zy");
  node_c* buffer[4] = {};
  // The true flag sorts the lower levels as well. They are reached through b2 and its single child
  // deep, so a level with nothing to sort must still be descended.
  t.sort(nullptr, true, 2, buffer, 4);
  EXPECT_EQ(kids(deep), "yz") << "below a single child too";
  EXPECT_EQ(r->last_child()->next_sibling(), nullptr);
  EXPECT_EQ(r->first_child()->previous_sibling(), nullptr);
}
