// The replica's post steps after its databases stopped or started around an
// integrity test (the Exchange directory tidied, IIS sites, the CRM keys),
// and two Exchange directory fixes the HA tasks and the scenario runtime call.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "application_db/rs_mng.h"
#include "application_services/db_service_mng.h"
#include "authentication/ntdsapi.h"
#include "db_service_tree.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k_info.h"
#include "exchange/ex2k_users.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"

namespace {

using svm = db_service_mng_c;

// Waits in milliseconds handed to ntdsapi_c::async_sync_dc_context: 120000 is two minutes for the
// stop step, 60000 one minute for the start step and 300000 five minutes for principal name
// removal.
constexpr uint32_t svpost_stop_sync_ms = 120000;
constexpr uint32_t svpost_start_sync_ms = 60000;
constexpr uint32_t svpost_spn_sync_ms = 300000;
// Longest server name clear_set_exch_msExchOwningPFTree accepts: 1047 characters pass and 1048 are
// refused.
constexpr size_t svpost_max_server = 1047;

// Null and empty text are dropped here, so callers hand over err.c_str() without first testing
// whether a directory call wrote anything. The entry's data is the no_value marker, as a message
// has nothing but its text.
void svpost_message(ptr_string_list_c& messages, const char* text) {
  if (text && *text) messages.append(text, svm::as_data(svm::no_value));
}

// Requests a sync of one naming context for the domain controllers in dcs. The directory writes
// fill that list, so this has to run after them; an empty list makes it a no-op.
void svpost_sync(string_list_c& dcs, uint32_t ms, const char* context) {
  ZKTR_ENTRY("db_service_mng_c::sync_dcs");
  // The count is taken before the walk and bounds it, so the loop ends after n names whether or
  // not next_string returns null at the end.
  const uint64_t n = dcs.num_strings();
  uint64_t i = 0;
  for (const char* dc = dcs.first_string(); dc && i < n; dc = dcs.next_string(), ++i)
    ntdsapi_c::async_sync_dc_context(ms, context, dc);
}

// Gives null when the scenario has no object under this id or the object is of another type, so
// callers test the result before using it.
db_conf_c* svpost_tree(scenario_conf_c& scenario) {
  return dynamic_cast<db_conf_c*>(scenario.get_generic_object(db_conf_c::object_id));
}

// Returns a copy, because the stream that holds the address text ends with this function.
std::string svpost_ip(scenario_conf_c& scenario, uint64_t host) {
  utl_stream_c ip;
  scenario.get_host_data_ip(host, ip);
  return ip.c_str();
}

// An FQ name's short name; one without a dot counts as none.
std::string svpost_fq_short(const std::string& name) {
  // For example "mail1.corp.local" gives "mail1", while a plain "mail1" gives "", which makes the
  // stop step skip the principal name move.
  const size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// The replica's Exchange server name ("" when its address names none).
std::string svpost_replica_server(scenario_conf_c& scenario, uint64_t host, ms_cluster_c* cluster) {
  char buffer[4096] = {};
  const std::string ip = svpost_ip(scenario, host);
  return exch_get_host_name(buffer, ip.c_str(), cluster) ? std::string(buffer) : std::string();
}

// The checks of the two servers' names and the public-folder fix between them.
bool svpost_fix_public_folders(scenario_conf_c& scenario, const std::string& replica, ptr_string_list_c& messages,
                               utl_stream_c& err, bool target_web_site) {
  // Host 1 supplies the master name, cut to its short form before it goes to the directory calls.
  const std::string master = svm::_short_host_name(scenario.host_text(host_row::host, 1));
  // Both names are settled before a directory write is tried. With the replica missing the master
  // is still tested, so one run can report SF00166 and SF00167 together.
  if (replica.empty()) {
    svpost_message(messages, message_c("SF00166").text());
    if (master.empty()) svpost_message(messages, message_c("SF00167").text());
    return false;
  }
  if (master.empty()) {
    svpost_message(messages, message_c("SF00167").text());
    return false;
  }
  db_conf_c* tree = svpost_tree(scenario);
  // With no tree to choose from, one call is made with a null store name. The loop further down
  // passes "" for a node without a name, so such a node is not mistaken for this case.
  if (!tree || !tree->tree().root()) {
    ex2000_mng::fix_PF_replicas_list(replica.c_str(), master.c_str(), err, false, nullptr, true, nullptr,
                                     target_web_site);
    return true;
  }
  // One call is made for each selected information store. If the tree selects none, nothing is
  // fixed and the result is still true.
  for (const xml_item_c* item : db_service_selected_nodes(tree, "ex2k_info_store")) {
    const char* name = item->attribute_text("name");
    ex2000_mng::fix_PF_replicas_list(replica.c_str(), master.c_str(), err, false, name ? name : "", true, nullptr,
                                     target_web_site);
  }
  return true;
}

}  // namespace

// Picks the stop work by application. A host of 0 means there is no replica and fails;
// applications without a case here have nothing to do and succeed.
bool db_service_mng_c::post_db_stop_on_repl(scenario_conf_c& scenario, uint64_t host, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::post_db_stop_on_repl");
  if (host == 0) {
    ZKTR_PRINT(TR_ERROR, "No replica to perform post stop step.\n");
    return false;
  }
  switch (int32_t(scenario.application())) {
    case app_exchange:
      return _post_exch_stop_on_repl(scenario, host, messages);
    case app_sharepoint:
      return _post_sharepoint_stop_on_repl();
    default:
      return true;
  }
}

// Marks the databases, syncs the controllers, fixes the public folders and then tries the
// principal name move. Only the public folder fix can make the result false; trouble in the later
// part is logged and true is returned.
bool db_service_mng_c::_post_exch_stop_on_repl(scenario_conf_c& scenario, uint64_t host,
                                               ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_post_exch_stop_on_repl");
  const std::string replica = svpost_replica_server(scenario, host, _cluster);
  // Read once, so the mount flag change and the public folder fix below follow the same answer.
  const bool avoid_public = _avoid_pf_replication();
  utl_stream_c err;
  if (!replica.empty()) {
    // One list gathers the controllers from both flag calls, so a single sync after them covers
    // both writes.
    string_list_c dcs;
    ex2000_mng::set_mdbpatch_flag_to_all_dbs(replica.c_str(), err, &dcs, true);
    if (!avoid_public) ex2000_mng::set_mount_flag_to_all_dbs(false, replica.c_str(), err, 1, &dcs);
    svpost_sync(dcs, svpost_stop_sync_ms, "configurationNamingContext");
  }
  // With avoid_public set, an empty replica name is not a failure here; it gets as far as the name
  // test below, which logs it and returns true.
  if (!avoid_public && !svpost_fix_public_folders(scenario, replica, messages, err, true)) {
    // What the directory writes left is not dropped with the step.
    svpost_message(messages, err.c_str());
    return false;
  }
  svpost_message(messages, err.c_str());
  const bool forward = scenario.scenario_flag(scenario_row::is_forward);
  // A forward scenario takes the switchover master's name as the target, any other the switchover
  // replica's. The full name is cut at its first dot.
  const std::string target = svpost_fq_short(scenario.scenario_text(
      forward ? scenario_row::switchover_master_fq_name : scenario_row::switchover_replica_fq_name));
  if (replica.empty() || target.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to detect exchange server name.\n");
    return true;
  }
  ex2k_ad_info_c source_info;
  utl_stream_c info_err;
  if (!source_info.init(replica.c_str(), false, info_err, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Unable to init source exchange server(%s).\n", replica.c_str());
    return true;
  }
  const int cls = source_info.get_exchange_version_class();
  // The remaining work applies to version classes 1 and 2; any other class is finished here with
  // success.
  if (cls != 1 && cls != 2) return true;
  ex2k_ad_info_c target_info;
  if (!target_info.init(target.c_str(), false, info_err, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Unable to init target exchange server(%s).\n", target.c_str());
    return true;
  }
  // The principal names move from the replica server to the target in scenarios that are not
  // forward. A failed move is logged for manual repair and does not change the result.
  if (!forward) {
    string_list_c dcs;
    if (switch_ex2k_users::switch_exch_spn(source_info, target_info, &dcs, 0, true))
      ZKTR_PRINT(TR_LOG, "Successfully updated exchange service parameters.\n");
    else
      ZKTR_PRINT(TR_ERROR, "Unable to move exchange service SPNs. Please do it manually.\n");
  }
  return true;
}

bool db_service_mng_c::post_db_start_on_repl(scenario_conf_c& scenario, uint64_t host, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::post_db_start_on_repl");
  if (host == 0) {
    ZKTR_PRINT(TR_ERROR, "No replica to perform post start step.\n");
    return false;
  }
  switch (int32_t(scenario.application())) {
    case app_exchange:
      return _post_exch_start_on_repl(scenario, host, messages);
    case app_iis:
      // Sites are started here only for assured recovery. In other scenarios the && stops at the
      // flag, the sites are left alone and the step succeeds.
      if (scenario.scenario_flag(scenario_row::assured_recovery) &&
          !_start_stop_iis_sites(svpost_tree(scenario), svpost_ip(scenario, host).c_str(), messages, true))
        return false;
      break;
    case app_sharepoint:
      return _post_sharepoint_start_on_repl();
    case app_crm:
      // A failed key restore adds a message for the user, but the start step still counts as done.
      if (!crm_mng_c::restore_db_tree_srs_key_files(svpost_tree(scenario)))
        svpost_message(messages, message_c("SF00206").text());
      break;
    default:
      break;
  }
  return true;
}

// The start counterpart of the Exchange stop step: it sets the patch flag and fixes the public
// folders, but changes no mount flags and moves no principal names. It also passes false for
// target_web_site where the stop step passes true.
bool db_service_mng_c::_post_exch_start_on_repl(scenario_conf_c& scenario, uint64_t host,
                                                ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_post_exch_start_on_repl");
  const std::string replica = svpost_replica_server(scenario, host, _cluster);
  utl_stream_c err;
  if (!replica.empty()) {
    string_list_c dcs;
    ex2000_mng::set_mdbpatch_flag_to_all_dbs(replica.c_str(), err, &dcs, true);
    svpost_sync(dcs, svpost_start_sync_ms, "configurationNamingContext");
  }
  if (!_avoid_pf_replication() && !svpost_fix_public_folders(scenario, replica, messages, err, false)) {
    svpost_message(messages, err.c_str());
    return false;
  }
  svpost_message(messages, err.c_str());
  return true;
}

bool db_service_mng_c::remove_ex2k_spn(const char* server) {
  ZKTR_ENTRY("db_service_mng_c::remove_ex2k_spn");
  string_list_c dcs;
  bool changed = false;
  // A failed removal returns before the sync. On success the controllers are synced only if
  // changed was set, so a server with nothing to remove causes no replication.
  if (!switch_ex2k_users::remove_ex2k_spn(server, &dcs, &changed)) return false;
  if (changed) svpost_sync(dcs, svpost_spn_sync_ms, "defaultNamingContext");
  return true;
}

bool db_service_mng_c::clear_set_exch_msExchOwningPFTree(const char* server, bool clear) {
  ZKTR_ENTRY("db_service_mng_c::clear_set_exch_msExchOwningPFTree");
  const bool update = cfg_get_bool("IsUpdateRoutingTable", false);
  ZKTR_PRINT(TR_DEBUG, "IsUpdateRoutingTable is set to %s \n", update ? "true" : "false");
  // With the setting off, which is the default, this is a success without work, and server is not
  // looked at, so even a null one passes.
  if (!update) return true;
  if (!server || std::strlen(server) > svpost_max_server) return false;
  ZKTR_PRINT(TR_LOG, "exchange is trying to update owning pftree atrribute\n");
  ex2k_ad_info_c info;
  utl_stream_c err;
  // Class 3 is read through the databases form and the others through the plain one; the loop
  // below walks storage_groups the same way after either.
  if (_exchange_version_class(nullptr) == 3)
    info.init(ex2k_ad_info_c::databases_form, server, false, err, nullptr);
  else
    info.init(server, false, err, nullptr);
  for (const auto& [key, group] : info.storage_groups) {
    if (!group) continue;
    for (const auto& [name, store] : group->stores) {
      // Private stores are passed over, since the attribute is changed on public ones. The first
      // failed change ends the walk, and stores changed before it stay changed.
      if (!store || store->private_mdb) continue;
      ZKTR_PRINT(TR_LOG, "distinguished name for public db %s\n", store->distinguished_name.c_str());
      if (!ex2000_mng::clear_set_msExchowningPFTree(store->distinguished_name.c_str(), clear, err, nullptr)) {
        ZKTR_PRINT(TR_ERROR, "update msExchowningPFTree return false\n");
        return false;
      }
      ZKTR_PRINT(TR_LOG, "success in set/clear pftree\n");
    }
  }
  return true;
}
