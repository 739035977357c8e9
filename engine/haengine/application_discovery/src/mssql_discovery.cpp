#include "application_discovery/mssql_discovery.h"

#include <strings.h>

#include <cstdint>
#include <memory>
#include <string>

#include "application_db/sqlmng.h"
#include "application_db/wsql_wrapper.h"
#include "application_discovery/discovery_tree.h"
#include "application_discovery/sql_db.h"
#include "mtk/mix.h"
#include "platform/last_error.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace {

// Texts written into a node are cut to this many bytes, as the model cuts
// what it reads.
constexpr size_t mssql_text_limit = 260;

std::string mssql_bounded(const char* text) {
  std::string s = text ? text : "";
  if (s.size() > mssql_text_limit) s.resize(mssql_text_limit);
  return s;
}

void mssql_flag(xml_item_c* node, const char* name, bool on) { node->set_attribute(name, on ? mix_n::True : mix_n::False); }

db_obj_c* mssql_append(xml_item_c* parent, db_obj_c* node) {
  xml_tree_attach(node, parent);
  return node;
}

void mssql_error_node(xml_item_c* instance, const char* text) {
  db_obj_c* e = mssql_discovery_c::_create_xml_node(nullptr, disc_tree_n::kind_error_msg, text);
  mssql_append(instance, e);
}

void mssql_unselect(xml_item_c* instance, bool lock) {
  mssql_flag(instance, "checked", false);
  if (lock) mssql_flag(instance, "change_state", false);
}

// A folder node ("Data Files", "Transaction Log", "FILESTREAM Path") or a
// file below one: checked and visible unless tempdb, locked by the rule.
void mssql_file_flags(xml_item_c* node, bool tempdb, bool locked) {
  mssql_flag(node, "checked", !tempdb);
  mssql_flag(node, "change_state", !locked);
  mssql_flag(node, "visible", !tempdb);
}

struct mssql_walk_s {
  const char* user;
  const char* password;
  bool locked;
  int32_t product;
  bool it_is_ar;
  mssql_fs_records_t* records;
};

// The nodes of one readable, non-snapshot database.
void mssql_write_files(xml_item_c* db_node, sql_db_c& db, const char* instance, const mssql_walk_s& w,
                       bool tempdb) {
  db_obj_c* data = mssql_append(db_node, mssql_discovery_c::_create_xml_node(nullptr, disc_tree_n::kind_tbs,
                                                                            "Data Files"));
  mssql_file_flags(data, tempdb, w.locked);
  for (auto& group : *db.get_tbs_list()) {
    for (auto& file : *group->get_file_list()) {
      db_obj_c* f = mssql_append(data, mssql_discovery_c::_create_xml_node(file.get(), disc_tree_n::kind_container,
                                                                          nullptr));
      mssql_file_flags(f, tempdb, w.locked);
      f->set_attribute("link", mssql_bounded(group->get_name()).c_str());
    }
  }
  db_obj_c* logs = mssql_append(db_node, mssql_discovery_c::_create_xml_node(nullptr, disc_tree_n::kind_log,
                                                                            "Transaction Log"));
  mssql_file_flags(logs, tempdb, w.locked);
  for (auto& file : *db.get_log_list()) {
    db_obj_c* f =
        mssql_append(logs, mssql_discovery_c::_create_xml_node(file.get(), disc_tree_n::kind_log, nullptr));
    mssql_file_flags(f, tempdb, w.locked);
  }
  if (db.get_fs_level() < 1 || db.get_fs_list().empty()) return;
  db_obj_c* fs = mssql_append(db_node, mssql_discovery_c::_create_xml_node(nullptr, disc_tree_n::kind_log,
                                                                          "FILESTREAM Path"));
  mssql_file_flags(fs, tempdb, w.locked);
  for (auto& file : db.get_fs_list()) {
    db_obj_c* f = mssql_append(fs, mssql_discovery_c::_create_xml_node(file.get(), disc_tree_n::kind_log, nullptr));
    mssql_file_flags(f, tempdb, w.locked);
    auto* record = new db_obj_c::file_stream_s();
    record->instance << instance;
    record->db_name << mssql_bounded(db.get_name()).c_str();
    record->name << mssql_bounded(file->get_name()).c_str();
    // The path as converted, before the node's standard form.
    std::string path = file->get_path();
    if (!path.empty()) disc_tree_n::long_path(path);
    record->path << path.c_str();
    w.records->append(record);
  }
}

// A snapshot's sparse files under "Data Files", each named by the snapshot.
void mssql_write_snapshot(xml_item_c* db_node, sql_db_c& db, const mssql_walk_s& w) {
  ZKTR_ENTRY("mssql_discovery_c::snapshot");
  db_obj_c* data = mssql_append(db_node, mssql_discovery_c::_create_xml_node(nullptr, disc_tree_n::kind_tbs,
                                                                            "Data Files"));
  mssql_file_flags(data, false, w.locked);
  for (auto& entry : *db.get_tbs_list()) {
    db_obj_c* f = mssql_append(data, mssql_discovery_c::_create_xml_node(nullptr, disc_tree_n::kind_container,
                                                                        mssql_bounded(db.get_name()).c_str()));
    mssql_flag(f, "checked", true);
    mssql_flag(f, "change_state", !w.locked);
    mssql_flag(f, "visible", true);
    f->set_attribute("link", "PRIMARY");
    f->set_attribute("path_type", "file");
    std::string path = entry->get_name();
    if (path.empty()) continue;
    if (!disc_tree_n::long_path(path)) {
      ZKTR_PRINT(TR_ERROR, "Cannot convert path '%s' to long format, Error = %d\n", entry->get_name(),
                 int(plat::last_error()));
      continue;
    }
    f->set_path(path.c_str());
  }
}

void mssql_write_instance(xml_item_c* instance_node, const char* instance, const mssql_walk_s& w) {
  ZKTR_ENTRY("mssql_discovery_c::instance");
  bool failed = false;
  const int16_t fs_level = int16_t(sql_mng_c::file_stream_level_for_instance(instance, &failed));
  sql_db_manager_c manager(w.user, w.password, instance);
  if (!manager.initiate(nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Unable to connect to SQL SERVER instance '%s' by user '%s'\n", instance,
               w.user ? w.user : "");
    message_c m("ER01475");
    m << instance << manager.get_last_error();
    mssql_error_node(instance_node, m.text());
    mssql_unselect(instance_node, false);
    return;
  }
  for (auto& entry : *manager.get_db_list()) {
    auto& db = static_cast<sql_db_c&>(*entry);
    const std::string name = mssql_bounded(db.get_name());
    if (db.is_suspect() || db.is_recovering()) {
      db_obj_c* n = mssql_append(instance_node,
                                 mssql_discovery_c::_create_xml_node(nullptr, disc_tree_n::kind_database, name.c_str()));
      mssql_flag(n, "checked", false);
      mssql_flag(n, "change_state", false);
      mssql_flag(n, "visible", true);
      n->set_attribute("db_err_state", db.is_suspect() ? " (Suspect)" : " (Recovering)");
      continue;
    }
    wsql_connection_c* c = manager.create_connection(w.user, w.password, db.get_name(), 1);
    if (!c) {
      ZKTR_PRINT(TR_ERROR, "Cannot connect to  database '%s' by user '%s'\n", name.c_str(), w.user ? w.user : "");
      continue;
    }
    db.set_fs_level(fs_level);
    if (!db.initiate(c)) {
      ZKTR_PRINT(TR_ERROR, "Cannot retrieve information for database '%s' by user '%s'\n", name.c_str(),
                 w.user ? w.user : "");
      db.close_connection();
      continue;
    }
    db_obj_c* n = mssql_append(instance_node,
                               mssql_discovery_c::_create_xml_node(nullptr, disc_tree_n::kind_database, name.c_str()));
    mssql_discovery_c::set_system_db_flags(name.c_str(), n, w.product, w.it_is_ar);
    const bool tempdb = strcasecmp(name.c_str(), "tempdb") == 0;
    if (db.is_snapshot())
      mssql_write_snapshot(n, db, w);
    else
      mssql_write_files(n, db, instance, w, tempdb);
    db.close_connection();
  }
}

}  // namespace

db_obj_c* mssql_discovery_c::_create_xml_node(sql_db_common_c* object, int32_t type_code, const char* name) {
  auto* node = new db_obj_c("data");
  node->set_attribute("name", object ? mssql_bounded(object->get_name()).c_str() : (name ? name : ""));
  node->set_attribute("type", disc_tree_n::kind_text(type_code));
  if (!object) return node;
  std::string path = object->get_path();
  // A path that has no long form keeps the form it has.
  if (!path.empty()) disc_tree_n::long_path(path);
  node->set_path(path.c_str());
  node->set_path_type(object->get_path_kind());
  return node;
}

void mssql_discovery_c::set_system_db_flags(const char* database_name, xml_item_c* node, int32_t product,
                                            bool it_is_ar) {
  if (!database_name || !node) return;
  const bool locked = !disc_tree_n::change_state_allowed(product, it_is_ar);
  if (strcasecmp(database_name, "tempdb") == 0) {
    mssql_flag(node, "checked", false);
    mssql_flag(node, "change_state", false);
    mssql_flag(node, "visible", false);
    return;
  }
  const bool system = strcasecmp(database_name, "master") == 0 || strcasecmp(database_name, "model") == 0 ||
                      strcasecmp(database_name, "msdb") == 0;
  mssql_flag(node, "checked", true);
  mssql_flag(node, "change_state", !(system && locked));
  mssql_flag(node, "visible", true);
}

bool mssql_discovery_c::fetch_db_info(const char* user_name, const char* password, const char*, const char* ip,
                                      int32_t product, bool it_is_ar, bool, utl_stream_c& out_text) {
  ZKTR_ENTRY("mssql_discovery_c::fetch_db_info");
  ZKTR_PRINT(TR_DEBUG, "SQL Autodiscovery starting {Params: ip_addr[%s] it_is_ar[%s]}\n", ip ? ip : "NULL",
             it_is_ar ? "True" : "False");
  mssql_fs_records_t records;
  ptr_string_list_c instances;
  if (!sql_mng_c::get_all_sql_instances(instances, ip, _cluster) || instances.num() == 0) {
    ZKTR_PRINT(TR_ERROR, "Can't get the SQL instance information, possibly the SQL Server not installed.\n");
    return false;
  }
  db_obj_c root_node("data");
  root_node.set_attribute("type", "db_root");
  root_node.set_attribute("name", "SQL Server Instances");
  mssql_flag(&root_node, "checked", true);
  mssql_flag(&root_node, "change_state", true);
  mssql_flag(&root_node, "visible", true);
  db_conf_c tree;
  tree.load_from_item(&root_node);
  xml_item_c* root = tree.tree().root();
  if (!root) return false;
  const mssql_walk_s walk{user_name, password, !disc_tree_n::change_state_allowed(product, it_is_ar), product,
                          it_is_ar, &records};
  ptr_string_list_iterator_c it(&instances);
  for (const void* data = it.first(); data; data = it.next()) {
    const intptr_t mark = reinterpret_cast<intptr_t>(data);
    std::string listed = it.current_name() ? it.current_name() : "";
    // "HOST\" names the default instance by its registry name.
    if (!listed.empty() && listed.back() == '\\') listed += "MSSQLSERVER";
    std::string instance = mssql_bounded(listed.c_str());
    if (mark == sql_mng_c::instance_unusable)
      for (char& c : instance)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    db_obj_c* node = mssql_append(root, _create_xml_node(nullptr, disc_tree_n::kind_dbinstance, instance.c_str()));
    mssql_flag(node, "checked", true);
    mssql_flag(node, "change_state", true);
    mssql_flag(node, "visible", true);
    if (mark == sql_mng_c::instance_unusable || listed.size() > instance.size()) {
      message_c m("ER01476");
      m << instance.c_str();
      mssql_error_node(node, m.text());
      mssql_unselect(node, true);
      continue;
    }
    if (mark != sql_mng_c::instance_running) {
      mssql_error_node(node, message_c("ER01473").text());
      mssql_unselect(node, true);
      continue;
    }
    bool failed = false;
    if (!sql_mng_c::is_tcp_enabled_for_instance(instance.c_str(), &failed)) {
      message_c m("ER01474");
      m << instance.c_str();
      mssql_error_node(node, m.text());
      mssql_unselect(node, true);
      continue;
    }
    mssql_write_instance(node, instance.c_str(), walk);
  }
  db_obj_c* fresh = mssql_append(root, _create_xml_node(nullptr, 18, "NEW_SQL"));
  mssql_flag(fresh, "checked", true);
  mssql_flag(fresh, "visible", false);
  ZKTR_PRINT(TR_DEBUG, "SQL Autodiscovery Finished\n");
  ZKTR_PRINT(TR_DEBUG, "SQL Autodiscovery directory check start\n");
  check_fs_directories(root, records);
  add_fs_info_node(root, records);
  records.remove_all();
  ZKTR_PRINT(TR_DEBUG, "SQL Autodiscovery directory check end\n");
  tree.get_text(out_text);
  return true;
}
