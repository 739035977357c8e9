// Whether the protected application is alive: its services (or, on a cluster
// node, its group's resources), then a probe of the application itself. The
// check never changes anything on the host.
#include <strings.h>

#include <cstdint>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/ex2k7_stub.h"
#include "db_service_tree.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k_info.h"
#include "hyperv_mng/hyperv_mng.h"
#include "ms_cluster/ms_cluster.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/win_error.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/typed_list.h"
#include "utl/xml_item.h"

namespace {

// A null parameter goes in as an empty string, so the parameters after it keep their positions in
// the message.
std::string svalive_text(const char* id, std::initializer_list<const char*> params = {}) {
  message_c m(id);
  for (const char* p : params) m << (p ? p : "");
  return m.text();
}

// A service that is still starting counts as up, so a slow start alone does not make the
// application look dead.
bool svalive_up(int state) {
  return state == int(plat::scm::SERVICE_RUNNING) || state == int(plat::scm::SERVICE_START_PENDING);
}

}  // namespace

// Returns true at the first service found in the start-pending state. The names are copied out
// first because the list is walked by a cursor of its own, which get_current_name() reads; the
// queries then run without depending on where that cursor stands.
bool db_service_mng_c::_is_any_service_run_pending(ptr_string_list_c& services, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_is_any_service_run_pending");
  std::vector<std::string> names;
  for (const void* d = services.first(); d; d = services.next()) {
    const char* n = services.get_current_name();
    names.push_back(n ? n : "");
  }
  for (const std::string& n : names) {
    // Emptied before each query, so the text of one service's failure is not carried into the next
    // one's trace.
    err.truncate(0);
    int state = 0;
    // A service whose state cannot be read is traced and passed over here; the stricter loop in
    // is_alive is the one that treats such a failure as not alive.
    if (!get_service_state(n.c_str(), &state, err)) {
      ZKTR_PRINT(TR_ERROR, "Unable to check \"%s\" service status. %s\n", n.c_str(), err.c_str());
      continue;
    }
    if (state == int(plat::scm::SERVICE_START_PENDING)) return true;
  }
  return false;
}

// Builds the service list itself, then runs the full check of the other overload with
// assured_recovery off. If the list cannot be built, the answer is "not alive" and no service is
// queried.
bool db_service_mng_c::is_alive(int32_t type, const char* instance, db_conf_c* tree, const char* ip,
                                utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::is_alive");
  ptr_string_list_c services;
  if (!_fill_autorun_service_list(instance, type, tree, services, err)) return false;
  verify_service_list(instance, type, tree, services);
  return is_alive(type, services, instance, tree, ip, err, false);
}

// Works in two stages. Services or cluster resources come first, and a failure there returns false
// before the application is asked; the switch on type then makes the deeper probe. Off the
// cluster, a service still starting ends the whole check early with true, so the second stage is
// not reached.
bool db_service_mng_c::is_alive(int32_t type, ptr_string_list_c& services, const char* instance, db_conf_c* tree,
                                const char* ip, utl_stream_c& err, bool assured_recovery) {
  ZKTR_ENTRY("db_service_mng_c::is_alive");
  const char* address = ip ? ip : "";
  if (_on_cluster_node()) {
    std::string group;
    if (!_cluster->get_group_name_by_ip(address, &group)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get group by ip %s\n", address);
      return false;
    }
    // An online group needs no look at its resources. A group that is not online can still pass:
    // if the filters below empty the offline list, control goes on to the application probe.
    if (!_cluster->is_group_online(group.c_str())) {
      std::vector<std::string> offline;
      _cluster->get_offline_resources(group.c_str(), &offline);
      // Without a loaded tree there is nothing to filter by, so all offline resources of an
      // Exchange group then count.
      if (type == app_exchange && tree && tree->tree().root())
        _filter_cluster_resources_by_dbtree(tree, assured_recovery && _avoid_pf_replication(), offline);
      // In an assured recovery an offline IP resource is no sign of failure, so these entries are
      // dropped before the list is judged.
      if (assured_recovery)
        std::erase_if(offline, [&](const std::string& r) {
          if (!_cluster->is_resource_ip(r.c_str())) return false;
          ZKTR_PRINT(TR_LOG, "Skip checking resource<%s> for AR on MS cluster.\n", r.c_str());
          return true;
        });
      if (!offline.empty()) {
        std::string list = "(";
        // Offline resources A and B give the text "(A, B)".
        for (size_t i = 0; i < offline.size(); ++i) list += (i ? ", " : "") + offline[i];
        list += ")";
        err << svalive_text("WR00565", {list.c_str()}).c_str();
        return false;
      }
    }
  } else {
    utl_stream_c pending_err;
    // Must come before the strict loop, because one starting service is enough to report alive
    // even while others are still stopped. Errors of this pass stay in pending_err and do not
    // reach the caller.
    if (_is_any_service_run_pending(services, pending_err)) return true;
    // Names and values are copied in one walk, since value_of needs the entry and
    // get_current_name() the cursor at the same moment.
    std::vector<std::pair<std::string, uint64_t>> entries;
    for (const void* d = services.first(); d; d = services.next()) {
      const char* n = services.get_current_name();
      entries.emplace_back(n ? n : "", value_of(d));
    }
    for (const auto& [name, value] : entries) {
      if (value == svc_disabled) continue;
      if (type == app_exchange && strcasecmp(name.c_str(), "MSExchangeES") == 0) continue;
      int state = 0;
      utl_stream_c state_err;
      // Here an unreadable state means not alive, and its text is handed to the caller.
      if (!get_service_state(name.c_str(), &state, state_err)) {
        err << state_err.c_str();
        ZKTR_PRINT(TR_ERROR, "Unable to check \"%s\" service status. %s\n", name.c_str(), state_err.c_str());
        return false;
      }
      if (svalive_up(state)) continue;
      const std::string text = svalive_text("SF00151", {name.c_str()});
      err << text.c_str();
      ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
      return false;
    }
  }
  switch (type) {
    case app_exchange:
      return _is_ex2k_dbs_mount(tree, address, err, assured_recovery && _avoid_pf_replication());
    case app_oracle:
      // Oracle gets no database probe: with the services already accepted above, a list that is
      // not empty is enough.
      if (services.first()) return true;
      err << svalive_text("SF00152").c_str();
      return false;
    case app_sql:
      return _is_mssql_dbs_mount(instance, address, tree, assured_recovery, err);
    case app_iis:
      return _is_iis_sites_running(tree, err);
    // The virtual machine counts as alive once its host name can be read, so one that is off or
    // still booting gives false. Only the first selected machine is examined.
    case app_hyperv: {
      const std::vector<const xml_item_c*> vms = db_service_selected_nodes(tree, "VirtualMachine");
      if (vms.empty()) {
        ZKTR_PRINT(TR_ERROR, "Failed to get VMs\n");
        return false;
      }
      if (vms.size() > 1) ZKTR_PRINT(TR_WARNING, "Unexpected more than 1 VMs. Returning info of first\n");
      const char* uuid = vms.front()->attribute_text("UUID");
      hyperv_mng_n::vm_host_s host;
      if (!hyperv_mng_n::get_vm_host(uuid ? uuid : "", &host)) {
        ZKTR_PRINT(TR_ERROR, "Can't get vm host detail\n");
        return false;
      }
      if (host.host_name.empty()) {
        ZKTR_PRINT(TR_ERROR, "Host name is empty, maybe the VM is off or heartbeat is not ready still\n");
        return false;
      }
      return true;
    }
    case app_sharepoint:
      return _is_sharepoint_ok(address, tree, assured_recovery, err);
    case app_vcenter:
      return _is_vtc_dbs_mount(address, tree, assured_recovery, err);
    case app_crm:
      return _is_crm_alive(address, tree, assured_recovery, err);
    // Types without a probe of their own rest on the first stage alone.
    default:
      return true;
  }
}

// Turns the address into a server name, reads that server's directory information, and passes the
// storage groups chosen in the tree to the overload below. Without a tree the group list stays
// empty, which that overload takes as "all groups".
bool db_service_mng_c::_is_ex2k_dbs_mount(db_conf_c* tree, const char* ip, utl_stream_c& err, bool skip_public) {
  ZKTR_ENTRY("db_service_mng_c::_is_ex2k_dbs_mount");
  char server[4096] = {};
  // Not final: the buffer is cleared, so that no partial name is left in it, and the directory
  // read goes on with an empty server name.
  if (!exch_get_host_name(server, ip, _cluster)) {
    err << svalive_text("SF00041", {plat::win_error_text(plat::last_error()).c_str()}).c_str();
    server[0] = 0;
  }
  ex2k_ad_info_c info;
  const bool read = _exchange_version_class(nullptr) == 3
                        ? info.init(ex2k_ad_info_c::databases_form, server, false, err, nullptr)
                        : info.init(server, false, err, nullptr);
  if (!read) return false;
  std::vector<std::string> groups;
  if (tree && tree->tree().root()) _make_ex2k_sg_names_list_by_dbtree(groups, info, tree);
  // The name found in the directory wins over the one resolved from the address, which serves only
  // when cn_name is empty.
  return _is_ex2k_dbs_mount(groups, info.cn_name.empty() ? server : info.cn_name.c_str(), err, skip_public);
}

// Checks that the stores of the given groups are mounted, through the management objects for
// version classes below 2 and through the helper for the rest. With skip_public set, an unmounted
// public store does not count as a failure.
bool db_service_mng_c::_is_ex2k_dbs_mount(const std::vector<std::string>& groups, const char* server,
                                          utl_stream_c& err, bool skip_public) {
  ZKTR_ENTRY("db_service_mng_c::_is_ex2k_dbs_mount");
  if (_exchange_version_class(nullptr) < 2) {
    ex2000_mng mng(1);
    if (!mng.init(err, server, true)) {
      mng.release();
      return false;
    }
    std::vector<std::string> names = groups;
    if (names.empty()) {
      ptr_string_list_c all;
      if (!ex2000_mng::get_info_stores_list(mng.directory_server_name().c_str(), server, all, err)) return false;
      for (const void* d = all.first(); d; d = all.next()) names.push_back(all.get_current_name());
    }
    bool ok = true;
    // Does not stop at the first bad group, so err ends up naming the trouble of every group,
    // separated by spaces.
    for (const std::string& g : names) {
      if (!mng.start_work_with_group(g.c_str(), err)) {
        if (err.length() > 0) err << " ";
        err << svalive_text("SF00164", {g.c_str()}).c_str();
        ok = false;
        continue;
      }
      db_status_list_c states;
      mng.get_dbs_status_list(states, err);
      std::string down;
      for (db_status* s = states.first(); s; s = states.next(s)) {
        if (s->mounted || (skip_public && s->public_db)) continue;
        // Each name is quoted and followed by a space, so stores A and B come out as "A" , "B"
        // with one more space at the end.
        down += (down.empty() ? "\"" : ", \"") + std::string(s->name) + "\" ";
      }
      if (!down.empty()) {
        if (err.length() > 0) err << " ";
        err << svalive_text("SF00154", {down.c_str(), g.c_str()}).c_str();
        ok = false;
      }
      // Pairs with start_work_with_group; a group whose start failed has already left through
      // continue.
      mng.cancel_work_with_group();
    }
    mng.release();
    if (err.length() > 0) ZKTR_PRINT(TR_ERROR, "%s\n", err.c_str());
    return ok;
  }
  ex2k7_stub_i& helper = _helper();
  bool ok = true;
  // Asks the helper about one group, or about the whole server when group is null. It only ever
  // clears ok, so a later good answer cannot hide an earlier bad one.
  const auto ask = [&](const char* group) {
    utl_stream_c names, detail;
    if (!_helper_arg_ok(server, true) || (group && !_helper_arg_ok(group, false))) {
      err << "Invalid name for the Exchange 2007 helper";
      ok = false;
      return;
    }
    if (helper.is_ex2k7_dbs_mount(server, group, skip_public, names, detail)) return;
    ok = false;
    if (names.length() > 0) err << svalive_text("SF00153").c_str() << " " << names.c_str();
    if (detail.length() > 0) err << " (" << detail.c_str() << ")";
    if (err.length() > 0) ZKTR_PRINT(TR_ERROR, "%s\n", err.c_str());
  };
  // With no groups the server is asked once and the loop below has nothing to do; otherwise there
  // is one request for each group.
  if (groups.empty()) ask(nullptr);
  for (const std::string& g : groups) ask(g.c_str());
  return ok;
}
