// The liveness probes of the application service manager: SQL Server
// databases over the ODBC client, SharePoint, IIS and CRM sites through the
// IIS manager, the vCenter database, the monitored services' states, and the
// cluster resources an unprotected storage group may leave offline.
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "application_db/crm_db_tree.h"
#include "application_db/sqlmng.h"
#include "application_db/wsql_wrapper.h"
#include "application_discovery/moss_discovery.h"
#include "application_discovery/moss_farm_info.h"
#include "application_discovery/sql_db.h"
#include "application_discovery/vtc_mng.h"
#include "application_services/db_service_mng.h"
#include "ms_cluster/ms_cluster.h"
#include "network_services/net_info.h"
#include "platform/clock.h"
#include "platform/scm.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/service_entry.h"
#include "sharepoint_iis/iis_info.h"
#include "sharepoint_iis/iis_mng.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/string_list.h"
#include "utl/typed_list.h"
#include "utl/xml_tree.h"

namespace {

// Host names are cut where the Windows buffer of the probe ends.
constexpr size_t probe_host_name_bytes = 4096;

// A null on either side is a mismatch, even null against null, so attributes that are missing
// never pair up.
bool probe_same_nocase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// Items below and including root in document order.
template <class F>
void probe_walk(const xml_item_c* root, F&& visit) {
  // The root is also given to next_in_order as the limit of the walk. A null root visits nothing,
  // so callers need no test of their own.
  for (const generic_node_c* n = root; n; n = generic_links_n::next_in_order(n, false, root))
    visit(static_cast<const xml_item_c*>(n));
}

// A missing tree and a tree without a root both come out as null, and the probes treat the two
// alike.
const xml_item_c* probe_root(db_conf_c* tree) { return tree ? tree->tree().root() : nullptr; }

// A null parameter becomes "" so that the ones after it keep their positions in the message text.
void probe_message(utl_stream_c& err, const char* id, std::initializer_list<const char*> params) {
  message_c m(id);
  for (const char* p : params) m << (p ? p : "");
  err << m.text();
}

// "checked" present and not "True".
bool probe_unchecked(const xml_item_c* item) {
  // The comparison is case-sensitive and a missing attribute is not a refusal: "False" and even
  // "true" count as unchecked, while an item without the attribute stays in.
  const char* c = item->attribute_text("checked");
  return c && std::strcmp(c, "True") != 0;
}

// Protected paths and database files both pass through here, so the directory comparison sees the
// two in the same form.
std::string probe_standard(const char* path) {
  char buf[path_n::max_path];
  path_n::standard_dir_path(path, buf, sizeof buf, true);
  return buf;
}

// The directory (one trailing separator ignored) begins the file's path,
// ignoring case, and a separator follows it there.
bool probe_file_in_dir(const std::string& file, std::string dir) {
  // dir is taken by value because it is trimmed here. "/data/sql/" becomes "/data/sql", which
  // accepts "/data/sql/a.mdf" but refuses "/data/sql2/a.mdf", whose character at index 9 is '2'
  // and not a separator.
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  // The length test comes first and keeps the index file[dir.size()] below inside the string; it
  // also refuses a file path equal to the directory.
  if (dir.size() >= file.size() || strncasecmp(file.c_str(), dir.c_str(), dir.size()) != 0) return false;
  return file[dir.size()] == '/' || file[dir.size()] == '\\';
}

// A database's waits throw nothing out of a probe: the text goes to err.
bool probe_wait(sql_db_manager_c& manager, sql_db_c* database, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::probe_wait");
  try {
    return manager.wait_mssql_db_status(database, err);
  } catch (const wsql_exception_c& e) {
    ZKTR_PRINT(TR_ERROR, "Unable to check status of database '%s': %s\n", database->get_name(),
               e.get_exception_message());
    err << e.get_exception_message();
    return false;
  }
}

// site is the id used for the query and shown the text people see in messages. The query's own
// error goes to a separate stream so that it can be placed inside SF00163.
bool probe_site_running(const std::string& site, const char* shown, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::probe_site_running");
  utl_stream_c state_err;
  if (iis_mng_c::is_iis_site_running(site.c_str(), state_err)) return true;
  probe_message(err, "SF00163", {shown, state_err.c_str()});
  ZKTR_PRINT(TR_DEBUG, "Site '%s' is stopped. %s\n", shown, state_err.c_str());
  return false;
}

}  // namespace

// Defaults to true, so unless the setting is turned off both the stop and start steps leave public
// folders alone, and the stop step leaves the mount flags too.
bool db_service_mng_c::_avoid_pf_replication() {
  return cfg_get_bool("AvoidPFReplicationDuringIntegrityTesting", true);
}

// Connects to one instance, lists its databases and judges those the tree protects. It returns
// false when the connection or a wait on a database fails. A true result can still leave text in
// err, because a recovering database is reported even when it is not waited for.
bool db_service_mng_c::_is_mssql_inst_dbs_mount(const char* instance, const char* address, db_conf_c* tree,
                                                bool integrity, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_is_mssql_inst_dbs_mount");
  if (!instance || !*instance) return true;
  utl_stream_c host;
  // The address wins over the host part of the instance name, as the instance may be running on
  // another machine than the one it is named after. An address that yields no host name leaves
  // resolved false.
  const bool resolved = address && *address && net_info_c::get_host_name(address, host, _cluster) && host.c_str() &&
                        *host.c_str();
  const char* slash = std::strchr(instance, '\\');
  std::string server;
  if (slash) {
    // slash points at the separator itself, so "OLD\SALES" on a host resolved as NODE2 becomes
    // "NODE2\SALES". Unresolved, the instance name is used unchanged.
    server = resolved ? std::string(host.c_str()) + slash : std::string(instance);
  } else if (resolved) {
    server = host.c_str();
  }
  if (server.size() >= probe_host_name_bytes) server.resize(probe_host_name_bytes - 1);

  // The pause is taken on every call, so three instances at the default of 5 cost 15 seconds in
  // all. Zero or a negative value turns it off, and the cast widens the number before it is
  // multiplied into milliseconds.
  const int delay = cfg_get_int("CheckSQLStateDelay", 5);
  if (delay > 0) plat::clock().sleep_for(int64_t(delay) * 1000);

  sql_db_manager_c manager(nullptr, nullptr, server.c_str());
  manager.children().clear();
  manager.set_trusted(true);
  // Reading the database list doubles as the connection test. With no tree given it is in effect
  // the whole probe, since no database below then qualifies for a state check.
  if (!manager._set_db_list()) {
    ZKTR_PRINT(TR_ERROR, "Unable to connect to SQL SERVER instance '%s'\n", server.c_str());
    probe_message(err, "ER01475", {server.c_str(), manager.get_last_error()});
    return false;
  }

  bool include_new = true;
  std::vector<const xml_item_c*> protected_dbs;
  std::vector<std::string> protected_dirs;
  if (const xml_item_c* root = probe_root(tree)) {
    include_new = tree->include_new_sql_dbs();
    // Takes the first checked instance of the given name. If none matches, protected_dbs stays
    // empty and every database has to pass the test for new ones below.
    const xml_item_c* inst = nullptr;
    probe_walk(root, [&](const xml_item_c* i) {
      if (!inst && db_obj_type(i) == DB_OBJ_DBINSTANCE && db_obj_is_checked(i) &&
          probe_same_nocase(db_obj_name(i), instance))
        inst = i;
    });
    if (inst)
      probe_walk(inst, [&](const xml_item_c* i) {
        if (i != inst && db_obj_type(i) == DB_OBJ_DATABASE) protected_dbs.push_back(i);
      });
    // This walk covers the whole tree and not just the matched instance, so a checked file entry
    // anywhere contributes its directory.
    probe_walk(root, [&](const xml_item_c* i) {
      const char* path = db_obj_path(i);
      const char* kind = i->attribute_text("path_type");
      if (!db_obj_is_checked(i) || !path || !kind || std::strcmp(kind, "file") != 0) return;
      std::string dir = probe_standard(path);
      const size_t cut = dir.rfind('/');
      // Keeps the text before the last '/'. A path without one leaves an empty entry, which the
      // file test below passes over.
      protected_dirs.push_back(cut == std::string::npos ? std::string() : dir.substr(0, cut));
    });
  }

  for (auto& d : *manager.get_db_list()) {
    auto* db = static_cast<sql_db_c*>(d.get());
    const xml_item_c* known = nullptr;
    for (const xml_item_c* p : protected_dbs)
      if (probe_same_nocase(db_obj_name(p), db->get_name())) {
        known = p;
        break;
      }
    if (known) {
      // A database the tree lists but has unchecked is left out whatever its state; a listed one
      // that is not unchecked goes straight to the state test.
      if (probe_unchecked(known)) continue;
    } else {
      // With no protected directory no new database qualifies: its files are not asked for.
      if (!include_new || protected_dirs.empty()) continue;
      std::vector<std::string> files;
      // A new database whose files cannot be listed is skipped and does not fail the probe.
      if (!db->retrive_file_list(manager, files) || files.empty()) continue;
      // A new database counts as protected only if all its files are inside protected directories:
      // with the data file inside "/data/sql" and the log outside every such directory, it is
      // skipped.
      bool all_protected = true;
      for (const std::string& f : files) {
        const std::string file = probe_standard(f.c_str());
        bool inside = false;
        for (const std::string& dir : protected_dirs)
          if (!dir.empty() && probe_file_in_dir(file, dir)) {
            inside = true;
            break;
          }
        if (!inside) {
          all_protected = false;
          break;
        }
      }
      if (!all_protected) continue;
    }
    if (db->is_recovering()) {
      probe_message(err, "SF00160", {db->get_name()});
      ZKTR_PRINT(TR_WARNING, "Database '%s' is recovering.\n", db->get_name());
      // A recovering database is waited for only in an integrity test; otherwise the message is
      // left and the loop moves on. A suspect one is waited for in both cases, without a message
      // of its own.
      if (integrity && !probe_wait(manager, db, err)) return false;
    } else if (db->is_suspect()) {
      if (!probe_wait(manager, db, err)) return false;
    }
  }
  return true;
}

// A named instance is probed directly. Without a name, the instances found at the address are
// probed in turn, and the first one that fails decides the result.
bool db_service_mng_c::_is_mssql_dbs_mount(const char* instance, const char* address, db_conf_c* tree,
                                           bool integrity, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_is_mssql_dbs_mount");
  if (instance && *instance) return _is_mssql_inst_dbs_mount(instance, address, tree, integrity, err);
  ptr_string_list_c instances;
  if (!sql_mng_c::get_all_sql_instances(instances, address, _cluster)) {
    probe_message(err, "SF00155", {});
    return false;
  }
  std::vector<std::string> names;
  // The list's data value doubles as a marker: entries equal to instance_unusable are left out. If
  // nothing usable remains, no instance is probed and the result is true.
  for (const void* d = instances.first(); d; d = instances.next())
    if (reinterpret_cast<intptr_t>(d) != sql_mng_c::instance_unusable) names.push_back(instances.get_current_name());
  for (const std::string& n : names)
    if (!_is_mssql_inst_dbs_mount(n.c_str(), address, tree, integrity, err)) return false;
  return true;
}

// Without a tree there is nothing to check and the server counts as fine. Otherwise the farm's SQL
// instances are probed first, then the sites if this server has the front end role.
bool db_service_mng_c::_is_sharepoint_ok(const char* address, db_conf_c* tree, bool integrity, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_is_sharepoint_ok");
  const xml_item_c* root = probe_root(tree);
  if (!root) return true;
  std::vector<std::string> instances;
  if (moss_discovery_c::get_db_instance_list(root, &instances)) {
    xml_tree_c sql_form;
    // The instance probe looks for instance and database items, so the SharePoint tree is first
    // turned into a tree of that shape. If that fails, the SQL part is skipped and the sites are
    // still checked.
    if (moss_discovery_c::build_sql_instance_tree(root, sql_form)) {
      db_conf_c sql_tree(sql_form.root());
      for (const std::string& i : instances)
        if (!_is_mssql_inst_dbs_mount(i.c_str(), address, &sql_tree, integrity, err)) return false;
    }
  }
  if (moss_discovery_c::has_server_role(root, "wfe_role") && !_is_sps_sites_running(err)) return false;
  return true;
}

// Returns ascending indexes into site_ids, not the ids themselves. With ids A, B, C, where the
// tree has A checked and B unchecked, the result is 0 and 2 if new sites are included, and just 0
// if not.
std::vector<size_t> db_service_mng_c::_pick_iis_sites(const std::vector<std::string>& site_ids, db_conf_c* tree) {
  std::vector<const xml_item_c*> candidates;
  bool include_new = true;
  if (const xml_item_c* root = probe_root(tree)) {
    include_new = tree->include_new_sql_dbs();
    probe_walk(root, [&](const xml_item_c* i) {
      if (db_obj_type(i) == DB_OBJ_DATABASE) candidates.push_back(i);
    });
  }
  std::vector<size_t> picked;
  for (size_t s = 0; s < site_ids.size(); ++s) {
    bool found = false;
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      const char* id = db_obj_iis_site_id(*it);
      if (!id || site_ids[s] != id) continue;
      found = true;
      if (!probe_unchecked(*it)) picked.push_back(s);
      // A tree item is used up by the first site it matches, so a second site with the same id
      // needs another item or counts as new. The erase invalidates the iterator, so the loop has
      // to be left right after it.
      candidates.erase(it);
      break;
    }
    if (!found && include_new) picked.push_back(s);
  }
  return picked;
}

// The pointers put in out come from info, so info has to outlive them; the caller here keeps both
// in one block, with info declared first.
bool db_service_mng_c::_make_iis_sites_list_by_dbtree(iis_info_c& info, db_conf_c* tree,
                                                      std::vector<iis_site_info_c*>& out, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_make_iis_sites_list_by_dbtree");
  if (!info.init(nullptr)) {
    err.truncate(0);
    err << info.error_text().c_str();
    return false;
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < info.get_sites_count(); ++i) {
    iis_site_info_c* site = info.site_at(i);
    // A null site still gets an empty id. Without it the later ids would move down and the picked
    // indexes would no longer fit info.site_at.
    ids.push_back(site ? site->md_path() : std::string());
  }
  for (size_t i : _pick_iis_sites(ids, tree))
    if (iis_site_info_c* site = info.site_at(i)) out.push_back(site);
  return true;
}

// With a tree, the sites it selects are checked and shown by their comment where they have one.
// Without a tree, every site the IIS manager lists is checked. Either way the first stopped site
// ends the probe.
bool db_service_mng_c::_is_iis_sites_running(db_conf_c* tree, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_is_iis_sites_running");
  if (probe_root(tree)) {
    iis_info_c info(false);
    std::vector<iis_site_info_c*> sites;
    utl_stream_c iis_err;
    if (!_make_iis_sites_list_by_dbtree(info, tree, sites, iis_err)) {
      probe_message(err, "SF00165", {iis_err.c_str()});
      ZKTR_PRINT(TR_ERROR, "Unable to retrieve local IIS information.%s\n", iis_err.c_str());
      return false;
    }
    for (iis_site_info_c* s : sites) {
      // A site without a comment is shown by its metabase path, so the message still names
      // something.
      const char* shown = s->comment().empty() ? s->md_path().c_str() : s->comment().c_str();
      if (!probe_site_running(s->md_path(), shown, err)) return false;
    }
    return true;
  }
  iis_mng_c manager;
  utl_stream_c iis_err;
  if (!manager.init_min(iis_err)) {
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve IIS info. Error: %s\n", iis_err.c_str());
    err << iis_err.c_str();
    return false;
  }
  for (const std::string& s : manager.sites_list())
    if (!probe_site_running(s, s.c_str(), err)) return false;
  return true;
}

bool db_service_mng_c::_is_sps_sites_running(utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_is_sps_sites_running");
  std::vector<std::string> sites;
  // If the farm or its site list cannot be had, the answer is true: not knowing the sites is not
  // taken as a sign that the server is down.
  if (!_farm || !_farm->query_sites(sites, true)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get SharePoint Sites list for is-alive check. Just skip.\n");
    return true;
  }
  for (const std::string& s : sites) {
    if (s.empty()) continue;
    utl_stream_c state_err;
    if (iis_mng_c::is_iis_site_running(s.c_str(), state_err)) continue;
    utl_stream_c presence;
    // A site that was deleted also reports as not running, so its presence is asked before it is
    // held against the server. One that is gone is logged and the loop goes on.
    if (iis_mng_c::is_iis_site_present(s.c_str(), presence)) {
      probe_message(err, "SF00163", {s.c_str(), state_err.c_str()});
      ZKTR_PRINT(TR_DEBUG, "Site '%s' is stopped. %s\n", s.c_str(), state_err.c_str());
      return false;
    }
    ZKTR_PRINT(TR_LOG, "SharePoint site [%s] doesn't exist any more. Skip checking its state.\n", s.c_str());
  }
  return true;
}

// Probes the vCenter database through the SQL instance check. No vCenter, no readable database
// settings, a remote database or a kind other than 1 all give true, as there is then no local
// instance to judge.
bool db_service_mng_c::_is_vtc_dbs_mount(const char* address, db_conf_c* tree, bool integrity, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_is_vtc_dbs_mount");
  vtc_sys_info sys;
  if (!vtc_mng_c::get_vCenter_sys_info(sys)) return true;
  vtc_db_settings db;
  if (!vtc_mng_c::get_db_info_from_registry(db, vtc_mng_c::vcenter_key(sys)) || db.remote || db.kind != 1)
    return true;
  // Declared outside the block because working points at it until the final call.
  db_conf_c work;
  db_conf_c* working = nullptr;
  if (const xml_item_c* root = probe_root(tree)) {
    // The items are rewritten on a copy, so the caller's tree keeps its vCenter form.
    work.load_from_item(root);
    if (xml_item_c* top = work.tree().root()) {
      top->set_attribute("type", "db_root");
      top->set_attribute("name", "SQL Server Instances");
      xml_item_c* vc = nullptr;
      probe_walk(top, [&](const xml_item_c* i) {
        if (!vc && db_obj_type(i) == DB_OBJ_VC_DB_ROOT) vc = const_cast<xml_item_c*>(i);
      });
      if (vc) {
        // The text is copied before the item's attributes are changed, so the new name does not
        // depend on storage that belongs to the item.
        const std::string db_name = vc->attribute_text("db_name") ? vc->attribute_text("db_name") : "";
        vc->set_attribute("type", "dbinstance");
        vc->set_attribute("name", db_name.c_str());
      }
      working = &work;
    }
  }
  std::string server = db.server;
  // A server "DB1" with the instance "VC" is asked for as "DB1\VC"; with no instance the server
  // name stands alone.
  if (!db.instance.empty()) server += "\\" + db.instance;
  return _is_mssql_inst_dbs_mount(server.c_str(), address, working, integrity, err);
}

// The web sites are checked first, as they need no database connection or its delay. After that
// each checked CRM instance is probed against a SQL tree built from the CRM one.
bool db_service_mng_c::_is_crm_alive(const char* address, db_conf_c* tree, bool integrity, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_is_crm_alive");
  std::vector<std::string> sites;
  if (!crm_get_iis_sites(tree, sites)) {
    probe_message(err, "SF00165", {"Failed to read CRM configuratins."});
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve local IIS information. Failed to read CRM configuratins.\n");
    return false;
  }
  for (const std::string& s : sites)
    if (!s.empty() && !probe_site_running(s, s.c_str(), err)) return false;
  std::vector<std::string> instances;
  // A missing or unreadable tree is a failure with ES00150, while a tree with no checked instances
  // is fine and ends the probe with true.
  if (!tree || !crm_get_checked_names(tree, instances)) {
    probe_message(err, "ES00150", {});
    ZKTR_PRINT(TR_ERROR, "Failed to get Dynamics CRM configuration.\n");
    return false;
  }
  if (instances.empty()) return true;
  db_conf_c sql_tree;
  if (!build_crm_sql_tree(*tree, sql_tree)) return true;
  for (const std::string& i : instances)
    if (!_is_mssql_inst_dbs_mount(i.c_str(), address, &sql_tree, integrity, err)) return false;
  return true;
}

bool db_service_mng_c::is_alive(ptr_list_ct<service_entry_s>& list, utl_stream_c* reason) {
  ZKTR_ENTRY("db_service_mng_c::is_alive");
  // On a cluster the service states are not consulted at all and the application counts as alive.
  if (_cluster && _cluster->is_cluster()) return true;
  for (service_entry_s* e = list.first(); e; e = list.next(e)) {
    // Disabled and non-critical services cannot make the application count as dead, so their state
    // is not even read.
    if (e->start_type == svc_disabled || !e->critical) continue;
    int state = 0;
    utl_stream_c state_err;
    if (!get_service_state(e->name.c_str(), &state, state_err)) {
      ZKTR_PRINT(TR_ERROR, "Unable to check \"%s\" service status. %s\n", e->name.c_str(), state_err.c_str());
      // reason may be null; the result is the same and just the text is lost.
      if (reason) *reason << state_err.c_str();
      return false;
    }
    // A critical service on its way up: the application is coming, not dead.
    if (state == static_cast<int>(plat::scm::SERVICE_START_PENDING)) return true;
    if (state != static_cast<int>(plat::scm::SERVICE_RUNNING)) {
      ZKTR_PRINT(TR_DEBUG, "service \"%s\" is stopped.\n", e->name.c_str());
      if (reason) *reason << (message_c("SF00151") << e->name.c_str()).text();
      return false;
    }
  }
  return true;
}

// Removes from names the resources that belong to storage groups allowed to be offline: unchecked
// groups and, with skip_public, groups holding a public store. Names that match no such group
// stay, and without a tree nothing is removed.
bool db_service_mng_c::_filter_cluster_resources_by_dbtree(db_conf_c* tree, bool skip_public,
                                                           std::vector<std::string>& names) {
  const xml_item_c* root = probe_root(tree);
  probe_walk(root, [&](const xml_item_c* i) {
    if (db_obj_type(i) != DB_OBJ_EX2K_INFO_STORE) return;
    bool has_public = false;
    for (const xml_item_c* c = i->first_child_item(); c; c = c->next_sibling_item()) {
      const char* priv = c->attribute_text("is_priv");
      // A store counts as public only when is_priv is exactly "False"; one without the attribute
      // does not make its group public.
      if (priv && std::strcmp(priv, "False") == 0) has_public = true;
    }
    if (!probe_unchecked(i) && !(skip_public && has_public)) return;
    // A group without a name would match every resource.
    const char* group = db_obj_name(i);
    if (!group || !*group) return;
    // The group name may stand anywhere in the resource name, in any case: "first storage group"
    // removes "Exchange First Storage Group".
    std::erase_if(names, [&](const std::string& n) { return strcasestr(n.c_str(), group) != nullptr; });
  });
  return true;
}
