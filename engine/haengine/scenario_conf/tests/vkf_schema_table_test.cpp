// The built-in schema's tree built from its build-time table against the tree
// the XML reader makes of the same text: every element, attribute and
// declaration, and every answer of a configurator filled from either.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_schema.h"
#include "utl/stream.h"

namespace {

std::string saved(mixed_vkf_xml_tree_c& tree) {
  utl_stream_c text;
  tree.save_to_stream(text, true);
  return text.c_str();
}

// The first line where two texts differ, for a short message.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t at = 0, line = 1;
  while (at < a.size() && at < b.size() && a[at] == b[at]) line += a[at++] == '\n';
  const size_t from = a.rfind('\n', at ? at - 1 : 0);
  const size_t start = from == std::string::npos ? 0 : from + 1;
  return "line " + std::to_string(line) + ": " + a.substr(start, a.find('\n', start) - start) + " | " +
         b.substr(start, b.find('\n', start) - start);
}

// Both copies alike (or both null); the copies are deleted. The texts only
// when they differ, for the message.
::testing::AssertionResult same_copies(vkf_item_c* a, vkf_item_c* b) {
  if (!a || !b) {
    delete a;
    delete b;
    return a == b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "one copy missing";
  }
  mixed_vkf_xml_tree_c x(a), y(b);
  if (x.equals(y)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << first_difference(saved(x), saved(y));
}

std::string kind_of(const xml_item_c* item) {
  const vkf_item_c* v = vkf_item_c::from(item);
  return v ? "vkf " + std::to_string(v->item_kind()) : std::string("plain");
}

TEST(vkf_schema_table, BuildsTheTreeTheReaderMakes) {
  mixed_vkf_xml_tree_c read;
  ASSERT_TRUE(read.load_from_text(vkf_schema_text().c_str()));
  mixed_vkf_xml_tree_c built;
  ASSERT_TRUE(vkf_schema_load(built));
  const std::string text = saved(read);
  EXPECT_TRUE(saved(built) == text) << first_difference(saved(built), text);
  EXPECT_TRUE(built.equals(read));
  // Element by element: the class (VKF item or plain element below an
  // external object), kind, name, attributes and text.
  const generic_node_c* a = built.root();
  const generic_node_c* b = read.root();
  size_t elements = 0;
  for (; a && b; ++elements) {
    const auto* x = static_cast<const xml_item_c*>(a);
    const auto* y = static_cast<const xml_item_c*>(b);
    ASSERT_EQ(kind_of(x), kind_of(y)) << elements;
    ASSERT_STREQ(x->name(), y->name()) << elements;
    ASSERT_EQ(x->attribute_count(), y->attribute_count()) << elements;
    ASSERT_STREQ(x->text(), y->text()) << elements;
    ASSERT_EQ(x->depth(), y->depth()) << elements;
    a = generic_links_n::next_in_order(a, false, built.root());
    b = generic_links_n::next_in_order(b, false, read.root());
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_GT(elements, 1000u);
  // A tree that has a root keeps it.
  EXPECT_FALSE(vkf_schema_load(built));
  EXPECT_TRUE(saved(built) == text);
}

class vkf_schema_table_conf : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
};

TEST_F(vkf_schema_table_conf, ConfiguratorsFromTableAndTextAnswerAlike) {
  generic_conf_c from_table;
  ASSERT_TRUE(from_table._fill_content());
  generic_conf_c from_text;
  ASSERT_TRUE(from_text._fill_content(vkf_schema_text().c_str(), generic_conf_tables_s::builtin()));
  EXPECT_EQ(from_table.vkf_version(), from_text.vkf_version());
  EXPECT_EQ(from_table.group_version(), from_text.group_version());
  for (auto part : {&generic_conf_c::objects_item, &generic_conf_c::enums_item, &generic_conf_c::scenario_item,
                    &generic_conf_c::group_item, &generic_conf_c::scenario_info_item}) {
    ASSERT_NE((from_table.*part)(), nullptr);
    EXPECT_TRUE(same_copies(new vkf_item_c(*(from_table.*part)(), true), new vkf_item_c(*(from_text.*part)(), true)));
  }
  EXPECT_EQ(from_table.host_tree()->next_host_index(1), from_text.host_tree()->next_host_index(1));
  // Every default object for every product, with each application the
  // schema's switches and conditions name and one they do not (SQL), both
  // recovery flags among them, and every group default.
  const uint32_t rows = generic_conf_tables_s::builtin().object_count;
  size_t found = 0;
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t product = 0; product < 4; ++product)
      for (uint32_t application : {0u, 1u, 4u, 5u, 6u, 7u, 11u}) {
        const bool ar = (product + application) % 2 == 0;
        vkf_item_c* t = from_table.get_default_object(row, product, application, ar);
        found += t != nullptr;
        ASSERT_TRUE(same_copies(t, from_text.get_default_object(row, product, application, ar)))
            << row << " " << product << " " << application << " " << ar;
      }
    EXPECT_TRUE(same_copies(from_table.get_group_default_object(row), from_text.get_group_default_object(row)))
        << row;
  }
  EXPECT_GT(found, 0u);
}

}  // namespace
