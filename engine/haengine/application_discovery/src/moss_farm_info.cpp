// The farm information copy and the queries of a SharePoint tree.
#include "application_discovery/moss_farm_info.h"

#include <strings.h>

#include "application_discovery/moss_discovery.h"
#include "moss_internal.h"
#include "scenario_conf/db_obj.h"
#include "tlog/zktr.h"
#include "utl/xml_tree.h"

// Keeps one in-memory copy of the farm tree for other code to query, and reads facts out of such
// trees. browse_farm_info runs a discoverer, parses its text and swaps the result in under
// _farm_info_lock, the same lock that query_sites and with_farm_info hold while they read. The
// static moss_discovery_c queries below work on whatever root they are given and take no lock, so
// the caller has to keep that tree alive. They depend on the attributes the discovery wrote on the
// root.
moss_farm_info_manager_c::moss_farm_info_manager_c()
    : moss_farm_info_manager_c([] { return std::unique_ptr<apps_discovery_c>(new moss_discovery_c); }) {}

// Lets a caller supply another discoverer. An empty factory is accepted here and makes each browse
// fail.
moss_farm_info_manager_c::moss_farm_info_manager_c(discoverer_factory_t factory) : _factory(std::move(factory)) {}

moss_farm_info_manager_c::~moss_farm_info_manager_c() = default;

// A failure at any step before the swap leaves the earlier copy in place. A discovery that returns
// true with an error node in its tree does replace it.
bool moss_farm_info_manager_c::browse_farm_info() {
  ZKTR_ENTRY("moss_farm_info_manager_c::browse_farm_info");
  ZKTR_PRINT(TR_LOG, "Begin browsing the SharePoint farm information...\n");
  // The discovery runs outside the lock: only the replacement is locked.
  std::unique_ptr<apps_discovery_c> discoverer = _factory ? _factory() : nullptr;
  utl_stream_c text;
  // Product 1 with it_is_ar true makes moss_discovery_c narrow the tree of a stand-alone server.
  if (!discoverer || !discoverer->fetch_db_info(nullptr, nullptr, nullptr, nullptr, 1, true, false, text)) {
    ZKTR_PRINT(TR_ERROR, "Failed to fetch SharePoint data information.\n");
    return false;
  }
  auto tree = std::make_unique<xml_tree_c>();
  if (!text.c_str() || !tree->load_from_str(text.c_str()) || !tree->root()) {
    ZKTR_PRINT(TR_ERROR, "Failed to create XML file for farm info from buffer.\n");
    return false;
  }
  // Declared outside the locked block so that the previous tree, which may be large, is destroyed
  // after the lock is released.
  std::unique_ptr<xml_tree_c> old;
  {
    std::lock_guard<std::mutex> hold(_farm_info_lock);
    old = std::move(_farm_info);
    _farm_info = std::move(tree);
  }
  ZKTR_PRINT(TR_LOG, "End browsing the SharePoint farm information.\n");
  return true;
}

// Appends nothing and leaves out untouched when no tree can be had. Otherwise out is emptied and
// filled with the instance_id of each sp_portal node.
bool moss_farm_info_manager_c::query_sites(std::vector<std::string>& out, bool browse_if_needed) {
  ZKTR_ENTRY("moss_farm_info_manager_c::query_sites");
  bool have = false;
  {
    // This lock must end before browse_farm_info is called, since that method locks the same
    // non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> hold(_farm_info_lock);
    have = _farm_info != nullptr;
  }
  if (!have && browse_if_needed) browse_farm_info();
  std::lock_guard<std::mutex> hold(_farm_info_lock);
  // Tested again because the browse may have failed or may not have been asked for.
  if (!_farm_info) {
    ZKTR_PRINT(TR_ERROR, "SP Farm info has not been initialized yet.\n");
    return false;
  }
  out.clear();
  const xml_item_c* root = _farm_info->root();
  for (const generic_node_c* n = root ? generic_links_n::next_in_order(root, false, root) : nullptr; n;
       n = generic_links_n::next_in_order(n, false, root)) {
    const auto* item = static_cast<const xml_item_c*>(n);
    const char* id = item->attribute_text("instance_id");
    // Portals without an id are passed over, such as the "Default Web Site" node, which gets none.
    // A site walked with site_id 5 is returned as "/LM/W3SVC/5".
    if (strcasecmp(moss_n::attr(item, "type"), "sp_portal") == 0 && id && *id) out.push_back(id);
  }
  return true;
}

// fn runs while the lock is held and gets null if nothing was browsed yet. It must not call
// query_sites or browse_farm_info, which would deadlock, nor keep the pointer, since a later
// browse destroys the tree.
void moss_farm_info_manager_c::with_farm_info(const std::function<void(const xml_tree_c*)>& fn) {
  std::lock_guard<std::mutex> hold(_farm_info_lock);
  fn(_farm_info.get());
}

// Appends to out without clearing it, and out may be null when just the role matters. The result
// tells whether the db_role is present, not whether any instance was listed.
bool moss_discovery_c::get_db_instance_list(const xml_item_c* root, std::vector<std::string>* out) {
  const bool result = has_server_role(root, "db_role");
  if (result && out)
    for (const std::string& p : moss_n::split(moss_n::attr(root, "db_inst_list"), '|')) out->push_back(p);
  return result;
}

bool moss_discovery_c::is_single_server(const xml_item_c* root) {
  return root && moss_n::same_text(moss_n::attr(root, "server_type"), "SINGLESERVER");
}

// A root without a distributed attribute gives false, so a tree whose role check failed is not
// taken for an all-in-one farm.
bool moss_discovery_c::is_all_in_one_farm(const xml_item_c* root) {
  return root && !is_single_server(root) && moss_n::same_text(moss_n::attr(root, "distributed"), "False");
}

// A named configuration instance counts as available unless it is also one of the instances listed
// for this server; then its service state decides. An instance still starting does not count here,
// unlike in _check_db_connection.
bool moss_discovery_c::is_config_db_available(const xml_item_c* root) {
  ZKTR_ENTRY("moss_discovery_c::is_config_db_available");
  if (!root) return false;
  const std::string config = moss_n::attr(root, "config_db_inst");
  bool result = !config.empty();
  std::vector<std::string> instances;
  if (result && get_db_instance_list(root, &instances))
    for (const std::string& i : instances)
      if (moss_n::same_text(i, config.c_str())) {
        // The service as the farm's own instance record names it.
        result = moss_n::local_instance_running(i, false);
        break;
      }
  ZKTR_PRINT(TR_LOG, "The SharePoint Config DB is %s available from this server.\n", result ? "" : "NOT");
  return result;
}

// Regroups the databases of a farm tree by SQL Server instance. The checks that can fail come
// before out.clear(), so out keeps its content when the result is false.
bool moss_discovery_c::build_sql_instance_tree(const xml_item_c* root, xml_tree_c& out) {
  std::vector<std::string> instances;
  if (!root || !get_db_instance_list(root, &instances)) return false;
  std::vector<const xml_item_c*> databases;
  const xml_item_c* new_sql = nullptr;
  for (const generic_node_c* n = generic_links_n::next_in_order(root, false, root); n;
       n = generic_links_n::next_in_order(n, false, root)) {
    const auto* item = static_cast<const xml_item_c*>(n);
    const int32_t type = db_obj_type(item);
    if (type == DB_OBJ_DATABASE) databases.push_back(item);
    else if (type == DB_OBJ_DB_INCLUDE_NEW_SQL_DBS && !new_sql) new_sql = item;
  }
  if (databases.empty()) return false;
  out.clear();
  auto* top = new xml_item_c(root->name());
  top->set_attribute("type", "db_root");
  top->set_attribute("name", "SQL Server Instances");
  out.add_child(top, nullptr, true);
  for (const std::string& instance : instances) {
    auto* inst = new xml_item_c(root->name());
    inst->set_attribute("name", instance.c_str());
    inst->set_attribute("type", "dbinstance");
    // Attached before its databases are looked up, so an instance with no matching database still
    // appears, empty.
    xml_tree_attach(inst, top);
    for (const xml_item_c* db : databases) {
      const char* inst_name = db->attribute_text("inst_name");
      const char* db_name = db->attribute_text("db_name");
      // Nodes without both attributes belong to no instance here; the farm walk gives databases on
      // other servers a host_server but neither of these.
      if (!inst_name || !db_name || strcasecmp(inst_name, instance.c_str()) != 0) continue;
      auto* copy = new xml_item_c(*db, false);
      copy->set_attribute("name", db_name);
      xml_tree_attach(copy, inst);
    }
  }
  // Just the first such node found is copied, and it goes beside the instances, not once into
  // each.
  if (new_sql) xml_tree_attach(new xml_item_c(*new_sql, false), top);
  return true;
}
