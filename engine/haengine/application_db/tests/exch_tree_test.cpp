// The Exchange database trees of the HA information, 2000 to 2007 and 2010,
// against golden files; the DNS-redirection setting; and the record cut
// down to what a tree selects.
#include "application_db/exch_db_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_root_fixture.h"
#include "scenario_conf/db_conf.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace {

void exch_add_store(ex2k_storage_group_c& g, const char* name, bool mailbox, const char* edb, const char* stm) {
  auto s = g.new_store();
  s->cn_name = name;
  s->private_mdb = mailbox;
  s->edb_file = edb;
  s->slv_file = stm;
  g.stores.emplace_back(name, std::move(s));
}

ex2k_storage_group_c& exch_add_group(ex2k_ad_info_c& info, const char* name, const char* prefix, const char* logs) {
  auto g = info.new_storage_group();
  g->cn_name = name;
  g->base_name = prefix;
  g->log_file_path = logs;
  g->system_path = std::string(logs) + "\\sys\\";
  info.storage_groups.emplace_back(prefix, std::move(g));
  return *info.storage_groups.back().second;
}

// EXCH1 with a storage group of two stores and one whose prefix does not
// read as a number.
void exch_fill_2003(ex2k_ad_info_c& info, const char* serial) {
  info.cn_name = "EXCH1";
  info.serial_number = serial;
  info.info_store_name = "InformationStore";
  ex2k_storage_group_c& first = exch_add_group(info, "First Storage Group", "E0A", "D:\\SG1");
  exch_add_store(first, "Mailbox Store (EXCH1)", true, "D:\\SG1\\priv1.edb", "D:\\SG1\\priv1.stm");
  exch_add_store(first, "Public Folder Store (EXCH1)", false, "D:\\SG1\\pub1.edb", "D:\\SG1\\pub1.stm");
  ex2k_storage_group_c& odd = exch_add_group(info, "Odd", "Ezz", "D:\\Odd");
  exch_add_store(odd, "S", true, "D:\\Odd\\s.edb", "");
}

void exch_fill_2010(ex2k_ad_info_c& info) {
  info.cn_name = "EXCH10";
  info.serial_number = "Version 14.2 (Build 247.5)";
  info.info_store_name = "Databases";
  ex2k_storage_group_c& db1 = exch_add_group(info, "Mailbox Database 1", "E00", "E:\\DB1\\Logs");
  exch_add_store(db1, "Mailbox Database 1", true, "E:\\DB1\\db1.edb", "");
  ex2k_storage_group_c& pf = exch_add_group(info, "Public Folder Database", "E02", "E:\\PF\\Logs");
  exch_add_store(pf, "Public Folder Database", false, "E:\\PF\\pf.edb", "");
}

std::string exch_tree_text(db_conf_c& tree) {
  utl_stream_c text;
  tree.get_text(text);
  return text.c_str() ? text.c_str() : "";
}

std::string exch_golden(const std::string& name) {
  std::ifstream in(std::string(EXCH_TREE_GOLDEN_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class exch_tree_test : public host_root_fixture {
 protected:
  void set_cfg(const std::string& text) {
    const std::string path = _root + "/haengine.cfg";
    std::ofstream(path) << text;
    ASSERT_TRUE(_cfg.read_this(path.c_str(), nullptr, true));
  }
  cfg_file_c _cfg;
};

}  // namespace

TEST_F(exch_tree_test, trees_of_each_generation_against_golden_files) {
  struct case_s {
    const char* golden;
    const char* serial;  // null: the 2010 record
    int32_t product;
    bool it_is_ar;
  };
  const case_s cases[] = {
      {"exch_2003_open.xml", "Version 6.5 (Build 7638.2)", 0, false},
      {"exch_2003_locked.xml", "Version 6.5 (Build 7638.2)", 1, false},
      {"exch_2007_ar.xml", "Version 8.1 (Build 240.6)", 0, true},
      {"exch_2010.xml", nullptr, 0, false},
  };
  for (const case_s& c : cases) {
    ex2k_ad_info_c info;
    db_conf_c tree;
    tree.tree().add_child(new db_obj_c("left_over"), nullptr, true);
    if (c.serial) {
      exch_fill_2003(info, c.serial);
      build_ex2k_tree(tree, &info, c.product, c.it_is_ar);
    } else {
      exch_fill_2010(info);
      build_ex14_tree(tree, &info, ex2k_redirect_dns_disabled(info.get_exchange_version_class(), false), c.product,
                      c.it_is_ar);
    }
    const std::string text = exch_tree_text(tree);
    if (std::getenv("EXCH_WRITE_GOLDEN")) std::ofstream(std::string(EXCH_TREE_GOLDEN_DIR) + "/" + c.golden) << text;
    EXPECT_EQ(text, exch_golden(c.golden)) << c.golden;
    EXPECT_EQ(tree.get_exchange_version(), info.get_exchange_version_class()) << c.golden;
  }
  db_conf_c untouched;
  build_ex2k_tree(untouched, nullptr, 0, false);
  build_ex14_tree(untouched, nullptr, true, 0, false);
  EXPECT_EQ(untouched.tree().root(), nullptr);
}

TEST_F(exch_tree_test, redirection_of_a_2010_host_follows_the_engine_setting) {
  struct case_s {
    const char* setting;  // null: no key
    int version;
    bool disabled;
  };
  const case_s cases[] = {{nullptr, 3, true}, {"false", 3, false}, {"FALSE", 3, false}, {"No", 3, true},
                          {"False", 2, false}, {nullptr, 4, false}};
  for (const case_s& c : cases) {
    set_cfg(c.setting ? std::string("ExDisableRedirectDNS = ") + c.setting + "\n" : std::string("Other = 1\n"));
    EXPECT_EQ(ex2k_redirect_dns_disabled(c.version, false), c.disabled)
        << (c.setting ? c.setting : "none") << " " << c.version;
    if (c.version != 3) EXPECT_TRUE(ex2k_redirect_dns_disabled(c.version, true));  // kept as it was
  }
}

TEST_F(exch_tree_test, the_record_keeps_only_what_the_tree_selects) {
  // Groups E00, E02, E0A; the tree selects E02 ("bs" 02) with one store
  // unchecked, and E0A unchecked.
  const std::string tree_text =
      "<?xml version=\"1.0\"?><data type=\"dbinstance\" name=\"Microsoft Exchange Server\">"
      "<data type=\"database\" name=\"EXCH1\"><data type=\"ex2k_info_store_root\" name=\"IS\">"
      "<data type=\"ex2k_info_store\" name=\"G2\" bs=\"02\" checked=\"True\">"
      "<data type=\"title\" name=\"keep\" checked=\"True\"/><data type=\"title\" name=\"DROP\" checked=\"False\"/>"
      "<data type=\"title\" name=\"nochecked\"/><data type=\"title\"/></data>"
      "<data type=\"ex2k_info_store\" name=\"G10\" bs=\"A\" checked=\"False\"/>"
      "</data></data></data>";
  for (bool groups_only : {false, true}) {
    ex2k_ad_info_c info;
    exch_add_group(info, "G0", "E00", "D:\\0");
    ex2k_storage_group_c& g2 = exch_add_group(info, "G2", "E02", "D:\\2");
    for (const char* s : {"Keep", "drop", "nochecked", "unnamed"}) exch_add_store(g2, s, true, "x.edb", "");
    exch_add_group(info, "G10", "E0A", "D:\\A");
    exch_add_group(info, "short", "E", "D:\\E");
    db_conf_c tree;
    utl_stream_c t;
    t << tree_text.c_str();
    ASSERT_TRUE(tree.load_from_text(t));
    ex2k_uncheck_items_by_db_tree(&info, &tree, groups_only);
    ASSERT_EQ(info.storage_groups.size(), 1u) << groups_only;
    EXPECT_EQ(info.storage_groups[0].first, "E02");
    std::vector<std::string> stores;
    for (const auto& [name, s] : info.storage_groups[0].second->stores) stores.push_back(name);
    EXPECT_EQ(stores, groups_only ? (std::vector<std::string>{"Keep", "drop", "nochecked", "unnamed"})
                                  : (std::vector<std::string>{"Keep", "nochecked"}));
  }
  ex2k_ad_info_c info;
  exch_add_group(info, "G0", "E00", "D:\\0");
  ex2k_uncheck_items_by_db_tree(&info, nullptr, false);
  ex2k_uncheck_items_by_db_tree(nullptr, nullptr, false);
  EXPECT_EQ(info.storage_groups.size(), 1u);
}

TEST(exch_log_prefix, OnlyHexadecimalDigitsAfterTheLetterCount) {
  const std::pair<const char*, int64_t> cases[] = {
      {"E0A", 10},  {"E00", 0},    {"EFFFFFFFE", 0xFFFFFFFEll}, {"EFFFFFFFF", -1}, {"E", -1},   {"", -1},
      {"Exy", -1},  {"E 0A", -1},  {"E0x1A", -1},               {"E-1", -1},       {"E+1", -1},
  };
  for (const auto& [prefix, number] : cases) EXPECT_EQ(ex2k_log_prefix_number(prefix), number) << prefix;
  EXPECT_EQ(ex2k_log_prefix_number(std::string("E1\0" "2", 3)), -1);  // a NUL inside the text
}
