/*
 * Builds the discovery tree of a CRM host: web site, databases, e-mail router files, Reporting
 * Services instances and the SQL Server instances behind them. A SQL Server discovery runs first
 * and its answer is parsed into a second tree. Database nodes are copied from there into the CRM
 * branches, and each original is emptied and hidden. The instance list is therefore copied last,
 * filtered by the instance names gathered on the way. A failure replaces the output with a message
 * text and returns false.
 */
#include "application_discovery/crm_discovery.h"

#include <strings.h>
#include <sys/stat.h>

#include <initializer_list>
#include <utility>

#include "application_db/crm_settings.h"
#include "application_db/rs_mng.h"
#include "application_discovery/discovery_tree.h"
#include "platform/volumes.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "tlog/zktr.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

// Flags are written to the tree as these texts, except "using_local_db", which takes "1" or "0".
const char* crm_flag(bool on) { return on ? "True" : "False"; }

// A message's text with its parameters in place of %1, %2.
std::string crm_text(const char* id, std::initializer_list<std::string> parameters = {}) {
  utl_stream_c t;
  message_store_c::message(id, t);
  std::string out = t.c_str() ? t.c_str() : "";
  int n = 1;
  for (const std::string& p : parameters) {
    // Marks count from 1 and only the first occurrence of each is replaced: with one parameter
    // "HOST\A", the text "on %1" becomes "on HOST\A". A parameter whose mark is not in the text is
    // dropped.
    const std::string mark = "%" + std::to_string(n++);
    const size_t at = out.find(mark);
    if (at != std::string::npos) out.replace(at, mark.size(), p);
  }
  return out;
}

// With a null parent the node comes back unattached and the caller must place it, as fetch_db_info
// does with the root.
db_obj_c* crm_node(xml_item_c* parent, const char* type, std::initializer_list<std::pair<const char*, std::string>> attributes) {
  auto* node = new db_obj_c("data");
  node->set_attribute("type", type);
  for (const auto& [name, value] : attributes) node->set_attribute(name, value.c_str());
  if (parent) xml_tree_attach(node, parent);
  return node;
}

// Whether the engine path names an existing file; false, with nothing to
// show, for a path outside the volume table.
bool crm_mapped(const std::string& path, bool* exists) {
  std::string host;
  // exists is not written when the mapping fails, so callers set it to false beforehand.
  if (!plat::map_engine_path(path, &host, false)) return false;
  // A directory or other non-regular file under that name counts as missing.
  struct stat st{};
  *exists = ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return true;
}

// A file node, or its error node when the file is missing and checked.
void crm_file_node(xml_item_c* parent, const char* type, const std::string& name, const std::string& path,
                   const char* lock, bool check) {
  bool exists = false;
  // A path on no volume leaves only a trace and no node, unlike a missing file, which still gets
  // one.
  if (!crm_mapped(path, &exists)) {
    ZKTR_ENTRY("crm_discovery_c::fill_file_node");
    ZKTR_PRINT(TR_WARNING, "%s is on no volume of this host\n", path.c_str());
    return;
  }
  db_obj_c* node = crm_node(parent, type, {{"name", name}, {"checked", "True"}, {"change_state", lock}, {"visible", "True"}});
  node->set_path(path.c_str());
  node->set_path_type(DB_PATH_FILE);
  // The error node keeps its path and path type; only the type and name are overwritten. With
  // check false a missing file keeps its ordinary node.
  if (check && !exists) {
    node->set_attribute("type", "error_msg");
    node->set_attribute("name", (name + " - " + crm_text("IG00619")).c_str());
  }
}

// For a database on another host: the node is disabled and unchecked, but only the caller's name
// text is extended. The caller must write that name to the node afterwards.
void crm_remote(xml_item_c* node, std::string& name) {
  name += " - " + crm_text("IG00588");
  node->set_attribute("enable", "False");
  node->set_attribute("checked", "False");
}

// "HOST\SALES" gives "SALES"; "HOST" gives an empty text, which stands for the default instance
// and equals that of any other default instance.
std::string crm_instance_part(const std::string& server) {
  const size_t cut = server.find('\\');
  return cut == std::string::npos ? std::string() : server.substr(cut + 1);
}

// The "dbinstance" nodes of a SQL Server answer: its root or the root's children.
std::vector<xml_item_c*> crm_sql_instances(xml_item_c* root) {
  std::vector<xml_item_c*> out;
  if (!root) return out;
  // Only the root and its direct children are looked at; deeper instances are not searched for.
  if (disc_tree_n::kind_of(root) == disc_tree_n::kind_dbinstance) return {root};
  for (xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item())
    if (disc_tree_n::kind_of(c) == disc_tree_n::kind_dbinstance) out.push_back(c);
  return out;
}

// Never null, so the result can go straight into strcasecmp or a std::string.
const char* crm_name_of(const xml_item_c* item) {
  const char* n = item->attribute_text("name");
  return n ? n : "";
}

// Compares the instance part alone, not the host, so callers must first have found the server to
// be local. When no database matches, target simply stays without a child and nothing is reported.
void crm_move_db_node(xml_item_c* sql_root, xml_item_c* target, const std::string& server, const std::string& db,
                      const char* lock) {
  const std::string instance = crm_instance_part(server);
  for (xml_item_c* i : crm_sql_instances(sql_root)) {
    if (strcasecmp(crm_instance_part(crm_name_of(i)).c_str(), instance.c_str()) != 0) continue;
    for (xml_item_c* d = i->first_child_item(); d; d = d->next_sibling_item()) {
      if (disc_tree_n::kind_of(d) != disc_tree_n::kind_database || strcasecmp(crm_name_of(d), db.c_str()) != 0) continue;
      auto* copy = new db_obj_c(*d, true);
      copy->set_attribute("change_state", lock);
      xml_tree_attach(copy, target);
      // The original is emptied and hidden, not removed, so its instance still holds an entry for
      // it when fetch_db_info copies the instance list.
      xml_tree_remove_children(d);
      d->set_attribute("visible", "False");
      return;
    }
  }
}

// The databases that stay checked in the instance list. "ReportServer", for example, is not among
// them and gets unchecked there.
bool crm_kept_checked(const char* name) {
  for (const char* kept : {"master", "model", "msdb", "MSCRM_CONFIG"})
    if (strcasecmp(name, kept) == 0) return true;
  return crm_discovery_c::is_org_db_name(name);
}

}  // namespace

// The text after the last '_' decides: "Sales_EU_mscrm" passes, a name without '_' fails.
// "MSCRM_CONFIG" fails as well, its last piece being "CONFIG", so crm_kept_checked has to name it
// itself.
bool crm_discovery_c::is_org_db_name(const char* name) {
  if (!name) return false;
  const std::string n = name;
  const size_t cut = n.rfind('_');
  return cut != std::string::npos && strcasecmp(n.c_str() + cut + 1, "MSCRM") == 0;
}

// The tail is cut by length and not compared, so the path must end in that file name.
// "C:\RS\ReportServer\rsreportserver.config" has 40 characters and leaves the first 5, "C:\RS". A
// shorter path comes back unchanged.
std::string crm_discovery_c::rs_base_directory(const std::string& config_path) {
  constexpr size_t tail = 35;  // "\ReportServer\rsreportserver.config"
  return config_path.size() < tail ? config_path : config_path.substr(0, config_path.size() - tail);
}

void crm_discovery_c::uncheck_subtree(xml_item_c* node) {
  if (!node) return;
  node->set_attribute("checked", "False");
  for (xml_item_c* c = node->first_child_item(); c; c = c->next_sibling_item()) uncheck_subtree(c);
}

// Instance names are kept once, ignoring case: "HOST\Sales" and "HOST\SALES" make one entry. An
// empty entry is valid and means the default instance.
void crm_discovery_c::add_instance_name(std::vector<std::string>& list, const std::string& server) {
  const std::string instance = crm_instance_part(server);
  for (const std::string& i : list)
    if (strcasecmp(i.c_str(), instance.c_str()) == 0) return;
  list.push_back(instance);
}

// User, password and database name are ignored, and the SQL Server discoverer is given nulls for
// them.
bool crm_discovery_c::fetch_db_info(const char*, const char*, const char*, const char* ip, int32_t product,
                                    bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) {
  ZKTR_ENTRY("crm_discovery_c::fetch_db_info");
  const char* lock = crm_flag(disc_tree_n::change_state_allowed(product, it_is_ar));
  // The step goes to the trace only; the caller sees just the message text.
  auto fail = [&](const std::string& text, const char* step) {
    ZKTR_PRINT(TR_ERROR, "CRM discovery: %s\n", step);
    out_text.truncate(0);
    out_text << text.c_str();
    return false;
  };
  db_conf_c crm;
  db_obj_c* root = crm_node(nullptr, "db_root",
                              {{"name", crm_text("IG00607")}, {"checked", "True"}, {"change_state", "True"}, {"visible", "True"}});
  crm.tree().add_child(root, nullptr, true);

  std::vector<rs_instance_info_s> instances;
  rs_mng_c rs;
  // Reporting Services is optional: if it cannot be initialised the list stays empty, which is an
  // error only when CRM is absent too.
  if (rs._init()) rs.get_instance_infos(instances);

  std::unique_ptr<apps_discovery_c> owned;
  apps_discovery_c* sql = _sql;
  // A discoverer already set in _sql is used but not deleted here; only one created for this run
  // is handed to owned.
  if (!sql) owned.reset(sql = create_apps_discovery(VKF_APP_SQL));
  utl_stream_c answer;
  if (!sql || !sql->fetch_db_info(nullptr, nullptr, nullptr, ip, product, it_is_ar, reg_synchro, answer)) {
    std::string text = crm_text("ES00145");
    if (answer.length() > 0) text += std::string(" ") + answer.c_str();
    return fail(text, "the SQL Server discovery failed");
  }
  db_conf_c sql_tree;
  if (!sql_tree.load_from_text(answer) || !sql_tree.tree().root()) return fail(crm_text("ES00141"), "the SQL Server answer is no tree");
  xml_item_c* sql_root = sql_tree.tree().root();

  const bool installed = crm_is_installed();
  // Tested after the SQL Server discovery, so on a host with neither product a failure of that
  // discovery is what gets reported.
  if (!installed && instances.empty()) return fail(crm_text("ES00149"), "neither CRM nor Reporting Services");

  // used is filled by the CRM and Reporting Services branches and read only when the instance list
  // is built. orgs stays empty without CRM, so no report server URL can match then.
  std::vector<std::string> used;
  std::vector<crm_org_info_s> orgs;
  xml_item_c* core = crm_node(root, "crm_core_root", {{"checked", "True"}, {"change_state", lock}});
  if (installed) {
    xml_item_c* sites = crm_node(core, "crm_web_sites", {{"checked", "True"}, {"change_state", lock}, {"name", crm_text("IG00609")}});
    std::string site_id, site_path;
    if (!crm_get_web_site_id(site_id) || !crm_get_web_site_path(site_path)) return fail(crm_text("ES00150"), "the web site");
    bool exists = false;
    const std::string config = site_path + "\\web.config";
    if (crm_mapped(config, &exists)) {
      db_obj_c* site = crm_node(sites, "crm_web_site", {{"checked", "True"}, {"change_state", lock}, {"name", site_id}});
      site->set_path(config.c_str());
      site->set_path_type(DB_PATH_FILE);
      if (!exists) {
        site->set_attribute("type", "error_msg");
        site->set_attribute("name", (site_id + " - " + crm_text("IG00619")).c_str());
      }
    }
    xml_item_c* dbs = crm_node(core, "crm_db_root", {{"checked", "True"}, {"change_state", lock}, {"name", crm_text("IG00610")}});
    std::string server, database;
    xml_item_c* cfg = crm_node(dbs, "crm_cfg_db", {{"checked", "True"}, {"change_state", lock}});
    if (!crm_get_config_db(server, database)) return fail(crm_text("ES00150"), "the configuration database");
    std::string name = crm_text("IG00611", {server});
    // Only a local database has a node in the SQL Server answer to move and an instance to list; a
    // remote one is just a disabled label.
    if (is_local_server_name(server, true)) {
      crm_move_db_node(sql_root, cfg, server, database, lock);
      add_instance_name(used, server);
    } else {
      crm_remote(cfg, name);
    }
    cfg->set_attribute("name", name.c_str());
    if (!crm_get_org_infos(orgs)) return fail(crm_text("ES00150"), "the organisations");
    for (const crm_org_info_s& org : orgs) {
      // A nameless organisation gets no node but stays in orgs, so its report server URL still
      // counts below.
      if (org.org_name.empty()) continue;
      xml_item_c* node = crm_node(dbs, "crm_org_db", {{"checked", "True"}, {"change_state", lock}});
      std::string org_name = crm_text("IG00613", {org.org_name, org.server});
      if (is_local_server_name(org.server, true)) {
        crm_move_db_node(sql_root, node, org.server, org.database, lock);
        add_instance_name(used, org.server);
      } else {
        crm_remote(node, org_name);
      }
      node->set_attribute("name", org_name.c_str());
    }
  } else {
    // The branch is kept but disabled, and the run goes on for the Reporting Services instances,
    // of which the earlier check guarantees at least one.
    core->set_attribute("enable", "False");
    core->set_attribute("checked", "False");
  }
  core->set_attribute("name", (crm_text("IG00608") + (installed ? "" : " - " + crm_text("IG00615"))).c_str());

  const bool router = crm_is_email_router_installed();
  xml_item_c* email = crm_node(root, "crm_email_router", {{"checked", "True"}, {"change_state", lock}});
  if (router) {
    std::string dir;
    // An installed router whose directory cannot be read fails the whole run, while an absent
    // router only disables its branch.
    if (!crm_get_email_router_dir(dir)) return fail(crm_text("ES00150"), "the e-mail router's directory");
    for (const char* f : {"Microsoft.Crm.Tools.EmailAgent.Configuration.bin", "Microsoft.Crm.Tools.EmailAgent.SystemState.xml",
                          "Microsoft.Crm.Tools.EmailAgent.xml", "EncryptionKey.xml"})
      crm_file_node(email, "router_cfg_file", f, dir + "\\Service\\" + f, lock, true);
  } else {
    email->set_attribute("enable", "False");
    email->set_attribute("checked", "False");
  }
  email->set_attribute("name", (crm_text("IG00614") + (router ? "" : " - " + crm_text("IG00615"))).c_str());

  xml_item_c* rs_root = crm_node(root, "crm_rs_instances", {{"checked", "True"}, {"change_state", lock}, {"name", crm_text("IG00618")}});
  for (const rs_instance_info_s& r : instances) {
    xml_item_c* inst = crm_node(rs_root, "crm_rs_instance", {{"checked", "True"}, {"change_state", "True"}});
    std::string url = r.url;
    // Trimmed for the comparison only; the node's name shows the URL as read. For a blank URL the
    // search gives npos, so this line empties the text and the next erases nothing.
    url.erase(0, url.find_first_not_of(" \t"));
    url.erase(url.find_last_not_of(" \t") + 1);
    // An instance that serves an organisation takes the product's change rule in place of the
    // "True" it was created with.
    for (const crm_org_info_s& org : orgs)
      if (strcasecmp(org.rs_url.c_str(), url.c_str()) == 0) inst->set_attribute("change_state", lock);
    // Site "1" becomes "/LM/W3SVC/1", while an empty site stays empty and does not become a bare
    // prefix. The temporary string lives until the statement ends, so its c_str() is valid during
    // the call.
    inst->set_attribute("rs_server_site_id", r.server_site.empty() ? "" : ("/LM/W3SVC/" + r.server_site).c_str());
    inst->set_attribute("rs_manager_site_id", r.manager_site.empty() ? "" : ("/LM/W3SVC/" + r.manager_site).c_str());
    inst->set_attribute("name", (r.name + " (" + r.url + ")").c_str());
    inst->set_attribute("rs_instance_name", r.name.c_str());
    xml_item_c* files = crm_node(inst, "rs_cfg_files", {{"checked", "True"}, {"change_state", lock}});
    const std::string base = rs_base_directory(r.config_path);
    // The last argument exempts encrypt_key.config from the existence check, so it is listed as an
    // ordinary file even when absent.
    for (const char* f : {"RSSrvPolicy.config", "Web.config", "encrypt_key.config"})
      crm_file_node(files, "rs_cfg_file", std::string("[ReportServer] ") + f, base + "\\ReportServer\\" + f, lock,
                    std::string(f) != "encrypt_key.config");
    std::vector<const char*> manager{"RSMgrPolicy.config", "Web.config"};
    // Looks at the second character: "v9.0" matches, "9.0" does not. The size test keeps the index
    // in range.
    if (r.version.size() > 1 && r.version[1] == '9') manager.push_back("RSWebApplication.config");
    for (const char* f : manager)
      crm_file_node(files, "rs_cfg_file", std::string("[ReportManager] ") + f, base + "\\ReportManager\\" + f, lock, true);
    files->set_attribute("name", crm_text("IG00616").c_str());
    xml_item_c* rs_dbs = crm_node(inst, "crm_rs_dbs", {{"checked", "True"}, {"change_state", lock}});
    std::string name = crm_text("IG00617", {r.db_server});
    const bool local = is_local_server_name(r.db_server, true);
    if (local) {
      crm_move_db_node(sql_root, rs_dbs, r.db_server, r.db_name, lock);
      // The temporary database is named after the main one: for "ReportServer" this moves
      // "ReportServerTempDB".
      crm_move_db_node(sql_root, rs_dbs, r.db_server, r.db_name + "TempDB", lock);
      add_instance_name(used, r.db_server);
    } else {
      crm_remote(rs_dbs, name);
    }
    rs_dbs->set_attribute("name", name.c_str());
    inst->set_attribute("using_local_db", local ? "1" : "0");
  }

  xml_item_c* db_instances =
      crm_node(root, "crm_db_instances", {{"checked", "True"}, {"change_state", lock}, {"name", crm_text("IG00612")}});
  for (xml_item_c* i : crm_sql_instances(sql_root)) {
    // Without CRM every instance is listed; with it, only those whose name is in used.
    bool take = !installed;
    for (const std::string& u : used) take = take || strcasecmp(u.c_str(), crm_instance_part(crm_name_of(i)).c_str()) == 0;
    if (!take) continue;
    // This must follow all the moves above, so that databases already shown in other branches
    // arrive here emptied and hidden.
    auto* copy = new db_obj_c(*i, true);
    xml_tree_attach(copy, db_instances);
    copy->set_attribute("change_state", lock);
    // Works on the copy's direct children and unchecks each unkept database with its whole
    // subtree; the instance node's own check is left alone.
    for (xml_item_c* c = copy->first_child_item(); c; c = c->next_sibling_item())
      if (!crm_kept_checked(crm_name_of(c))) uncheck_subtree(c);
  }
  // This node is added on every successful run; it is checked but invisible, and carries no
  // "change_state".
  auto* new_sql = new db_obj_c("data");
  new_sql->set_attribute("name", "NEW_SQL");
  new_sql->set_attribute("type", "db_include_new_sql_dbs");
  new_sql->set_attribute("checked", "True");
  new_sql->set_attribute("visible", "False");
  xml_tree_attach(new_sql, root);
  crm.get_text(out_text);
  return true;
}
