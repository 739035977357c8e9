/*
 * Checks xml_item_c, an element whose attributes are typed values: setting and reading them,
 * comparing, copying, describing and estimating the written size. A value goes in through an
 * overload of set_attribute, is kept as a labeled_value_c in the order it was first set, and comes
 * out as text or converted by read_attribute. Items made with new are handed to a parent through
 * xml_tree_attach or to an xml_tree_c, and are not deleted by the tests. Several tests reuse one
 * utl_stream_c and empty it by writing char(1) before the next result.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

TEST(XmlItem, TypedSettersGiveTheirTexts) {
  xml_item_c item("i");
  // The initializers run from top to bottom, so all twelve attributes are set before the loop
  // starts. The casts choose the overload; a char is written as a number, and a bool as True or
  // False.
  struct {
    const char* name;
    labeled_value_c* set;
    const char* text;
  } cases[] = {
      {"text", item.set_attribute("text", "abc"), "abc"},
      {"u64", item.set_attribute("u64", static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615"},
      {"i64", item.set_attribute("i64", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
      {"ul", item.set_attribute("ul", 7ul), "7"},
      {"l", item.set_attribute("l", -7l), "-7"},
      {"ui", item.set_attribute("ui", 4294967295u), "4294967295"},
      {"i", item.set_attribute("i", -1), "-1"},
      {"us", item.set_attribute("us", static_cast<unsigned short>(65535)), "65535"},
      {"s", item.set_attribute("s", static_cast<short>(-5)), "-5"},
      {"c", item.set_attribute("c", static_cast<char>(-3)), "-3"},
      {"t", item.set_attribute("t", true), "True"},
      {"f", item.set_attribute("f", false), "False"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.set, nullptr) << c.name;
    // The pointer returned by the setter must still be the stored attribute after all the later
    // ones were added.
    EXPECT_EQ(item.find_attribute(c.name), c.set) << c.name;
    EXPECT_STREQ(item.attribute_text(c.name), c.text) << c.name;
  }
  EXPECT_EQ(item.attribute_count(), 12u);
  EXPECT_EQ(item.find_attribute(nullptr), nullptr);
  EXPECT_EQ(item.attribute_text("missing"), nullptr);
  // Positions run from 0 to 11, so 12 is the first one past the end and gives null.
  EXPECT_EQ(item.attribute_at(12), nullptr);
  EXPECT_EQ(item.attribute_at(0), item.find_attribute("text"));
}

TEST(XmlItem, ResettingKeepsPositionAndTakesTheNewType) {
  xml_item_c item("i");
  labeled_value_c* first = item.set_attribute("a", 5);
  item.set_attribute("b", 1);
  // Setting an existing name changes the object in place, so pointers to it stay good while its
  // kind goes from integer to text.
  EXPECT_EQ(item.set_attribute("a", "five"), first);
  EXPECT_EQ(item.attribute_at(0), first);
  EXPECT_STREQ(item.attribute_text("a"), "five");
  EXPECT_EQ(first->get_kind(), value_c::KIND_TEXT);
  labeled_value_c given("b", "given");
  // A labeled_value_c is copied in under its own label: b keeps position 1, and c, which is new,
  // goes to the end. The item holds no pointer to the local object.
  EXPECT_EQ(item.set_attribute(given), item.attribute_at(1));
  EXPECT_STREQ(item.attribute_text("b"), "given");
  labeled_value_c added("c", 3);
  labeled_value_c* copy = item.set_attribute(added);
  EXPECT_NE(copy, &added);
  EXPECT_EQ(item.attribute_count(), 3u);
}

TEST(XmlItem, EqualityHasAttributeAndCopies) {
  xml_item_c a("n"), b("n");
  a.set_attribute("x", 5);
  b.set_attribute("x", "5");
  EXPECT_TRUE(a.equals(&b)) << "the integer 5 equals the text 5";
  b.set_text("");
  EXPECT_TRUE(a.equals(&b)) << "absent and empty texts are alike";
  b.set_attribute("y", 1);
  EXPECT_FALSE(a.equals(&b));
  // A null name and an empty name count as equal, as absent and empty texts do.
  xml_item_c unnamed(nullptr), empty("");
  EXPECT_TRUE(unnamed.equals(&empty));
  EXPECT_TRUE(unnamed.name_equals(""));

  // has_attribute compares label and value, so a separate object with the same content is found
  // just like the item's own.
  labeled_value_c five("x", 5);
  EXPECT_TRUE(a.has_attribute(&five));
  EXPECT_TRUE(a.has_attribute(a.find_attribute("x")));
  labeled_value_c six("x", 6);
  EXPECT_FALSE(a.has_attribute(&six));
  // The second argument is a condition on the item, not on the result: y is returned because b has
  // x equal to 5, and withheld when x would have to be 6. The stored x is the text 5, which
  // matches the integer.
  EXPECT_EQ(b.find_attribute_if("y", &five), b.find_attribute("y"));
  EXPECT_EQ(b.find_attribute_if("y", &six), nullptr);

  xml_item_c parent("p");
  parent.set_text("text");
  parent.set_attribute("k", "v");
  // Once attached, the child belongs to parent and is not deleted here.
  xml_item_c* child = new xml_item_c("c");
  ASSERT_TRUE(xml_tree_attach(child, &parent));
  // The flag says whether children are copied too. They are copied as new items, as the last check
  // on deep shows.
  xml_item_c shallow(parent, false);
  EXPECT_STREQ(shallow.name(), "p");
  EXPECT_EQ(shallow.text(), nullptr) << "the copy constructor leaves the text";
  EXPECT_STREQ(shallow.attribute_text("k"), "v");
  EXPECT_EQ(shallow.first_child(), nullptr);
  xml_item_c deep(parent, true);
  ASSERT_NE(deep.first_child_item(), nullptr);
  EXPECT_STREQ(deep.first_child_item()->name(), "c");
  EXPECT_NE(deep.first_child_item(), child);

  xml_item_c target("t");
  target.set_attribute("own", 1);
  xml_tree_attach(new xml_item_c("old"), &target);
  // assign takes the name and, unlike the copy constructor, the text. Attributes are merged into
  // those already there, but children are replaced: old is gone and c stands alone.
  target.assign(parent);
  EXPECT_STREQ(target.name(), "p");
  EXPECT_STREQ(target.text(), "text");
  EXPECT_STREQ(target.attribute_text("own"), "1") << "attributes the source lacks stay";
  EXPECT_STREQ(target.attribute_text("k"), "v");
  ASSERT_NE(target.first_child_item(), nullptr);
  EXPECT_STREQ(target.first_child_item()->name(), "c");
  EXPECT_EQ(target.first_child_item()->next_sibling(), nullptr);
}

TEST(XmlItem, ReadAttributeConvertsACopy) {
  xml_item_c item("i");
  item.set_attribute("n", "4K");
  item.set_attribute("flag", "True");
  // The variables start at 7 so that a write, even of zero, can be told from no write.
  uint32_t n = 7;
  // The K suffix multiplies by 1024, so "4K" gives 4 * 1024 = 4096.
  EXPECT_TRUE(item.read_attribute("n", n, &value_c::as_uint));
  EXPECT_EQ(n, 4096u);
  uint32_t narrow = 7;
  // The result says whether the attribute exists, not whether the conversion worked: 4096 is above
  // 255, and the caller gets true and a zero.
  EXPECT_TRUE(item.read_attribute("n", narrow, &value_c::as_uchar)) << "present, though it does not fit";
  EXPECT_EQ(narrow, 0u);
  bool flag = false;
  EXPECT_TRUE(item.read_attribute("flag", flag, &value_c::as_bool));
  EXPECT_TRUE(flag);
  uint32_t untouched = 7;
  EXPECT_FALSE(item.read_attribute("missing", untouched, &value_c::as_uint));
  EXPECT_EQ(untouched, 7u);
  // The failed as_uchar must leave no trace either: the stored value is still text, with no error
  // set.
  for (const char* name : {"n", "flag"}) {
    labeled_value_c* a = item.find_attribute(name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ(a->get_kind(), value_c::KIND_TEXT) << name << ": the attribute itself is not converted";
    EXPECT_FALSE(a->is_error()) << name;
  }
  EXPECT_STREQ(item.attribute_text("n"), "4K");
}

TEST(XmlItem, PathsTagsAndDescriptions) {
  xml_item_c* root = new xml_item_c("Root");
  xml_tree_c tree(root);
  xml_item_c* group = xml_tree_get_or_create("Group", root, true);
  xml_item_c* param = xml_tree_get_or_create("Param", group, true);
  param->set_attribute("name", "Size");
  param->set_attribute("value", 4096);
  utl_stream_c s;
  // The name attribute, where there is one, stands in for the element name, hence Size and not
  // Param. Parts are joined with dots.
  EXPECT_STREQ(param->get_path(s), "Root.Group.Size");
  s << char(1);
  EXPECT_STREQ(root->get_path(s), "Root");
  s << char(1);
  // An item without children closes its own tag with "/>". Group has a child, so its tag stays
  // open, with the blank before ">".
  EXPECT_STREQ(param->write_start_tag(s), "<Param name=\"Size\" value=\"4096\" />");
  s << char(1);
  EXPECT_STREQ(group->write_start_tag(s), "<Group >");
  s << char(1);
  xml_item_c bare("bare");
  EXPECT_STREQ(bare.write_start_tag(s), "<bare />");
  s << char(1);
  EXPECT_STREQ(xml_item_c::describe(param, s, false), "Root.Group.Param< name=\"Size\" value=\"4096\"  >");
  group->set_attribute("id", "g1");
  s << char(1);
  // With false, an ancestor's id is shown in quotes in place of its element name; with true the
  // element names are kept.
  EXPECT_STREQ(xml_item_c::describe(param, s, false), "Root.\"g1\".Param< name=\"Size\" value=\"4096\"  >");
  s << char(1);
  EXPECT_STREQ(xml_item_c::describe(param, s, true), "Root.Group.Param< name=\"Size\" value=\"4096\"  >");
}

TEST(XmlItem, SizeEstimate) {
  xml_item_c leaf("ab");
  leaf.set_attribute("k", "vv");
  leaf.set_text("txt");
  // name 2 + 2, text 3 + 1, attribute 1 + 2 + 4, no children 1
  EXPECT_EQ(leaf.serialized_size(false), 16u);
  // The copied child has no text, because the copy constructor leaves it out. That is why the
  // recursive sum adds 12 and not the 16 of leaf: 7 + 12 = 19.
  xml_item_c parent("p");
  xml_tree_attach(new xml_item_c(leaf, false), &parent);
  // 1 + 2, children: 1 + 3; recursive adds the child's 2 + 2 + 7 + 1
  EXPECT_EQ(parent.serialized_size(false), 7u);
  EXPECT_EQ(parent.serialized_size(true), 19u);
}
