// The SharePoint discoverer's SQL Server instances: the records of the
// instances that hold farm databases, the checks of this host's instances,
// and the database nodes written from the database model.
#include <strings.h>

#include "application_db/wsql_wrapper.h"
#include "application_discovery/discovery_tree.h"
#include "application_discovery/moss_discovery.h"
#include "application_discovery/sql_db.h"
#include "moss_internal.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"

namespace {

// Deepest browse level walked; the farm link's trees are far shallower.
constexpr size_t moss_inst_walk_depth = 64;

// A database model object as a tree node: "name", the "type" of the code
// and, for an object with a physical path, its long form as a file.
db_obj_c* moss_sql_node(const sql_db_common_c* object, int32_t code, const char* name) {
  auto* n = new db_obj_c();
  n->set_name(object ? object->get_name() : name);
  disc_tree_n::set_kind(n, code);
  if (object && object->get_path_kind() != sql_db_common_c::path_none && *object->get_path())
    disc_tree_n::set_path(n, object->get_path(),
                          object->get_path_kind() == sql_db_common_c::path_dir ? disc_tree_n::path_dir
                                                                               : disc_tree_n::path_file);
  return n;
}

bool moss_is_system_db(const std::string& name) {
  for (const char* s : {"master", "model", "msdb", "tempdb"})
    if (strcasecmp(name.c_str(), s) == 0) return true;
  return false;
}

}  // namespace

bool moss_discovery_c::_browse_sharepoint_farm(sps_browse_node_c& node) {
  ZKTR_ENTRY("moss_discovery_c::_browse_sharepoint_farm");
  db_obj_c* root = _root();
  if (!root || !_browse_manager) return false;
  if (_browse_manager->browse_farm(node)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to browse the SharePoint farm node.\n");
  xml_tree_attach(_create_error_node(moss_n::message("ES00134", {})), root);
  return false;
}

bool moss_discovery_c::_browse_sharepoint_db(const sps_browse_node_c& farm_root) {
  ZKTR_ENTRY("moss_discovery_c::_browse_sharepoint_db");
  db_obj_c* root = _root();
  if (!root) return false;
  if (_browse_farm_db_inst(farm_root, 0)) return _check_sharepoint_local_dbs();
  ZKTR_PRINT(TR_ERROR, "Failed to browse some specific node under SharePoint farm.\n");
  xml_tree_attach(_create_error_node(moss_n::message("ES00140", {})), root);
  return false;
}

bool moss_discovery_c::_browse_farm_db_inst(const sps_browse_node_c& node, size_t depth) {
  ZKTR_ENTRY("moss_discovery_c::_browse_farm_db_inst");
  if (!_browse_manager || depth > moss_inst_walk_depth) return false;
  sps_browse_list_t children;  // released on every road
  if (!_browse_manager->browse_children(node, children)) {
    ZKTR_PRINT(TR_ERROR, "Failed to browse children of node [%s].\n", moss_n::bounded(node.name).c_str());
    return false;
  }
  for (const auto& child : children) {
    if (sps_browse_node_c::is_database_type(child->type)) _add_db_inst(*child);
    else _browse_farm_db_inst(*child, depth + 1);
  }
  return true;
}

moss_discovery_c::sharepoint_db_inst_s* moss_discovery_c::_find_db_inst(const std::string& instance) {
  for (const auto& r : _db_insts)
    if (!r->name.empty() && strcasecmp(r->name.c_str(), instance.c_str()) == 0) return r.get();
  return nullptr;
}

bool moss_discovery_c::_add_db_inst(const sps_browse_node_c& node) {
  const std::string instance = moss_n::bounded(node.server);
  if (instance.empty()) return false;
  const std::string name = moss_n::bounded(node.name);
  if (sharepoint_db_inst_s* r = _find_db_inst(instance)) {
    r->db_names.push_back(name);
    return true;
  }
  _db_insts.push_back(std::make_unique<sharepoint_db_inst_s>(instance, name));
  return true;
}

bool moss_discovery_c::_get_server_db_insts(const std::string& server, bool all,
                                            std::vector<sharepoint_db_inst_s*>& out) {
  if (server.empty()) return false;
  for (const auto& r : _db_insts) {
    if (!sps_browse_manager_c::is_same_server(r->get_server_name(), server)) continue;
    bool seen = false;
    if (!all)
      for (sharepoint_db_inst_s* o : out)
        seen = seen || strcasecmp(o->get_instance_name().c_str(), r->get_instance_name().c_str()) == 0;
    if (!seen) out.push_back(r.get());
  }
  return true;
}

bool moss_discovery_c::_get_farm_db_names(const std::string& server, const std::string& instance_name,
                                          std::vector<std::string>& out) {
  if (server.empty()) return false;
  for (const auto& r : _db_insts) {
    if (!sps_browse_manager_c::is_same_server(r->get_server_name(), server)) continue;
    const std::string name = r->get_instance_name();
    const bool match = instance_name.empty() ? name.empty()
                                             : !name.empty() && strcasecmp(name.c_str(), instance_name.c_str()) == 0;
    if (match) out.insert(out.end(), r->db_names.begin(), r->db_names.end());
  }
  return true;
}

bool moss_discovery_c::_check_sharepoint_local_dbs() {
  ZKTR_ENTRY("moss_discovery_c::_check_sharepoint_local_dbs");
  db_obj_c* root = _root();
  if (!root) return false;
  std::vector<sharepoint_db_inst_s*> records;
  _get_server_db_insts(_host_name, true, records);
  std::string list;
  bool all_ok = true;
  db_obj_c* failures = nullptr;
  const bool cs = _change_state_value();
  for (sharepoint_db_inst_s* r : records) {
    list += (list.empty() ? "" : "|") + r->name;
    std::string error;
    bool ok = _check_db_connection(r->name, "", false, error);
    if (ok && !r->manager->initiate(nullptr)) {
      ZKTR_PRINT(TR_ERROR, "Unable to connect to SharePoint DB server [%s].\n", r->name.c_str());
      error = moss_n::message("ER00635", {r->name, _host_name});
      ok = false;
    }
    if (ok) continue;
    if (!failures) failures = _add_node(root, "sp_common", moss_n::message("IG00584", {}), true, cs, true);
    db_obj_c* db = _add_node(failures, "database", r->name, true, cs, true);
    xml_tree_attach(_create_error_node(error), db);
    all_ok = false;
  }
  if (all_ok) {
    root->set_attribute("db_inst_list", list.c_str());
    ZKTR_PRINT(TR_LOG, "SharePoint local DB instances list: %s\n", list.c_str());
  }
  return all_ok;
}

bool moss_discovery_c::_compose_db_detail(sql_db_manager_c& manager, db_obj_c* parent, const std::string& database,
                                          bool change_flag, bool with_instance) {
  ZKTR_ENTRY("moss_discovery_c::_compose_db_detail");
  sql_db_c* db = nullptr;
  for (auto& d : *manager.get_db_list())
    if (strcasecmp(d->get_name(), database.c_str()) == 0) db = static_cast<sql_db_c*>(d.get());
  if (!db || !parent) return false;
  std::string display = db->get_name();
  if (with_instance) display += std::string(" (") + manager.get_instance() + ")";
  auto describe = [&](db_obj_c* n) {
    n->set_name(display.c_str());
    n->set_attribute("db_name", db->get_name());
    n->set_attribute("inst_name", manager.get_instance());
    n->set_attribute("host_server", _host_name.c_str());
  };
  if (db->is_suspect() || db->is_recovering()) {
    db_obj_c* n = moss_sql_node(db, disc_tree_n::kind_database, nullptr);
    disc_tree_n::set_checked(n, false);
    disc_tree_n::set_change_state(n, false);
    disc_tree_n::set_visible(n, true);
    describe(n);
    n->set_attribute("db_err_state", db->is_recovering() ? " (Recovering)" : " (Suspect)");
    xml_tree_attach(n, parent);
    return true;
  }
  wsql_connection_c* c = manager.create_connection(manager.get_user(), manager.get_password(), db->get_name(), 1);
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Cannot connect to  database '%s' by user '%s'\n", db->get_name(), manager.get_user());
    return false;
  }
  if (!db->initiate(c)) {
    ZKTR_PRINT(TR_ERROR, "Cannot retrieve information for database '%s' by user '%s'\n", db->get_name(),
               manager.get_user());
    if (db->get_connection() == c) db->close_connection();
    else delete c;
    return false;
  }
  const bool keep = strcasecmp(db->get_name(), "tempdb") != 0;
  auto flags = [&](db_obj_c* n) {
    disc_tree_n::set_checked(n, keep);
    disc_tree_n::set_change_state(n, change_flag);
    disc_tree_n::set_visible(n, keep);
  };
  db_obj_c* node = moss_sql_node(db, disc_tree_n::kind_database, nullptr);
  flags(node);
  describe(node);
  xml_tree_attach(node, parent);
  db_obj_c* data = moss_sql_node(nullptr, disc_tree_n::kind_tbs, "Data Files");
  flags(data);
  xml_tree_attach(data, node);
  for (auto& group : *db->get_tbs_list()) {
    sql_db_list_t* files = group->get_file_list();
    if (!files) continue;
    for (auto& f : *files) {
      db_obj_c* n = moss_sql_node(f.get(), disc_tree_n::kind_container, nullptr);
      flags(n);
      n->set_attribute("link", group->get_name());
      xml_tree_attach(n, data);
    }
  }
  db_obj_c* log = moss_sql_node(nullptr, disc_tree_n::kind_log, "Transaction Log");
  flags(log);
  xml_tree_attach(log, node);
  for (auto& f : *db->get_log_list()) {
    db_obj_c* n = moss_sql_node(f.get(), disc_tree_n::kind_log, nullptr);
    flags(n);
    xml_tree_attach(n, log);
  }
  if (db->get_connection() == c) db->close_connection();
  else delete c;
  return true;
}

void moss_discovery_c::_add_system_dbs(sql_db_manager_c& manager, db_obj_c* parent) {
  for (const char* name : {"master", "model", "msdb", "tempdb"})
    _compose_db_detail(manager, parent, name, _change_state_value(), false);
}

int moss_discovery_c::_add_other_dbs(sql_db_manager_c& manager, db_obj_c* parent,
                                     const std::vector<std::string>& farm_names) {
  int composed = 0;
  std::vector<std::string> names;
  for (auto& d : *manager.get_db_list()) names.push_back(d->get_name());
  for (const std::string& name : names) {
    bool farm = moss_is_system_db(name);
    for (const std::string& f : farm_names) farm = farm || strcasecmp(f.c_str(), name.c_str()) == 0;
    if (!farm && _compose_db_detail(manager, parent, name, true, false)) ++composed;
  }
  return composed;
}

bool moss_discovery_c::_add_sharepoint_sql_other_dbs() {
  db_obj_c* root = _root();
  if (!root || !has_server_role(root, "db_role")) return false;
  std::vector<sharepoint_db_inst_s*> records;
  if (!_get_server_db_insts(_host_name, false, records) || records.empty()) return false;
  const bool cs = _change_state_value();
  db_obj_c* systems = _add_node(root, "sp_common", moss_n::message("IG00584", {}), true, cs, true);
  std::unique_ptr<db_obj_c> others(_add_node(nullptr, "sp_common", moss_n::message("IG00585", {}), true, true, true));
  bool any_other = false;
  for (sharepoint_db_inst_s* r : records) {
    db_obj_c* inst = _add_node(systems, "database", r->manager->get_instance(), true, cs, true);
    inst->set_attribute("host_server", _host_name.c_str());
    _add_system_dbs(*r->manager, inst);
    std::unique_ptr<db_obj_c> other(_add_node(nullptr, "database", r->manager->get_instance(), true, true, true));
    other->set_attribute("host_server", _host_name.c_str());
    std::vector<std::string> farm_names;
    _get_farm_db_names(_host_name, r->get_instance_name(), farm_names);
    if (_add_other_dbs(*r->manager, other.get(), farm_names) > 0) {
      xml_tree_attach(other.release(), others.get());
      any_other = true;
    }
  }
  if (any_other) xml_tree_attach(others.release(), root);
  return true;
}
