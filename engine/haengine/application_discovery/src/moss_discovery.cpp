// The SharePoint discoverer's class, the tree every run starts from, the
// checks before a browse (configuration, configuration database, browse
// manager, Office assemblies, this server's role) and the topology run.
#include "application_discovery/moss_discovery.h"

#include <strings.h>
#include <sys/stat.h>

#include "application_db/sqlmng.h"
#include "application_db/wsql_wrapper.h"
#include "application_discovery/discovery_tree.h"
#include "application_discovery/sql_db.h"
#include "mtk/mix.h"
#include "moss_internal.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"
#include "utl/message.h"

// Builds an XML tree that describes a SharePoint farm, or the reason it could not be read, and
// writes it to the caller's stream. A run makes a fresh tree, then passes through checks joined by
// &&, where later ones rely on what earlier ones stored: the host name, the farm configuration and
// the browse manager. A check that fails hangs an error_msg node in the tree and ends the chain,
// yet the tree is still saved. Root attributes written on the way, such as server_role and
// server_type, are read back by the role and deployment queries.
std::string moss_n::message(const char* id, std::initializer_list<std::string> params) {
  message_c m(id);
  for (const std::string& p : params) m << p.c_str();
  return m.text() ? m.text() : "";
}

// Cuts by bytes, not characters, then blanks control bytes, so tabs and line breaks become spaces
// as well. Names that come from the farm pass through here before they go into a node.
std::string moss_n::bounded(const std::string& text) {
  std::string out = text.substr(0, moss_discovery_c::max_text_bytes);
  // Control characters (NUL among them) never reach a tree text.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

// Compares without regard to case and takes a null b as empty text, so an absent value equals an
// empty one.
bool moss_n::same_text(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b ? b : "") == 0; }

// Gives an empty string for a null item or an absent attribute, so callers can compare the result
// without a null check.
const char* moss_n::attr(const xml_item_c* item, const char* name) {
  const char* v = item ? item->attribute_text(name) : nullptr;
  return v ? v : "";
}

moss_discovery_c::sharepoint_db_inst_s::sharepoint_db_inst_s(const std::string& instance, const std::string& first_db)
    : name(instance), db_names{first_db}, manager(std::make_unique<sql_db_manager_c>("", "", instance.c_str())) {}

moss_discovery_c::sharepoint_db_inst_s::~sharepoint_db_inst_s() = default;

// The part before the backslash: "HOST1\SQLA" gives "HOST1", and a name without a backslash is
// returned whole.
std::string moss_discovery_c::sharepoint_db_inst_s::get_server_name() const {
  std::vector<std::string> parts = moss_n::split(name, '\\');
  return parts.empty() ? std::string() : parts[0];
}

// Empty for a default instance, whose name has no backslash: "HOST1" splits into one part,
// "HOST1\SQLA" into two.
std::string moss_discovery_c::sharepoint_db_inst_s::get_instance_name() const {
  std::vector<std::string> parts = moss_n::split(name, '\\');
  return parts.size() >= 2 ? parts[1] : std::string();
}

// Empty pieces are dropped, so "a||b" gives a and b, and empty text gives an empty list. Callers
// can therefore not rely on a piece's position when a field before it may be empty.
std::vector<std::string> moss_n::split(const std::string& text, char by) {
  std::vector<std::string> out;
  size_t at = 0;
  // The test is <= so that empty text still ends properly: end becomes 0, nothing is pushed, and
  // at moves to 1. For "ab|c", at goes 0, 3, 5 and the loop stops past size 4.
  while (at <= text.size()) {
    size_t end = text.find(by, at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

moss_discovery_c::moss_discovery_c() = default;
moss_discovery_c::~moss_discovery_c() = default;

// Null until _create_sharepoint_db_tree has succeeded in the current run, which is why the steps
// below test it first.
db_obj_c* moss_discovery_c::_root() const { return _db_tree ? _db_tree->tree().root() : nullptr; }

// Depends on _product and _it_is_ar, so both must be set before the first node is made.
bool moss_discovery_c::_change_state_value() const { return disc_tree_n::change_state_allowed(_product, _it_is_ar); }

// With a null parent the node stays detached and the caller has to attach or delete it; _dir_node
// and the creation of the root use it that way.
db_obj_c* moss_discovery_c::_add_node(db_obj_c* parent, const char* type, const std::string& name, bool checked,
                                      bool change_state, bool visible) {
  auto* n = new db_obj_c();
  n->set_name(name.c_str());
  n->set_attribute("type", type);
  disc_tree_n::set_checked(n, checked);
  disc_tree_n::set_change_state(n, change_state);
  disc_tree_n::set_visible(n, visible);
  if (parent) xml_tree_attach(n, parent);
  return n;
}

// Returns a detached node that the caller attaches where the failure belongs. It is unchecked and
// its change state is off, so it cannot be picked like a real item.
db_obj_c* moss_discovery_c::_create_error_node(const std::string& text) {
  auto* n = new db_obj_c();
  n->set_attribute("type", "error_msg");
  n->set_name(text.c_str());
  disc_tree_n::set_checked(n, false);
  disc_tree_n::set_change_state(n, false);
  return n;
}

// On failure out_text carries the error message instead of a tree and the result is false; the
// fetch methods then return at once without saving.
bool moss_discovery_c::_create_sharepoint_db_tree(utl_stream_c& out_text) {
  ZKTR_ENTRY("moss_discovery_c::_create_sharepoint_db_tree");
  // The old tree goes first, so a run that fails here leaves _root() null and not the result of an
  // earlier run.
  _db_tree.reset();
  auto tree = std::make_unique<db_conf_c>();
  db_obj_c* root = _add_node(nullptr, "db_root", "SharePoint", true, _change_state_value(), true);
  if (!tree->tree().add_child(root, nullptr, true)) {
    // The tree did not take the root, so it is still owned here and has to be freed.
    delete root;
    const std::string text = moss_n::message("ER00641", {moss_n::message("ER00028", {})});
    ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
    out_text.truncate(0);
    out_text << text.c_str();
    return false;
  }
  _db_tree = std::move(tree);
  return true;
}

// The stream ends up with either the tree's text or an error message, and the result tells the
// caller which. A tree made of error nodes counts as success.
bool moss_discovery_c::_save_db_tree_to_xml(utl_stream_c& out_text) {
  ZKTR_ENTRY("moss_discovery_c::_save_db_tree_to_xml");
  if (_root()) {
    _db_tree->get_text(out_text);
    return true;
  }
  const std::string text = moss_n::message("ER00641", {moss_n::message("EG00346", {})});
  ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
  out_text.truncate(0);
  out_text << text.c_str();
  return false;
}

// Reads the host name and the farm configuration into members that the following checks use. The
// first step that fails sets the one message shown under the root; on success the root gets its
// display name, server and config_db_inst.
bool moss_discovery_c::_check_sharepoint_config() {
  ZKTR_ENTRY("moss_discovery_c::_check_sharepoint_config");
  db_obj_c* root = _root();
  if (!root) return false;
  std::string error;
  // The host name comes first because the later messages name the host and _check_db_connection
  // compares servers with it.
  if (!plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &_host_name) || _host_name.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get current computer name.\n");
    error = moss_n::message("ES00125", {});
  } else if (!_sps_config.initialize(_farm_config)) {
    ZKTR_PRINT(TR_ERROR, "SharePoint is not installed on %s host.\n", _host_name.c_str());
    error = moss_n::message("ES00125", {_host_name});
  } else if (!_sps_config.is_farm_configured(_farm_config)) {
    ZKTR_PRINT(TR_ERROR, "%s host doesn't connect to any SharePoint Farm.\n", _host_name.c_str());
    error = moss_n::message("ES00132", {_host_name});
  } else if (!_sps_config.query_farm_config(_farm_config)) {
    ZKTR_PRINT(TR_ERROR, "Failed to query SharePoint Farm configuration information.\n");
    error = moss_n::message("ES00133", {});
  } else {
    // Whether the farm is SINGLESERVER picks the label in front of the host name, giving a root
    // name of the form "label (HOST1)".
    const char* id = moss_n::same_text(_farm_config.server_type, "SINGLESERVER") ? "IG00582" : "IG00581";
    const std::string name = moss_n::message(id, {}) + " (" + _host_name + ")";
    root->set_name(name.c_str());
    root->set_attribute("server", _host_name.c_str());
    root->set_attribute("config_db_inst", moss_n::bounded(_farm_config.db_inst).c_str());
    return true;
  }
  xml_tree_attach(_create_error_node(error), root);
  return false;
}

// A default instance and a named one have different service names: "HOST1" is looked up as
// MSSQLServer, "HOST1\SQLA" as MSSQL$SQLA. A failed status query counts as not running. With
// pending_counts a service that is still starting is accepted too.
bool moss_n::local_instance_running(const std::string& instance, bool pending_counts) {
  const size_t slash = instance.find('\\');
  const std::string service = slash == std::string::npos ? "MSSQLServer" : "MSSQL$" + instance.substr(slash + 1);
  plat::scm::service_status_s status;
  if (!plat::scm::query_service_status(service, &status)) return false;
  return status.current_state == plat::scm::SERVICE_RUNNING ||
         (pending_counts && status.current_state == plat::scm::SERVICE_START_PENDING);
}

// The service and TCP/IP tests run just when the instance is on this host, as they look at local
// state; an instance elsewhere is judged by the connection alone. With try_connect false, a remote
// instance therefore passes untested. error_text is empty on success.
bool moss_discovery_c::_check_db_connection(const std::string& instance, const std::string& database,
                                            bool try_connect, std::string& error_text) {
  ZKTR_ENTRY("moss_discovery_c::_check_db_connection");
  error_text.clear();
  // Without a backslash find gives npos and the whole text is taken as the server name.
  const std::string server = instance.substr(0, instance.find('\\'));
  if (sps_browse_manager_c::is_same_server(server, _host_name)) {
    if (!moss_n::local_instance_running(instance, true)) {
      ZKTR_PRINT(TR_ERROR, "SQL Server service of instance [%s] is stopped.\n", instance.c_str());
      error_text = moss_n::message("ER01473", {});
      return false;
    }
    // The flag is filled in but not looked at; the return value alone decides.
    bool unreadable = false;
    if (!sql_mng_c::is_tcp_enabled_for_instance(instance.c_str(), &unreadable)) {
      ZKTR_PRINT(TR_ERROR, "TCP/IP is disabled for SQL Server instance [%s].\n", instance.c_str());
      error_text = moss_n::message("ER01474", {instance});
      return false;
    }
  }
  if (try_connect) {
    // A connection needs some database name, so master stands in when the configuration database
    // is not known.
    const std::string db = database.empty() ? "master" : database;
    wsql_connection_c c("", "", db.c_str(), "(local)", instance.c_str(), true, true);
    if (!c.initiate()) {
      ZKTR_PRINT(TR_ERROR, "Unable to connect to SharePoint DB server [%s].\n", instance.c_str());
      error_text = moss_n::message("ER00635", {instance, _host_name});
      return false;
    }
  }
  return true;
}

// Success adds nothing to the tree. On failure the error is placed below a group and a database
// node, so the user sees which database, on which instance, could not be reached.
bool moss_discovery_c::_check_sharepoint_config_db() {
  db_obj_c* root = _root();
  if (!root) return false;
  std::string error;
  if (_check_db_connection(_farm_config.db_inst, _farm_config.config_db, true, error)) return true;
  const bool cs = _change_state_value();
  db_obj_c* group = _add_node(root, "sp_common", moss_n::message("IG00583", {}), true, cs, true);
  db_obj_c* db = _add_node(group, "database",
                           moss_n::bounded(_farm_config.config_db) + " (" + moss_n::bounded(_farm_config.db_inst) + ")",
                           true, cs, true);
  xml_tree_attach(_create_error_node(error), db);
  return false;
}

// The manager object is created once and kept for later runs, while init_manager is called on each
// run.
bool moss_discovery_c::_init_browse_manager() {
  ZKTR_ENTRY("moss_discovery_c::_init_browse_manager");
  if (!_browse_manager) _browse_manager = std::make_unique<sps_browse_manager_c>();
  std::string error;
  if (_browse_manager->init_manager(error)) return true;
  if (db_obj_c* root = _root()) {
    ZKTR_PRINT(TR_ERROR, "Failed to initialize the SharePoint browser manager. %s\n", error.c_str());
    xml_tree_attach(_create_error_node(moss_n::message("ER00640", {})), root);
  }
  return false;
}

namespace {

// Both assemblies must be in the same folder; one of them alone is not enough. An empty folder
// name is refused before back() is called, which would be undefined on an empty string.
bool moss_office_dlls_exist(std::string dir) {
  if (dir.empty()) return false;
  if (dir.back() != '\\' && dir.back() != '/') dir += "\\";
  for (const char* f : {"Microsoft.Office.Server.dll", "Microsoft.Office.Server.Search.dll"})
    if (!moss_n::file_exists(dir + f)) return false;
  return true;
}

}  // namespace

// Looks in the ISAPI folder below the registered install location first, then in this program's
// own folder, and stops at the first that holds both assemblies. A missing registry location fails
// at once, without trying the second folder.
bool moss_discovery_c::_check_sharepoint_dll() {
  ZKTR_ENTRY("moss_discovery_c::_check_sharepoint_dll");
  db_obj_c* root = _root();
  std::string location;
  const std::string key = std::string(moss_n::extensions_key) + sharepoint_version_key(get_sharepoint_version());
  if (!moss_n::reg_text(key, "Location", location) || location.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find sharepoint\n");
    if (root) xml_tree_attach(_create_error_node(moss_n::message("ES00135", {})), root);
    return false;
  }
  if (location.back() != '\\') location += "\\";
  const std::string isapi = location + "ISAPI\\";
  if (moss_office_dlls_exist(isapi)) return true;
  ZKTR_PRINT(TR_WARNING, "Failed to find the office dll under %s.\n", isapi.c_str());
  const std::string own = plat::program_file_dir();
  if (moss_office_dlls_exist(own)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to find the office dll under %s.\n", own.c_str());
  if (root) xml_tree_attach(_create_error_node(moss_n::message("ES00153", {})), root);
  return false;
}

// Tells whether this host belongs to the farm and, if so, records its role on the root. This has
// to run before the farm walk, because is_single_server reads the server_type written here.
bool moss_discovery_c::_check_sharepoint_server_role() {
  ZKTR_ENTRY("moss_discovery_c::_check_sharepoint_server_role");
  db_obj_c* root = _root();
  if (!root || !_browse_manager) return false;
  uint32_t count = 0;
  auto not_in_farm = [&] {
    ZKTR_PRINT(TR_ERROR, "Target server [%s] is not a SharePoint server in the farm. Can't be protected.\n",
               _host_name.c_str());
    xml_tree_attach(_create_error_node(moss_n::message("ES00136", {_host_name})), root);
    return false;
  };
  // A failed count query and a count of zero are treated alike, as a host outside the farm.
  if (!_browse_manager->query_farm_server_count(count) || count == 0) return not_in_farm();
  uint32_t flags = 0;
  // A query that fails gets a message of its own; a query that succeeds with no service flags
  // means the host is not part of the farm.
  if (!_browse_manager->query_server_role(_host_name, flags)) {
    ZKTR_PRINT(TR_ERROR, "Failed to detect SharePoint services configured on target server.\n");
    xml_tree_attach(_create_error_node(moss_n::message("ES00135", {})), root);
    return false;
  }
  if (flags == 0) return not_in_farm();
  const std::string roles = _get_server_role_str(_host_name, flags);
  root->set_attribute("server_role", roles.c_str());
  root->set_attribute("server_type", moss_n::bounded(_farm_config.server_type).c_str());
  // One server in the farm means not distributed; is_all_in_one_farm relies on this value together
  // with server_type.
  root->set_attribute("distributed", count > 1 ? mix_n::True : mix_n::False);
  const char* deployment = moss_n::same_text(_farm_config.server_type, "SINGLESERVER") ? "Stand-alone"
                           : count == 1                                              ? "All-in-one Server-Farm"
                                                                                     : "Distributed Server-Farm";
  ZKTR_PRINT(TR_LOG, "SharePoint deployment: %s\n", deployment);
  ZKTR_PRINT(TR_LOG, "SharePoint services 0x%x, roles [%s]\n", unsigned(flags), roles.c_str());
  return true;
}

// Maps service bits to role names joined by "|", in the fixed order wfe, db, sps. Flags 0x7 give
// "wfe_role|db_role|sps_role", and 0x50 gives a single "sps_role" although two bits are set.
std::string moss_discovery_c::_roles_from_services(uint32_t flags) {
  std::string out;
  auto add = [&](const char* role) { out += (out.empty() ? "" : "|") + std::string(role); };
  if (flags & 0x2) add("wfe_role");
  if (flags & 0x1) add("db_role");
  if (flags & (0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100)) add("sps_role");
  return out;
}

// The install type decides which roles are certain and the flags add the rest. With flags 0x3,
// type 0 gives "db_role", type 1 "wfe_role|db_role", type 2 "sps_role|db_role|wfe_role", and type
// 3 takes the flags as they are: "wfe_role|db_role". An unknown type has no role.
std::string moss_discovery_c::_roles_of_install_type(int32_t install_type, uint32_t flags) {
  const std::string classes = _roles_from_services(flags);
  const bool db = classes.find("db_role") != std::string::npos;
  const bool wfe = classes.find("wfe_role") != std::string::npos;
  switch (install_type) {
    case 0:
      return db ? "db_role" : "";
    case 1:
      return db ? "wfe_role|db_role" : "wfe_role";
    case 2:
      return std::string("sps_role") + (db ? "|db_role" : "") + (wfe ? "|wfe_role" : "");
    case 3:
      return classes;
    default:
      return "";
  }
}

// Empty text means that the install type could not be read or that no role applies; callers store
// it either way.
std::string moss_discovery_c::_get_server_role_str(const std::string& server, uint32_t flags) {
  int32_t type = 0;
  if (server.empty() || !_browse_manager || !_browse_manager->query_farm_server_install_type(server, type)) return {};
  return _roles_of_install_type(type, flags);
}

// Searches the joined list as plain text, so a partial name matches too; callers should pass a
// full role name such as "db_role".
bool moss_discovery_c::has_server_role(const xml_item_c* root, const char* role) {
  if (!root || !role || !*role) return false;
  const char* roles = root->attribute_text("server_role");
  if (!roles) return false;
  return moss_n::lower(roles).find(moss_n::lower(role)) != std::string::npos;
}

std::string moss_n::lower(const std::string& text) {
  std::string out = text;
  // tolower is undefined for negative values, so each byte is cast to unsigned first.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The count is put in the tree before the checks run, so a run that stops early still reports
// server_count "0".
bool moss_discovery_c::_init_topology_db_tree() {
  db_obj_c* root = _root();
  if (!root) return false;
  root->set_attribute("server_count", "0");
  _server_count = 0;
  return true;
}

// The first four arguments and the last flag are ignored. The result is true even when a check
// failed, because the tree then carries the error node; callers must look at the tree to tell the
// two cases apart.
bool moss_discovery_c::fetch_db_topology(const char*, const char*, const char*, const char*, int32_t product,
                                         bool it_is_ar, bool, utl_stream_c& out_text) {
  ZKTR_ENTRY("moss_discovery_c::fetch_db_topology");
  _product = product;
  _it_is_ar = it_is_ar;
  if (!_create_sharepoint_db_tree(out_text)) return false;
  if (!_init_topology_db_tree()) return _save_db_tree_to_xml(out_text);
  // Order matters: the configuration check fills _farm_config, which the database check uses, and
  // the topology browse needs the initialized manager. && stops at the first failure.
  if (_check_sharepoint_config() && _check_sharepoint_config_db() && _init_browse_manager() && _browse_farm_topology())
    ZKTR_PRINT(TR_LOG, "The SharePoint farm topology is successfully discovered.\n");
  return _save_db_tree_to_xml(out_text);
}

// Puts an info_title node with its details under the root, then one app_server node for each
// server whose services can be read.
bool moss_discovery_c::_browse_farm_topology() {
  ZKTR_ENTRY("moss_discovery_c::_browse_farm_topology");
  db_obj_c* root = _root();
  if (!root || !_browse_manager) return false;
  std::vector<std::string> servers;
  if (!_browse_manager->query_farm_servers(servers) || servers.empty()) {
    ZKTR_PRINT(TR_ERROR, "No server found in the SharePoint farm.\n");
    return false;
  }
  std::vector<std::string> lines;
  uint32_t v[4] = {0, 0, 0, 0};
  // The version line is left out when the version cannot be read; the two database lines do not
  // depend on it.
  if (_browse_manager->get_farm_version(v))
    lines.push_back(moss_n::message("IR04011", {}) + std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                    std::to_string(v[2]) + "." + std::to_string(v[3]));
  lines.push_back(moss_n::message("IR04012", {}) + moss_n::bounded(_farm_config.db_inst));
  lines.push_back(moss_n::message("IR04013", {}) + moss_n::bounded(_farm_config.config_db));
  auto* title = new db_obj_c();
  title->set_attribute("type", "info_title");
  title->set_attribute("value", moss_n::message("IR04014", {}).c_str());
  xml_tree_attach(title, root);
  for (const std::string& l : lines) {
    auto* d = new db_obj_c();
    d->set_attribute("type", "info_detail");
    d->set_attribute("value", l.c_str());
    xml_tree_attach(d, title);
  }
  for (const std::string& server : servers) {
    uint32_t flags = 0;
    // A server whose services cannot be read is skipped and not counted: of three servers with one
    // failing, server_count ends as "2".
    if (!_browse_manager->query_server_role(server, flags)) continue;
    const std::string role = _get_server_role_str(server, flags);
    ZKTR_PRINT(TR_LOG, "Find a SharePoint server [%s] role [%s].\n", server.c_str(), role.c_str());
    auto* n = new db_obj_c();
    n->set_attribute("type", "app_server");
    n->set_name(moss_n::bounded(server).c_str());
    n->set_attribute("role", role.c_str());
    xml_tree_attach(n, root);
    _add_sharepoint_service_nodes(n, flags);
    // Marks the node of the host this code runs on.
    if (sps_browse_manager_c::is_same_server(server, _host_name)) n->set_attribute("entry_point", mix_n::True);
    ++_server_count;
    root->set_attribute("server_count", std::to_string(_server_count).c_str());
  }
  return true;
}

// One node per service name; empty names produce no node, as split drops them.
bool moss_discovery_c::_add_sharepoint_service_nodes(db_obj_c* server_node, uint32_t flags) {
  std::string names;
  get_sps_service_names(flags, names);
  for (const std::string& name : moss_n::split(names, '|')) {
    auto* s = new db_obj_c();
    s->set_attribute("type", "service");
    s->set_name(name.c_str());
    xml_tree_attach(s, server_node);
  }
  return true;
}
