#include "scenario_conf/db_conf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scenario_conf/vkf_item.h"
#include "utl/array.h"

namespace {

std::unique_ptr<xml_tree_c> parse_db(const std::string& body) {
  auto tree = std::make_unique<xml_tree_c>();
  EXPECT_TRUE(tree->load_from_str(("<?xml version=\"1.0\"?>" + body).c_str())) << body;
  return tree;
}

std::string db_attr(const xml_item_c* item, const char* name) {
  const char* t = item ? item->attribute_text(name) : nullptr;
  return t ? t : "<none>";
}

std::unique_ptr<db_conf_c> load(const std::string& body) {
  auto tree = parse_db(body);
  auto db = std::make_unique<db_conf_c>();
  EXPECT_TRUE(db->load_from_item(tree->root()));
  return db;
}

const char* kSqlTree =
    "<data type=\"db_root\">"
    "<data type=\"dbinstance\" name=\"MAIN\">"
    "<data type=\"database\" name=\"Sales\" checked=\"False\"/>"
    "<data type=\"database\" name=\"Hr\"/>"
    "</data>"
    "<data type=\"dbinstance\" name=\"off\" checked=\"False\">"
    "<data type=\"database\" name=\"Hr\"/>"
    "</data>"
    "<data type=\"db_include_new_sql_dbs\" checked=\"False\"/>"
    "</data>";

}  // namespace

TEST(db_obj_test, attribute_readers) {
  struct case_s {
    const char* attrs;
    bool checked, visible, change_state;
    uint32_t bs;
    int32_t path_type, exch;
  };
  const case_s kCases[] = {
      {"", true, true, true, db_obj_bs_none, DB_PATH_OTHER, 5},
      {"checked=\"True\" visible=\"True\" change_state=\"True\" bs=\"1F\" path_type=\"dir\" val=\"0\"", true, true,
       true, 0x1F, DB_PATH_DIR, 0},
      {"checked=\"true\" visible=\"false\" change_state=\"no\" bs=\"FFFFFFFF\" path_type=\"file\" val=\"4\"", false,
       true, true, db_obj_bs_none, DB_PATH_FILE, 4},
      {"checked=\"False\" visible=\"False\" change_state=\"False\" bs=\"zz\" path_type=\"disk\" val=\"7\"", false,
       false, false, db_obj_bs_none, DB_PATH_DISK, 5},
      {"checked=\"\" bs=\"100000000\" path_type=\"reg_key\" val=\"-1\"", false, true, true, db_obj_bs_none,
       DB_PATH_REG_KEY, 5},
      {"path_type=\"sub_dir\" val=\"12\"", true, true, true, db_obj_bs_none, DB_PATH_SUB_DIR, 5},
  };
  for (const case_s& c : kCases) {
    auto tree = parse_db(std::string("<data ") + c.attrs + "/>");
    const xml_item_c* item = tree->root();
    EXPECT_EQ(db_obj_is_checked(item), c.checked) << c.attrs;
    EXPECT_EQ(db_obj_is_visible(item), c.visible) << c.attrs;
    EXPECT_EQ(db_obj_change_state(item), c.change_state) << c.attrs;
    EXPECT_EQ(db_obj_bs(item), c.bs) << c.attrs;
    EXPECT_EQ(db_obj_bs_unset(item), c.bs == db_obj_bs_none) << c.attrs;
    EXPECT_EQ(db_obj_path_type(item), c.path_type) << c.attrs;
    EXPECT_EQ(db_obj_exchange_version(item), c.exch) << c.attrs;
  }
  EXPECT_TRUE(db_obj_bs_unset(nullptr));
  EXPECT_EQ(db_obj_name(nullptr), nullptr);
}

TEST(db_obj_test, type_names_round_trip) {
  for (int32_t code = 0; code <= 32; ++code) {
    db_obj_c item;
    item.set_type(code, "title");
    if (code == DB_OBJ_VC_DB_ROOT || code == DB_OBJ_DB_EXCH_VER) {
      EXPECT_EQ(db_attr(&item, "type"), "title") << code;
      continue;
    }
    EXPECT_EQ(db_obj_type(&item), code) << db_attr(&item, "type");
  }
  db_obj_c outside;
  outside.set_type(33, "title");
  EXPECT_EQ(db_attr(&outside, "type"), "title");
  struct read_s {
    const char* name;
    int32_t code;
  };
  const read_s kReads[] = {{"vc_db_root", 27}, {"db_exch_ver", 28}, {"arch", 7},     {"virtualmachine", 21},
                           {"VIRTUALMACHINE", 21}, {"Database", 15},  {"unknown", 15}, {nullptr, 15}};
  for (const read_s& r : kReads) EXPECT_EQ(db_obj_type_by_name(r.name), r.code) << (r.name ? r.name : "null");
}

TEST(db_obj_test, setters_write_the_item_format) {
  db_obj_c item;
  EXPECT_STREQ(item.name(), "data");
  item.set_name("n");
  item.set_path("c:\\dir\\\\sub\\");
  item.set_link("c:\\l\\");
  item.set_iis_site_id("3");
  item.set_checked(false);
  item.set_change_state(true);
  item.set_bs(0xAB);
  item.set_path_type(DB_PATH_FILE);
  EXPECT_EQ(db_attr(&item, "name"), "n");
  EXPECT_EQ(db_attr(&item, "path"), "c:/dir/sub");
  EXPECT_EQ(db_attr(&item, "link"), "c:/l");
  EXPECT_EQ(db_attr(&item, "iis_site_id"), "3");
  EXPECT_EQ(db_attr(&item, "checked"), "False");
  EXPECT_EQ(db_attr(&item, "change_state"), "True");
  EXPECT_EQ(db_attr(&item, "bs"), "AB");
  EXPECT_EQ(db_attr(&item, "path_type"), "file");
  item.set_path_raw("c:\\raw\\");
  EXPECT_EQ(db_attr(&item, "path"), "c:\\raw\\");

  db_obj_c other;
  other.set_bs(db_obj_bs_none);
  other.set_path_type(DB_PATH_DISK);  // only dir and file are written
  EXPECT_EQ(db_attr(&other, "bs"), "<none>");
  EXPECT_EQ(db_attr(&other, "path_type"), "<none>");
  other.set_path_type(DB_PATH_DIR);
  EXPECT_EQ(db_attr(&other, "path_type"), "dir");

  xml_tree_attach(new db_obj_c(item, false), &other);
  db_obj_c deep(other, true), shallow(other, false);
  EXPECT_EQ(db_attr(deep.first_child_item(), "name"), "n");
  EXPECT_EQ(shallow.first_child_item(), nullptr);
  EXPECT_EQ(db_attr(&shallow, "path_type"), "dir");
}

TEST(db_obj_test, virtual_machine_and_sql_info_children) {
  auto vm = parse_db(
      "<data type=\"VirtualMachine\">"
      "<data type=\"vm_snapshot_path\"/>"
      "<data type=\"vm_snapshot_path\" path=\"/late\"/>"
      "<data type=\"vm_definition_path\" path=\"/def\"/>"
      "<data type=\"vm_VHD\"><data path=\"/d1\"/><data/><data path=\"/d2\"/></data>"
      "<data type=\"vm_VHD\"><data path=\"/d3\"/></data>"
      "</data>");
  EXPECT_STREQ(db_obj_vm_definition_path(vm->root()), "/def");
  EXPECT_EQ(db_obj_vm_snapshot_path(vm->root()), nullptr);  // the first such child has no path
  string_array_c paths;
  paths.add("stale");
  ASSERT_TRUE(db_obj_vm_disk_paths(vm->root(), paths));
  ASSERT_EQ(paths.count(), 3u);
  EXPECT_STREQ(paths.at(0), "/d1");
  EXPECT_STREQ(paths.at(2), "/d3");
  EXPECT_FALSE(db_obj_vm_disk_paths(vm->root()->first_child_item(), paths));
  EXPECT_EQ(paths.count(), 0u);

  auto sql = parse_db(
      "<data type=\"SQL_INFO\">"
      "<data instance=\"I\" db_name=\"D\" name=\"n\" path=\"c:\\db\\\">"
      "<data name=\"f1\" instance=\"I\" path=\"c:\\db\\f1.mdf\" bs=\"10\"/>"
      "<data name=\"f2\" instance=\"I\" path=\"c:\\db\\f2.ldf\"/>"
      "</data>"
      "<data instance=\"J\" db_name=\"E\"/>"
      "</data>");
  ptr_list_ct<db_obj_c::file_stream_s> records;
  EXPECT_EQ(db_obj_read_sql_info(sql->root(), records), 0);
  ASSERT_EQ(records.num(), 2u);
  db_obj_c::file_stream_s* first = records.first();
  EXPECT_STREQ(first->instance.c_str(), "I");
  EXPECT_STREQ(first->db_name.c_str(), "D");
  EXPECT_STREQ(first->path.c_str(), "c:/db");
  ASSERT_EQ(first->files.num(), 2u);
  EXPECT_STREQ(first->files.first()->path.c_str(), "c:/db/f1.mdf");
  EXPECT_EQ(first->files.first()->bs, 0x10u);
  EXPECT_EQ(first->files.last()->bs, db_obj_bs_none);
  EXPECT_EQ(records.last()->files.num(), 0u);
  records.remove_all();
  EXPECT_NE(db_obj_read_sql_info(sql->root()->first_child_item(), records), 0);
  EXPECT_EQ(records.num(), 0u);
}

TEST(db_conf_test, exchange_version_and_new_sql_databases) {
  struct case_s {
    const char* body;
    int32_t version;
    bool include_new;
  };
  const case_s kCases[] = {
      {"<data type=\"db_root\"/>", 5, true},
      {"<data type=\"db_root\"><data type=\"db_exch_ver\" val=\"7\"/></data>", 5, true},
      {"<data type=\"db_root\"><data><data type=\"db_exch_ver\" val=\"3\"/></data>"
       "<data type=\"db_exch_ver\" val=\"1\"/></data>",
       3, true},
      {"<data type=\"db_root\"><data type=\"db_include_new_sql_dbs\" checked=\"true\"/>"
       "<data type=\"db_include_new_sql_dbs\" checked=\"True\"/></data>",
       5, false},
      {"<data type=\"db_root\"><data type=\"db_include_new_sql_dbs\"/></data>", 5, true},
  };
  for (const case_s& c : kCases) {
    auto db = load(c.body);
    EXPECT_EQ(db->get_exchange_version(), c.version) << c.body;
    EXPECT_EQ(db->include_new_sql_dbs(), c.include_new) << c.body;
  }
}

TEST(db_conf_test, sql_database_checked_state) {
  auto db = load(kSqlTree);
  struct case_s {
    uint32_t application;
    const char* instance;
    const char* database;
    bool checked;
  };
  const case_s kCases[] = {
      {4, "main", "sales", false},   // unchecked database, names without regard to case
      {4, "MAIN", "Hr", true},       // no "checked": checked
      {4, "MAIN", "missing", true},  // missing database counts as checked
      {4, "absent", "Hr", true},     // missing instance counts as checked
      {4, "off", "Hr", false},       // unchecked instance
      {1, "MAIN", "Hr", false},      // only for SQL
  };
  for (const case_s& c : kCases)
    EXPECT_EQ(db->is_sql_database_checked(c.application, c.instance, c.database, nullptr), c.checked)
        << c.instance << "/" << c.database << " app " << c.application;
  db_conf_c empty;
  EXPECT_TRUE(empty.is_sql_database_checked(4, "MAIN", "Sales", nullptr));

  array_ct<db_obj_c> found;
  db->collect_objects_by_type(found, DB_OBJ_DATABASE, nullptr, false);
  EXPECT_EQ(found.count(), 3u);
  array_ct<db_obj_c> checked;
  db->collect_objects_by_type(checked, DB_OBJ_DATABASE, nullptr, true);
  ASSERT_EQ(checked.count(), 2u);
  EXPECT_EQ(db_attr(checked.at(0), "name"), "Hr");
}

TEST(db_conf_test, loading_from_scenario_items) {
  auto scenario = parse_db(
      "<object label=\"Scenario\" id=\"1\">"
      "<object id=\"6799\" label=\"db\" external=\"True\">"
      "<data type=\"db_root\" name=\"root\"><data type=\"dbinstance\" name=\"A\"/></data>"
      "<data type=\"db_root\" name=\"second\"/>"
      "</object>"
      "<object id=\"6798\" label=\"other\"><data type=\"db_root\" name=\"inner\"/></object>"
      "<object id=\"06799\" label=\"db\"><data type=\"db_root\" name=\"padded\"/></object>"
      "</object>");
  xml_item_c* db_object = scenario->root()->first_child_item();
  db_conf_c db;
  ASSERT_TRUE(db.load_from_item(db_object));
  ASSERT_TRUE(db.tree().root());
  EXPECT_EQ(db_attr(db.tree().root(), "name"), "root");
  EXPECT_EQ(db_attr(db.tree().root()->first_child_item(), "name"), "A");
  EXPECT_NE(static_cast<xml_item_c*>(db.tree().root()), db_object->first_child_item());  // a copy

  // Any other element is taken itself.
  xml_item_c* other = db_object->next_sibling_item();
  ASSERT_TRUE(db.load_from_item(other));
  EXPECT_EQ(db_attr(db.tree().root(), "id"), "6798");

  // The id is read as a number.
  ASSERT_TRUE(db.load_from_item(other->next_sibling_item()));
  EXPECT_EQ(db_attr(db.tree().root(), "name"), "padded");

  EXPECT_FALSE(db.load_from_item(nullptr));
  EXPECT_EQ(db.tree().root(), nullptr);

  // Through the registry, as the scenario side makes it.
  std::unique_ptr<conf_c> made(conf_object_creator_c::create_by_id(6799, db_object));
  auto* from_registry = dynamic_cast<db_conf_c*>(made.get());
  ASSERT_TRUE(from_registry);
  EXPECT_EQ(db_attr(from_registry->tree().root(), "name"), "root");
  // Equal by id whatever the trees hold; the checks always pass.
  EXPECT_TRUE(from_registry->same_id(&db));
  EXPECT_TRUE(from_registry->check_consistency(nullptr));
  EXPECT_TRUE(from_registry->check_vkf_validity(nullptr, nullptr));
}

TEST(db_conf_test, scenario_item_text_and_attachment_round_trip) {
  auto db = load(kSqlTree);
  std::unique_ptr<xml_item_c> item(db->make_scenario_item());
  ASSERT_TRUE(item);
  EXPECT_STREQ(item->name(), "object");
  EXPECT_EQ(db_attr(item.get(), "id"), "6799");
  EXPECT_EQ(db_attr(item.get(), "label"), "db");
  const xml_item_c* copy = item->first_child_item();
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->next_sibling_item());
  EXPECT_EQ(dynamic_cast<const db_obj_c*>(copy), nullptr);  // plain XML items
  EXPECT_EQ(dynamic_cast<const vkf_item_c*>(copy), nullptr);
  EXPECT_EQ(db_attr(copy->first_child_item(), "name"), "MAIN");

  // The made item loads back into an equal tree.
  db_conf_c back;
  ASSERT_TRUE(back.load_from_item(item.get()));
  utl_stream_c a, b;
  EXPECT_STREQ(back.get_text(a), db->get_text(b));
  EXPECT_EQ(std::string(a.c_str()).rfind("<?xml", 0), 0u);

  xml_tree_c target(new xml_item_c("stale"));
  set_db_tree_text(target, *db);
  ASSERT_TRUE(target.root());
  EXPECT_EQ(db_attr(target.root(), "type"), "db_root");

  auto holder = parse_db("<object id=\"6799\" label=\"db\"><data name=\"first\"/></object>");
  EXPECT_TRUE(attach_db_tree_to_item(*db, holder->root()));
  EXPECT_EQ(db_attr(holder->root()->first_child_item()->next_sibling_item(), "type"), "db_root");
  db_conf_c empty;
  EXPECT_FALSE(attach_db_tree_to_item(empty, holder->root()));

  // Import: the item's first child, or the item itself; a held root stays.
  db_conf_c imported;
  EXPECT_TRUE(db_tree_import_item(imported, holder->root(), false));
  EXPECT_EQ(db_attr(imported.tree().root(), "name"), "first");
  EXPECT_TRUE(db_tree_import_item(imported, holder->root()->last_child() ? holder->root() : nullptr, true));
  EXPECT_EQ(db_attr(imported.tree().root(), "name"), "first");
  db_conf_c whole;
  EXPECT_TRUE(db_tree_import_item(whole, holder->root(), true));
  EXPECT_EQ(db_attr(whole.tree().root(), "id"), "6799");
  auto leaf = parse_db("<data/>");
  EXPECT_FALSE(db_tree_import_item(whole, leaf->root(), false));

  utl_stream_c text(a);
  db_conf_c from_text;
  ASSERT_TRUE(from_text.load_from_text(text));
  EXPECT_EQ(text.length(), 0u);
  EXPECT_EQ(db_attr(from_text.tree().root(), "type"), "db_root");
  utl_stream_c junk("not xml", 7);
  EXPECT_FALSE(from_text.load_from_text(junk));
  EXPECT_EQ(from_text.tree().root(), nullptr);
}
