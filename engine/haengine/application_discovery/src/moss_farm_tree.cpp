// The SharePoint discoverer's full discovery: the farm walk by browse-node
// type, the directory nodes this host's registry names, and the narrowing of
// a stand-alone server under HA or assured recovery.
#include <strings.h>
#include <sys/stat.h>

#include <cctype>

#include "application_discovery/discovery_tree.h"
#include "application_discovery/moss_discovery.h"
#include "moss_internal.h"
#include "platform/volumes.h"
#include "scenario_conf/db_conf.h"
#include "sharepoint_iis/iis_support.h"
#include "tlog/zktr.h"

namespace {

// The walk starts at depth 0 and refuses depth 65. The limit ends the recursion even if the farm's
// nodes lead back to one another.
constexpr size_t moss_tree_walk_depth = 64;

// "D:\Index" is looked up, while "\\srv\share" and "/var/data" give false for lack of a drive
// letter and colon. The type must match as well, so a file does not pass as a directory.
bool moss_stat(const std::string& engine_path, bool dir) {
  // Only a drive path that the volume table maps: nothing the farm names
  // reaches outside the host's drives (a host path would pass unmapped).
  if (engine_path.size() < 2 || engine_path.size() > 4096 || !std::isalpha(static_cast<unsigned char>(engine_path[0])) ||
      engine_path[1] != ':')
    return false;
  std::string host;
  struct stat st{};
  if (!plat::map_engine_path(engine_path, &host, false) || host.empty()) return false;
  return ::stat(host.c_str(), &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// Empty stays empty: adding a separator would turn a missing path into a root path.
std::string moss_with_separator(std::string dir) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += "\\";
  return dir;
}

}  // namespace

bool moss_n::file_exists(const std::string& engine_path) { return moss_stat(engine_path, false); }
bool moss_n::dir_exists(const std::string& engine_path) { return moss_stat(engine_path, true); }

bool moss_n::reg_text(const std::string& key, const char* name, std::string& out) {
  return sps_registry_text(key, name, out);
}

// Runs the full discovery. As in the topology run, a failed check still yields true with the error
// in the saved tree, and false is left for a tree that could not be created or saved.
bool moss_discovery_c::fetch_db_info(const char*, const char*, const char*, const char*, int32_t product,
                                     bool it_is_ar, bool, utl_stream_c& out_text) {
  ZKTR_ENTRY("moss_discovery_c::fetch_db_info");
  ZKTR_PRINT(TR_LOG, "=============Start fetching SharePoint farm info=============\n");
  _product = product;
  _it_is_ar = it_is_ar;
  if (!_create_sharepoint_db_tree(out_text)) return false;
  sps_browse_node_c farm_root;
  // Adds the assembly and role checks to the topology run's chain. The role check has to precede
  // the walk, which asks is_single_server about the root.
  if (_check_sharepoint_config() && _check_sharepoint_config_db() && _init_browse_manager() &&
      _check_sharepoint_dll() && _check_sharepoint_server_role() && _browse_sharepoint_farm(farm_root) &&
      _browse_sharepoint_db(farm_root)) {
    // The result is not tested, so a branch that cannot be browsed does not stop the steps after
    // it.
    _fetch_children_node_info(_root(), farm_root, 0);
    if (db_obj_c* data = _get_sharepoint_data_node()) xml_tree_attach(data, _root());
    _add_sharepoint_sql_other_dbs();
    xml_tree_attach(_create_new_sql_node(), _root());
    // Runs last because it visits the root's direct children, and these include the data and
    // NEW_SQL nodes attached just above.
    _restrict_single_server_tree();
    ZKTR_PRINT(TR_LOG, "The SharePoint farm info is successfully discovered.\n");
  }
  // Outside the if, so what farm_root holds is released after a failed chain too.
  sps_farm_db_info_s::free_strings(farm_root);
  return _save_db_tree_to_xml(out_text);
}

// Turns the browse nodes below node into tree nodes below parent and recurses. Databases are
// leaves; other children get an sp_common node that becomes the parent for the next level. A
// failed browse ends its own branch, as the recursive result is ignored.
bool moss_discovery_c::_fetch_children_node_info(db_obj_c* parent, const sps_browse_node_c& node, size_t depth) {
  ZKTR_ENTRY("moss_discovery_c::_fetch_children_node_info");
  if (!_browse_manager || !parent || depth > moss_tree_walk_depth) return false;
  sps_browse_list_t children;  // released on every road
  if (!_browse_manager->browse_children(node, children)) {
    ZKTR_PRINT(TR_ERROR, "Failed to browse children of node [%s].\n", moss_n::bounded(node.name).c_str());
    return false;
  }
  const bool cs = _change_state_value();
  for (const auto& child : children) {
    const std::string server = moss_n::bounded(child->server);
    const std::string display = moss_n::bounded(child->name) + (server.empty() ? "" : " (" + server + ")");
    // A child without a server is taken to be on this host; its display name then has no suffix,
    // while one on SRV2 reads "name (SRV2)".
    const std::string host = server.empty() ? _host_name : server;
    if (sps_browse_node_c::is_database_type(child->type)) {
      // A database on this host gets its details from the manager of its instance; if no instance
      // record is found, no node is added.
      if (child->is_on_server(_host_name)) {
        sharepoint_db_inst_s* r = _find_db_inst(server);
        if (r && !_compose_db_detail(*r->manager, parent, moss_n::bounded(child->name), cs, true))
          ZKTR_PRINT(TR_ERROR, "Failed to compose db detail for [%s] of instance [%s].\n",
                     moss_n::bounded(child->name).c_str(), r->name.c_str());
      } else {
        // A database on another server is shown but unchecked and locked against change, as it is
        // not handled from this host.
        db_obj_c* n = _add_node(parent, "database", display, false, false, true);
        n->set_attribute("host_server", host.c_str());
      }
      continue;
    }
    db_obj_c* n = _add_node(parent, "sp_common", display, true, cs, true);
    n->set_attribute("host_server", host.c_str());
    const std::string path = moss_n::bounded(child->location);
    switch (child->type) {
      case 202:
        // A stand-alone server does not get these host directories.
        if (!is_single_server(_root())) {
          if (db_obj_c* d = _get_iis_root_node()) xml_tree_attach(d, n);
          if (db_obj_c* d = _get_office_web_services_node()) xml_tree_attach(d, n);
          std::vector<db_obj_c*> dirs;
          _get_extension_dir_nodes(dirs);
          for (db_obj_c* d : dirs) xml_tree_attach(d, n);
          if (db_obj_c* d = _get_web_part_resources_node()) xml_tree_attach(d, n);
        }
        break;
      case 205:
      case 207:
      case 308:
        // _dir_node returns null for a missing directory, so the path is tested before its result
        // is attached.
        if (child->is_on_server(_host_name) && moss_n::dir_exists(path))
          xml_tree_attach(_dir_node("sp_data", "Search Index Files Location", path), n);
        break;
      case 301:
      case 302:
      case 303:
        if (moss_n::dir_exists(path)) {
          // The portal sits below the sp_common node of the same display name and carries the
          // path. Its instance_id is what query_sites later collects: site_id 5 becomes
          // "/LM/W3SVC/5".
          db_obj_c* portal = _add_node(n, "sp_portal", display, true, cs, true);
          portal->set_attribute("host_server", host.c_str());
          portal->set_path(path.c_str());
          portal->set_path_type(DB_PATH_DIR);
          portal->set_attribute("instance_id", ("/LM/W3SVC/" + std::to_string(child->site_id)).c_str());
        }
        break;
      default:
        break;
    }
    _fetch_children_node_info(n, *child, depth + 1);
  }
  return true;
}

// Null when the directory does not exist, otherwise a detached node that the caller must attach.
// The registry-based getters below pass both results on.
db_obj_c* moss_discovery_c::_dir_node(const char* type, const std::string& name, const std::string& directory) {
  if (!moss_n::dir_exists(directory)) return nullptr;
  db_obj_c* n = _add_node(nullptr, type, name, true, _change_state_value(), true);
  n->set_path(directory.c_str());
  n->set_path_type(DB_PATH_DIR);
  return n;
}

db_obj_c* moss_discovery_c::_get_iis_root_node() {
  std::string dir;
  if (!moss_n::reg_text("SOFTWARE\\Microsoft\\InetStp", "PathWWWRoot", dir) || dir.empty()) return nullptr;
  return _dir_node("sp_portal", "Default Web Site", dir);
}

// An install path of "C:\Office" leads to "C:\Office\WebServices\Root". The node is still
// returned, without an instance_id, when the web site cannot be found.
db_obj_c* moss_discovery_c::_get_office_web_services_node() {
  std::string dir;
  if (!moss_n::reg_text("SOFTWARE\\Microsoft\\Office Server\\12.0", "InstallPath", dir) || dir.empty())
    return nullptr;
  db_obj_c* n = _dir_node("sp_portal", "Office Server Web Services", moss_with_separator(dir) + "WebServices\\Root");
  std::string id;
  if (n && get_website_id_by_name(id)) n->set_attribute("instance_id", id.c_str());
  return n;
}

// Subfolders that do not exist are left out, so nodes may stay empty although the result is true;
// false means that the registry gave no location. The caller takes ownership of the nodes.
bool moss_discovery_c::_get_extension_dir_nodes(std::vector<db_obj_c*>& nodes) {
  std::string dir;
  if (!moss_n::reg_text(std::string(moss_n::extensions_key) + "12.0", "Location", dir) || dir.empty()) return false;
  dir = moss_with_separator(dir);
  for (const char* sub : {"ADMISAPI", "CONFIG", "ISAPI", "Resources", "TEMPLATE"})
    if (db_obj_c* n = _dir_node("sp_data", std::string("Web Server Extensions (") + sub + ")", dir + sub))
      nodes.push_back(n);
  return true;
}

db_obj_c* moss_discovery_c::_get_web_part_resources_node() {
  std::string dir;
  if (!moss_n::reg_text("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions", "WebPartResources", dir) ||
      dir.empty())
    return nullptr;
  return _dir_node("sp_data", "Web Part Resources", dir);
}

db_obj_c* moss_discovery_c::_get_sharepoint_data_node() {
  std::string dir;
  if (!moss_n::reg_text(std::string(moss_n::extensions_key) + "12.0\\WSS", "DataPath", dir) || dir.empty())
    return nullptr;
  return _dir_node("sp_data", "Windows SharePoint Services Data", dir);
}

// out is cleared first and stays empty on failure. A site that is not found and one with an empty
// path both end in the same error.
bool moss_discovery_c::get_website_id_by_name(std::string& out) {
  ZKTR_ENTRY("moss_discovery_c::get_website_id_by_name");
  out.clear();
  iis_info_c info(false);
  if (!info.init_ids()) {
    ZKTR_PRINT(TR_ERROR, "Failed to initialize IIS information for local server.\n");
    return false;
  }
  const char* const name = "Office Server Web Services";
  if (const iis_site_info_c* site = info.get_site_by_name(name, iis_site_info_c::web)) out = site->md_path();
  if (out.empty()) {
    ZKTR_PRINT(TR_ERROR, "Can not find web site '%s' in local server.\n", name);
    return false;
  }
  return true;
}

// A marker, not a real database: checked but hidden, and recognized by its type in
// build_sql_instance_tree.
db_obj_c* moss_discovery_c::_create_new_sql_node() {
  auto* n = new db_obj_c();
  n->set_name("NEW_SQL");
  n->set_attribute("type", "db_include_new_sql_dbs");
  disc_tree_n::set_checked(n, true);
  disc_tree_n::set_visible(n, false);
  return n;
}

namespace {

// Works at any depth and goes on below a node it has hidden. The node passed in is not changed
// itself.
void moss_hide_portal_and_data_nodes(xml_item_c* under) {
  for (xml_item_c* c = under->first_child_item(); c; c = c->next_sibling_item()) {
    const char* type = moss_n::attr(c, "type");
    if (std::strcmp(type, "sp_portal") == 0 || std::strcmp(type, "sp_data") == 0) {
      c->set_attribute("checked", "false");
      c->set_attribute("visible", "false");
    }
    moss_hide_portal_and_data_nodes(c);
  }
}

// Leaves visible alone, since the caller hides the top node. That node is not touched here, so the
// caller must clear it too.
void moss_uncheck_subtree(xml_item_c* under) {
  for (xml_item_c* c = under->first_child_item(); c; c = c->next_sibling_item()) {
    c->set_attribute("checked", "false");
    moss_uncheck_subtree(c);
  }
}

}  // namespace

// Applies to a stand-alone server when the product is 1 or it_is_ar is set; other trees stay as
// they are. The web application's branch stays, less its portals and directories, and every other
// child of the root is unchecked and hidden, the NEW_SQL marker included.
void moss_discovery_c::_restrict_single_server_tree() {
  db_obj_c* root = _root();
  if (!root || !is_single_server(root) || !(_product == 1 || _it_is_ar)) return;
  const char* service = get_sharepoint_version() == 1 ? "Windows SharePoint Services Web Application"
                                                      : "Microsoft SharePoint Foundation Web Application";
  for (xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item()) {
    // An exact match on the name, so a node whose display name has a " (server)" suffix counts as
    // one of the others.
    if (std::strcmp(moss_n::attr(c, "name"), service) == 0) {
      moss_hide_portal_and_data_nodes(c);
    } else {
      c->set_attribute("checked", "false");
      c->set_attribute("visible", "false");
      moss_uncheck_subtree(c);
    }
  }
}
