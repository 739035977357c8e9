// An Exchange replica taking over: it becomes the Exchange server in the
// directory (mailbox users, service principal names, the stores' home
// servers, the server roles, the patch and mount flags) before its services
// start and its stores mount; then the public-folder replica lists and the
// recipient update services follow it.
#include <strings.h>

#include <cstdint>
#include <string>
#include <vector>

#include "application_db/exch_db_tree.h"
#include "application_services/db_service_mng.h"
#include "application_services/ex2k7_stub.h"
#include "authentication/ntdsapi.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k_info.h"
#include "exchange/ex2k_users.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"

namespace {

using svm = db_service_mng_c;

// Two minutes in milliseconds, handed over anew with each call, so every pair of controller and
// context gets the full value.
constexpr uint32_t svexf_dc_sync_ms = 120000;

// Empty texts are dropped, so a failed step whose error stream stayed empty adds no blank entry to
// the messages.
void svexf_message(ptr_string_list_c& messages, const std::string& text) {
  if (!text.empty()) messages.append(text.c_str(), svm::as_data(svm::no_value));
}

// Requests a sync of each context on each listed controller: two controllers and two contexts make
// four calls. An empty list makes none. In the failover below the list starts empty and is filled
// only by the switch calls it is handed to, so a sync has an effect only after one of them has
// run.
void svexf_sync(string_list_c& dcs, std::initializer_list<const char*> contexts) {
  ZKTR_ENTRY("db_service_mng_c::sync_dcs");
  const uint64_t n = dcs.num_strings();
  uint64_t i = 0;
  // The list carries its own cursor; the count taken beforehand ends the walk after n names even
  // if next_string() still returns one.
  for (const char* dc = dcs.first_string(); dc && i < n; dc = dcs.next_string(), ++i) {
    ZKTR_PRINT(TR_DEBUG, "{DEBUG} server name %s\n", dc);
    for (const char* c : contexts) ntdsapi_c::async_sync_dc_context(svexf_dc_sync_ms, c, dc);
  }
}

// Null when the scenario holds no such object or one of another type, which is why the root is
// read only after a null test.
db_conf_c* svexf_tree(scenario_conf_c& scenario) {
  return dynamic_cast<db_conf_c*>(scenario.get_generic_object(db_conf_c::object_id));
}

// Whether any storage group of the list (all when empty) holds a mailbox store.
bool svexf_has_mailbox_store(const ex2k_ad_info_c& info, const std::vector<std::string>& groups) {
  // Names are compared without regard to case, and null groups or stores are passed over. With
  // only SG1 listed, a mailbox store in SG2 does not count; with an empty list it does.
  for (const auto& [key, g] : info.storage_groups) {
    if (!g) continue;
    bool listed = groups.empty();
    for (const std::string& n : groups) listed = listed || strcasecmp(n.c_str(), g->cn_name.c_str()) == 0;
    if (!listed) continue;
    for (const auto& [name, store] : g->stores)
      if (store && store->private_mdb) return true;
  }
  return false;
}

}  // namespace

// Cuts at the first dot: "ex1.corp.local" gives "ex1". Without a dot find() returns npos and the
// whole name comes back.
std::string db_service_mng_c::_short_host_name(const std::string& name) { return name.substr(0, name.find('.')); }

// Fills both infos in the form that suits the source's Exchange version. On false, err holds the
// reason where the failing call gave one, and one or both infos may be partly filled, so the
// caller must not go on with them.
bool db_service_mng_c::_init_exchange_ad_infos(scenario_conf_c& scenario, ex2k_ad_info_c& source,
                                               ex2k_ad_info_c& target, std::string source_name,
                                               std::string target_name, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_init_exchange_ad_infos");
  // One empty name is enough to have both taken from the scenario; a name given alone is
  // overwritten, so that the two come from the same place.
  if (source_name.empty() || target_name.empty()) {
    const bool forward = scenario.scenario_flag(scenario_row::is_forward);
    const std::string master = scenario.scenario_text(scenario_row::switchover_master_fq_name);
    const std::string replica = scenario.scenario_text(scenario_row::switchover_replica_fq_name);
    source_name = _short_host_name(forward ? replica : master);
    target_name = _short_host_name(forward ? master : replica);
  }
  if (source_name.empty() || target_name.empty()) {
    err << message_c("SF00150").text();
    return false;
  }
  // The first init serves to learn the version. A storage group version keeps what was read; for
  // others the source is read a second time in the databases form, and the target only in that
  // form.
  if (!source.init(source_name.c_str(), false, err, nullptr)) return false;
  if (source.is_storage_group_version()) {
    if (!target.init(target_name.c_str(), false, err, nullptr)) return false;
    target.get_web_site();
    return true;
  }
  return source.init(ex2k_ad_info_c::databases_form, source_name.c_str(), false, err, nullptr) &&
         target.init(ex2k_ad_info_c::databases_form, target_name.c_str(), false, err, nullptr);
}

// Runs in a fixed order: directory changes, services, mounting, public folders, flags. A false
// result alone does not tell how far it got; reached does, as it turns true just before the
// services are started. With keep_going a failed move of users no longer ends the run, but the
// result stays false.
bool db_service_mng_c::_start_ex2k_after_failover(ptr_string_list_c& list, scenario_conf_c& scenario,
                                                  ptr_string_list_c& messages, bool* reached, bool keep_going,
                                                  bool* names_changed) {
  ZKTR_ENTRY("db_service_mng_c::_start_ex2k_after_failover");
  if (reached) *reached = false;
  if (!_failover_scenario_ok(scenario, app_exchange, messages)) return false;
  db_conf_c* tree = svexf_tree(scenario);
  const xml_item_c* root = tree ? tree->tree().root() : nullptr;
  const int32_t host_version = _exchange_version_class(nullptr);
  bool no_dns_redirection = false;
  // Two sources for one setting: class 3 reads an attribute of the tree's root, class 4 a scenario
  // flag. For other classes, or without a root in class 3, redirection counts as enabled. The
  // outcome is passed, negated, as the last argument of switch_exch_spn.
  if (host_version == 3 && root) {
    const char* disable = root->attribute_text("disable_redirect_dns");
    if (disable && strcasecmp(disable, "True") == 0) {
      ZKTR_PRINT(TR_LOG, "The user has the setting of disabling redirect DNS under Exchange 2010.\n");
      _auto_adjust_DNS(scenario);
      no_dns_redirection = true;
    }
  } else if (host_version == 4) {
    no_dns_redirection = !scenario.scenario_flag(scenario_row::redirect_dns_status);
  }
  ex2k_ad_info_c source, target;
  utl_stream_c err;
  if (!_init_exchange_ad_infos(scenario, source, target, "", "", err)) {
    svexf_message(messages, err.c_str());
    return false;
  }
  // A root without children selects nothing, so both infos then stay as they were read.
  if (root && root->first_child_item()) {
    ex2k_uncheck_items_by_db_tree(&source, tree, false);
    ex2k_uncheck_items_by_db_tree(&target, tree, false);
  }
  // Kept in a variable because source may be cleared and read again below; the later choices all
  // use this value.
  const int cls = source.get_exchange_version_class();
  if (!source.is_storage_group_version()) {
    vkf_value_c id;
    const int32_t scenario_id = int32_t(scenario.get_scenario_data(scenario_row::scenario_id, id).as_uint());
    if (!_adjust_ex_db_info_by_dbtree(err, source, target, tree, scenario_id)) {
      svexf_message(messages, err.c_str());
      return false;
    }
    // After the adjustment class 3 is read afresh under the adjusted names. These are copied
    // first, since _clear() comes before the init that needs them. names_changed is already set
    // when one of the inits fails.
    if (cls == 3) {
      if (names_changed) *names_changed = true;
      const std::string s = source.cn_name, t = target.cn_name;
      source._clear();
      target._clear();
      utl_stream_c again;
      if (!source.init(ex2k_ad_info_c::databases_form, s.c_str(), false, again, nullptr) ||
          !target.init(ex2k_ad_info_c::databases_form, t.c_str(), false, again, nullptr)) {
        svexf_message(messages, again.c_str());
        return false;
      }
    }
  }
  // An empty list, as when there is no root, means the whole server: the steps below then make one
  // call without a group name instead of one per group.
  std::vector<std::string> groups;
  if (root) _make_ex2k_sg_names_list_by_dbtree(groups, source, tree);
  bool result = true;
  string_list_c dcs;
  const auto move_names = [&](const char* success) {
    if (switch_ex2k_users::switch_exch_spn(source, target, &dcs, 0, !no_dns_redirection)) {
      ZKTR_PRINT(TR_LOG, "%s", success);
      return true;
    }
    return false;
  };
  // These classes move the service names but no users here. A failure is reported and leaves
  // result as it is.
  if (cls == 3 || cls == 4) {
    if (!move_names("Successfully updated exchange service parameters, or the user has not configured the "
                    "redirectDNS to switch SPN.\n"))
      svexf_message(messages, message_c("SF00085").text());
    svexf_sync(dcs, {"defaultNamingContext", "configurationNamingContext"});
  } else if (!groups.empty()) {
    std::vector<std::string> moved;
    // The first group whose users move takes the Exchange names along; the
    // switch clears the flag once they moved, so later groups leave them.
    bool names_pending = true;
    for (const std::string& g : groups) {
      utl_stream_c user_err;
      if (switch_ex2k_users::switch_users(user_err, source, target, &dcs, 0, nullptr, &names_pending, g.c_str())) {
        moved.push_back(g);
        continue;
      }
      // Example: A and B moved and C fails. A and B are switched again with source and target
      // exchanged, and groups after C are not tried. If A had taken the names along, names_pending
      // is false, so names_back starts true and A brings them back.
      svexf_message(messages, user_err.c_str());
      // Names that moved go back with the first group put back.
      bool names_back = !names_pending;
      for (const std::string& back : moved) {
        utl_stream_c back_err;
        if (!switch_ex2k_users::switch_users(back_err, target, source, &dcs, 0, nullptr, &names_back, back.c_str()))
          svexf_message(messages, "The mailbox users of storage group " + back + " were not all moved back to " +
                                      source.cn_name + ": some stay on " + target.cn_name + ". " + back_err.c_str());
      }
      result = false;
      if (!keep_going) return false;
      break;
    }
    // Without a mailbox store there are no mailbox users to take the names along, so the names are
    // moved by themselves.
    if (!svexf_has_mailbox_store(source, groups)) {
      ZKTR_PRINT(TR_LOG, "There isn't mailbox database.\n");
      if (!move_names("Successfully updated exchange service parameters.\n")) {
        if (cls != 0)
          svexf_message(messages, message_c("SF00085").text());
        else
          ZKTR_PRINT(TR_ERROR, "Unable to move exchange service SPNs. Please do it manually.\n");
      }
    }
  } else {
    // The move for the whole server has no list of finished groups, so nothing is put back here
    // when it fails.
    utl_stream_c user_err;
    if (!switch_ex2k_users::switch_users(user_err, source, target, &dcs, 0)) {
      svexf_message(messages, user_err.c_str());
      result = false;
      if (!keep_going) return false;
    }
  }
  if (scenario.scenario_flag(scenario_row::is_forward)) {
    bool first = false, second = false;
    utl_stream_c spn_err;
    if (!switch_ex2k_users::is_ex2k_spn_present(
            scenario.scenario_text(scenario_row::switchover_master_fq_name).c_str(),
            scenario.scenario_text(scenario_row::switchover_replica_fq_name).c_str(), first, second, spn_err))
      svexf_message(messages, spn_err.c_str());
  }
  // The stores' home servers, put back as a whole when one group fails.
  {
    utl_stream_c home_err;
    if (groups.empty()) {
      if (!ex2000_mng::switch_home_pdbs(source, target, &dcs, home_err, nullptr, false))
        svexf_message(messages, home_err.c_str());
    } else {
      std::vector<std::string> moved;
      for (const std::string& g : groups) {
        if (ex2000_mng::switch_home_pdbs(source, target, &dcs, home_err, g.c_str(), false)) {
          moved.push_back(g);
          continue;
        }
        svexf_message(messages, home_err.c_str());
        for (const std::string& back : moved) {
          utl_stream_c back_err;
          // Source and target keep their order here, unlike in the user rollback above, because
          // the function called is itself the reverse step. A failure in this block adds messages
          // but does not change result.
          if (!ex2000_mng::revert_to_source_home_pdbs(source, target, &dcs, back_err, back.c_str(), false))
            svexf_message(messages, "The home servers of storage group " + back + " were not all reverted to " +
                                        source.cn_name + ": some stay on " + target.cn_name + ". " +
                                        back_err.c_str());
        }
        break;
      }
    }
  }
  {
    utl_stream_c role_err;
    if (!ex2000_mng::switch_server_roles(role_err, source, target, &dcs, false, nullptr))
      svexf_message(messages, role_err.c_str());
  }
  utl_stream_c flag_err;
  // Set on the target before its services start and taken back after its stores are mounted; the
  // source gets it at the end.
  ex2000_mng::set_mdbpatch_flag_to_all_dbs(target.cn_name.c_str(), flag_err, &dcs, true);
  // Only the first entry of that name is handled, and its automatic start is switched off only if
  // the service is not running.
  for (const void* d = list.first(); d; d = list.next()) {
    const char* n = list.get_current_name();
    if (!n || strcasecmp(n, "MSExchangeHM") != 0) continue;
    bool failed = false;
    utl_stream_c hm_err;
    if (!is_service_active(n, &failed, hm_err)) set_autostart(n, false, hm_err);
    break;
  }
  const bool avoid_public = _avoid_pf_replication();
  if (avoid_public) ex2000_mng::set_mount_flag_to_all_dbs(true, target.cn_name.c_str(), flag_err, 0, &dcs);
  // After a failed move of users this sync is left out; the last one, for the configuration
  // context, runs regardless.
  if (result) svexf_sync(dcs, {"defaultNamingContext", "configurationNamingContext"});
  if (reached) *reached = true;
  utl_stream_c ip;
  scenario.get_host_data_ip(1, ip);
  utl_stream_c start_err;
  if (!start_services(list, ip.c_str(), start_err, false)) {
    svexf_message(messages, start_err.c_str());
    return false;
  }
  // The names are built again from the target's info, as the earlier list was built from the
  // source's.
  std::vector<std::string> target_groups;
  if (root) _make_ex2k_sg_names_list_by_dbtree(target_groups, target, tree);
  utl_stream_c mount_err;
  if (!_mount_ex2k_by_sglist(mount_err, target.cn_name.c_str(), target_groups, false)) {
    svexf_message(messages, mount_err.c_str());
    return false;
  }
  utl_stream_c check_err;
  if (!_is_ex2k_dbs_mount(target_groups, target.cn_name.c_str(), check_err, false)) {
    svexf_message(messages, check_err.c_str());
    return false;
  }
  utl_stream_c pf_err;
  // With groups listed, class 4 does nothing here, classes 2 and 3 go through the helper with the
  // server names, and the rest are handled group by group. Without groups a single call covers the
  // server, whatever its class.
  if (!groups.empty() && cls != 4) {
    if (cls == 2 || cls == 3) {
      if (!_helper().fix_PF_replicas_list(source.cn_name.c_str(), target.cn_name.c_str(), pf_err))
        svexf_message(messages, pf_err.c_str());
    } else {
      for (const std::string& g : groups) {
        utl_stream_c one;
        if (!ex2000_mng::fix_PF_replicas_list(source, target, one, false, g.c_str(), true, nullptr, true))
          svexf_message(messages, one.c_str());
      }
    }
  } else if (groups.empty()) {
    if (!ex2000_mng::fix_PF_replicas_list(source, target, pf_err, false, nullptr, true, nullptr, true))
      svexf_message(messages, pf_err.c_str());
  }
  ex2000_mng::set_mdbpatch_flag_to_all_dbs(target.cn_name.c_str(), flag_err, &dcs, false);
  if (avoid_public) ex2000_mng::set_mount_flag_to_all_dbs(true, target.cn_name.c_str(), flag_err, 0, &dcs);
  ex2000_mng::set_mdbpatch_flag_to_all_dbs(source.cn_name.c_str(), flag_err, &dcs, true);
  if (avoid_public) ex2000_mng::set_mount_flag_to_all_dbs(false, source.cn_name.c_str(), flag_err, 0, &dcs);
  // Only classes below 2 take this step, and a missing configuration value counts as yes. Its
  // errors reach neither the messages nor the result.
  if (target.get_exchange_version_class() < 2) {
    cfg_value_c* update = cfg_find_value("UpdateRUSDCDuringSwitchover", nullptr);
    if (!update || update->as_bool()) {
      ex2000_mng mng(3);
      utl_stream_c rus_err;
      if (mng.init(rus_err, target.cn_name.c_str(), true)) mng.update_rus_to_my_dc(target.rus, rus_err, &dcs);
      mng.release();
    }
  }
  svexf_sync(dcs, {"configurationNamingContext"});
  // Can be false although services run and stores are mounted: that is the case of keep_going
  // after a failed move of users.
  return result;
}
