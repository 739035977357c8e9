// The management service's own discovery over the host's registry and its
// installation directory; the FILESTREAM directory check over hand-made trees.
#include "application_discovery/zk_cs_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "application_discovery/mssql_discovery.h"
#include "platform/host_root.h"
#include "reg_value_fixture.h"
#include "scenario_conf/db_conf.h"
#include "utl/message_store.h"
#include "utl/xml_tree.h"

namespace {

const std::u16string zk_cs_test_key = u"SOFTWARE\\QV\\Keldrane TDX\\Manager";

void zk_cs_put_dir(const std::u16string& key, const std::u16string& dir) {
  ASSERT_TRUE(ha_test::reg_put(key.c_str(), u"Install_Dir", plat::REG_SZ, dir.c_str(),
                               uint32_t((dir.size() + 1) * 2)));
}

// One element a line, attributes in their written order.
std::vector<std::string> zk_cs_elements(const std::string& xml) {
  std::vector<std::string> out;
  size_t at = xml.find('<');
  while (at != std::string::npos) {
    const size_t next = xml.find('<', at + 1);
    std::string e = xml.substr(at, next == std::string::npos ? std::string::npos : next - at);
    while (!e.empty() && (e.back() == '\n' || e.back() == '\t' || e.back() == ' ')) e.pop_back();
    if (e.rfind("<?", 0) != 0 && e.rfind("</", 0) != 0) out.push_back(e);
    at = next;
  }
  return out;
}

class zk_cs_discovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    const std::string dir = plat::host_root() + "/drives/C/CS";
    plat::make_dirs(dir + "/vq_scenarios");
    plat::make_dirs(dir + "/x.cfg");
    for (const char* f : {"a.CFG", "a.cfg.bak", "noext", "ws.config", "run.tlog"}) std::ofstream(dir + "/" + f) << "x";
  }
  std::vector<std::string> discover(int32_t product, bool is_ar, bool reg_synchro) {
    zk_cs_discovery_c d;
    utl_stream_c out;
    EXPECT_TRUE(d.fetch_db_info(nullptr, nullptr, nullptr, nullptr, product, is_ar, reg_synchro, out));
    return zk_cs_elements(out.c_str());
  }
};

}  // namespace

TEST(zk_cs_names, extensions_compared_from_the_last_dot_ignoring_case) {
  const struct {
    const char* name;
    const char* ext;
    bool equal;
  } cases[] = {{"a.CFG", ".cfg", true},  {"a.cfg.bak", ".cfg", false}, {"noext", ".cfg", false},
               {".cfg", ".cfg", true},   {"a.", ".", true},           {nullptr, ".cfg", false},
               {"a.cfg", nullptr, false}, {"a.tlog", ".TLOG", true},   {"dir.d/a", ".d/a", true}};
  for (const auto& c : cases)
    EXPECT_EQ(zk_cs_c::_is_eq_extention(c.name, c.ext), c.equal) << (c.name ? c.name : "(null)");
}

TEST_F(zk_cs_discovery, tree_in_the_attribute_order_of_each_node) {
  zk_cs_put_dir(zk_cs_test_key, u"C:\\CS\\");
  ASSERT_TRUE(ha_test::reg_put((zk_cs_test_key + u"\\data").c_str(), u"x", plat::REG_SZ, u"", 2));
  const std::vector<std::string> got = discover(0, false, true);
  ASSERT_GE(got.size(), 7u);
  const std::vector<std::string> head = {
      "<data type=\"db_root\" name=\"cs_doc_root\" checked=\"True\" change_state=\"False\" visible=\"True\">",
      "<data name=\"QVKeldraneTDXManager\" type=\"dbinstance\" path=\"\" path_type=\"dir\" checked=\"True\" "
      "change_state=\"True\" visible=\"True\">",
      "<data name=\"cs_reg_root\" type=\"db_root\" path=\"\" visible=\"True\" checked=\"True\" path_type=\"reg_key\" "
      "change_state=\"True\">",
      "<data name=\"cs_sbp_idx\" type=\"node\" path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\QV\\Keldrane TDX\\Manager\\data\" "
      "visible=\"False\" checked=\"True\" path_type=\"reg_key\" change_state=\"True\"/>",
      "<data name=\"cs_dir_root\" type=\"db_root\" path=\"C:/CS\" path_type=\"dir\" visible=\"True\" checked=\"True\" "
      "change_state=\"True\">",
      "<data name=\"Scenarios\" type=\"node\" path=\"C:/CS/vq_scenarios\" visible=\"True\" checked=\"True\" "
      "path_type=\"sub_dir\" change_state=\"True\"/>",
      "<data name=\"Templates\" type=\"node\" path=\"C:/CS/vq_templates\" checked=\"True\" visible=\"True\" "
      "path_type=\"sub_dir\" change_state=\"True\"/>",
      "<data name=\"Reports\" type=\"node\" path=\"C:/CS/reports\" visible=\"True\" checked=\"True\" "
      "path_type=\"sub_dir\" change_state=\"True\"/>"};
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(i < got.size() ? got[i] : "", head[i]) << i;
  // The offered files, in listing order: only the three extensions, no directory.
  std::vector<std::string> files(got.begin() + std::min(got.size(), head.size()), got.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "<data name=\"a.CFG\" type=\"file\" path=\"C:/CS/a.CFG\" path_type=\"file\" checked=\"True\" "
                       "change_state=\"True\" visible=\"True\"/>",
                       "<data name=\"run.tlog\" type=\"file\" path=\"C:/CS/run.tlog\" path_type=\"file\" "
                       "checked=\"True\" change_state=\"True\" visible=\"True\"/>",
                       "<data name=\"ws.config\" type=\"file\" path=\"C:/CS/ws.config\" path_type=\"file\" "
                       "checked=\"True\" change_state=\"True\" visible=\"True\"/>"}));
  // Locked: every change_state below the root False, the root's stays False.
  for (const auto& [product, is_ar] : std::vector<std::pair<int32_t, bool>>{{1, false}, {0, true}})
    for (const std::string& e : discover(product, is_ar, true))
      EXPECT_EQ(e.find("change_state=\"True\""), std::string::npos) << e;
}

TEST_F(zk_cs_discovery, registry_roads_and_their_error_nodes) {
  // Missing: the error node, still true, nothing else below the instance.
  {
    const std::vector<std::string> got = discover(0, false, true);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], "<data name=\"The installation directory of the management service cannot be read from the "
                      "registry\" type=\"error_msg\" checked=\"False\" change_state=\"False\"/>");
    zk_cs_discovery_c d;
    utl_stream_c reason;
    int16_t version = 7;
    EXPECT_FALSE(d.is_appl_installed(reason, version));
    EXPECT_STREQ(reason.c_str(), "The management service is not installed on the Replica");
    EXPECT_EQ(version, 7);
  }
  // In the 32-bit view only, without its trailing backslash: the folders
  // directly appended; no data key: its error node; no registry branch
  // without reg_synchro.
  zk_cs_put_dir(u"SOFTWARE\\WOW6432Node\\QV\\Keldrane TDX\\Manager", u"C:\\CS");
  utl_stream_c dir;
  ASSERT_TRUE(zk_cs_c::get_cs_path(dir));
  EXPECT_STREQ(dir.c_str(), "C:\\CS");
  std::vector<std::string> got = discover(0, false, true);
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got[3].rfind("<data name=\"The data key of the management service cannot be opened: ", 0), 0u) << got[3];
  EXPECT_NE(got[3].find("type=\"error_msg\" checked=\"False\" change_state=\"False\"/>"), std::string::npos);
  EXPECT_NE(got[5].find("path=\"C:/CSvq_scenarios\""), std::string::npos) << got[5];
  got = discover(0, false, false);
  for (const std::string& e : got) EXPECT_EQ(e.find("cs_reg_root"), std::string::npos);
  // A directory of no volume of the host is not listed.
  zk_cs_put_dir(zk_cs_test_key, u"/etc");
  got = discover(0, false, false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "<data name=\"The installation directory /etc of the management service is on no volume of this "
                    "host\" type=\"error_msg\" checked=\"False\" change_state=\"False\"/>");
  // A value longer than its 1024 units is not read at all.
  zk_cs_put_dir(zk_cs_test_key, u"C:\\" + std::u16string(1100, u'a'));
  EXPECT_FALSE(zk_cs_c::get_cs_path(dir));
  EXPECT_STREQ(dir.c_str(), "");
}

namespace {

// A tree of instances with databases whose file nodes carry the paths.
xml_item_c* zk_cs_fs_tree(const std::vector<std::pair<std::string, std::vector<std::string>>>& dbs) {
  auto* root = new xml_item_c("data");
  root->set_attribute("type", "db_root");
  auto* inst = new xml_item_c("data");
  inst->set_attribute("name", "H\\I");
  inst->set_attribute("type", "dbinstance");
  xml_tree_attach(inst, root);
  auto* failed = new xml_item_c("data");
  failed->set_attribute("name", "H\\DOWN");
  failed->set_attribute("type", "dbinstance");
  auto* err = new xml_item_c("data");
  err->set_attribute("name", "C:/x/y.mdf");
  err->set_attribute("type", "error_msg");
  err->set_attribute("path", "C:/x/y.mdf");
  xml_tree_attach(err, failed);
  xml_tree_attach(failed, root);
  for (const auto& [name, paths] : dbs) {
    auto* db = new xml_item_c("data");
    db->set_attribute("name", name.c_str());
    db->set_attribute("type", "database");
    auto* group = new xml_item_c("data");
    group->set_attribute("name", "Data Files");
    group->set_attribute("type", "tbs");
    for (const std::string& p : paths) {
      auto* f = new xml_item_c("data");
      f->set_attribute("name", "f");
      if (!p.empty()) f->set_attribute("path", p.c_str());
      xml_tree_attach(f, group);
    }
    xml_tree_attach(group, db);
    xml_tree_attach(db, inst);
  }
  return root;
}

db_obj_c::file_stream_s* zk_cs_fs_record(const char* db, const char* name, const char* path) {
  auto* r = new db_obj_c::file_stream_s();
  r->instance << "H\\I";
  r->db_name << db;
  r->name << name;
  r->path << path;
  return r;
}

}  // namespace

TEST(mssql_fs_check, overlaps_and_the_information_node_read_back) {
  // No containers: the information node alone.
  {
    std::unique_ptr<xml_item_c> root(zk_cs_fs_tree({{"a", {"D:/SQL/Data/db.mdf"}}}));
    mssql_fs_records_t none;
    check_fs_directories(root.get(), none);
    add_fs_info_node(root.get(), none);
    const xml_item_c* info = root->first_child_item()->next_sibling_item()->next_sibling_item();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->attribute_text("type"), "sql_info");
    EXPECT_STREQ(info->attribute_text("checked"), "False");
    EXPECT_EQ(info->first_child_item(), nullptr);
  }
  const struct {
    const char* fs_path;
    std::vector<std::string> files;
    std::vector<std::string> overlaps;  // "db|dir|bs"
  } cases[] = {
      {"D:\\SQL\\Data\\FS", {"D:\\SQL\\Data\\db.mdf"}, {"a|D:/SQL/Data|2"}},
      // No directory boundary: Data2 overlaps Data.
      {"D:/SQL/Data2/FS", {"D:/SQL/Data/db.mdf", "d:/sql/DATA/log.ldf"}, {"a|D:/SQL/Data|2"}},
      {"D:/SQL", {"D:/SQL/Data/db.mdf"}, {"a|D:/SQL/Data|1"}},
      {"", {"/top.mdf"}, {"a||0"}},
      {"E:/Other", {"D:/SQL/Data/db.mdf", "nodir.mdf", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fs_path);
    std::unique_ptr<xml_item_c> root(zk_cs_fs_tree({{"a", c.files}}));
    mssql_fs_records_t records;
    records.append(zk_cs_fs_record("a", "fs1", c.fs_path));
    check_fs_directories(root.get(), records);
    std::vector<std::string> got;
    for (db_obj_c::conflict_db_s* f = records.first()->files.first(); f; f = records.first()->files.next(f))
      got.push_back(std::string(f->name.c_str()) + "|" + f->path.c_str() + "|" + std::to_string(f->bs));
    EXPECT_EQ(got, c.overlaps);
    // Written and read back by the scenario configuration's reader: the same records.
    add_fs_info_node(root.get(), records);
    ptr_list_ct<db_obj_c::file_stream_s> back;
    const xml_item_c* node = root->first_child_item();
    while (node->next_sibling_item()) node = node->next_sibling_item();
    ASSERT_EQ(db_obj_read_sql_info(node, back), 0);
    ASSERT_EQ(back.num(), 1u);
    EXPECT_STREQ(back.first()->name.c_str(), "fs1");
    EXPECT_STREQ(back.first()->instance.c_str(), "H\\I");
    EXPECT_EQ(back.first()->files.num(), records.first()->files.num());
    for (db_obj_c::conflict_db_s *a = records.first()->files.first(), *b = back.first()->files.first(); a && b;
         a = records.first()->files.next(a), b = back.first()->files.next(b)) {
      EXPECT_STREQ(a->path.c_str(), b->path.c_str());
      EXPECT_EQ(a->bs, b->bs);
      EXPECT_STREQ(a->instance.c_str(), b->instance.c_str());
    }
    back.remove_all();
    records.remove_all();
  }
  // An overlap without "bs" reads back as not known.
  const char* text = "<?xml version=\"1.0\"?><data type=\"sql_info\"><data name=\"fs\" type=\"fs_info\" instance=\"I\" db_name=\"d\" "
                     "path=\"D:/FS\"><data name=\"d\" type=\"db_info\" instance=\"I\" path=\"D:/x\"/></data></data>";
  db_conf_c tree;
  utl_stream_c in;
  in << text;
  ASSERT_TRUE(tree.load_from_text(in));
  ptr_list_ct<db_obj_c::file_stream_s> back;
  ASSERT_EQ(db_obj_read_sql_info(tree.tree().root(), back), 0);
  ASSERT_EQ(back.num(), 1u);
  EXPECT_EQ(back.first()->files.first()->bs, db_obj_bs_none);
  back.remove_all();
}
