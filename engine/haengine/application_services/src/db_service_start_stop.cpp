// An application's services started in list order and stopped in reverse
// around its own steps, its start types switched so that only the active host
// runs it, and the Server service stopped and started with its dependents.
#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "db_service_tree.h"
#include "hyperv_mng/hyperv_mng.h"
#include "ms_cluster/ms_cluster.h"
#include "platform/clock.h"
#include "platform/scm.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"

namespace {

using svm = db_service_mng_c;

// Services that may fail a start now and then and get a few more tries.
constexpr int svss_start_retries = 5;
constexpr int64_t svss_retry_pause_ms = 2000;
// The Server service's stop needs a moment before its dependents are looked at.
constexpr int64_t svss_lanman_pause_ms = 50;

bool svss_is(const char* name, const char* other) { return name && strcasecmp(name, other) == 0; }

uint32_t svss_stop_timeout_ms() {
  const uint64_t ms = uint64_t(cfg_get_uint("StopServiceTimeout", 1800)) * 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(ms);
}


}  // namespace

bool db_service_mng_c::_on_cluster_node() { return _cluster && _cluster->is_cluster(); }

bool db_service_mng_c::_takeover_cluster_group(const char* ip, bool up, bool assured_recovery, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::_takeover_cluster_group");
  const bool ok = _cluster->takeover_rest(ip ? ip : "", up, assured_recovery);
  if (ok) return true;
  const std::vector<std::string> errors = _cluster->take_errors();
  if (!errors.empty()) err << errors.front().c_str();
  for (const std::string& e : errors) ZKTR_PRINT(TR_ERROR, "%s\n", e.c_str());
  return false;
}

bool db_service_mng_c::start_services(const char* instance, int32_t type, db_conf_c* tree, const char* ip,
                                      utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::start_services");
  if (_on_cluster_node()) return _takeover_cluster_group(ip, true, false, err);
  ptr_string_list_c list;
  if (!_fill_autorun_service_list(instance, type, tree, list, err)) return false;
  verify_service_list(instance, type, tree, list);
  if (type == app_crm) _order_crm_service_list(list);
  return start_services(list, ip, err, false);
}

bool db_service_mng_c::start_services(ptr_string_list_c& list, const char* ip, utl_stream_c& err,
                                      bool assured_recovery) {
  ZKTR_ENTRY("db_service_mng_c::start_services");
  if (_on_cluster_node()) return _takeover_cluster_group(ip, true, assured_recovery, err);
  const uint32_t minutes = cfg_get_uint("StartDBTimeout", 15);
  const int64_t deadline = plat::clock().wall_ms() / 1000 + int64_t(minutes) * 60;
  // Once set, every later start that succeeds ends the walk: the list did not come up in time.
  bool timed_out = false;
  std::vector<std::string> names;
  std::vector<uint64_t> values;
  for (const void* d = list.first(); d; d = list.next()) {
    const char* n = list.get_current_name();
    names.push_back(n ? n : "");
    values.push_back(value_of(d));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (values[i] == svc_disabled) continue;
    const char* name = names[i].c_str();
    utl_stream_c why;
    bool started = start_service(name, why, deadline, &timed_out);
    if (!started && (svss_is(name, "vpxd") || svss_is(name, "MSExchangeUM"))) {
      for (int retry = 1; retry <= svss_start_retries && !started; ++retry) {
        ZKTR_PRINT(TR_WARNING, "Fails to start service [%s] : %s, retry #%d.\n", name, why.c_str(), retry);
        plat::sleep_for_ms(svss_retry_pause_ms);
        started = start_service(name, why, deadline, &timed_out);
        if (started) ZKTR_PRINT(TR_WARNING, "Retry #%d to start service [%s] : [Successful].\n", retry, name);
      }
    }
    if (started) {
      if (timed_out && !svss_is(name, "MSExchangeES")) {
        message_c m("SF00148");
        m << std::to_string(minutes).c_str();
        err << m.text();
        return false;
      }
      continue;
    }
    if (svss_is(name, "MSExchangeES")) continue;
    err << why.c_str();
    return false;
  }
  return true;
}

bool db_service_mng_c::stop_services(const char* instance, int32_t type, db_conf_c* tree, const char* ip,
                                     utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::stop_services");
  ptr_string_list_c list;
  if (!_on_cluster_node()) {
    if (!_fill_autorun_service_list(instance, type, tree, list, err)) return false;
    verify_service_list(instance, type, tree, list);
  }
  return stop_services(type, tree, list, ip, err);
}

bool db_service_mng_c::stop_services(int32_t type, db_conf_c* tree, ptr_string_list_c& list, const char* ip,
                                     utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::stop_services");
  if (_on_cluster_node()) return _takeover_cluster_group(ip, false, false, err);
  const uint32_t timeout_ms = svss_stop_timeout_ms();
  bool disable_hm = false;
  switch (type) {
    case app_exchange: {
      const int32_t cls = _exchange_version_class(tree);
      if (cls == 1) {
        utl_stream_c why;
        if (!stop_service("SMTPSVC", why, true, timeout_ms)) err << why.c_str();
      } else if (cls == 4) {
        for (const void* d = list.last(); d; d = list.prev()) {
          if (!svss_is(list.get_current_name(), "MSExchangeHM")) continue;
          bool failed = false;
          utl_stream_c why;
          disable_hm = value_of(d) == svc_auto && is_demand_start("MSExchangeHM", &failed, why);
          break;
        }
      }
      break;
    }
    case app_iis: {
      // The administration service by the list's own spelling of it.
      std::string admin = "IISAdmin";
      for (const void* d = list.first(); d; d = list.next())
        if (svss_is(list.get_current_name(), "IISAdmin")) admin = list.get_current_name();
      int state = 0;
      utl_stream_c why;
      if (!get_service_state(admin.c_str(), &state, why)) {
        ZKTR_PRINT(TR_ERROR, "Couldn't get IISAdmin state : %s\n", why.c_str());
        return false;
      }
      if (state != int(plat::scm::SERVICE_RUNNING) && state != int(plat::scm::SERVICE_START_PENDING)) {
        ZKTR_PRINT(TR_WARNING, "IIS Admin Service wasn't running and therefore the sites weren't stopped\n");
        err << "WR02025";
        return true;
      }
      ptr_string_list_c messages;
      if (!_start_stop_iis_sites(tree, ip, messages, false)) {
        ZKTR_PRINT(TR_ERROR, "Unable to stop IIS sites.\n");
        if (messages.first()) err << messages.get_current_name();
        return false;
      }
      break;
    }
    case app_hyperv:
      ZKTR_PRINT(TR_DEBUG, "Stopping VM.\n");
      for (const xml_item_c* vm : db_service_selected_nodes(tree, "VirtualMachine")) {
        const char* uuid = db_obj_uuid(vm);
        if (!uuid || !*uuid) {
          ZKTR_PRINT(TR_ERROR, "Unable to get VM GUID.\n");
          continue;
        }
        if (!hyperv_mng_n::stop_vm(uuid)) ZKTR_PRINT(TR_ERROR, "Unable to stop VM %s.\n", uuid);
      }
      return true;
    case app_sharepoint: {
      ptr_string_list_c messages;
      bool ok = _start_stop_sharepoint_sites(messages, false);
      if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to stop sharepoint sites. \n");
      if (ok && !(ok = _start_stop_sharepoint_db_alias(tree, messages, false)))
        ZKTR_PRINT(TR_ERROR, "Unable to remove SQL alias for sharepoint DB server. \n");
      if (!ok) {
        if (messages.first()) err << messages.get_current_name();
        return false;
      }
      break;
    }
    case app_crm: {
      ptr_string_list_c messages;
      bool ok = _start_stop_crm_sites(tree, messages, false);
      if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to stop crm sites. \n");
      if (ok && !(ok = _start_stop_crm_db_alias(tree, messages, false)))
        ZKTR_PRINT(TR_ERROR, "Unable to remove SQL alias for CRM DB server. \n");
      if (ok && !(ok = _start_stop_rs_db_alias(tree, messages, false)))
        ZKTR_PRINT(TR_ERROR, "Unable to remove SQL alias for Reporting DB server. \n");
      if (!ok) {
        if (messages.first()) err << messages.get_current_name();
        return false;
      }
      break;
    }
    default: break;
  }
  std::vector<std::string> names;
  for (const void* d = list.last(); d; d = list.prev()) {
    const char* n = list.get_current_name();
    names.push_back(n ? n : "");
  }
  for (const std::string& name : names) {
    utl_stream_c why;
    if (!stop_service(name.c_str(), why, true, timeout_ms)) err << why.c_str();
  }
  if (disable_hm) set_disable(err);
  return true;
}

bool db_service_mng_c::switch_to_auto(ptr_string_list_c& list, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::switch_to_auto");
  std::lock_guard<start_type_lock_c> hold(start_type_lock());
  for (const void* d = list.first(); d; d = list.next()) {
    if (value_of(d) != svc_auto) continue;
    utl_stream_c why;
    if (!set_autostart(list.get_current_name(), true, why)) err << why.c_str();
  }
  return true;
}

bool db_service_mng_c::switch_to_manual(const char* instance, int32_t type, db_conf_c* tree, ptr_string_list_c& out,
                                        utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::switch_to_manual");
  if (_on_cluster_node() || type == app_iis) return true;
  ptr_string_list_c list;
  if (!_fill_autorun_service_list(instance, type, tree, list, err)) return false;
  std::lock_guard<start_type_lock_c> hold(start_type_lock());
  for (const void* d = list.first(); d; d = list.next()) {
    const char* name = list.get_current_name();
    utl_stream_c why;
    if (!set_autostart(name, false, why)) {
      err << why.c_str();
      continue;
    }
    if (!out.find(name, false)) out.append(name, d);
  }
  return true;
}

bool db_service_mng_c::stop_svc_dep(ptr_string_list_c& list, bool to_manual, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::stop_svc_dep");
  static const char* const server = "lanmanserver";
  std::vector<std::string> stopped;
  utl_stream_c why;
  const bool ok = _stop_service_recurs(server, true, why, stopped, svss_stop_timeout_ms());
  for (const std::string& s : stopped)
    if (!svss_is(s.c_str(), server)) list.append(s.c_str(), as_data(no_value));
  plat::sleep_for_ms(svss_lanman_pause_ms);
  if (!ok) {
    err << why.c_str();
    start_svc_dep(list, err);
    return false;
  }
  if (!to_manual) return true;
  for (const void* d = list.first(); d; d = list.next()) {
    const char* name = list.get_current_name();
    bool failed = false;
    utl_stream_c scratch;
    uint64_t value = svc_manual;
    if (is_auto_start(name, &failed, scratch)) {
      if (set_autostart(name, false, scratch))
        value = svc_auto;
      else
        err << scratch.c_str();
    }
    list.set_data(as_data(value));
  }
  return true;
}

bool db_service_mng_c::start_svc_dep(ptr_string_list_c& list, utl_stream_c& err) {
  ZKTR_ENTRY("db_service_mng_c::start_svc_dep");
  std::vector<std::pair<std::string, uint64_t>> entries;
  for (const void* d = list.first(); d; d = list.next()) {
    const char* n = list.get_current_name();
    entries.emplace_back(n ? n : "", value_of(d));
  }
  for (const auto& [name, value] : entries) {
    utl_stream_c why;
    if (value == svc_auto && !set_autostart(name.c_str(), true, why)) err << why.c_str() << " ";
    if (!start_service(name.c_str(), why)) err << why.c_str() << " ";
  }
  return true;
}

std::vector<const xml_item_c*> db_service_selected_nodes(db_conf_c* tree, const char* type) {
  std::vector<const xml_item_c*> found;
  const xml_item_c* root = tree ? tree->tree().root() : nullptr;
  for (const xml_item_c* n = root; n;) {
    const char* t = n->attribute_text("type");
    if (t && strcasecmp(t, type) == 0 && db_obj_is_checked(n)) found.push_back(n);
    if (const xml_item_c* c = n->first_child_item()) {
      n = c;
      continue;
    }
    while (n && n != root && !n->next_sibling_item()) n = n->parent_item();
    n = n && n != root ? n->next_sibling_item() : nullptr;
  }
  return found;
}
