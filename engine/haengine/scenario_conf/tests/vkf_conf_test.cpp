#include "scenario_conf/conf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conf_test_support.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_validity.h"
#include "utl/stream.h"

namespace {

const char* kScenario =
    "<?xml version=\"1.0\"?>"
    "<object label=\"Scenario\" id=\"1000\">"
    "<data label=\"ConfigMode\" val=\"Regular\" type=\"ConfigMode\"/>"
    "<title label=\"ReplicationTree\">"
    "<object label=\"ReplNode\" id=\"5000\">"
    "<object label=\"CommonHostProps\" id=\"100\">"
    "<data label=\"Host\" val=\"m\" type=\"String\"/>"
    "<data label=\"Index\" val=\"1\" type=\"Number\"/>"
    "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">"
    "<object label=\"RootDir\" id=\"3010\"><data label=\"Path\" val=\"/a\" type=\"FullPath\"/></object>"
    "<object label=\"RootDir\" id=\"3010\"><data label=\"Path\" val=\"\" type=\"FullPath\"/></object>"
    "</data>"
    "</object>"
    "<object label=\"ReplNode\" id=\"5000\">"
    "<object label=\"CommonHostProps\" id=\"100\">"
    "<data label=\"Host\" val=\"r\" type=\"String\"/>"
    "<title label=\"Net\"><data label=\"Index\" val=\"2\" type=\"Number\"/></title>"
    "<data label=\"OnlyReplica\" val=\"x\" type=\"Text\"/>"
    "</object>"
    "</object>"
    "</object>"
    "</title>"
    "<object label=\"External\" id=\"6000\" external=\"True\">"
    "<data label=\"Hidden\" val=\"1\" type=\"Number\"/>"
    "</object>"
    "</object>";

const std::string kDeclaration = "<?xml version=\"1.0\"?>";

class conf_fixture_c : public ::testing::Test {
 protected:
  void SetUp() override {
    mixed_vkf_xml_tree_c* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(kScenario));
    conf = std::make_unique<vkf_conf_c>(tree);
  }
  vkf_item_c* root() { return conf->tree()->root(); }
  vkf_item_c* master() { return conf->_find_object("ReplNode", vkf_conf_c::FIND_OBJECTS, nullptr, false); }
  vkf_item_c* replica() {
    vkf_item_c* m = master();
    return conf->_find_object("ReplNode", vkf_conf_c::FIND_OBJECTS, m, true);
  }
  std::unique_ptr<vkf_conf_c> conf;
};

// The index tables as far as these tests use them (fewer rows than the shared
// scenario_test one).
class conf_tables_double_c : public vkf_index_tables_c {
 public:
  const char* object_label(uint32_t row) const override {
    return row == 0 ? "Scenario" : row == 18 ? "CommonHostProps" : nullptr;
  }
  bool scenario_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    if (row == 3) {
      *object_row = 0;
      *label = "ConfigMode";
      return true;
    }
    if (row == 4) {
      *object_row = 0;
      *label = "Missing";
      return true;
    }
    return false;
  }
  bool host_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    if (row != 1) return false;
    *object_row = 18;
    *label = "Host";
    return true;
  }
};

}  // namespace

TEST_F(conf_fixture_c, FindPropertyAndObject) {
  ASSERT_NE(master(), nullptr);
  ASSERT_NE(replica(), nullptr);
  EXPECT_NE(master(), replica());
  vkf_item_c* holder = nullptr;
  labeled_value_c* host = conf->_find_property("CommonHostProps", "Host", master(), &holder);
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host->as_text(), "m");
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(holder->is_data());
  // Data below a title is found; the replica's own subtree answers for it.
  labeled_value_c* index = conf->_find_property("CommonHostProps", "Index", replica(), nullptr);
  ASSERT_NE(index, nullptr);
  EXPECT_STREQ(index->as_text(), "2");
  labeled_value_c* id = conf->_find_property("CommonHostProps", "id", replica(), &holder);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id->as_text(), "100");
  EXPECT_TRUE(holder->is_object());
  // A property of the nested host is not found from the master.
  EXPECT_EQ(conf->_find_object("OnlyReplica", vkf_conf_c::FIND_DATA, master(), false), nullptr);
  EXPECT_NE(conf->_find_object("OnlyReplica", vkf_conf_c::FIND_DATA, replica(), false), nullptr);
  // External contents are never searched.
  EXPECT_EQ(conf->_find_object("Hidden", vkf_conf_c::FIND_DATA, nullptr, false), nullptr);
  EXPECT_EQ(conf->_find_property("Scenario", "Missing", nullptr, nullptr), nullptr);
  EXPECT_EQ(conf->_find_property("Nobody", "Host", nullptr, nullptr), nullptr);
  ASSERT_NE(conf->_find_property("Scenario", "ConfigMode", nullptr, nullptr), nullptr);
}

TEST_F(conf_fixture_c, SwapPropertiesMovesTheElements) {
  vkf_item_c* a = conf->_find_object("CommonHostProps", vkf_conf_c::FIND_OBJECTS, master(), true);
  vkf_item_c* b = conf->_find_object("CommonHostProps", vkf_conf_c::FIND_OBJECTS, replica(), true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(conf->_swap_properties("Index", a, b));
  EXPECT_STREQ(conf->_find_data_in_object(a, "Index", nullptr)->as_text(), "2");
  EXPECT_STREQ(conf->_find_data_in_object(b, "Index", nullptr)->as_text(), "1");
  utl_stream_c before;
  conf->save_to_stream(before);
  EXPECT_FALSE(conf->_swap_properties("OnlyReplica", a, b));
  EXPECT_FALSE(conf->_swap_properties("Index", a, nullptr));
  utl_stream_c after;
  conf->save_to_stream(after);
  EXPECT_STREQ(before.c_str(), after.c_str());
}

TEST_F(conf_fixture_c, ItemErrorsFindHostAndRootDir) {
  vkf_validity_c report;
  vkf_item_c* dirs = conf->_find_object("ListRootDirs", vkf_conf_c::FIND_DATA, master(), false);
  ASSERT_NE(dirs, nullptr);
  vkf_item_c* second = vkf_item_c::from(dirs->first_child_item()->next_sibling_item());
  vkf_item_c* path = conf->_find_object("Path", vkf_conf_c::FIND_DATA, second, true);
  ASSERT_NE(path, nullptr);
  conf->_report_item_error(&report, path, 3, "val");
  vkf_item_c* only = conf->_find_object("OnlyReplica", vkf_conf_c::FIND_DATA, replica(), false);
  conf->_report_item_error(&report, only, 12, nullptr);
  conf->_report_item_error(&report, root()->first_child_item(), 10, "");
  conf->_report_item_error(&report, nullptr, 10, "");
  ASSERT_EQ(report.count(), 3u);
  EXPECT_EQ(report.at(0)->host, 1u);
  EXPECT_EQ(report.at(0)->root_dir, 1);
  EXPECT_STREQ(report.at(0)->path.c_str(), "Scenario.ReplicationTree.ReplNode.CommonHostProps.ListRootDirs.RootDir.Path");
  EXPECT_STREQ(report.at(0)->detail.c_str(), "val");
  EXPECT_EQ(report.at(1)->host, 2u);
  EXPECT_EQ(report.at(1)->root_dir, -1);
  EXPECT_EQ(report.at(2)->host, 0u);
  EXPECT_STREQ(report.at(2)->path.c_str(), "Scenario.ConfigMode");
  EXPECT_STREQ(report.at(2)->detail.c_str(), "");
}

TEST_F(conf_fixture_c, RowErrorsThroughTheIndexTables) {
  vkf_validity_c report;
  scenario_conf_env().index_tables = nullptr;
  conf->_report_row_error(&report, 3, 3);
  EXPECT_EQ(report.count(), 0u);
  conf_tables_double_c tables;
  scenario_conf_env().index_tables = &tables;
  conf->_report_row_error(&report, 3, 3);
  conf->_report_row_error(&report, 4, 3);   // no such property in the tree
  conf->_report_row_error(&report, 99, 3);  // no such row
  ASSERT_EQ(report.count(), 1u);
  EXPECT_STREQ(report.at(0)->path.c_str(), "Scenario.ConfigMode");
  EXPECT_EQ(report.at(0)->code, 3);

  report.add_scenario_row(3, 3, 2, -1);
  report.add_host_row(1, 22, 4);
  report.add_host_row(7, 22, 4);
  EXPECT_STREQ(report.at(1)->path.c_str(), "Scenario.ConfigMode");
  EXPECT_EQ(report.at(1)->host, 2u);
  EXPECT_STREQ(report.at(2)->path.c_str(), "CommonHostProps.Host");
  EXPECT_EQ(report.at(2)->root_dir, -1);
  EXPECT_STREQ(report.at(3)->path.c_str(), "host row #7");
  scenario_conf_env().index_tables = nullptr;
}

TEST_F(conf_fixture_c, ItemTextAndResetAndEquality) {
  utl_stream_c text;
  vkf_item_c* mode = vkf_item_c::from(root()->first_child_item());
  EXPECT_STREQ(conf->get_item_text(mode, text), "data.ConfigMode => object.Scenario");
  vkf_conf_c other(new mixed_vkf_xml_tree_c(*conf->tree()));
  EXPECT_TRUE(conf->equals(&other));
  EXPECT_TRUE(conf->same_id(&other));
  EXPECT_FALSE(conf->check_vkf_validity(nullptr, nullptr));
  EXPECT_FALSE(conf->check_consistency(nullptr));
  mixed_vkf_xml_tree_c* fresh = other.reset_tree();
  EXPECT_EQ(fresh, other.tree());
  EXPECT_EQ(fresh->root(), nullptr);
  EXPECT_FALSE(conf->equals(&other));
}

struct object_case_s {
  const char* xml;
  bool ok;
  const char* label;
  int32_t code;  // -1 none
  const char* detail;
};

TEST(VkfChecks, ObjectContent) {
  const object_case_s cases[] = {
      {"<object label=\"A\" id=\"7\" status=\"True\" prompted=\"True\" to_keep=\"True\" external=\"\"/>", true,
       "A", -1, ""},
      {"<object label=\"A\" id=\"7\" colour=\"red\"/>", false, "A", 6, "colour"},
      {"<object label=\"A\"/>", false, "A", 8, ""},
      {"<object id=\"7\"/>", false, nullptr, 7, ""},
      {"<object label=\"A\" id=\"\"/>", false, "A", 5, "id"},
      {"<object/>", false, nullptr, 0, ""},
  };
  for (const object_case_s& c : cases) {
    vkf_conf_c conf;
    ASSERT_TRUE(conf.tree()->load_from_text((kDeclaration + std::string(c.xml)).c_str())) << c.xml;
    vkf_validity_c report;
    bool ok = !c.ok;
    int32_t id = 0;
    const char* label = conf._check_object_content_get_name(conf.tree()->root(), &ok, &report, &id);
    EXPECT_EQ(ok, c.ok) << c.xml;
    if (c.label) {
      EXPECT_STREQ(label, c.label) << c.xml;
    } else {
      EXPECT_EQ(label, nullptr) << c.xml;
    }
    if (c.code < 0) {
      EXPECT_EQ(report.count(), 0u) << c.xml;
      EXPECT_EQ(id, 7);
    } else {
      ASSERT_GE(report.count(), 1u) << c.xml;
      EXPECT_EQ(report.at(0)->code, c.code) << c.xml;
      EXPECT_STREQ(report.at(0)->detail.c_str(), c.detail) << c.xml;
    }
  }
}

struct data_case_s {
  const char* xml;
  bool strict;
  bool ok;
  int32_t code;
  const char* detail;
};

TEST(VkfChecks, DataContent) {
  const data_case_s cases[] = {
      {"<data label=\"P\" val=\"\" type=\"Number\"/>", true, true, -1, ""},
      {"<data label=\"P\" val=\"1\" type=\"Number\" to_keep=\"True\" is_equal=\"x\"/>", true, true, -1, ""},
      {"<data label=\"P\" val=\"1\" type=\"Number\" colour=\"red\"/>", true, false, 6, "colour"},
      {"<data label=\"P\" val=\"1\" type=\"Number\" colour=\"red\"/>", false, true, -1, ""},
      {"<data val=\"1\" type=\"Number\"/>", true, false, 9, ""},
      {"<data label=\"P\" type=\"Number\"/>", true, false, 10, ""},
      {"<data label=\"P\" val=\"1\"/>", true, false, 11, ""},
      {"<data label=\"P\" val=\"1\" type=\"\"/>", true, false, 5, "type"},
      {"<data/>", true, true, 0, ""},
  };
  for (const data_case_s& c : cases) {
    vkf_conf_c conf;
    ASSERT_TRUE(conf.tree()->load_from_text((kDeclaration + std::string(c.xml)).c_str())) << c.xml;
    vkf_validity_c report;
    const char* label = nullptr;
    const char* val = nullptr;
    const char* type = nullptr;
    const char* mandatory = nullptr;
    const char* kids = nullptr;
    const char* check_if = nullptr;
    bool limits = true;
    bool ok = conf._check_data_content(&report, conf.tree()->root(), c.strict, &label, &val, &type, &mandatory,
                                       &kids, &check_if, &limits);
    EXPECT_EQ(ok, c.ok) << c.xml;
    EXPECT_FALSE(limits);
    if (c.code < 0) {
      EXPECT_EQ(report.count(), 0u) << c.xml;
    } else {
      ASSERT_GE(report.count(), 1u) << c.xml;
      EXPECT_EQ(report.at(0)->code, c.code) << c.xml;
      EXPECT_STREQ(report.at(0)->detail.c_str(), c.detail) << c.xml;
    }
  }
  // The outputs, and the traces standing in for a report.
  vkf_conf_c conf;
  ASSERT_TRUE(conf.tree()->load_from_text(
      "<?xml version=\"1.0\"?><data label=\"P\" val=\"1\" type=\"Number\" mandatory=\"True\" check_kids_if_val=\"1\" check_if=\"X\" "
      "maximum=\"5\" prompted=\"False\"/>"));
  const char* label = nullptr;
  const char* val = nullptr;
  const char* type = nullptr;
  const char* mandatory = nullptr;
  const char* kids = nullptr;
  const char* check_if = nullptr;
  bool limits = false;
  EXPECT_TRUE(conf._check_data_content(nullptr, conf.tree()->root(), true, &label, &val, &type, &mandatory, &kids,
                                       &check_if, &limits));
  EXPECT_STREQ(label, "P");
  EXPECT_STREQ(val, "1");
  EXPECT_STREQ(type, "Number");
  EXPECT_STREQ(mandatory, "True");
  EXPECT_STREQ(kids, "1");
  EXPECT_STREQ(check_if, "X");
  EXPECT_TRUE(limits);
  vkf_conf_c bad;
  ASSERT_TRUE(bad.tree()->load_from_text("<?xml version=\"1.0\"?><data label=\"P\" mandatory=\"yes\"/>"));
  EXPECT_FALSE(bad._check_data_content(nullptr, bad.tree()->root(), true, &label, &val, &type, &mandatory, &kids,
                                       &check_if, &limits));
  EXPECT_EQ(mandatory, nullptr);
}

TEST(VkfValidity, RecordAndReportText) {
  load_test_messages(
      "\"IG00221\" \"Master\"\n\"IG00222\" \"Replica\"\n\"IG01373\" \"Scenario\"\n\"IG01374\" \"Root directory\"\n"
      "\"CV01348\" \"No attributes\"\n\"CV01351\" \"Missing required item\"\n");
  utl_stream_c text;
  vkf_validity_c::ch_data_s record(2, -1, "Scenario.ConfigMode", 3);
  EXPECT_STREQ(record.get_text(text), "Replica #2, Scenario.ConfigMode, Missing required item\n");

  vkf_validity_c report;
  report.add(0, 1, "RootDir", 0);
  report.set_detail("val");
  report.set_detail("");
  report.add_free_text(1, -1, "Scenario", "free words");
  utl_stream_c all;
  EXPECT_STREQ(report.get_text(all),
               "Scenario, Root directory #1, RootDir=>val, No attributes\n\n"
               "Master, Scenario, free words\n\n");
  vkf_validity_c::ch_data_s copy(*report.at(0));
  EXPECT_STREQ(copy.detail.c_str(), "val");
  vkf_validity_c::ch_data_s short_form("Scenario", 3);
  EXPECT_EQ(short_form.host, 0u);
  EXPECT_EQ(short_form.root_dir, -1);
  report.clear();
  EXPECT_EQ(report.count(), 0u);
  EXPECT_EQ(report.at(0), nullptr);
  report.set_detail("nothing to attach to");
}

TEST(VkfValidity, ShippedMessagesNameEveryFinding) {
  std::string shipped = std::string(HA_SOURCE_ROOT) + "/common/common1/utl/data/mess.txt";
  message_store_edit_c().clear();
  ASSERT_TRUE(message_store_c::load(shipped.c_str()));
  utl_stream_c fallback;
  ASSERT_TRUE(message_store_c::_find_message("EG00347", fallback));
  const char* ids[] = {"IG00221", "IG00222", "IG01373", "IG01374", "IR00584", "IR00585", "IR00586", "IR00587"};
  for (const char* id : ids) {
    utl_stream_c text;
    EXPECT_TRUE(message_store_c::_find_message(id, text)) << id;
    EXPECT_FALSE(text == fallback) << id;
  }
  for (int32_t code = 0; code <= 36; ++code) {
    if (code == 4 || code == 19 || code == 35 || code == 36) continue;  // no such finding
    utl_stream_c text;
    vkf_validity_c::code_text(code, text);
    EXPECT_TRUE(text.is_not_empty()) << code;
    EXPECT_FALSE(text == fallback) << code;
  }
  utl_stream_c line;
  utl_stream_c replica;
  utl_stream_c missing;
  message_store_c::_find_message("IG00222", replica);
  message_store_c::_find_message("CV01351", missing);
  vkf_validity_c::ch_data_s(2, -1, "Scenario.ConfigMode", 3).get_text(line);
  EXPECT_EQ(std::string(line.c_str()),
            std::string(replica.c_str()) + " #2, Scenario.ConfigMode, " + missing.c_str() + "\n");
}
