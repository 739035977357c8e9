#include "scenario_conf/vkf_item.h"

#include <gtest/gtest.h>

#include <string>

#include "utl/stream.h"

namespace {

const char* kItemScenario =
    "<?xml version=\"1.0\"?>\n"
    "<object label=\"Scenario\" id=\"1000\">"
    "<data label=\"ConfigMode\" val=\"Regular\" type=\"ConfigMode\"/>"
    "<data type=\"Number\" label=\"Port\" val=\"25000\"/>"
    "<title label=\"ReplicationTree\"><object label=\"ReplNode\" id=\"5000\"/></title>"
    "<object label=\"External\" id=\"6000\" external=\"True\">"
    "<object label=\"Y\" id=\"1\"><data label=\"Z\" val=\"1\" type=\"Number\">text</data></object>"
    "</object>"
    "</object>";

}  // namespace

TEST(VkfItem, KindsFromTagsAndAttributes) {
  struct {
    const char* tag;
    vkf_item_c::kind_e kind;
    size_t name_length;
  } cases[] = {{"data", vkf_item_c::KIND_DATA, 4},    {"object", vkf_item_c::KIND_OBJECT, 6},
               {"title", vkf_item_c::KIND_TITLE, 5},  {"Data", vkf_item_c::KIND_OTHER, 4},
               {"entry", vkf_item_c::KIND_OTHER, 5}};
  for (auto& c : cases) {
    vkf_item_c item(c.tag);
    EXPECT_EQ(item.item_kind(), c.kind) << c.tag;
    EXPECT_EQ(item.name_length(), c.name_length) << c.tag;
    EXPECT_EQ(item.value_type(), 12u);
    EXPECT_EQ(item.enum_index(), 18u);
  }
  vkf_item_c object("object");
  object.set_attribute("label", "External");
  object.set_attribute("id", 6000);
  EXPECT_TRUE(object.fast_layout());
  object.set_attribute("external", true);
  EXPECT_TRUE(object.is_external());
  EXPECT_TRUE(object.is_object());
  // "external" on anything but an object means nothing.
  vkf_item_c data("data");
  data.set_attribute("external", "True");
  EXPECT_TRUE(data.is_data());
}

TEST(VkfItem, DataTypeAndValueLookup) {
  vkf_item_c fast("data");
  fast.set_attribute("label", "Product");
  fast.set_attribute("val", "Ha");
  fast.set_attribute("type", "Product");
  EXPECT_TRUE(fast.fast_layout());
  EXPECT_EQ(fast.value_type(), 0u);
  EXPECT_EQ(fast.enum_index(), 1u);
  ASSERT_NE(fast.data_value("Product"), nullptr);
  EXPECT_STREQ(fast.data_value("Product")->as_text(), "Ha");
  EXPECT_EQ(fast.data_value("Port"), nullptr);

  vkf_item_c slow("data");
  slow.set_attribute(labeled_value_c("type", "Number"));
  slow.set_attribute("val", "25000");
  slow.set_attribute("label", "Port");
  EXPECT_FALSE(slow.fast_layout());
  EXPECT_EQ(slow.value_type(), 1u);
  EXPECT_EQ(slow.enum_index(), 18u);
  ASSERT_NE(slow.data_value("Port"), nullptr);
  EXPECT_STREQ(slow.data_value("Port")->as_text(), "25000");

  vkf_item_c untyped("data");
  untyped.set_attribute("type", "");
  EXPECT_EQ(untyped.value_type(), 12u);
  untyped.set_attribute("type", "Weird");
  EXPECT_EQ(untyped.value_type(), 12u);

  vkf_item_c object("object");
  object.set_attribute("label", "Port");
  object.set_attribute("val", "1");
  EXPECT_EQ(object.data_value("Port"), nullptr);
}

TEST(VkfItem, DeepCopyKeepsExternalContentPlain) {
  vkf_item_c top("object");
  top.set_attribute("label", "Scenario");
  top.set_attribute("id", 1000);
  vkf_item_c* ext = new vkf_item_c("object");
  ext->set_attribute("label", "External");
  ext->set_attribute("id", 6000);
  ext->set_attribute("external", "True");
  ASSERT_TRUE(xml_tree_attach(ext, &top));
  vkf_item_c* inner = new vkf_item_c("object");
  inner->set_attribute("label", "Y");
  inner->set_attribute("id", 1);
  inner->set_text("body");
  ASSERT_TRUE(xml_tree_attach(inner, ext));

  vkf_item_c copy(top, true);
  EXPECT_TRUE(copy.fast_layout());
  xml_item_c* ext_copy = copy.first_child_item();
  ASSERT_NE(ext_copy, nullptr);
  ASSERT_NE(vkf_item_c::from(ext_copy), nullptr);
  EXPECT_TRUE(vkf_item_c::from(ext_copy)->is_external());
  xml_item_c* inner_copy = ext_copy->first_child_item();
  ASSERT_NE(inner_copy, nullptr);
  EXPECT_EQ(vkf_item_c::from(inner_copy), nullptr);
  EXPECT_STREQ(inner_copy->name(), "object");
  EXPECT_STREQ(inner_copy->attribute_text("label"), "Y");
  EXPECT_STREQ(inner_copy->text(), "body");

  vkf_item_c shallow(top, false);
  EXPECT_EQ(shallow.first_child(), nullptr);
}

TEST(VkfTree, LoadClassifiesAndExternalChildrenStayPlain) {
  mixed_vkf_xml_tree_c tree;
  ASSERT_TRUE(tree.load_from_text(kItemScenario));
  vkf_item_c* root = tree.root();
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->is_object());
  EXPECT_TRUE(root->fast_layout());
  vkf_item_c* mode = vkf_item_c::from(root->first_child_item());
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->enum_index(), 3u);
  EXPECT_TRUE(mode->fast_layout());
  vkf_item_c* port = vkf_item_c::from(mode->next_sibling_item());
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(port->fast_layout());
  EXPECT_EQ(port->value_type(), 1u);
  vkf_item_c* title = vkf_item_c::from(port->next_sibling_item());
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->is_title());
  vkf_item_c* ext = vkf_item_c::from(title->next_sibling_item());
  ASSERT_NE(ext, nullptr);
  EXPECT_TRUE(ext->is_external());
  ASSERT_NE(ext->first_child_item(), nullptr);
  EXPECT_EQ(vkf_item_c::from(ext->first_child_item()), nullptr);
  EXPECT_EQ(vkf_item_c::from(ext->first_child_item()->first_child_item()), nullptr);
  EXPECT_STREQ(ext->first_child_item()->first_child_item()->attribute_text("label"), "Z");
}

TEST(VkfTree, SaveLoadRoundTripAndCopy) {
  mixed_vkf_xml_tree_c tree;
  ASSERT_TRUE(tree.load_from_text(kItemScenario));
  utl_stream_c first;
  tree.save_to_stream(first, true);

  mixed_vkf_xml_tree_c again;
  ASSERT_TRUE(again.load_from_text(first.c_str()));
  EXPECT_TRUE(again.equals(tree));
  utl_stream_c second;
  again.save_to_stream(second, true);
  EXPECT_STREQ(first.c_str(), second.c_str());

  mixed_vkf_xml_tree_c copy(tree);
  EXPECT_TRUE(copy.equals(tree));
  ASSERT_NE(copy.root(), nullptr);
  EXPECT_NE(copy.root(), tree.root());
  vkf_item_c* port = vkf_item_c::from(copy.root()->first_child_item()->next_sibling_item());
  EXPECT_EQ(port->value_type(), 1u);

  mixed_vkf_xml_tree_c empty;
  mixed_vkf_xml_tree_c empty_copy(empty);
  EXPECT_EQ(empty_copy.root(), nullptr);
}

TEST(VkfTree, ExternalRootDocument) {
  mixed_vkf_xml_tree_c tree;
  ASSERT_TRUE(tree.load_from_text(
      "<?xml version=\"1.0\"?><object label=\"X\" external=\"True\"><object label=\"Y\" id=\"1\"/></object>"));
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_TRUE(tree.root()->is_external());
  EXPECT_EQ(vkf_item_c::from(tree.root()->first_child_item()), nullptr);
}

TEST(VkfTree, BadTextKeepsTheOldRoot) {
  mixed_vkf_xml_tree_c tree;
  ASSERT_TRUE(tree.load_from_text(kItemScenario));
  vkf_item_c* root = tree.root();
  for (const char* bad : {"this is not XML <", static_cast<const char*>(nullptr), "<?xml version=\"1.0\"?>",
                          // no root element: it would save as a text that does not load
                          "<?xml version=\"\"?><!---->"}) {
    EXPECT_FALSE(tree.load_from_text(bad)) << (bad ? bad : "(none)");
    EXPECT_EQ(tree.root(), root) << (bad ? bad : "(none)");
  }
  // A tree with a root keeps it when another document is loaded.
  EXPECT_TRUE(tree.load_from_text("<?xml version=\"1.0\"?><object label=\"Other\" id=\"1\"/>"));
  EXPECT_EQ(tree.root(), root);
}
