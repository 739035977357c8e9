// A SharePoint server that took over: the farm's SQL Server started first,
// the server known to the farm under the right name with its content
// databases, its saved configuration restored, then its services and sites
// and the web service principal names.
#include <strings.h>

#include <string>
#include <vector>

#include "application_db/sqlmng.h"
#include "application_discovery/moss_discovery.h"
#include "application_discovery/moss_farm_info.h"
#include "application_services/db_service_mng.h"
#include "application_services/sps_config_restore.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/iis_mng.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"

namespace {

using svm = db_service_mng_c;

// Passed on to the configuration restore to tell a farm member from a single server.
constexpr uint32_t svsp_kind_farm = 27;
constexpr uint32_t svsp_kind_single = 18;
constexpr uint32_t svsp_mode_backward = 6;
// 1800000 ms is 30 minutes. Both times go to restart_service for the COM+ helper.
constexpr uint32_t svsp_complus_stop_ms = 1800000;
constexpr uint32_t svsp_complus_pause_ms = 50;

// Null becomes an empty message here and is still added, so callers that want no blank entries
// test the text first.
void svsp_message(ptr_string_list_c& messages, const char* text) {
  messages.append(text ? text : "", svm::as_data(svm::no_value));
}

db_conf_c* svsp_tree(scenario_conf_c& scenario) {
  return dynamic_cast<db_conf_c*>(scenario.get_generic_object(db_conf_c::object_id));
}

// Null covers a missing tree, a missing root and a missing attribute alike.
const char* svsp_root_attr(db_conf_c* tree, const char* name) {
  const xml_item_c* root = tree ? tree->tree().root() : nullptr;
  return root ? root->attribute_text(name) : nullptr;
}

// The first argument may be null and then matches nothing; the second must not be, and callers
// here pass literals.
bool svsp_is(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }

std::vector<std::string> svsp_instances(db_conf_c* tree) {
  std::vector<std::string> out;
  if (tree) moss_discovery_c::get_db_instance_list(tree->tree().root(), &out);
  return out;
}

// The service of SharePoint's COM+ helper application: a setting, since the
// name belongs to that program.
std::string svsp_complus_service() {
  // An unset or empty setting falls back to the default name, so the result is never empty.
  cfg_value_c* v = cfg_find_value("SpsComPlusService", nullptr);
  const char* text = v ? v->current_string() : nullptr;
  return text && *text ? text : "SPAdminV4";
}

}  // namespace

// Brings SharePoint up in dependency order: SQL Server, the farm configuration, the SharePoint
// services, the sites, then the principal names. With keep_going a failed service start is
// remembered in ok and the later steps still run; without it the method returns at once.
bool db_service_mng_c::_start_sharepoint_after_failover(ptr_string_list_c& list, scenario_conf_c& scenario,
                                                        ptr_string_list_c& messages, bool keep_going) {
  ZKTR_ENTRY("db_service_mng_c::_start_sharepoint_after_failover");
  if (!_failover_scenario_ok(scenario, app_sharepoint, messages)) return false;
  utl_stream_c ip_text;
  scenario.get_host_data_ip(1, ip_text);
  const std::string ip = ip_text.c_str() ? ip_text.c_str() : "";
  db_conf_c* tree = svsp_tree(scenario);
  const bool rename = scenario.scenario_flag(scenario_row::switch_comp_name_status);
  bool ok = true;
  const std::vector<std::string> instances = svsp_instances(tree);
  ptr_string_list_c sql;
  // The services of all instances are gathered in one list and started together before any
  // SharePoint step, because the configuration work needs its databases.
  for (const std::string& i : instances) verify_service_list(i.c_str(), app_sql, nullptr, sql);
  if (!instances.empty()) {
    utl_stream_c err;
    if (!start_services(sql, ip.c_str(), err, false)) {
      if (err.c_str() && *err.c_str()) svsp_message(messages, err.c_str());
      ok = false;
      if (!keep_going) return false;
    }
  }
  // The call stands left of && so that it runs even if ok is already false. It is left out when
  // the computer name itself is switched.
  if (!rename) ok = _start_stop_sharepoint_db_alias(tree, messages, true) && ok;
  _configure_sharepoint_after_failover(scenario, messages);

  ptr_string_list_c sps;
  {
    utl_stream_c dropped;
    _fill_autorun_service_list(nullptr, app_sharepoint, tree, sps, dropped);
  }
  // Runs after the autorun services were collected, so it works on the list they are already in.
  verify_service_list(nullptr, app_sharepoint, tree, sps);
  {
    std::vector<std::string> given;
    // The names are copied out first, so the walk over list is finished before the services are
    // queried.
    for (const void* d = list.first(); d; d = list.next()) given.push_back(list.get_current_name());
    for (const std::string& g : given) {
      bool present = false;
      for (const void* d = sps.first(); d && !present; d = sps.next())
        present = strcasecmp(sps.get_current_name(), g.c_str()) == 0;
      bool failed = false;
      utl_stream_c why;
      // A service named by the caller but absent from the collected list is added only if it is
      // active, and is compared without regard to case.
      if (!present && is_service_active(g.c_str(), &failed, why)) sps.append(g.c_str(), as_data(svc_unknown));
    }
  }
  {
    utl_stream_c err;
    if (!start_services(sps, ip.c_str(), err, false)) {
      if (err.c_str() && *err.c_str()) svsp_message(messages, err.c_str());
      ok = false;
      if (!keep_going) return false;
    }
  }
  // The farm is read again once the services are up and before the sites are started, so the data
  // reflects the configuration made above.
  if (_farm) _farm->browse_farm_info();
  const bool sites = _start_stop_sharepoint_sites(messages, true);
  // When the computer name is switched the principal name steps below do not apply, so the result
  // is settled here.
  if (rename) return sites && ok;

  const std::string master = scenario.scenario_text(scenario_row::switchover_master_fq_name);
  const std::string replica = scenario.scenario_text(scenario_row::switchover_replica_fq_name);
  string_list_c dcs;
  utl_stream_c err;
  // Principal name failures from here on are logged and leave the result alone. dcs is shared by
  // the IIS and SQL moves, so the one sync after the loop covers both.
  if (iis_mng_c::switch_iis_spn(master.c_str(), replica.c_str(), &dcs, err))
    ZKTR_PRINT(TR_NOTE, "Successfully updated IIS Service Principle Name.\n");
  else
    ZKTR_PRINT(TR_ERROR, "Failed to update IIS Service Principle Name.\n");
  if (scenario.config_mode() == svsp_mode_backward && !sps_registry_mng_c::disable_lsaloopback())
    ZKTR_PRINT(TR_ERROR, "Failed to disable lsa loopback check.\n");
  for (const std::string& i : instances)
    if (!_failover_move_sql_spn(i.c_str(), scenario, dcs, messages,
                                "Successfully updated SharePoint's MSSQL Serves properties for instance %s .\n"))
      ZKTR_PRINT(TR_ERROR, "Failed to update SharePoint's MSSQL Serves properties for instance %s .\n", i.c_str());
  _failover_sync_dcs(dcs);
  return sites && ok;
}

// Renames the server in the farm or reattaches its content databases, restarts the COM+ helper and
// restores the saved configuration. False comes from a failed reattachment or from the restore
// itself; a restore that cannot be initialized gives true.
bool db_service_mng_c::_configure_sharepoint_after_failover(scenario_conf_c& scenario, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_configure_sharepoint_after_failover");
  if (scenario.product() != VKF_PRODUCT_HA || scenario.application() != VKF_APP_SHAREPOINT) return true;
  const std::string master = scenario.scenario_text(scenario_row::switch_comp_name_master_comp_name);
  const std::string replica = scenario.scenario_text(scenario_row::switch_comp_name_replica_comp_name);
  vkf_value_c v;
  const uint32_t descendant = uint32_t(scenario.get_scenario_data(scenario_row::descendant_id, v).as_uint());
  const bool rename = scenario.scenario_flag(scenario_row::switch_comp_name_status);
  const bool backward = scenario.config_mode() == svsp_mode_backward;
  db_conf_c* tree = svsp_tree(scenario);
  const char* server_type = svsp_root_attr(tree, "server_type");
  // single comes from the scenario's tree, while the branch below asks the local configuration.
  // The tree's answer goes to the restore, the local one chooses between rename and reattachment.
  const bool single = svsp_is(server_type, "SINGLESERVER");
  const bool all_in_one = !single && svsp_is(svsp_root_attr(tree, "distributed"), "False");

  sps_config_c config;
  sps_farm_config_s farm;
  if (!config.initialize(farm)) ZKTR_PRINT(TR_ERROR, "Sps_config_c::initialize() failed().\n");
  uint32_t kind = svsp_kind_single;
  if (!sps_config_c::is_single_server(farm.server_type.c_str())) {
    _verify_sharepoint_server_id(tree, master);
    kind = svsp_kind_farm;
    if (!rename) {
      std::string kept;
      // kept is filled only for an all-in-one server, so the DSN steps around the rename do
      // nothing for other servers.
      if (all_in_one) {
        config.get_cfgdb_dsn_hostname_reg(kept);
        ZKTR_PRINT(TR_NOTE, "Before rename server, keep configdb dsn hostname for all-in-one server.\n");
      }
      if (!backward && !kept.empty() && strcasecmp(kept.c_str(), master.c_str()) != 0) {
        const bool set = config.set_cfgdb_dsn_host_reg(replica);
        ZKTR_PRINT(TR_NOTE, "Switchback, update the DSN from [%s] with [%s] before renaming is [%s].\n",
                   master.c_str(), replica.c_str(), set ? "OK" : "Failed");
      }
      // The direction follows the mode: backward turns the replica's name into the master's,
      // otherwise the master's becomes the replica's.
      if (backward)
        config.rename_server(replica, master);
      else
        config.rename_server(master, replica);
      std::string now;
      // The rename can change the configuration database's DSN host as well. For an all-in-one
      // server the host read before the rename is put back if it now differs, ignoring case.
      if (all_in_one && !kept.empty() && config.get_cfgdb_dsn_hostname_reg(now) &&
          strcasecmp(now.c_str(), kept.c_str()) != 0) {
        config.set_cfgdb_dsn_host_reg(kept);
        ZKTR_PRINT(TR_NOTE, "After rename server, restore configdb dsn hostname for all-in-one server.\n");
      }
    }
  } else {
    if (rename) config.rename_server(master, replica);
    // Without its content databases the web application has nothing to restore into, so failure
    // here ends the method before the COM+ restart.
    if (!config.re_associate_webapp_contentDB()) {
      ZKTR_PRINT(TR_ERROR, "SharePoint web application database cannot be reassociated.\n");
      return false;
    }
  }
  utl_stream_c err;
  const std::string complus = svsp_complus_service();
  // The helper is restarted before the restore, after the names were changed. A failed restart is
  // logged and the restore is tried anyway.
  const bool restarted = restart_service(complus.c_str(), err, svsp_complus_stop_ms, svsp_complus_pause_ms);
  ZKTR_PRINT(TR_NOTE, "Restart COM+ Service before restore configuration[%s].\n", restarted ? "OK" : "Failed");
  ZKTR_PRINT(TR_NOTE, "Trying to restore the SP configurations after failover.\n");
  sps_config_restore_c own;
  // An injected restore object takes the place of the local one. own is declared in this scope so
  // that the pointer stays valid until the return.
  sps_config_restore_i* restore = _sps_restore ? _sps_restore : &own;
  if (!restore->initialize(descendant, kind, single, single || rename, backward ? master : replica)) return true;
  // The other host is the counterpart of the name given to initialize: backward passes master
  // there and replica here, other modes the reverse. A single server has no such partner.
  if (kind == svsp_kind_farm) restore->set_other_host(backward ? replica : master);
  return restore->restore_config(messages);
}

bool db_service_mng_c::_verify_sharepoint_server_id(db_conf_c* tree, const std::string& server) {
  ZKTR_ENTRY("db_service_mng_c::_verify_sharepoint_server_id");
  sps_config_c config;
  if (!config.initialize()) {
    ZKTR_PRINT(TR_ERROR, "Unable to verify SharePoint server ID due config init failed.\n");
    return false;
  }
  std::string name = server;
  // An empty name is filled from the tree only for a single server. For others it stays empty, and
  // the log then speaks of the local server.
  if (name.empty() && svsp_is(svsp_root_attr(tree, "server_type"), "SINGLESERVER")) {
    const char* s = svsp_root_attr(tree, "server");
    name = s ? s : "";
  }
  ZKTR_PRINT(TR_NOTE, "Verifying SharePoint server ID for [%s] ...\n", name.empty() ? "local server" : name.c_str());
  return config.verify_local_server_id(name);
}

// No role is configured for this step; it logs that and succeeds.
bool db_service_mng_c::_post_sharepoint_start_on_repl() {
  ZKTR_ENTRY("db_service_mng_c::_post_sharepoint_start_on_repl");
  ZKTR_PRINT(TR_NOTE, "Skip role configuration for SharePoint Distributed Farm Server AR.\n");
  return true;
}

// Nothing has to be done after a stop, so the dispatch in post_db_stop_on_repl gets a plain
// success.
bool db_service_mng_c::_post_sharepoint_stop_on_repl() { return true; }
