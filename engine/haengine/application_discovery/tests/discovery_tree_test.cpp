/*
 * Checks the parts the discoverers share: the factory that makes one from an index, the default
 * operations of their base class, and the disc_tree_n helpers that write and read tree nodes. The
 * node tests work on items built in memory. The path tests need a host drive with registered short
 * names, which their fixture sets up and clears again. Several expected values pin the fallback
 * for unknown input, such as kind 15 or an empty name.
 */
#include "application_discovery/discovery_tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "application_discovery/apps_discovery.h"
#include "platform/host_root.h"
#include "platform/short_names.h"
#include "trace_capture_scope.h"
#include "utl/xml_tree.h"

namespace {

// Having a name and having a discoverer are separate matters: 0, 3, 11 and 12 have a name but give
// null. An index outside the enumeration gives an empty name, not a null pointer.
TEST(apps_discovery, factory_and_application_names_over_every_index) {
  const struct {
    int32_t index;
    const char* name;
  } cases[] = {{-1, ""},   {0, "FileServer"},     {1, "Exchange"}, {2, "Oracle"},     {3, "DB2"},
               {4, "SQL"}, {5, "IIS"},            {6, "ControlService"}, {7, "HyperV"}, {8, "SharePoint"},
               {9, "vCenter"}, {10, "CRM"},       {11, "FullSystem"}, {12, "CustomApp"}, {13, ""}, {40, ""}};
  // The indexes whose discoverer this engine carries; 0, 3, 11, 12 and the
  // indexes outside the enumeration never get one.
  const std::set<int32_t> carried = {1, 2, 4, 5, 6, 7, 8, 9, 10};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // The factory's result is the caller's to delete, and may be null.
    std::unique_ptr<apps_discovery_c> d(create_apps_discovery(c.index));
    EXPECT_EQ(d != nullptr, carried.count(c.index) == 1);
    EXPECT_STREQ(apps_discovery_application_name(c.index), c.name);
  }
}

// A discoverer that keeps the base behaviour of the optional operations.
class plain_discovery_c : public apps_discovery_c {
 public:
  // Writes each argument into the output, so that one lost or swapped on the way from the base
  // class shows up in the text. Product 99 plays a failing fetch.
  bool fetch_db_info(const char* user, const char* password, const char* db, const char* ip, int32_t product,
                     bool it_is_ar, bool reg_synchro, utl_stream_c& out) override {
    out << user << "|" << password << "|" << db << "|" << ip << "|" << product << "|" << it_is_ar << "|"
        << reg_synchro;
    return product != 99;
  }
};

// By default fetch_db_topology passes its arguments and its result through from fetch_db_info. The
// default is_appl_installed answers true, empties the reason and sets the version to 0, which is
// why both start with other values.
TEST(apps_discovery, base_operations_answer_as_fetch_and_installed) {
  plain_discovery_c d;
  utl_stream_c topology, info;
  EXPECT_TRUE(d.fetch_db_topology("u", "p", "db", "10.0.0.1", 4, true, false, topology));
  EXPECT_TRUE(d.fetch_db_info("u", "p", "db", "10.0.0.1", 4, true, false, info));
  EXPECT_STREQ(topology.c_str(), info.c_str());
  EXPECT_FALSE(d.fetch_db_topology("u", "p", "db", "", 99, false, true, topology));
  utl_stream_c reason;
  reason << "left over";
  int16_t version = 12;
  EXPECT_TRUE(d.is_appl_installed(reason, version));
  EXPECT_STREQ(reason.c_str(), "");
  EXPECT_EQ(version, 0);
}

TEST(discovery_tree, kinds_written_and_read_back) {
  // Each code must come back from the text it was written as, so two codes sharing one text would
  // fail here.
  for (int32_t code = 0; code < disc_tree_n::kind_count; ++code) {
    SCOPED_TRACE(code);
    xml_item_c item("data");
    disc_tree_n::set_kind(&item, code);
    EXPECT_EQ(disc_tree_n::kind_of(&item), code);
    EXPECT_STREQ(item.attribute_text("type"), disc_tree_n::kind_text(code));
  }
  // Code 15 is "title" and also the answer for text that is not known. "arch" and "archive" both
  // read as 7. Case counts for "Database" but not for "VIRTUALMACHINE".
  const struct {
    const char* text;
    int32_t code;
  } reads[] = {{"arch", 7},         {"archive", 7},         {"bogus", 15},         {"", 15},
               {"virtualmachine", 21}, {"VIRTUALMACHINE", 21}, {"Database", 15},   {"sql_fs_info", 15},
               {"vc_db_root", 27},  {"db_exch_ver", 28},    {"title", 15}};
  for (const auto& r : reads) EXPECT_EQ(disc_tree_n::kind_by_text(r.text), r.code) << r.text;
  xml_item_c untyped("data");
  EXPECT_EQ(disc_tree_n::kind_of(&untyped), 15);
  EXPECT_EQ(disc_tree_n::kind_of(nullptr), 15);
  for (int32_t unknown : {-1, 33, 1000}) EXPECT_STREQ(disc_tree_n::kind_text(unknown), "title") << unknown;
}

// Setting an attribute a second time replaces its value and keeps its place: checked ends as False
// but still stands third, and the null name becomes an empty one at the front.
TEST(discovery_tree, attributes_in_writing_order_and_replaced_in_place) {
  xml_item_c item("data");
  disc_tree_n::set_name(&item, "sales");
  disc_tree_n::set_kind(&item, disc_tree_n::kind_database);
  disc_tree_n::set_checked(&item, true);
  disc_tree_n::set_change_state(&item, false);
  disc_tree_n::set_visible(&item, true);
  disc_tree_n::set_enable(&item, false);
  disc_tree_n::set_bs(&item, "1F");
  disc_tree_n::set_checked(&item, false);
  disc_tree_n::set_name(&item, nullptr);
  xml_tree_c tree(&item, false);
  utl_stream_c text;
  tree.save_to_stream(text, false);
  EXPECT_NE(std::string(text.c_str())
                .find(R"(<data name="" type="database" checked="False" change_state="False" visible="True" )"
                      R"(enable="False" bs="1F")"),
            std::string::npos)
      << text.c_str();
}

// The selection may be changed for products other than 1, and for no product at all once assured
// recovery is on.
TEST(discovery_tree, lock_rule_over_products_and_assured_recovery) {
  for (int32_t product = 0; product <= 3; ++product) {
    EXPECT_EQ(disc_tree_n::change_state_allowed(product, false), product != 1) << product;
    EXPECT_FALSE(disc_tree_n::change_state_allowed(product, true)) << product;
  }
}

// Without the last argument the node has no checked or change_state attribute at all; with it both
// are written as False. Nodes are added in call order, and a null parent yields null.
TEST(discovery_tree, error_nodes_carry_their_text_and_kind) {
  xml_item_c parent("data");
  xml_item_c* plain = disc_tree_n::add_error_node(&parent, "data", "Unable to connect");
  xml_item_c* locked = disc_tree_n::add_error_node(&parent, "dbobj", "Refused", true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(parent.first_child_item(), plain);
  EXPECT_EQ(plain->next_sibling_item(), locked);
  EXPECT_STREQ(plain->attribute_text("name"), "Unable to connect");
  EXPECT_STREQ(plain->attribute_text("type"), "error_msg");
  EXPECT_EQ(plain->attribute_text("checked"), nullptr);
  EXPECT_EQ(plain->attribute_text("change_state"), nullptr);
  EXPECT_STREQ(locked->attribute_text("checked"), "False");
  EXPECT_STREQ(locked->attribute_text("change_state"), "False");
  EXPECT_EQ(disc_tree_n::kind_of(locked), disc_tree_n::kind_error_msg);
  EXPECT_EQ(disc_tree_n::add_error_node(nullptr, "data", "x"), nullptr);
}

class discovery_paths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::make_dirs(plat::host_path("drives/C/Program Files/Microsoft SQL Server/DATA")));
    // The directories are created first, as the short names are given to existing ones. Both
    // levels get one, so a path can be short in more than one part.
    ASSERT_TRUE(plat::set_short_name(plat::host_path("drives/C/Program Files"), "PROGRA~1"));
    ASSERT_TRUE(plat::set_short_name(plat::host_path("drives/C/Program Files/Microsoft SQL Server"), "MICROS~1"));
  }
  // Registered short names outlive the test object, so they are removed before another test can
  // see them.
  void TearDown() override { plat::clear_short_names(); }
};

TEST_F(discovery_paths, short_forms_come_back_long_and_others_stay_with_a_trace) {
  xml_item_c dir("data"), file("data"), other("data");
  // The second part is written in lower case although registered as MICROS~1: short names match
  // without regard to case.
  disc_tree_n::set_path(&dir, "C:\\PROGRA~1\\micros~1\\DATA", disc_tree_n::path_dir);
  EXPECT_STREQ(dir.attribute_text("path"), "C:\\Program Files\\Microsoft SQL Server\\DATA");
  EXPECT_STREQ(dir.attribute_text("path_type"), "dir");
  // Capture starts after the successful conversion, so the text holds only what the two failing
  // ones trace.
  trace_capture_c trace;
  disc_tree_n::set_path(&file, "C:\\PROGRA~1\\missing.mdf", disc_tree_n::path_file);
  // The path is kept even though it cannot be converted, and path type 4 has no text, so no
  // path_type is written.
  disc_tree_n::set_path(&other, "Q:\\nowhere", 4);
  EXPECT_STREQ(file.attribute_text("path"), "C:\\PROGRA~1\\missing.mdf");
  EXPECT_STREQ(file.attribute_text("path_type"), "file");
  EXPECT_STREQ(other.attribute_text("path"), "Q:\\nowhere");
  EXPECT_EQ(other.attribute_text("path_type"), nullptr);
  EXPECT_NE(trace.text().find("Cannot convert path 'C:\\PROGRA~1\\missing.mdf' to long format; original path "
                              "remains unchanged; Error = 2"),
            std::string::npos)
      << trace.text();
  EXPECT_NE(trace.text().find("Cannot convert path 'Q:\\nowhere'"), std::string::npos);
}

// The long path has 37 units. A buffer of 8 or 37 is too small, and the answer is 38, which counts
// the terminator. With 38 the call succeeds and returns 37, without it. So a result below the
// buffer size means success.
TEST_F(discovery_paths, a_buffer_too_small_is_told_the_units_it_needs) {
  const std::u16string path = u"C:/PROGRA~1/MICROS~1";
  const std::u16string expected = u"C:/Program Files/Microsoft SQL Server";
  char16_t buffer[64];
  EXPECT_EQ(plat::get_long_path_name_w(path.c_str(), buffer, 8), uint32_t(expected.size() + 1));
  EXPECT_EQ(plat::get_long_path_name_w(path.c_str(), buffer, uint32_t(expected.size())), uint32_t(expected.size() + 1));
  ASSERT_EQ(plat::get_long_path_name_w(path.c_str(), buffer, uint32_t(expected.size() + 1)), uint32_t(expected.size()));
  EXPECT_EQ(std::u16string(buffer), expected);
  // An empty path is an error, told by 0 and not by a size.
  EXPECT_EQ(plat::get_long_path_name_w(u"", buffer, 64), 0u);
}

}  // namespace
