// The required services a list lacks, the scenario's monitored services
// switched, started and stopped, and their "Services" element.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "application_db/custom_services.h"
#include "application_services/db_service_mng.h"
#include "haengine_notifier/notifier.h"
#include "ms_cluster/ms_cluster.h"
#include "platform/clock.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "utl/typed_list.h"

namespace {

bool svv_begins(const char* name, const char* prefix) {
  return name && strncasecmp(name, prefix, std::strlen(prefix)) == 0;
}

std::vector<std::string> svv_names(ptr_string_list_c& list) {
  std::vector<std::string> out;
  for (const void* d = list.first(); d; d = list.next()) {
    const char* n = list.get_current_name();
    out.push_back(n ? n : "");
  }
  return out;
}

// A monitored entry's name may reach the service manager.
bool svv_usable(const service_entry_s& e, utl_stream_c& err) {
  if (rep_db_mng_n::is_service_name_ok(e.name)) return true;
  ZKTR_ENTRY("db_service_mng_c");
  ZKTR_PRINT(TR_ERROR, "A monitored service name of %zu bytes is refused\n", e.name.size());
  message_c m("SF00116");
  m << "OpenService" << e.name.substr(0, rep_db_mng_n::max_service_name).c_str() << "ERROR_INVALID_NAME";
  err << m.text();
  return false;
}

}  // namespace

void db_service_mng_c::_notify(int32_t scenario_id, uint64_t host_index, const char* id,
                               const std::vector<std::string>& params) {
  notifier_i& n = _notifier ? *_notifier : process_notifier();
  n.post(scenario_id, host_index, id, params);
}

// ------------------------------------------------------------ verification

void db_service_mng_c::verify_service_list(const char* name, int32_t type, db_conf_c* tree, ptr_string_list_c& list) {
  ZKTR_ENTRY("db_service_mng_c::verify_service_list");
  utl_stream_c local;
  ptr_string_list_c found;
  std::vector<std::string> required;
  auto keep = [&](bool (*drop)(const char*)) {
    for (const std::string& n : svv_names(found))
      if (!drop || !drop(n.c_str())) required.push_back(n);
  };
  auto no_console = [](const char* n) { return svv_begins(n, "OracleDBConsole"); };
  auto optional_or_console = [](const char* n) {
    return _is_optional_sql_service(n) || svv_begins(n, "OracleDBConsole");
  };
  switch (type) {
    case app_exchange: {
      const int32_t cls = _exchange_version_class(nullptr);
      _get_app_services_exchange(nullptr, found);
      if (cls != 0 && cls != 5)
        for (const void* d = found.first(); d; d = found.next())
          if (value_of(d) == svc_required) required.push_back(found.get_current_name());
      break;
    }
    case app_oracle:
      _fill_service_list_oracle(name, found, local);
      keep(no_console);
      break;
    case app_sql:
      _fill_service_list_mssql(name, found, local);
      keep(_is_optional_sql_service);
      break;
    case app_iis:
      if (!(name && *name) || (tree && tree->tree().root())) {
        _fill_service_list_iis(found, tree, local);
        keep(nullptr);
      }
      break;
    case app_control_service: required.push_back("QVKeldraneTDXManager"); break;
    case app_hyperv:
      if (sys_info_n::os_ver() < sys_info_c::os_2012) {
        required.push_back("nvspwmi");
        required.push_back("vhdsvc");
      }
      required.push_back("vmms");
      break;
    case app_sharepoint:
      _fill_service_list_sharepoint(name, tree, found, local);
      keep(_is_optional_sql_service);
      break;
    case app_vcenter:
      _fill_service_list_vcenter(found, tree, local, false);
      keep(optional_or_console);
      break;
    case app_crm:
      _fill_service_list_crm(found, tree, local);
      keep(_is_optional_sql_service);
      break;
    case app_custom: break;
    default: local << message_c("SF00125").text(); break;
  }
  // Only what the list lacks, each once.
  std::vector<std::string> missing;
  for (const std::string& r : required) {
    bool present = false;
    for (const void* d = list.first(); d && !present; d = list.next())
      present = strcasecmp(list.get_current_name(), r.c_str()) == 0;
    for (const std::string& m : missing) present = present || strcasecmp(m.c_str(), r.c_str()) == 0;
    if (!present) missing.push_back(r);
  }
  ptr_string_list_c custom;
  rep_db_mng_n::copy_custom_service_list(custom);
  for (const std::string& m : missing) {
    uint32_t start_type = svc_unknown;
    bool failed = false;
    is_auto_start(m.c_str(), &failed, local, &start_type);
    if (const void* configured = custom.find(m.c_str(), true)) {
      start_type = uint32_t(value_of(configured));
      ZKTR_PRINT(TR_DEBUG, "Find service name=%s,start type=%d", m.c_str(), int(start_type));
    }
    list.append(m.c_str(), as_data(start_type));
  }
  if (local.length() > 0) ZKTR_PRINT(TR_ERROR, "%s", local.c_str());
}

// ------------------------------------------------------------ monitored services

bool db_service_mng_c::switch_to_manual(ptr_list_ct<service_entry_s>& list, bool group, int32_t type,
                                        int32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("db_service_mng_c::switch_to_manual");
  if (_cluster && _cluster->is_cluster()) return true;
  std::lock_guard<start_type_lock_c> hold(start_type_lock());
  for (service_entry_s* e = list.first(); e; e = list.next(e)) {
    if (e->second_flag != group) continue;
    utl_stream_c err;
    if (svv_usable(*e, err) && set_autostart(e->name.c_str(), false, err)) continue;
    _notify(scenario_id, host_index, "ER00356", {app_type_name(type), err.c_str()});
    return false;
  }
  return true;
}

bool db_service_mng_c::switch_to_auto(ptr_list_ct<service_entry_s>& list, bool group, int32_t type,
                                      int32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("db_service_mng_c::switch_to_auto");
  {
    std::lock_guard<start_type_lock_c> hold(start_type_lock());
    for (service_entry_s* e = list.first(); e; e = list.next(e)) {
      if (e->second_flag != group || e->start_type != svc_auto) continue;
      utl_stream_c err;
      if (svv_usable(*e, err) && set_autostart(e->name.c_str(), true, err)) continue;
      _notify(scenario_id, host_index, "ER00355", {app_type_name(type), err.c_str()});
      return false;
    }
  }
  // The group after the built-in services is the last switched: the list is done with.
  if (!group) list.clear();
  return true;
}

bool db_service_mng_c::start_services(ptr_list_ct<service_entry_s>& list, bool group, int32_t type,
                                      int32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("db_service_mng_c::start_services");
  const uint32_t minutes = cfg_get_uint("StartDBTimeout", 15);
  const int64_t deadline = plat::clock().wall_ms() / 1000 + int64_t(minutes) * 60;
  bool timed_out = false;
  for (service_entry_s* e = list.first(); e; e = list.next(e)) {
    if (e->second_flag != group || e->start_type == svc_disabled) continue;
    utl_stream_c err;
    const bool started = svv_usable(*e, err) && start_service(e->name.c_str(), err, deadline, &timed_out);
    if (started && !timed_out) continue;
    if (!started && e->critical) {
      _notify(scenario_id, host_index, "ER00359", {app_type_name(type), err.c_str()});
      return false;
    }
    if (timed_out && e->critical) {
      _notify(scenario_id, host_index, "SF00148", {std::to_string(minutes)});
      return false;
    }
    _notify(scenario_id, host_index, "WR02200", {e->name});
  }
  return true;
}

bool db_service_mng_c::stop_services(ptr_list_ct<service_entry_s>& list, bool group, int32_t type,
                                     int32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("db_service_mng_c::stop_services");
  const uint64_t ms = uint64_t(cfg_get_uint("StopServiceTimeout", 1800)) * 1000;
  const uint32_t timeout_ms = ms > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(ms);
  for (service_entry_s* e = list.last(); e; e = list.prev(e)) {
    if (e->second_flag != group) continue;
    utl_stream_c err;
    if (svv_usable(*e, err) && stop_service(e->name.c_str(), err, true, timeout_ms)) continue;
    _notify(scenario_id, host_index, "ER00358", {app_type_name(type), err.c_str()});
  }
  return true;
}

bool db_service_mng_c::start_db_after_failover(ptr_list_ct<service_entry_s>& list, bool group,
                                               scenario_conf_c& scenario) {
  ZKTR_ENTRY("db_service_mng_c::start_db_after_failover");
  vkf_value_c v;
  const int32_t id = int32_t(scenario.get_scenario_data(scenario_row::scenario_id, v).as_uint());
  if (scenario.product() != VKF_PRODUCT_HA) {
    _notify(id, 1, "SF00149", {});
    return false;
  }
  const int32_t type = int32_t(scenario.application());
  if (start_services(list, group, type, id, 1)) return true;
  _notify(id, 1, "ER00360", {app_type_name(type), ""});
  return false;
}

bool db_service_mng_c::to_xml(xml_item_c* parent, ptr_list_ct<service_entry_s>& list) {
  std::vector<rep_db_mng_n::custom_service_s> entries;
  for (service_entry_s* e = list.first(); e; e = list.next(e)) entries.push_back({e->name, e->start_type});
  rep_db_mng_n::to_xml(parent, entries);
  return true;
}
