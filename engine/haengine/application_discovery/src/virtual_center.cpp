#include "application_discovery/virtual_center.h"

#include <strings.h>

#include <memory>
#include <string>

#include "application_discovery/discovery_tree.h"
#include "application_discovery/vtc_mng.h"
#include "mtk/mix.h"
#include "scenario_conf/db_obj.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/program_dirs.h"
#include "utl/xml_tree.h"

namespace {

constexpr int32_t vc_sql_server_index = 4;
constexpr int32_t vc_oracle_index = 2;
constexpr const char* vc_profile_dir = "\\Application Data\\VMware\\VMware VirtualCenter";
constexpr const char* vc_db_key_path = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VMware, Inc.\\VMware VirtualCenter\\DB\\";

std::string vc_text(const char* id) { return message_c(id).text(); }

void vc_fail(utl_stream_c& error, const char* id, const std::string& more = "") {
  error.truncate(0);
  error << message_c(id).text();
  if (!more.empty()) error << ": " << more.c_str();
}

void vc_flag(db_obj_c* node, const char* name, bool on) { node->set_attribute(name, on ? mix_n::True : mix_n::False); }

// A child with its type and the standard attributes.
db_obj_c* vc_add(db_obj_c* parent, const char* type, const std::string& name, bool change_state) {
  auto* node = new db_obj_c("data");
  node->set_attribute("type", type);
  node->set_name(name.c_str());
  node->set_checked(true);
  node->set_change_state(change_state);
  vc_flag(node, "visible", true);
  xml_tree_attach(node, parent);
  return node;
}

// Shown, but neither selected nor selectable.
void vc_disable(db_obj_c* node, const std::string& name) {
  vc_flag(node, "enable", false);
  node->set_name(name.c_str());
  node->set_checked(false);
  node->set_change_state(false);
}

std::string vc_profile() {
  utl_stream_c value;
  return utl_n::get_env_value("ALLUSERSPROFILE", value);
}

}  // namespace

virtual_center_c::virtual_center_c() : _source(create_apps_discovery) {}

virtual_center_c::virtual_center_c(discoverer_source_t source) : _source(std::move(source)) {}

bool virtual_center_c::is_system_db(const char* name) {
  if (!name) return false;
  return strcasecmp(name, "master") == 0 || strcasecmp(name, "model") == 0 || strcasecmp(name, "msdb") == 0;
}

bool virtual_center_c::fetch_db_info(const char* user_name, const char* password, const char* database_name,
                                     const char* ip, int32_t product, bool it_is_ar, bool reg_synchro,
                                     utl_stream_c& out_text) {
  ZKTR_ENTRY("virtual_center_c::fetch_db_info");
  const request_s request{user_name ? user_name : "", password ? password : "", database_name ? database_name : "",
                          ip ? ip : "", product, it_is_ar, reg_synchro};
  auto* root = new db_obj_c("data");
  root->set_attribute("type", "db_root");
  root->set_name(vc_text("IG00586").c_str());
  root->set_checked(true);
  root->set_change_state(true);
  vc_flag(root, "visible", true);
  db_obj_tree_c tree(root);
  utl_stream_c error;
  if (fill_server_node(request, tree, error) && fill_ls_root_node(product, it_is_ar, tree, error)) {
    auto* new_sql = new db_obj_c("data");
    new_sql->set_name("NEW_SQL");
    new_sql->set_attribute("type", "db_include_new_sql_dbs");
    new_sql->set_checked(false);
    vc_flag(new_sql, "visible", false);
    xml_tree_attach(new_sql, root);
    utl_stream_c text;
    tree.save_to_stream(text, true);
    out_text << text;
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "%s\n", error.c_str());
  out_text << error;
  return false;
}

bool virtual_center_c::fill_server_node(const request_s& request, db_obj_tree_c& tree, utl_stream_c& error) {
  ZKTR_ENTRY("virtual_center_c::fill_server_node");
  const bool change_state = disc_tree_n::change_state_allowed(request.product, request.it_is_ar);
  db_obj_c* server = vc_add(tree.root(), "vc_server_root", vc_text("IG00589"), change_state);
  vtc_sys_info sys;
  vtc_config_info config;
  if (!vtc_mng_c::get_vCenter_sys_info(sys) || !vtc_mng_c::read_vcenter_config(config, vtc_mng_c::vcenter_key(sys))) {
    vc_fail(error, "ES00147");
    return false;
  }
  std::string managed;
  if (!vtc_mng_c::get_real_managed_ip(managed, vtc_mng_c::vcenter_key(sys))) managed.clear();
  server->set_attribute("managed_IP", managed.c_str());
  server->set_attribute("install_version", sys.installed_version.c_str());
  vc_flag(server, "is_64", sys.is_64);
  vc_flag(server, "is_compatibility", sys.is_compatibility);
  if (request.reg_synchro) fill_registry_node(tree, server, request.product, request.it_is_ar);

  const std::string dir = vc_profile() + vc_profile_dir;
  db_obj_c* cfg = vc_add(server, "vc_file", vc_text("IG00590"), change_state);
  cfg->set_path((dir + "\\vpxd.cfg").c_str());
  cfg->set_path_type(DB_PATH_FILE);
  db_obj_c* ssl = vc_add(server, "vc_folder", vc_text("IG00591"), change_state);
  for (const char* file : {"rui.crt", "rui.key", "rui.pfx"}) {
    db_obj_c* cert = vc_add(ssl, "vc_file", file, change_state);
    cert->set_path((dir + "\\SSL\\" + file).c_str());
    cert->set_path_type(DB_PATH_FILE);
  }
  db_obj_c* upgrade = vc_add(server, "vc_folder", vc_text("IG00592"), change_state);
  upgrade->set_path((config.install_path + "upgrade").c_str());
  upgrade->set_path_type(DB_PATH_DIR);
  return fill_db_node(request, server, tree, error);
}

void virtual_center_c::fill_registry_node(db_obj_tree_c&, db_obj_c* server, int32_t product, bool it_is_ar) {
  const bool change_state = disc_tree_n::change_state_allowed(product, it_is_ar);
  db_obj_c* reg_root = vc_add(server, "reg_root", vc_text("IG00596"), change_state);
  reg_root->set_attribute("path_type", "reg_key");
  db_obj_c* key = vc_add(reg_root, "reg_key_node", vc_text("IG00597"), change_state);
  key->set_attribute("path_type", "reg_key");
  // The path the scenario replicates: the same in either view.
  key->set_path_raw(vc_db_key_path);
}

bool virtual_center_c::fill_db_node(const request_s& request, db_obj_c* server, db_obj_tree_c& tree,
                                    utl_stream_c& error) {
  ZKTR_ENTRY("virtual_center_c::fill_db_node");
  vtc_sys_info sys;
  if (!vtc_mng_c::get_vCenter_sys_info(sys)) {
    vc_fail(error, "ES00147");
    return false;
  }
  vtc_db_settings db;
  if (!vtc_mng_c::get_db_info_from_registry(db, vtc_mng_c::vcenter_key(sys))) {
    vc_fail(error, "ES00143");
    return false;
  }
  std::string display = db.server;
  if ((db.kind == 1 || db.kind == 2) && !db.instance.empty()) display += "\\" + db.instance;
  if (display.empty()) {
    vc_fail(error, "ES00144");
    return false;
  }
  const bool change_state = disc_tree_n::change_state_allowed(request.product, request.it_is_ar);
  const std::string name = vc_text("IG00587") + " (" + display + ")";
  db_obj_c* db_root = vc_add(server, "vc_db_root", name, change_state);
  db_root->set_attribute("db_name", (db.kind == 1 ? display : db.instance).c_str());
  db_root->set_attribute("user_name", db.user.c_str());
  vc_flag(db_root, "is_local", !db.remote);
  vc_flag(db_root, "need_credential", !db.remote && db.kind == 2);
  vc_flag(db_root, "is_sql", db.kind == 1);
  db_root->set_attribute("db_type", std::to_string(db.kind).c_str());
  if (!*request.database_name) return true;
  if (db.remote) {
    vc_disable(db_root, name + " - " + vc_text("IG00588"));
    return true;
  }
  if (db.kind == 3) {
    vc_disable(db_root, name + " - DB2");
    return true;
  }
  std::string answer;
  if (db.kind == 1 || db.kind == 2) {
    const bool sql = db.kind == 1;
    std::unique_ptr<apps_discovery_c> discoverer(_source ? _source(sql ? vc_sql_server_index : vc_oracle_index)
                                                         : nullptr);
    utl_stream_c text;
    const bool found =
        discoverer &&
        (sql ? discoverer->fetch_db_info("", "", "", request.ip, request.product, request.it_is_ar,
                                         request.reg_synchro, text)
             : discoverer->fetch_db_info(request.user_name, request.password, request.database_name, request.ip,
                                         request.product, request.it_is_ar, request.reg_synchro, text));
    if (!found) {
      vc_fail(error, sql ? "ES00145" : "ES00146", text.c_str());
      return false;
    }
    answer = text.c_str();
  }
  return filter_db_tree(request.product, request.it_is_ar, db.kind == 1, answer, tree, db_root, db.instance,
                        db.db_name, error);
}

bool virtual_center_c::filter_db_tree(int32_t product, bool it_is_ar, bool is_sql, const std::string& answer,
                                      db_obj_tree_c&, db_obj_c* db_root, const std::string& instance,
                                      const std::string& db_name, utl_stream_c& error) {
  ZKTR_ENTRY("virtual_center_c::filter_db_tree");
  db_obj_tree_c found;
  if (is_sql) {
    if (!found.load_from_str(answer.c_str()) || !found.root()) {
      vc_fail(error, "ES00141");
      return false;
    }
    const bool change_state = disc_tree_n::change_state_allowed(product, it_is_ar);
    for (db_obj_c* node = db_obj_tree_c::first_child(found.root()); node;
         node = static_cast<db_obj_c*>(node->next_sibling_item())) {
      if (db_obj_type(node) != DB_OBJ_DBINSTANCE) continue;
      const std::string name = db_obj_name(node) ? db_obj_name(node) : "";
      const size_t slash = name.find('\\');
      std::string part = slash == std::string::npos ? "" : name.substr(slash + 1);
      part = part.substr(0, part.find('\\'));
      if (strcasecmp(part.c_str(), instance.c_str()) != 0) continue;
      for (db_obj_c* child = db_obj_tree_c::first_child(node); child;
           child = static_cast<db_obj_c*>(child->next_sibling_item())) {
        const int32_t type = db_obj_type(child);
        const char* child_name = db_obj_name(child) ? db_obj_name(child) : "";
        const bool take = type == DB_OBJ_ERROR_MSG ||
                          (type == DB_OBJ_DATABASE && strcasecmp(child_name, db_name.c_str()) == 0) ||
                          ((it_is_ar || product == 1) && is_system_db(child_name)) || db_name.empty();
        if (!take) continue;
        auto* copy = new db_obj_c(*child, true);
        copy->set_change_state(change_state);
        xml_tree_attach(copy, db_root);
      }
    }
    return true;
  }
  const std::string document = "<?xml version=\"1.0\"?>" + answer;
  if (!found.load_from_str(document.c_str()) || !found.root()) {
    vc_fail(error, "ES00142");
    return false;
  }
  for (db_obj_c* node = found.root(); node; node = found.next_in_subtree(node, false)) {
    const char* name = db_obj_name(node) ? db_obj_name(node) : "";
    // The console folders keep the selection the Oracle discoverer gave them.
    if (strcasecmp(name, "Console Service Folder") != 0 && strcasecmp(name, "Console Service Support Folder") != 0)
      node->set_checked(true);
  }
  for (db_obj_c* node = db_obj_tree_c::first_child(found.root()); node;
       node = static_cast<db_obj_c*>(node->next_sibling_item()))
    xml_tree_attach(new db_obj_c(*node, true), db_root);
  return true;
}

bool virtual_center_c::fill_ls_root_node(int32_t product, bool it_is_ar, db_obj_tree_c& tree,
                                         utl_stream_c& error) {
  ZKTR_ENTRY("virtual_center_c::fill_ls_root_node");
  vtc_sys_info sys;
  if (!vtc_mng_c::get_vCenter_sys_info(sys)) {
    vc_fail(error, "ES00147");
    return false;
  }
  vtc_ls_settings ls;
  if (!vtc_mng_c::get_license_info(ls, vtc_mng_c::vcenter_key(sys))) {
    vc_fail(error, "ES00148");
    return false;
  }
  std::string name = vc_text("IG00593");
  if (ls.configured) name += " (" + ls.port + "@" + ls.host + ")";
  else name += " - (" + vc_text("IG00594") + ")";
  const bool change_state = disc_tree_n::change_state_allowed(product, it_is_ar);
  db_obj_c* node = vc_add(tree.root(), "ls_root", name, change_state);
  if (ls.configured && !ls.remote) {
    db_obj_c* folder = vc_add(node, "vc_folder", vc_text("IG00595"), change_state);
    folder->set_path(ls.license_path.c_str());
    folder->set_path_type(ls.is_dir ? DB_PATH_DIR : DB_PATH_FILE);
    return true;
  }
  if (ls.configured) name += " - " + vc_text("IG00588");
  vc_disable(node, name);
  return true;
}
