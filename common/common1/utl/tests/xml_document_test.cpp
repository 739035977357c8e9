/*
 * Builds small XML trees by hand and checks how xml_document_c links, searches, validates, copies,
 * removes and writes them, down to the exact bytes. The fixture tests share a five-node tree that
 * SetUp makes anew for each test, so a test may change or replace it freely. Output goes through
 * write_node into a utl_stream_c, or through store into a file that is closed and then read back.
 * Nodes come from new and are handed over with add_node, so no test deletes them. The last test
 * loads a text and writes it again, which ties the reader to the writer's layout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "utl/stream.h"
#include "utl/xml_document.h"
#include "utl/file.h"

namespace {

// Binary mode keeps line ends as they are on disk, since the tests compare bytes. A file that
// cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A null node stands for the whole document. The text is copied into the std::string before the
// local stream goes away.
std::string written(xml_document_c& d, xml_node_c* node = nullptr, bool decl = true) {
  utl_stream_c s;
  d.write_node(node, s, decl);
  return s.c_str();
}

// r (id="7") > [ t (kind 3, attribute hidden), leaf (two attributes), g > [ e ] ]
struct XmlDocument : ::testing::Test {
  xml_document_c d{"doc"};
  xml_node_c *r, *t, *leaf, *g, *e;
  void SetUp() override {
    r = new xml_node_c("r");
    ASSERT_TRUE(d.add_node(r, nullptr));
    r->add_attribute("id", "7");
    t = new xml_node_c("t");
    // This attribute is there to show that t, which holds text, is written as <t>a&lt;b</t>
    // without it.
    t->add_attribute("hidden", "1");
    t->set_text("a<b");
    leaf = new xml_node_c("leaf");
    // Holds each character the writer may have to escape: the double quote, &, < and > become
    // entities, while the apostrophe is written as it is.
    leaf->add_attribute("q", "a\"b&c<d>e'f");
    leaf->add_attribute("empty", "");
    g = new xml_node_c("g");
    e = new xml_node_c("e");
    // Siblings keep the order in which they are added, and the expected texts below depend on it.
    // g has to be linked before e can go under it.
    for (xml_node_c* n : {t, leaf, g}) ASSERT_TRUE(d.add_node(n, r));
    ASSERT_TRUE(d.add_node(e, g));
    d.set_version("1.0");
  }
};

}  // namespace

TEST_F(XmlDocument, FixedLayout) {
  const char* expected =
      "<?xml version=\"1.0\"?>\n"
      "<r id=\"7\">\n"
      "\t<t>a&lt;b</t>\n"
      "\t<leaf q=\"a&quot;b&amp;c&lt;d&gt;e'f\" empty=\"\"/>\n"
      "\t<g>\n"
      "\t\t<e/>\n"
      "\t</g>\n"
      "</r>\n";
  EXPECT_EQ(written(d), expected);
  // g keeps the one tab of its depth in the tree even when it is written alone.
  EXPECT_EQ(written(d, g, true), "\t<g>\n\t\t<e/>\n\t</g>\n") << "a named node: no declaration";
  // The declaration line is 21 characters plus its newline, so substr(22) starts at <r.
  EXPECT_EQ(written(d, nullptr, false), std::string(expected).substr(22));

  std::string path = std::string(::testing::TempDir()) + "xml_document_store.xml";
  FILE_c file;
  ASSERT_TRUE(file.open(path.c_str(), "w"));
  EXPECT_TRUE(d.store(nullptr, &file));
  file.close();
  EXPECT_EQ(read_file(path), expected) << "store writes the same bytes";
  std::remove(path.c_str());
}

TEST_F(XmlDocument, DeclarationForms) {
  struct {
    const char* version;
    const char* encoding;
    const char* standalone;
    const char* style;
    const char* line;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "<?xml?>\n"},
      {"1.0", "UTF-8", nullptr, nullptr, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
      {"1.0", nullptr, "no", nullptr, "<?xml version=\"1.0\" standalone=\"no\"?>\n"},
      {"1.0", nullptr, "maybe", nullptr, "<?xml version=\"1.0\"?>\n"},
      {nullptr, nullptr, nullptr, "s.xsl",
       "<?xml?>\n<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\n"},
  };
  for (const auto& c : cases) {
    // A fresh document for each case, so that no value set by an earlier row can reach a later
    // one. A standalone value such as "maybe" is left out of the line rather than written.
    xml_document_c doc;
    doc.set_version(c.version);
    doc.set_encoding(c.encoding);
    doc.set_standalone(c.standalone);
    doc.set_style_sheet(c.style);
    utl_stream_c s;
    doc.write_declaration(s);
    EXPECT_STREQ(s.c_str(), c.line);
  }
  xml_document_c doc;
  doc.set_standalone("no");
  doc.set_standalone("yes");
  EXPECT_TRUE(doc.standalone());
}

TEST(XmlDocumentEmpty, NoRoot) {
  xml_document_c d;
  d.set_version("1.0");
  utl_stream_c s;
  d.write_node(nullptr, s, true);
  EXPECT_STREQ(s.c_str(), "") << "write_node writes nothing without a root";
  std::string path = std::string(::testing::TempDir()) + "xml_document_empty.xml";
  FILE_c file;
  ASSERT_TRUE(file.open(path.c_str(), "w"));
  // Unlike write_node, store still writes the declaration when there is no root, and counts that
  // as success.
  EXPECT_TRUE(d.store(nullptr, &file));
  file.close();
  EXPECT_EQ(read_file(path), "<?xml version=\"1.0\"?>\n");
  std::remove(path.c_str());
}

TEST_F(XmlDocument, StoreFailsWhenTheDiskRefuses) {
  FILE_c full;
  // /dev/full is a Linux device on which writing fails for lack of space. Mode "r+" does not
  // create the file where the device is absent, so the open fails there and the test is skipped.
  if (!full.open("/dev/full", "r+")) {
    GTEST_SKIP() << "no /dev/full";
  }
  // The file is still open here, so the write error has to show in store's own result and not
  // first at close.
  EXPECT_FALSE(d.store(nullptr, &full));
  FILE_c closed;
  EXPECT_FALSE(d.store(nullptr, &closed));
}

TEST_F(XmlDocument, LinkingRules) {
  EXPECT_TRUE(d.add_node(r, nullptr)) << "the root stays the root";
  // Adding a node again where it already is succeeds and changes nothing. The next two checks
  // would catch e being linked twice, as its own sibling or a second child.
  EXPECT_TRUE(d.add_node(e, g)) << "already under this parent";
  EXPECT_EQ(g->first_child(), e);
  EXPECT_EQ(e->next_sibling(), nullptr);
  EXPECT_FALSE(d.add_node(e, r)) << "under another parent";
  EXPECT_FALSE(d.add_node(nullptr, r));
  EXPECT_FALSE(d.add_node(g, nullptr)) << "a linked node never becomes a second owner's root";
  EXPECT_EQ(d.root(), r);
  // Once fresh is the root, the fixture's pointers refer to the replaced tree, so the test reads
  // none of them after this.
  xml_node_c* fresh = new xml_node_c("fresh");
  EXPECT_TRUE(d.add_node(fresh, nullptr)) << "a new root replaces the old tree";
  EXPECT_EQ(d.root(), fresh);
  EXPECT_EQ(fresh->first_child(), nullptr);
  // The call returns false and yet has an effect: a null node with a null parent leaves the
  // document without a root.
  EXPECT_FALSE(d.add_node(nullptr, nullptr));
  EXPECT_EQ(d.root(), nullptr);
}

TEST_F(XmlDocument, PathsAndTagSearch) {
  struct {
    const char* path;
    // A pointer to member, because the table is written in terms of the fixture's fields;
    // this->*c.expected turns it into the node of the running test.
    xml_node_c* XmlDocument::*expected;
  } cases[] = {
      {"r/g/e", &XmlDocument::e}, {"g//e", &XmlDocument::e}, {"/r/", &XmlDocument::r},
      {"g/g", &XmlDocument::g},   {"e/g", nullptr},           {"", nullptr},
      {"///", nullptr},           {"r/x", nullptr},
  };
  // The first name may match below the root, and each further name is looked for from the node
  // just found, that node included: "g/g" finds g twice and returns it, while "e/g" fails because
  // g lies above e. Empty parts are skipped, so "g//e" reads as g, then e, and "///" names
  // nothing.
  for (const auto& c : cases) {
    utl_stream_c path;
    path << c.path;
    EXPECT_EQ(d.get_node_by_path(path), c.expected ? this->*c.expected : nullptr) << c.path;
  }
  // The search includes its starting node, and names are compared with regard to case.
  EXPECT_EQ(d.get_by_tag_name("g", g), g);
  EXPECT_EQ(d.get_by_tag_name("G", nullptr), nullptr);
}

TEST_F(XmlDocument, Attributes) {
  leaf->set_attribute("q", "new");
  // A null value for an attribute that does not exist adds nothing, and a null name is ignored.
  leaf->set_attribute("z", nullptr);
  leaf->set_attribute(nullptr, "v");
  leaf->set_attribute("added", "1");
  // add_attribute does not look for an existing name, so "added" is now there twice; set_attribute
  // would have replaced the value.
  leaf->add_attribute("added", "2");
  leaf->add_attribute("novalue", nullptr);
  EXPECT_STREQ(leaf->get_attribute("q"), "new");
  EXPECT_EQ(leaf->get_attribute("z"), nullptr);
  EXPECT_STREQ(leaf->get_attribute("added"), "1") << "the first of two";
  // q and empty from SetUp, two called added, and novalue, which counts although its value is
  // null.
  EXPECT_EQ(leaf->attributes()->num(), 5u);
  // Removes the first match alone, which uncovers the second one with the value 2.
  leaf->remove_attribute("added");
  EXPECT_STREQ(leaf->get_attribute("added"), "2");
  leaf->remove_attribute("missing");
  EXPECT_EQ(leaf->attributes()->num(), 4u);
  // This object may live on the stack because the list refuses it. The accepted one below comes
  // from new and is left to the element.
  xml_attr_c nameless(nullptr, "x");
  EXPECT_FALSE(leaf->add_attribute_object(&nameless)) << "not taken without a name";
  xml_attr_c* own = new xml_attr_c("own", "o");
  EXPECT_TRUE(leaf->add_attribute_object(own));
  EXPECT_STREQ(leaf->get_attribute("own"), "o");
}

TEST(XmlAttr, NamesValuesAndComparisons) {
  xml_attr_c a("name", "value");
  // EXPECT_EQ on two char pointers compares addresses, which is how the reuse of the buffer is
  // seen; EXPECT_STREQ compares the characters.
  const char* buffer = a.name();
  a.set_name("nm");
  EXPECT_EQ(a.name(), buffer) << "a shorter name reuses the buffer";
  a.set_name("longer-name");
  EXPECT_STREQ(a.name(), "longer-name");
  xml_attr_c b(a);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  // Comparing with a plain string looks at the name alone, whereas two attributes are equal when
  // both name and value agree.
  EXPECT_TRUE(a == "longer-name");
  b.set_value("other");
  EXPECT_TRUE(a != b);
  b.set_name(nullptr);
  EXPECT_EQ(b.name(), nullptr);
  EXPECT_EQ(b.value(), nullptr) << "an absent name frees the value too";
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(b != "x");
  xml_attr_c none(nullptr, "v");
  EXPECT_EQ(none.value(), nullptr);
}

TEST_F(XmlDocument, NamesAndTreeChecks) {
  struct {
    const char* name;
    bool valid;
  } names[] = {{"a", true},  {"_a1.b-c:d", true}, {"1a", false}, {"-a", false},
               {"", false},  {nullptr, false},    {"a b", false}, {"a\xC3\xA9", false}};
  // A name starts with a letter or an underscore; digits, '-', '.' and ':' may follow. The last
  // row shows that bytes outside ASCII are refused.
  for (const auto& n : names) EXPECT_EQ(xml_document_c::validate_xml_name(n.name), n.valid) << (n.name ? n.name : "null");

  EXPECT_TRUE(d.validate_xml_tree(nullptr));
  // add_attribute takes any name without checking it, so a bad one is found when the tree is
  // validated.
  leaf->add_attribute("bad name", "x");
  EXPECT_FALSE(d.validate_xml_tree(nullptr));
  EXPECT_TRUE(d.validate_xml_tree(g)) << "from g's first child onward";

  EXPECT_FALSE(d.check_xml_tree(nullptr)) << "nodes built by hand are not complete";
  // Walks the tree from the root until next_in_order gives null, marking each node as a finished
  // load would.
  for (node_c* n = d.root(); n; n = tree_c::next_in_order(n)) static_cast<xml_node_c*>(n)->set_complete(1);
  EXPECT_TRUE(d.check_xml_tree(nullptr));
  e->set_complete(0);
  // e fails the check when it starts from g, but passes when it starts from e itself: the flag of
  // the starting node is not looked at.
  EXPECT_FALSE(d.check_xml_tree(g));
  EXPECT_TRUE(d.check_xml_tree(e));
}

TEST_F(XmlDocument, CopiesAndRemovals) {
  ASSERT_TRUE(d.copy_subtree(g, leaf));
  xml_node_c* copy = leaf->first_child_node();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, g);
  EXPECT_STREQ(copy->name(), "g");
  ASSERT_NE(copy->first_child_node(), nullptr);
  EXPECT_STREQ(copy->first_child_node()->name(), "e");
  EXPECT_FALSE(d.copy_subtree_under(g, nullptr));

  // The copy takes kind, text and attributes but no place in the tree, so it can live on the
  // stack.
  xml_node_c t_copy(*t);
  EXPECT_EQ(t_copy.kind(), xml_node_c::kind_text);
  EXPECT_STREQ(t_copy.text().c_str(), "a<b");
  EXPECT_STREQ(t_copy.get_attribute("hidden"), "1");
  EXPECT_EQ(t_copy.parent(), nullptr);

  // Copying the root as the new root: the old tree goes, the copy is whole.
  ASSERT_TRUE(d.copy_subtree(r, nullptr));
  // The source was the very tree being replaced, so the copy had to be made before the old nodes
  // went.
  EXPECT_NE(d.root(), nullptr);
  EXPECT_EQ(written(d),
            "<?xml version=\"1.0\"?>\n<r id=\"7\">\n\t<t>a&lt;b</t>\n"
            "\t<leaf q=\"a&quot;b&amp;c&lt;d&gt;e'f\" empty=\"\">\n\t\t<g>\n\t\t\t<e/>\n\t\t</g>\n"
            "\t</leaf>\n\t<g>\n\t\t<e/>\n\t</g>\n</r>\n");

  // The fixture's pointers belonged to the old tree, so the nodes are reached again from the new
  // root.
  xml_node_c* root = d.root();
  // leaf is found through t, so its children must go before t is removed. Without the copied g it
  // is written as an empty element again.
  d.remove_children(root->first_child_node()->next_sibling_node());
  d.remove_node(root->first_child_node());
  d.remove_node(nullptr);
  EXPECT_EQ(written(d), "<?xml version=\"1.0\"?>\n<r id=\"7\">\n\t<leaf q=\"a&quot;b&amp;c&lt;d&gt;e'f\" empty=\"\"/>\n\t<g>\n\t\t<e/>\n\t</g>\n</r>\n");
}

TEST_F(XmlDocument, SmallHelpers) {
  utl_stream_c s;
  // dump writes names and values after the indent with no escaping, so its output is not XML.
  leaf->dump(s);
  EXPECT_STREQ(s.c_str(), "\tleafq\"a\"b&c<d>e'f\"empty\"\"\n");
  // Putting char(1) into the stream empties it: the next text checked holds the close tag alone.
  s << char(1);
  g->write_close_tag(s);
  EXPECT_STREQ(s.c_str(), "</g>\n");
  // With true the list runs from leaf to the last sibling, leaf and g; with false it starts at the
  // first sibling, t, and has three.
  xml_node_list_c from_leaf(leaf, true);
  EXPECT_EQ(from_leaf.count(), 2u);
  xml_node_list_c all(leaf, false);
  EXPECT_EQ(all.count(), 3u);
  EXPECT_EQ(all.item(2), g);
  EXPECT_EQ(all.item(3), nullptr);
  EXPECT_EQ(xml_node_c::sibling_at(t, 1), leaf);

  utl_stream_c name, value;
  name << "amp";
  value << "&";
  EXPECT_TRUE(d.add_entity(name, value));
  ASSERT_EQ(d.entities().count(), 1u);
  EXPECT_STREQ(d.entities().at(0)->c_str(), "amp");
  EXPECT_STREQ(d.entities().at(0)->value().c_str(), "&");
  EXPECT_STREQ(d.name(), "doc");
}

TEST(XmlDocumentRoundTrip, LoadedDocumentWritesTheSameBytes) {
  const char* text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<a x=\"1 &amp; 2\">\n"
      "\t<b>t &amp; u</b>\n"
      "\t<c/>\n"
      "\t<d k=\"&quot;q&quot;\">\n"
      "\t\t<e/>\n"
      "\t</d>\n"
      "</a>\n";
  xml_document_c d;
  // Asks for the declaration and keeps text. The tabs and line ends between elements must not stay
  // as text of a or d, or the writer would not give back the same bytes.
  ASSERT_TRUE(d.load_from_str(text, true, false));
  utl_stream_c s;
  d.write_node(nullptr, s, true);
  EXPECT_STREQ(s.c_str(), text);
}
