#include "application_db/crm_db_tree.h"

#include <strings.h>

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
