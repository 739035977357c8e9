/*
 * Checks the XML tree by building small trees, changing them through the tree's methods or the
 * free xml_tree functions, and comparing the outcome with short literals. Saved text is compared
 * whole, while structure is compared through one-letter item names joined in order, so a wrong
 * link or order shows up as a different string. The fixture is built afresh for each test that
 * uses it, so a test may take its items apart. Round trips save a tree, load it into a second one
 * and save that again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "utl/array.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace {

// Binary mode keeps line ends as they are on disk, which the byte comparisons need. A file that
// cannot be opened reads as an empty string.
std::string tree_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_path(const char* name) { return std::string(::testing::TempDir()) + name; }

// The std::string is built from the stream's text before s is destroyed, so the result does not
// point into a dead stream.
std::string saved(xml_tree_c& t, bool decl = true) {
  utl_stream_c s;
  t.save_to_stream(s, decl);
  return s.c_str();
}

// Joins the names with no separator, so the one-letter names give the order directly: items b and
// e read "be".
std::string tree_names(const array_ct<xml_item_c>& items) {
  std::string s;
  for (size_t i = 0; i < items.count(); ++i) s += items.at(i)->name();
  return s;
}

// Follows the sibling links of one level only. For the fixture's root this gives "bc"; d and e
// appear only when b is passed.
std::string tree_kids(const xml_item_c* item) {
  std::string s;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) s += c->name();
  return s;
}

// a > [ b > [ d, e ], c ]; b and e carry k="1"
struct XmlTree : ::testing::Test {
  // a has to be declared before tree: members are initialised in declaration order and tree is
  // constructed from a. The other four pointers hold nothing usable until SetUp has run.
  xml_item_c *a = new xml_item_c("a"), *b, *c, *d, *e;
  xml_tree_c tree{a};
  void SetUp() override {
    // New items go behind their existing siblings, so the order of these calls fixes the document
    // order a, b, d, e, c that the searches expect.
    b = xml_tree_get_or_create("b", a, false);
    c = xml_tree_get_or_create("c", a, false);
    d = xml_tree_get_or_create("d", b, false);
    e = xml_tree_get_or_create("e", b, false);
    b->set_attribute("k", 1);
    e->set_attribute("k", 1);
  }
};

}  // namespace

TEST(XmlTreeSave, LayoutOfASavedTree) {
  xml_item_c* root = new xml_item_c("a");
  xml_tree_c t(root);
  xml_item_c* b = xml_tree_get_or_create("b", root, false);
  b->set_attribute("x", 1);
  EXPECT_EQ(saved(t), "<?xml version=\"1.0\"?>\n<a>\n\t<b x=\"1\"/>\n</a>\n");
  EXPECT_EQ(saved(t, false), "<a>\n\t<b x=\"1\"/>\n</a>\n");
  t.set_encoding("UTF-8");
  t.set_version("1.1");
  EXPECT_EQ(saved(t), "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<a>\n\t<b x=\"1\"/>\n</a>\n");

  xml_item_c* r = new xml_item_c("r");
  xml_tree_c text_root(r);
  // The attribute is set only to show that it is lost: once the root has text, the saved start tag
  // is a plain <r>.
  r->set_attribute("gone", "1");
  r->set_text("a & b");
  EXPECT_EQ(saved(text_root), "<?xml version=\"1.0\"?>\n<r>a &amp; b</r>\n")
      << "a root with text becomes a text element without attributes";

  xml_tree_c empty;
  EXPECT_EQ(saved(empty), "") << "nothing without a root";
  // Saving appends to the stream and keeps what it already holds. The version and encoding set on
  // t do not appear, because the declaration is switched off.
  utl_stream_c s;
  s << "kept:";
  t.save_to_stream(s, false);
  EXPECT_STREQ(s.c_str(), "kept:<a>\n\t<b x=\"1\"/>\n</a>\n");
}

TEST_F(XmlTree, SaveAndLoadAreByteIdentical) {
  // The value holds a quote, an ampersand and angle brackets, the characters that must be escaped
  // on saving and restored on loading for the trees to compare equal.
  a->set_attribute("quote", "say \"hi\" & <go>");
  d->set_text("inner text");
  // A tree with no version set is still saved with version 1.0. Setting both texts gives the
  // original the same declaration that the loaded tree reads back.
  tree.set_version("1.0");
  tree.set_encoding("UTF-8");
  std::string first = temp_path("xml_tree_first.xml");
  std::string second = temp_path("xml_tree_second.xml");
  ASSERT_TRUE(tree.save_to_file(first.c_str()));

  xml_tree_c loaded;
  ASSERT_TRUE(loaded.load(first.c_str()));
  EXPECT_TRUE(loaded.equals(tree));
  ASSERT_TRUE(loaded.save_to_file(second.c_str()));
  EXPECT_EQ(tree_read_file(first), tree_read_file(second));
  EXPECT_EQ(tree_read_file(first), saved(tree));
  // Stops the test here if d is not found, since the next line reads through the returned pointer.
  ASSERT_NE(loaded.get_item_by_name(nullptr, "d", true), nullptr);
  EXPECT_STREQ(loaded.get_item_by_name(nullptr, "d", true)->text(), "inner text");

  xml_tree_c from_string;
  ASSERT_TRUE(from_string.load_from_str(tree_read_file(first).c_str()));
  EXPECT_TRUE(from_string.equals(tree)) << "a string reads as the file does";
  EXPECT_STREQ(from_string.get_item_by_name(nullptr, "d", true)->text(), "inner text");
  std::remove(first.c_str());
  std::remove(second.c_str());
  EXPECT_FALSE(tree.save_to_file("/nonexistent-dir/x.xml"));
}

TEST_F(XmlTree, LoadingKeepsAnExistingRootAndFailuresChangeNothing) {
  // The tree already has root a, so the loaded z is not taken as root, yet the call succeeds and
  // the version changes.
  ASSERT_TRUE(tree.load_from_str("<?xml version=\"2.0\"?><z/>"));
  EXPECT_EQ(tree.root(), a);
  EXPECT_STREQ(tree.version(), "2.0") << "the declaration is still taken";
  EXPECT_FALSE(tree.load_from_str("<z/>")) << "a declaration is required";
  // The element z is never closed, so the load fails. The version stays 2.0 although the
  // declaration with 3.0 came before the error.
  EXPECT_FALSE(tree.load_from_str("<?xml version=\"3.0\"?><z>"));
  EXPECT_STREQ(tree.version(), "2.0");
  EXPECT_FALSE(tree.load("/nonexistent-dir/x.xml"));
  xml_tree_c lenient;
  // With both flags false, a text without a declaration loads, and a tree that had no root takes z
  // as its own.
  EXPECT_TRUE(lenient.load_from_str("<z>t</z>", false, false));
  EXPECT_STREQ(lenient.root()->text(), "t");
}

TEST_F(XmlTree, Linking) {
  // d is refused even though b is already its parent, because e stands beside it. The later
  // repeated call for x succeeds since x is the only child of c.
  EXPECT_FALSE(tree.add_child(d, b, true)) << "an item with a sibling";
  xml_item_c* x = new xml_item_c("x");
  EXPECT_FALSE(tree.add_child(x, nullptr, true)) << "the tree has a root";
  EXPECT_TRUE(tree.add_child(x, c, false));
  EXPECT_TRUE(tree.add_child(x, c, true)) << "already under this parent, nothing moves";
  EXPECT_FALSE(tree.add_child(x, b, true)) << "under another parent";
  EXPECT_EQ(tree_kids(c), "x");
  // Unlinking detaches x but leaves it alive, so the same item can be linked again below.
  tree.unlink(x);
  // Accepting this would close a loop, as e lies below b and b below a.
  EXPECT_FALSE(tree.add_child(a, e, true)) << "the root below its descendant";
  // The last argument picks the side: true puts x behind d, giving "dxe", and false puts it before
  // d, giving "xde".
  EXPECT_TRUE(tree.insert_sibling(x, d, true));
  EXPECT_EQ(tree_kids(b), "dxe");
  EXPECT_TRUE(tree.insert_sibling(x, d, false)) << "a sibling moves";
  EXPECT_EQ(tree_kids(b), "xde");
  EXPECT_FALSE(tree.insert_sibling(x, a, true)) << "the root has no parent";
  EXPECT_FALSE(tree.insert_sibling(b, d, true)) << "beside its own child";
  tree.remove(x);
  EXPECT_EQ(tree_kids(b), "de");

  EXPECT_FALSE(tree.swap(b, d)) << "parent and child";
  EXPECT_FALSE(tree.swap(a, c)) << "the root has no parent";
  EXPECT_TRUE(tree.swap(b, c));
  EXPECT_EQ(tree_kids(a), "cb");
  EXPECT_TRUE(tree.swap(d, e));
  EXPECT_EQ(tree_kids(b), "ed");
  // Each item takes the other's exact place. The children of a go from "cb" to "db", and those of
  // b from "ed" to "ec".
  EXPECT_TRUE(tree.swap(c, d)) << "items of different parents";
  EXPECT_EQ(tree_kids(a), "db");
  EXPECT_EQ(tree_kids(b), "ec");
  xml_item_c other_root("o");
  xml_item_c* o1 = xml_tree_get_or_create("o1", &other_root, false);
  EXPECT_FALSE(tree.swap(d, o1)) << "different trees";
  EXPECT_FALSE(xml_tree_swap(nullptr, o1));
}

TEST_F(XmlTree, ReplaceAndRemove) {
  xml_item_c* n = new xml_item_c("n");
  // With true the replaced item is left to the tree, so d must not be used again. With false, as
  // for e below, the old item comes back detached and the caller deletes it.
  tree.replace(d, n, true);
  EXPECT_EQ(tree_kids(b), "ne");
  xml_item_c* m = new xml_item_c("m");
  tree.replace(e, m, false);
  EXPECT_EQ(tree_kids(b), "nm");
  EXPECT_EQ(e->parent(), nullptr);
  delete e;
  tree.replace(b, a, false);
  EXPECT_EQ(tree_kids(a), "bc") << "an item never replaces its own descendant";
  // m was linked under b by the replacement of e, so it is no longer free to be placed elsewhere.
  tree.replace(b, m, false);
  EXPECT_EQ(tree_kids(a), "bc") << "the new item must be detached";

  tree.remove_children(b);
  EXPECT_EQ(tree_kids(b), "");
  // A null item stands for the root, whose children are b and c. Emptying b did not remove b
  // itself.
  EXPECT_EQ(tree.count_children(nullptr), 2u);
  xml_tree_remove(c);
  EXPECT_EQ(tree_kids(a), "b");
  xml_tree_remove_children(a);
  EXPECT_EQ(tree_kids(a), "");
  tree.remove_root();
  EXPECT_EQ(tree.root(), nullptr);
}

TEST_F(XmlTree, SearchesAndCollect) {
  string_array_c tags_be, attr_k;
  tags_be.add("b");
  tags_be.add("e");
  attr_k.add("k");

  array_ct<xml_item_c> all;
  // A null start means the root, and a null filter lets any item through. The start item belongs
  // to the result, and b's children come before c.
  tree.collect(nullptr, all, nullptr, nullptr, true);
  EXPECT_EQ(tree_names(all), "abdec") << "each item once, in document order";
  array_ct<xml_item_c> flat;
  tree.collect(nullptr, flat, nullptr, nullptr, false);
  EXPECT_EQ(tree_names(flat), "abc");
  array_ct<xml_item_c> with_k;
  tree.collect(nullptr, with_k, nullptr, &attr_k, true);
  EXPECT_EQ(tree_names(with_k), "be");
  array_ct<xml_item_c> tagged;
  // The walk starts at b and b itself is tested too, so it appears ahead of its child e.
  tree.collect(b, tagged, &tags_be, &attr_k, true);
  EXPECT_EQ(tree_names(tagged), "be");

  EXPECT_EQ(tree.find(nullptr, &tags_be, nullptr, false), b);
  string_array_c tag_e;
  tag_e.add("e");
  // Without the deep flag the search stops at the direct children of the root, and e is one level
  // further down.
  EXPECT_EQ(tree.find(nullptr, &tag_e, nullptr, false), nullptr);
  EXPECT_EQ(tree.find(nullptr, &tag_e, nullptr, true), e);
  EXPECT_EQ(tree.get_item_by_name(nullptr, "c", false), c);
  // A null name matches nothing, unlike a null tag filter, which accepts any tag.
  EXPECT_EQ(tree.get_item_by_name(nullptr, nullptr, true), nullptr);

  labeled_value_c k1("k", 1);
  // Both b and e carry k="1"; b wins because it comes first in document order.
  EXPECT_EQ(tree.find_with_attribute(nullptr, nullptr, &k1, true), b);
  EXPECT_EQ(tree.find_with_attribute(nullptr, &tag_e, &k1, true), e);
  EXPECT_EQ(tree.find_with_attribute(nullptr, &tag_e, &k1, false), nullptr);
  // The attribute name alone is not enough: k exists on b and e, but with the value 1.
  labeled_value_c k2("k", "2");
  EXPECT_EQ(tree.find_with_attribute(nullptr, nullptr, &k2, true), nullptr);

  // The item passed in is compared first, so looking for "a" from a gives a itself and not null.
  EXPECT_EQ(xml_tree_find_child("a", a), a);
  EXPECT_EQ(xml_tree_find_child("b", a), b);
  EXPECT_EQ(xml_tree_find_child("e", a), nullptr) << "direct children only";
  EXPECT_EQ(xml_tree_find_child("", a), nullptr);
  EXPECT_EQ(xml_tree_find(a, "e", true), e);
  EXPECT_EQ(xml_tree_find(a, "e", false), nullptr);
  EXPECT_EQ(xml_tree_get_or_create("b", a, true), b);
  // With no parent there is nothing to link to or search in. The new item belongs to the caller,
  // who deletes it.
  xml_item_c* loose = xml_tree_get_or_create("loose", nullptr, true);
  EXPECT_EQ(loose->parent(), nullptr);
  delete loose;

  // True skips what lies below b and moves on to c; false goes down to b's first child d. c is
  // last in document order, so nothing follows it.
  EXPECT_EQ(tree.next_in_subtree(b, true), c);
  EXPECT_EQ(tree.next_in_subtree(b, false), d);
  EXPECT_EQ(tree.next_in_subtree(c, false), nullptr);
  EXPECT_TRUE(xml_tree_is_ancestor(a, e));
  EXPECT_EQ(xml_tree_count_children(b), 2u);
  EXPECT_EQ(xml_tree_next_sibling(d), e);
  EXPECT_EQ(xml_tree_previous_sibling(e), d);
}

TEST_F(XmlTree, EqualityCopiesAndSize) {
  xml_tree_c copy(tree);
  EXPECT_NE(copy.root(), tree.root());
  EXPECT_TRUE(copy.equals(tree)) << "absent and empty declaration texts are alike";
  EXPECT_STREQ(copy.version(), "");
  // The lookup goes through the copy, so the fixture's own e keeps k="1" and the two trees differ
  // in one attribute value.
  copy.get_item_by_name(nullptr, "e", true)->set_attribute("k", 2);
  EXPECT_FALSE(copy.equals(tree));
  xml_tree_c shorter(tree);
  xml_tree_remove(shorter.get_item_by_name(nullptr, "c", true));
  EXPECT_FALSE(shorter.equals(tree));
  shorter.set_version("1.0");
  EXPECT_FALSE(shorter.equals(tree));

  xml_tree_c one(new xml_item_c("a"));
  one.set_version("1.0");
  // version 3 + 16, + 3, root: 1 + 2 + 1 and depth 0 + 1
  EXPECT_EQ(one.serialized_size(), 27u);
  EXPECT_GE(tree.serialized_size(), saved(tree).size() / 2);
}

TEST(XmlTreeOwnership, NonOwningTreesAndClear) {
  xml_item_c root("r");
  xml_item_c* child = xml_tree_get_or_create("c", &root, false);
  {
    // root lives on the stack, so a tree that owned it would delete memory that did not come from
    // new. The view ends with this block, and the check after it shows the child is still linked.
    xml_tree_c view(&root, false);
    EXPECT_FALSE(view.owns_root());
    EXPECT_EQ(view.get_item_by_name(nullptr, "c", true), child);
  }
  EXPECT_EQ(root.first_child(), child) << "a non-owning tree leaves the items alone";
  xml_tree_c owning(new xml_item_c("x"));
  xml_tree_get_or_create("y", owning.root(), false);
  owning.clear();
  EXPECT_EQ(owning.root(), nullptr);
}

TEST_F(XmlTree, TextBesideChildrenStaysInsideItsElement) {
  b->set_text("note & more");
  tree.set_version("1.0");
  std::string first = temp_path("xml_tree_mixed.xml");
  ASSERT_TRUE(tree.save_to_file(first.c_str()));
  xml_tree_c loaded;
  ASSERT_TRUE(loaded.load(first.c_str()));
  xml_item_c* lb = loaded.get_item_by_name(nullptr, "b", true);
  ASSERT_NE(lb, nullptr);
  EXPECT_EQ(tree_kids(loaded.root()), "bc") << "no child escapes to the parent";
  EXPECT_EQ(tree_kids(lb), "de");
  ASSERT_NE(lb->text(), nullptr);
  // Only the start of the text is compared, so whitespace from the file's layout may follow the
  // note.
  EXPECT_EQ(std::string(lb->text()).find("note & more"), 0u);
  // Overwrites the file it was loaded from, so the next load reads the result of a second round of
  // saving.
  EXPECT_TRUE(loaded.save_to_file(first.c_str()));
  xml_tree_c again;
  ASSERT_TRUE(again.load(first.c_str()));
  EXPECT_EQ(tree_kids(again.get_item_by_name(nullptr, "b", true)), "de") << "stable over a second save";
  std::remove(first.c_str());
}
