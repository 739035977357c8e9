#include "application_db/autorun_services.h"

#include <vector>

#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"

void db_service_steps_i::get_autorun_service_list(int32_t application, db_conf_c* tree, ptr_string_list_c& services) {
  ZKTR_ENTRY("db_service_steps_i::get_autorun_service_list");
  if (application < 1 || application > 10) return;
  std::vector<const xml_item_c*> instances;
  const xml_item_c* root = tree ? tree->tree().root() : nullptr;
  // Depth first below the root, iteratively: first child, else the next
  // sibling of the nearest node that has one, up to the root.
  for (const xml_item_c* n = root ? root->first_child_item() : nullptr; n;) {
    if (db_obj_type(n) == DB_OBJ_DBINSTANCE && db_obj_is_checked(n)) instances.push_back(n);
    if (const xml_item_c* c = n->first_child_item()) {
      n = c;
      continue;
    }
    while (n && n != root && !n->next_sibling_item()) n = n->parent_item();
    n = n && n != root ? n->next_sibling_item() : nullptr;
  }
  utl_stream_c scratch;
  if (instances.empty()) {
    _fill_autorun_service_list(nullptr, application, tree, services, scratch);
    verify_service_list(nullptr, application, tree, services);
    return;
  }
  for (const xml_item_c* i : instances) {
    const char* name = db_obj_name(i);
    _fill_autorun_service_list(name, application, tree, services, scratch);
    verify_service_list(name, application, tree, services);
  }
}
