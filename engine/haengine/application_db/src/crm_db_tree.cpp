#include "application_db/crm_db_tree.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"

namespace {

void crm_tree_databases(const xml_item_c* item, std::vector<const xml_item_c*>& out) {
  for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    const char* inst = c->attribute_text("inst_name");
    const char* db = c->attribute_text("db_name");
    if (db_obj_type(c) == DB_OBJ_DATABASE && inst && *inst && db && *db) out.push_back(c);
    crm_tree_databases(c, out);
  }
}

}  // namespace

bool build_crm_sql_tree(db_conf_c& crm_tree, db_conf_c& out) {
  ZKTR_ENTRY("build_crm_sql_tree");
  const xml_item_c* root = crm_tree.tree().root();
  if (!root) return false;
  std::vector<const xml_item_c*> databases;
  crm_tree_databases(root, databases);
  if (databases.empty()) return false;
  out.tree().clear();
  auto* sql_root = new db_obj_c("data");
  sql_root->set_type(DB_OBJ_DB_ROOT, nullptr);
  sql_root->set_attribute("name", "SQL Server Instances");
  sql_root->set_checked(true);
  sql_root->set_change_state(true);
  sql_root->set_attribute("visible", "True");
  out.tree().add_child(sql_root, nullptr, true);
  // Instances in the order their first database comes, names without case.
  std::vector<std::string> instances;
  for (const xml_item_c* d : databases) {
    const char* inst = d->attribute_text("inst_name");
    bool seen = false;
    for (const std::string& i : instances) seen = seen || strcasecmp(i.c_str(), inst) == 0;
    if (!seen) instances.push_back(inst);
  }
  for (const std::string& i : instances) {
    auto* instance = new db_obj_c("data");
    instance->set_type(DB_OBJ_DBINSTANCE, nullptr);
    instance->set_attribute("name", i.c_str());
    xml_tree_attach(instance, sql_root);
    for (const xml_item_c* d : databases) {
      if (strcasecmp(d->attribute_text("inst_name"), i.c_str()) != 0) continue;
      auto* copy = new db_obj_c(*d, false);
      copy->set_attribute("name", d->attribute_text("db_name"));
      xml_tree_attach(copy, instance);
    }
  }
  return true;
}

namespace {

// Every checked item of the exact type, pre-order below the root.
std::vector<const xml_item_c*> crm_checked_of_type(db_conf_c& tree, const char* type) {
  std::vector<const xml_item_c*> found, stack;
  const xml_item_c* root = tree.tree().root();
  if (!root) return found;
  for (const xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item()) stack.push_back(c);
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    const xml_item_c* item = stack.back();
    stack.pop_back();
    const char* t = item->attribute_text("type");
    if (t && std::strcmp(t, type) == 0 && db_obj_is_checked(item)) found.push_back(item);
    const size_t at = stack.size();
    for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) stack.push_back(c);
    std::reverse(stack.begin() + std::ptrdiff_t(at), stack.end());
  }
  return found;
}

std::string crm_tree_trimmed(const char* text) {
  const std::string s = text ? text : "";
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

void crm_add_upper_once(const char* text, std::vector<std::string>& out) {
  std::string v = text ? text : "";
  if (v.empty()) return;
  for (char& c : v) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& e : out)
    if (strcasecmp(e.c_str(), v.c_str()) == 0) return;
  out.push_back(std::move(v));
}

}  // namespace

bool crm_get_checked_rs_instances(db_conf_c* tree, std::vector<std::string>& out, bool only_local) {
  out.clear();
  if (!tree) return false;
  for (const xml_item_c* item : crm_checked_of_type(*tree, "crm_rs_instance")) {
    const char* local = item->attribute_text("using_local_db");
    if (only_local && !(local && std::strcmp(local, "1") == 0)) continue;
    out.push_back(crm_tree_trimmed(item->attribute_text("rs_instance_name")));
  }
  return true;
}

bool crm_get_checked_names(db_conf_c* tree, std::vector<std::string>& out) {
  out.clear();
  if (!tree) return false;
  for (const xml_item_c* item : crm_checked_of_type(*tree, "dbinstance")) {
    const char* name = item->attribute_text("name");
    out.push_back(name ? name : "");
  }
  return true;
}

bool crm_get_rs_site_ids(db_conf_c* tree, std::vector<std::string>& out) {
  out.clear();
  if (!tree) return false;
  for (const xml_item_c* item : crm_checked_of_type(*tree, "crm_rs_instance")) {
    crm_add_upper_once(item->attribute_text("rs_server_site_id"), out);
    crm_add_upper_once(item->attribute_text("rs_manager_site_id"), out);
  }
  return true;
}

bool crm_get_web_site_names(db_conf_c* tree, std::vector<std::string>& out) {
  out.clear();
  if (!tree) return false;
  for (const xml_item_c* item : crm_checked_of_type(*tree, "crm_web_site")) crm_add_upper_once(item->attribute_text("name"), out);
  return true;
}

bool crm_get_iis_sites(db_conf_c* tree, std::vector<std::string>& out) {
  if (!crm_get_web_site_names(tree, out)) return false;
  std::vector<std::string> rs;
  crm_get_rs_site_ids(tree, rs);
  for (const std::string& s : rs)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return true;
}

bool crm_make_sql_tree(db_conf_c* tree, db_conf_c& out) {
  ZKTR_ENTRY("crm_make_sql_tree");
  if (!tree) return false;
  const std::vector<const xml_item_c*> found = crm_checked_of_type(*tree, "crm_db_instances");
  if (found.empty()) return false;
  out.tree().clear();
  auto* copy = new db_obj_c(*found.front(), true);
  copy->set_attribute("type", "db_root");
  copy->set_attribute("name", "SQL Server Instances");
  copy->set_attribute("checked", "True");
  if (!out.tree().add_child(copy, nullptr, true)) {
    delete copy;
    return false;
  }
  return true;
}
